// Small text helpers shared by parsing and composition: white space, tags, character
// references, HTML escaping, UTF-8 boundaries.
#pragma once

#include <string>
#include <string_view>

namespace kestro::mail::mime {

// True for the ASCII white space of the patterns: space, tab, LF, VT, FF, CR.
inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Every run of white space replaced by one space, both ends trimmed. With a limit, only the
// first limit + 1 bytes of that (enough to cut a prefix of up to limit bytes from).
std::string collapseSpace(std::string_view s, size_t limit = std::string_view::npos);

// Every "<...>" (a '<' up to the next '>') replaced by one space.
std::string replaceTags(std::string_view s);

// Decodes HTML character references (named, decimal, hexadecimal) the way an HTML parser
// does in text; everything else is kept.
std::string decodeCharRefs(std::string_view s);

// `stripTags`: tags replaced by spaces, then character references decoded.
std::string stripTags(std::string_view html);

// The longest prefix of s of at most max bytes that does not cut a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, size_t max);

bool isValidUTF8(std::string_view s);

}  // namespace kestro::mail::mime
