// A plain-text rendering of an HTML body, for messages that carry only HTML.
#pragma once

#include <string>
#include <string_view>

namespace kestro::mail::mime {

// The readable text of an HTML document: block elements and br start new lines, table cells
// are separated by spaces, list items start with "* ", runs of white space in ordinary text
// become one space (kept as written inside pre), script, style, head content and comments
// are left out, character references are decoded. Never empty when the HTML has visible
// text.
std::string renderHTMLText(std::string_view html);

}  // namespace kestro::mail::mime
