// Handing a file to the desktop to open with the user's default application.
#pragma once

#include <string_view>

#include "model/result.h"

namespace kestro::platform {

// Starts "xdg-open PATH" directly (an argument vector, no shell, so nothing in the path is ever
// interpreted) and returns at once; the child is reaped in the background. Fails only when the
// program cannot be started: "open %q with default app: %w".
Status OpenFile(std::string_view path);

}  // namespace kestro::platform
