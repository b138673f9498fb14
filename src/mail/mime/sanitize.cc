/*
 * Parses HTML into a tree and writes it out again, keeping only what the lists and rules here
 * name. Sanitize walks the tree in document order with its own stack: an element is dropped with
 * its content, unwrapped so that only its children stay, or written with the attributes filterAttr
 * lets through. The value rules decide on single attribute values. Text and attribute values are
 * escaped as they are written, since the parser has decoded them. An element or attribute that no
 * rule names is not written, so supporting a new one means adding it here.
 */
#include "mail/mime/sanitize.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mail/mime/gumbo_doc.h"
#include "mail/mime/text.h"
#include "mail/mime/url_policy.h"
#include "model/html_escape.h"

namespace kestro::mail::mime {
namespace {

using std::string_view;

bool inList(string_view name, std::initializer_list<string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Tested before allowedElement. An element in neither list is only unwrapped and its text stays,
// so one whose content must not show belongs here.
bool droppedWithContent(string_view tag) {
  return inList(tag, {"script", "style", "title", "iframe", "frame", "frameset", "noframes", "noscript", "noembed",
                      "nostyle", "object"});
}

bool allowedElement(string_view tag) {
  return inList(
      tag, {"a",          "abbr", "acronym", "area",   "article", "aside",  "b",          "bdi",      "bdo",    "big",
            "blockquote", "br",   "caption", "center", "cite",    "code",   "col",        "colgroup", "dd",     "del",
            "details",    "dfn",  "div",     "dl",     "dt",      "em",     "figcaption", "figure",   "font",   "h1",
            "h2",         "h3",   "h4",      "h5",     "h6",      "hgroup", "hr",         "i",        "img",    "ins",
            "li",         "map",  "mark",    "meter",  "ol",      "p",      "pre",        "progress", "q",      "rp",
            "rt",         "ruby", "s",       "samp",   "section", "small",  "span",       "strike",   "strong", "sub",
            "summary",    "sup",  "table",   "tbody",  "td",      "tfoot",  "th",         "thead",    "time",   "tr",
            "tt",         "u",    "ul",      "var",    "wbr"});
}

bool isVoid(string_view tag) {
  return inList(tag, {"br", "hr", "img", "wbr", "col", "area"});
}

// With no attribute left these say nothing, so Sanitize writes only their children: an a whose
// sole attribute was refused leaves its plain text.
bool removedWhenBare(string_view tag) {
  return inList(tag, {"a", "area", "big", "bdo", "font", "img", "map", "meter", "progress"});
}

// --- value rules -------------------------------------------------------------------------

bool asciiSpace(UChar32 c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool letterOrDigit(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Every code point of v passes ok(); invalid UTF-8 fails.
bool allChars(string_view v, const std::function<bool(UChar32)>& ok) {
  // An empty value passes, as no code point fails. wordsText and nameText therefore test for it
  // themselves; titleText lets it through, so an empty alt is kept.
  int32_t i = 0, n = static_cast<int32_t>(v.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(v.data(), i, n, c);
    if (c < 0 || !ok(c)) return false;
  }
  return true;
}

// Letters, digits, white space and - _ ' , [ ] ! . / \ ( ).
bool titleText(string_view v) {
  // The c < 0x80 test guards the cast to char: U+202C would otherwise be cut to 0x2C and pass as a
  // comma.
  return allChars(v, [](UChar32 c) {
    return letterOrDigit(c) || asciiSpace(c) ||
           (c < 0x80 && string_view("-_',[]!./\\()").find(char(c)) != string_view::npos);
  });
}
bool wordsText(string_view v) {  // letters, digits, white space, - and _
  return !v.empty() && allChars(v, [](UChar32 c) { return letterOrDigit(c) || asciiSpace(c) || c == '-' || c == '_'; });
}
bool nameText(string_view v) {  // letters, digits, - and _
  return !v.empty() && allChars(v, [](UChar32 c) { return letterOrDigit(c) || c == '-' || c == '_'; });
}
bool digits(string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool digitsPercent(string_view v) {
  // At most one percent sign goes: "50%" and "50" pass, "%" alone leaves nothing and fails.
  if (!v.empty() && v.back() == '%') v.remove_suffix(1);
  return digits(v);
}
bool equalsFold(string_view a, string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}
bool oneOfFold(string_view v, std::initializer_list<string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](string_view s) { return equalsFold(v, s); });
}
bool coords(string_view v) {  // numbers separated by commas, at least two
  size_t parts = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    string_view part = v.substr(start, comma == string_view::npos ? string_view::npos : comma - start);
    // "0,0,10" has three numeric parts and passes; "1,,2" fails here on its empty middle part, and
    // "5" fails on the count at the end.
    if (!digits(part)) return false;
    ++parts;
    if (comma == string_view::npos) break;
    start = comma + 1;
  }
  return parts >= 2;
}
// [-+]? digits* .? digits+ ([eE][-+]? digits+)?
bool number(string_view v) {
  size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  size_t intStart = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  size_t intDigits = i - intStart;
  if (i < v.size() && v[i] == '.') {
    ++i;
    size_t f = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    // A point needs digits after it but none before: ".5" passes, "5." fails.
    if (i == f) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    size_t x = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == x) return false;
  }
  return i == v.size();
}
// YYYY-MM-DD, optionally [T ]hh:mm[:ss[.ffffff]] and Z or ±hh:mm.
bool isoDate(string_view v) {
  size_t i = 0;
  // Moves i even when it fails part-way, so a false result has to end the check. lit moves only on
  // a match and can be tried for one alternative after another.
  auto dig = [&](size_t n) {
    for (size_t k = 0; k < n; ++k, ++i)
      if (i >= v.size() || v[i] < '0' || v[i] > '9') return false;
    return true;
  };
  auto lit = [&](char c) {
    if (i < v.size() && v[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (!dig(4) || !lit('-') || !dig(2) || !lit('-') || !dig(2)) return false;
  if (i == v.size()) return true;
  if (!lit('T') && !lit(' ')) return false;
  if (!dig(2) || !lit(':') || !dig(2)) return false;
  if (lit(':')) {
    if (!dig(2)) return false;
    if (lit('.')) {
      size_t f = i;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
      if (i == f || i - f > 6) return false;
    }
  }
  if (i == v.size()) return true;
  if (lit('Z')) return i == v.size();
  if (!lit('+') && !lit('-')) return false;
  return dig(2) && lit(':') && dig(2) && i == v.size();
}

// --- attribute policy --------------------------------------------------------------------

// The value to keep for attribute name=value on element tag, or nothing to drop it.
std::optional<std::string> filterAttr(string_view tag, string_view name, string_view value) {
  auto keep = [&] { return std::optional<std::string>(std::string(value)); };
  auto keepIf = [&](bool ok) { return ok ? keep() : std::nullopt; };

  if (inList(name, {"style", "class", "id", "align", "valign", "dir", "lang"})) return keep();
  if (name == "title") return keepIf(titleText(value));

  if (name == "href" && (tag == "a" || tag == "area")) return sanitizeURL(value);
  if (name == "src" && tag == "img") return sanitizeURL(value);
  if (name == "cite" && inList(tag, {"blockquote", "q", "del", "ins"})) {
    auto u = sanitizeURL(value);
    // cite on del and ins may also hold plain text instead of an address; for blockquote and q a
    // refused address drops the attribute.
    if (!u && (tag == "del" || tag == "ins") && titleText(value)) return keep();
    return u;
  }
  if (tag == "area") {
    if (name == "alt") return keepIf(titleText(value));
    if (name == "coords") return keepIf(coords(value));
    // rel is let through only on area. On an a it is dropped, and addNofollow writes a new one if
    // the href stays.
    if (name == "rel") return keepIf(wordsText(value));
    if (name == "shape") return keepIf(oneOfFold(value, {"default", "circle", "rect", "poly"}));
  }
  if (tag == "map" && name == "name") return keepIf(nameText(value));
  if (tag == "img") {
    if (name == "alt") return keepIf(titleText(value));
    // The part after # follows the same rule as a map's name, so each name kept there can be
    // referred to. A lone # is refused.
    if (name == "usemap") return keepIf(value.size() > 1 && value[0] == '#' && nameText(value.substr(1)));
  }
  if (inList(tag, {"img", "table", "tr", "td", "th", "div"}) &&
      inList(name, {"width", "height", "border", "cellpadding", "cellspacing", "bgcolor"}))
    return keep();
  if (tag == "table" && name == "summary") return keepIf(titleText(value));
  if (tag == "td" || tag == "th") {
    if (name == "abbr") return keepIf(titleText(value));
    if (name == "colspan" || name == "rowspan") return keepIf(digits(value));
    if (name == "headers") return keepIf(wordsText(value));
    if (name == "scope") return keepIf(oneOfFold(value, {"row", "col", "rowgroup", "colgroup"}));
    if (name == "nowrap") return keepIf(value.empty() || value == "nowrap");
  }
  if (tag == "col" || tag == "colgroup") {
    if (name == "span") return keepIf(digits(value));
    // col and colgroup are not in the list further up, so their sizes are checked: "50%" is kept,
    // "50px" dropped.
    if (name == "width" || name == "height") return keepIf(digitsPercent(value));
  }
  if (tag == "font" && inList(name, {"color", "face", "size"})) return keep();
  if (name == "datetime" && inList(tag, {"del", "ins", "time"})) return keepIf(isoDate(value));
  if (tag == "details" && name == "open") return keepIf(value.empty() || value == "open");
  if (name == "type" && inList(tag, {"ol", "ul", "li"}))
    return keepIf(inList(value, {"circle", "disc", "square", "a", "A", "i", "I", "1"}));
  if (tag == "li" && name == "value") return keepIf(digits(value));
  if (tag == "meter" && inList(name, {"value", "min", "max", "low", "high", "optimum"})) return keepIf(number(value));
  if (tag == "progress" && (name == "value" || name == "max")) return keepIf(number(value));
  // The default is to drop, which takes event handlers such as onclick with it.
  return std::nullopt;
}

struct Attr {
  // Views a name in the parsed tree or a string literal, so an Attr must not outlive the GumboDoc
  // it was read from.
  string_view name;
  std::string value;
};

// Adds "nofollow" to the rel of an a or area that keeps its href.
void addNofollow(std::vector<Attr>& attrs) {
  bool href = std::any_of(attrs.begin(), attrs.end(), [](const Attr& a) { return a.name == "href"; });
  if (!href) return;
  for (Attr& a : attrs) {
    if (a.name != "rel") continue;
    // rel is a list of words, compared one by one: "nofollowx" does not count.
    bool has = false;
    size_t i = 0;
    while (i < a.value.size()) {
      while (i < a.value.size() && isSpace(a.value[i])) ++i;
      size_t s = i;
      while (i < a.value.size() && !isSpace(a.value[i])) ++i;
      if (equalsFold(string_view(a.value).substr(s, i - s), "nofollow")) has = true;
    }
    // "" becomes "nofollow" and "help" becomes "help nofollow"; the space keeps the words apart.
    if (!has) a.value += a.value.empty() ? "nofollow" : " nofollow";
    return;
  }
  attrs.push_back({"rel", "nofollow"});
}

// --- the walk ----------------------------------------------------------------------------

struct Frame {
  const GumboNode* node;
  unsigned next = 0;     // next child to visit
  std::string closeTag;  // written after the children; empty when unwrapped (owned: a tag name may live in scratch)
};

// Null means a node kind without children, which the walk treats like a finished one. Templates
// keep their children in v.element as elements do.
const GumboVector* childrenOf(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
      return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &n->v.element.children;
    default:
      return nullptr;
  }
}

// Only values are escaped: tag has passed allowedElement and each name has passed filterAttr or is
// the literal rel, so neither can hold markup characters.
void writeElementOpen(std::string& out, string_view tag, const std::vector<Attr>& attrs) {
  out.push_back('<');
  out.append(tag);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    out.append(a.name);
    out += "=\"";
    model::appendEscapedHTML(out, a.value);
    out.push_back('"');
  }
  out.push_back('>');
}

}  // namespace

std::string EmailPolicy::Sanitize(std::string_view html) const {
  if (html.empty()) return {};
  GumboDoc doc(html);
  if (!doc.ok()) {
    // The tree would not fit the budget: show the text with its tags removed instead.
    return model::escapeHTML(collapseSpace(replaceTags(html)));
  }
  std::string out;
  out.reserve(html.size());
  std::string scratch;
  // An explicit stack keeps deeply nested mail from using up the call stack. Frames without a
  // closeTag stand for the document and for unwrapped elements.
  std::vector<Frame> stack;
  stack.push_back({doc.document(), 0, {}});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* kids = childrenOf(top.node);
    if (!kids || top.next >= kids->length) {
      if (!top.closeTag.empty()) {
        out += "</";
        out.append(top.closeTag);
        out.push_back('>');
      }
      stack.pop_back();
      continue;
    }
    // next is advanced before any push_back, which may move the frames and leave top dangling; top
    // is not used past this line.
    const auto* child = static_cast<const GumboNode*>(kids->data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        // The parser has decoded character references, so an &lt; in the source is a bare < here
        // and has to be escaped again.
        model::appendEscapedHTML(out, child->v.text.text);
        continue;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        continue;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
    }
    string_view tag = tagName(child, scratch);
    // Comes before the namespace test, so script and style inside SVG are dropped as well.
    if (droppedWithContent(tag)) continue;
    bool html5 = child->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
    // SVG and MathML elements are unwrapped even when their name is in the list, as an SVG a is;
    // the rules are written for HTML elements.
    if (!html5 || !allowedElement(tag)) {
      stack.push_back({child, 0, {}});  // unwrapped: children only
      continue;
    }
    std::vector<Attr> attrs;
    const GumboVector& av = child->v.element.attributes;
    for (unsigned i = 0; i < av.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(av.data[i]);
      if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      if (auto v = filterAttr(tag, a->name, a->value)) attrs.push_back({a->name, std::move(*v)});
    }
    if (attrs.empty() && removedWhenBare(tag)) {
      stack.push_back({child, 0, {}});
      continue;
    }
    if (tag == "a" || tag == "area") addNofollow(attrs);
    writeElementOpen(out, tag, attrs);
    if (isVoid(tag)) continue;
    // Children are written before the closing tag: a p holding "Hi " and a blink around "you"
    // gives one p with "Hi you", as blink is only unwrapped.
    stack.push_back({child, 0, std::string(tag)});
  }
  return out;
}

const EmailPolicy& emailPolicy() {
  static const EmailPolicy policy;
  return policy;
}

}  // namespace kestro::mail::mime
