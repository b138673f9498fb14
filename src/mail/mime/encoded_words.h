// RFC 2047 encoded words in header texts (envelope subjects and display names).
#pragma once

#include <string>
#include <string_view>

namespace kestro::mail::mime {

// Decodes every encoded word whose charset the system can convert to UTF-8; a word in an unknown
// charset, or one that does not decode, stays exactly as sent. White space between two adjacent
// encoded words is dropped; adjacent words in one charset are joined before conversion so that a
// character split across words survives.
std::string decodeEncodedWords(std::string_view in);

// A header text as it stands in the message (subject, display name): raw 8-bit bytes read as
// headerBytesToUTF8 does with the message's declared charset, then its encoded words decoded.
// Every reader of header texts goes through here so that list, reader and search agree.
std::string decodeHeaderText(std::string_view raw, std::string_view declaredCharset);

}  // namespace kestro::mail::mime
