// Small Unicode text helpers shared by the desktop-integration code.
#pragma once

#include <string>
#include <string_view>

namespace kestro::platform {

// Each code point mapped to its simple lower-case form; invalid UTF-8 bytes become U+FFFD.
std::string toLower(std::string_view s);

// s without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

}  // namespace kestro::platform
