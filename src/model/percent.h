// Percent-encoding of URL parts (RFC 3986).
#pragma once

#include <string>
#include <string_view>

namespace kestro::model {

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) and outside keep written as %XX
// with upper-case hexadecimal digits.
std::string percentEncode(std::string_view s, std::string_view keep = {});

// %XX escapes decoded; a "%" not followed by two hexadecimal digits stays as written. With
// plusIsSpace (form fields, data URLs) "+" becomes a space.
std::string percentDecode(std::string_view s, bool plusIsSpace = false);

// The position of the first "%" not followed by two hexadecimal digits; npos when there is none.
size_t badPercentEscape(std::string_view s);

}  // namespace kestro::model
