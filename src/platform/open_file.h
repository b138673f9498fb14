// Handing a file to the desktop to open with the user's default application.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace kestro::platform {

// Runs argv directly (no shell) with standard input from /dev/null and collects its standard
// output and error together. An opener still running after a few seconds (an application that
// xdg-open started in the foreground) is left to finish in the background and counts as success.
// Fails with "exit status N", "signal: …" or "exec: …".
Status runOpener(const std::vector<std::string>& argv, std::string& output);

// Opens PATH (a file or an address) with "xdg-open PATH" and reads its exit status. What the
// opener printed goes to log (when given), never to the program's terminal. Failures:
// errc::kOpenNoApplication when nothing on the desktop opens this type, errc::kOpenFailed
// otherwise; the text is "open %q with default app: …" with the opener's words.
Status OpenFile(std::string_view path, const std::function<void(const std::string&)>& log = {});

}  // namespace kestro::platform
