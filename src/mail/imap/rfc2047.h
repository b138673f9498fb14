// RFC 2047 encoded words in header texts (envelope subjects and display names).
#pragma once

#include <string>
#include <string_view>

namespace kestro::mail::imap {

// Decodes every encoded word whose charset the system can convert to UTF-8; a word in an unknown
// charset, or one that does not decode, stays exactly as sent. White space between two adjacent
// encoded words is dropped; adjacent words in one charset are joined before conversion so that a
// character split across words survives.
std::string decodeEncodedWords(std::string_view in);

}  // namespace kestro::mail::imap
