// The printable view and the data-folder chooser: bound methods that touch the desktop.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"

namespace kestro::app {

// Runs argv (no shell) and collects its standard output and error together; an opener still
// running after a few seconds is left to finish in the background and counts as success.
Status runOpener(const std::vector<std::string>& argv, std::string& output);

// Writes html unchanged to a new "kestro-print-<digits>.html" in the temporary folder and opens
// it with the default application. The path; on an opener failure the path and
// "open <path> failed: <error>: <output>".
Result<std::string> openPrintable(App& app, const std::string& html);

// The native folder dialog, then relocation of the data directory into the chosen folder.
// Empty without error when cancelled.
Result<std::string> chooseDataDir(App& app);

}  // namespace kestro::app
