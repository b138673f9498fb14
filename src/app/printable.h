// The printable view and the data-folder chooser: bound methods that touch the desktop.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"

namespace kestro::app {

// Writes html unchanged to a new "kestro-print-<digits>.html" in the temporary folder and opens
// it with the default application. The path; on an opener failure the path and
// "open <path> failed: <error>: <output>".
Result<std::string> openPrintable(App& app, const std::string& html);

// The native folder dialog, then relocation of the data directory into the chosen folder.
// Empty without error when cancelled.
Result<std::string> chooseDataDir(App& app);

// Relocation of the data directory into a folder the user typed, for fronts without a folder
// dialog (the browser). The folder must be an absolute path: a relative one would be resolved
// against whatever directory the program happened to start in. The new data directory, or
// "folder gol" for an empty or blank text, "calea nu este absolută: <path>" for a relative one,
// or the relocation's error.
Result<std::string> moveDataDir(App& app, const std::string& folder);

}  // namespace kestro::app
