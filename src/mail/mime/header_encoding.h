// Header field values for written messages: RFC 2047 words, parameters, folding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::mail::mime {

// True when every byte is printable ASCII (space to tilde).
bool isPrintableASCII(std::string_view s);

// s as RFC 2047 Q encoded-words in utf-8, each at most 75 characters and never splitting a
// UTF-8 character, separated by single spaces. CR, LF and every other control character
// are encoded, so the result is one line of printable ASCII.
std::string encodeWordsQ(std::string_view s);

// Unstructured text (Subject): unchanged when printable ASCII, otherwise encodeWordsQ.
std::string encodeUnstructured(std::string_view s);

// A MIME parameter value: encoded-words when not printable ASCII, then written as a token
// when it is one and as a quoted string otherwise.
std::string formatParamValue(std::string_view v);

// "Name: value\r\n" with the value folded at spaces so that lines stay near 78 characters
// where the value allows.
std::string headerLine(std::string_view name, std::string_view value);

}  // namespace kestro::mail::mime
