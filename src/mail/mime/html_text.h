// The one plain-text rendering of HTML: the text alternative of outgoing mail, the text body
// of messages that carry only HTML (search index, previews) and previews taken from HTML.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::mail::mime {

// One rendered line: its quote depth (nested blockquotes) and its text without the quote
// marks. The text never ends with a space.
struct TextLine {
  int depth = 0;
  std::string text;
  bool operator==(const TextLine&) const = default;
};

struct TextOptions {
  // A link whose text differs from its address is written "text <address>".
  bool linkAddresses = true;
};

// How the text body and previews of received mail render HTML: without link addresses,
// which would fill previews and the search index with tracking addresses.
inline constexpr TextOptions kIndexText{.linkAddresses = false};

// The readable text of an HTML document, read with the HTML parser:
// - p, headings, lists, blockquote, pre and hr are paragraphs, separated by one blank line;
//   div, li, tr, dt, dd and the other block containers start a new line; br ends a line;
// - list items start with "- " (ordered lists "1. ", honouring start and value), nested
//   lists are indented by two spaces per level;
// - blockquote raises the quote depth of its lines;
// - white space inside a paragraph collapses to one space (kept as written inside pre), a
//   no-break space is a space that does not collapse, character references are decoded;
// - images give their alt text; links as TextOptions says; table cells are separated by a
//   space;
// - script, style, head, template, iframe, object and noscript are left out, comments too.
// HTML too large for the parser's budget gives one line of its text with the tags removed.
std::vector<TextLine> renderHTMLLines(std::string_view html, const TextOptions& opts = {});

// The lines joined by LF, each quoted line prefixed by one ">" per level and a space (the
// space left out on empty lines). No trailing line break.
std::string joinTextLines(const std::vector<TextLine>& lines);

// joinTextLines(renderHTMLLines(html, opts)).
std::string renderHTMLText(std::string_view html, const TextOptions& opts = {});

}  // namespace kestro::mail::mime
