// Codes of the failures of a search on the server. Kept beside error_codes.h (same form, each
// with a text in the interface's catalogue) so that only the search code depends on them.
#pragma once

#include <string_view>

namespace kestro::errc {

// A message found on the server by a search was removed there before it could be downloaded.
inline constexpr std::string_view kGoneFromServer = "gone-from-server";

}  // namespace kestro::errc
