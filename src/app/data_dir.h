// The data directory as the shell sees it (boot log, CurrentDataDir, ChooseDataDir).
#pragma once

#include <string>

#include "model/result.h"

namespace kestro::app {

// The current data directory, created when missing.
Result<std::string> defaultDataDir();
// Relocates the data directory into chosen/"Kestro"; the new path.
Result<std::string> defaultSetDataDir(const std::string& chosen);

}  // namespace kestro::app
