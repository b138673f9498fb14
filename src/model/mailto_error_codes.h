// Code of a mailto: address that cannot be read. Kept beside error_codes.h (same form, with a
// text in the interface's catalogue) so that only the mailto: parser depends on it.
#pragma once

#include <string_view>

namespace kestro::errc {

inline constexpr std::string_view kBadMailto = "bad-mailto";

}  // namespace kestro::errc
