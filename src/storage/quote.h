// Text in double quotes with backslash escapes, the %q form of error messages.
#pragma once

#include <string>
#include <string_view>

namespace kestro::storage {

// Printable UTF-8 stays as it is; quotes and backslashes are escaped; control characters become
// \n, \t, ... or \xNN; invalid bytes become \xNN; other non-printing code points \uNNNN.
std::string quote(std::string_view s);

}  // namespace kestro::storage
