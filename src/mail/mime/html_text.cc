/*
 * Renders HTML as plain lines, each with its quote depth, in one walk over the gumbo tree. The
 * walk calls enter and leave around an element's children and text for character data. Block
 * breaks, collapsed spaces and list markers are held as pending state until something is written,
 * when begin and word settle them, so nested or empty blocks do not pile up blank lines. Finished
 * lines gather in lines_ while cur_ is being filled. When the parse gives up, the tags are
 * stripped and the text becomes a single line.
 */
#include "mail/mime/html_text.h"

#include <algorithm>
#include <cstdlib>

#include "mail/mime/gumbo_doc.h"
#include "mail/mime/text.h"

namespace kestro::mail::mime {
namespace {

// Deeper quotes are written at this depth: the marks must leave room on a 998-octet line.
constexpr int kMaxDepth = 64;
// A link's text is kept only to compare it with the address.
constexpr size_t kMaxLinkText = 4096;

bool hidden(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
      return true;
    default:
      return false;
  }
}

enum class Block { None, Line, Paragraph };

Block blockKind(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FIELDSET:
      return Block::Paragraph;
    // Editors write one div per line, so a div is a line, not a paragraph.
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_HGROUP:
      return Block::Line;
    default:
      return Block::None;
  }
}

bool preformatted(GumboTag t) {
  return t == GUMBO_TAG_PRE || t == GUMBO_TAG_LISTING || t == GUMBO_TAG_XMP || t == GUMBO_TAG_PLAINTEXT ||
         t == GUMBO_TAG_TEXTAREA;
}

const char* attr(const GumboNode* n, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? a->value : nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Addresses worth giving a text reader: absolute ones of schemes a person can follow.
bool followable(std::string_view href) {
  size_t colon = href.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = href[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  std::string scheme = lower(href.substr(0, colon));
  if (scheme == "javascript" || scheme == "vbscript" || scheme == "data" || scheme == "cid" || scheme == "about" ||
      scheme == "blob" || scheme == "file")
    return false;
  for (char c : href)
    if (isSpace(c)) return false;
  return true;
}

// The address without what a reader would not type: the scheme, a trailing slash, case.
std::string comparable(std::string_view s) {
  std::string r = lower(trim(s));
  for (std::string_view p : {"mailto:", "http://", "https://", "tel:"}) {
    if (r.starts_with(p)) {
      r.erase(0, p.size());
      break;
    }
  }
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

// Digits followed by other text still count ("3x" gives 3). The range check also catches strtol's
// saturated result on overflow, and it keeps list numbers far from the limits of long.
long parseLong(const char* s, long fallback) {
  if (!s) return fallback;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || v < -1000000 || v > 1000000) return fallback;
  return v;
}

class Renderer {
 public:
  explicit Renderer(const TextOptions& opts) : opts_(opts) {}

  std::vector<TextLine> run(const GumboNode* document) {
    struct Frame {
      const GumboNode* node;
      unsigned next;
    };
    // An explicit stack lets deeply nested input use heap memory instead of recursing.
    std::vector<Frame> stack{{document, 0}};
    while (!stack.empty()) {
      Frame& top = stack.back();
      const GumboVector* kids =
          top.node->type == GUMBO_NODE_DOCUMENT ? &top.node->v.document.children : &top.node->v.element.children;
      if (top.next >= kids->length) {
        if (top.node->type != GUMBO_NODE_DOCUMENT) leave(top.node);
        stack.pop_back();
        continue;
      }
      // The index advances before the child is entered, because the push_back below may move the
      // frames and invalidate top.
      const auto* c = static_cast<const GumboNode*>(kids->data[top.next++]);
      switch (c->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          text(c->v.text.text);
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          // Only elements pushed here get a matching leave, so enter must return false before it
          // opens a list, link, quote or preformatted level.
          if (enter(c)) stack.push_back({c, 0});
          break;
        default:
          break;
      }
    }
    return finish();
  }

 private:
  struct List {
    bool ordered;
    long next;
  };
  struct Link {
    std::string href;
    std::string text;
  };

  // Starts an element; false when its content is not rendered.
  bool enter(const GumboNode* n) {
    GumboTag t = n->v.element.tag;
    if (hidden(t)) return false;
    switch (t) {
      case GUMBO_TAG_BR:
        lineBreak();
        return false;
      case GUMBO_TAG_IMG:
        if (const char* alt = attr(n, "alt")) text(alt);
        return false;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        // Cells of a row share one line, set apart by a space; the first cell needs none.
        if (!cur_.text.empty()) pendingSpace_ = true;
        break;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        // The outermost list is set off by a blank line, a nested one only by a line end. leave
        // pops the list before the same test, so both ends agree.
        requestBreak(lists_.empty() ? 2 : 1);
        lists_.push_back({t == GUMBO_TAG_OL, t == GUMBO_TAG_OL ? parseLong(attr(n, "start"), 1) : 0});
        return true;
      case GUMBO_TAG_LI:
        requestBreak(1);
        // Kept back until the item has content: in an item that starts with a paragraph, the
        // paragraph's break comes first and the marker then lands on the same line as its text.
        marker_ = listMarker(n);
        return true;
      case GUMBO_TAG_A:
        links_.push_back({std::string(trim(attr(n, "href") ? attr(n, "href") : "")), {}});
        return true;
      default:
        break;
    }
    Block b = blockKind(t);
    if (b != Block::None) requestBreak(b == Block::Paragraph ? 2 : 1);
    if (t == GUMBO_TAG_BLOCKQUOTE) ++depth_;
    if (preformatted(t)) ++pre_;
    return true;
  }

  void leave(const GumboNode* n) {
    GumboTag t = n->v.element.tag;
    switch (t) {
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        lists_.pop_back();
        requestBreak(lists_.empty() ? 2 : 1);
        return;
      case GUMBO_TAG_LI:
        marker_.clear();
        requestBreak(1);
        return;
      case GUMBO_TAG_A:
        linkEnd();
        return;
      default:
        break;
    }
    Block b = blockKind(t);
    if (b != Block::None) requestBreak(b == Block::Paragraph ? 2 : 1);
    if (t == GUMBO_TAG_BLOCKQUOTE) --depth_;
    if (preformatted(t)) --pre_;
  }

  // Indents two spaces per outer list. A "value" attribute resets the count for the items after it
  // as well: with start 3 and a second item of value 7, the markers are "3. ", "7. ", "8. ".
  std::string listMarker(const GumboNode* li) {
    if (lists_.empty()) return "- ";
    List& l = lists_.back();
    std::string m(2 * (lists_.size() - 1), ' ');
    if (!l.ordered) return m + "- ";
    l.next = parseLong(attr(li, "value"), l.next);
    m += std::to_string(l.next++);
    m += ". ";
    return m;
  }

  void linkEnd() {
    Link link = std::move(links_.back());
    // The link is removed before its address is written, so put no longer adds to its text.
    links_.pop_back();
    if (!opts_.linkAddresses || !followable(link.href)) return;
    std::string_view shown = trim(link.text);
    if (shown.empty() || comparable(shown) == comparable(link.href)) return;
    pendingSpace_ = true;
    word("<" + link.href + ">");
  }

  void text(std::string_view s) {
    if (pre_ > 0) {
      preText(s);
      return;
    }
    size_t i = 0;
    while (i < s.size()) {
      if (isSpace(s[i])) {
        pendingSpace_ = true;
        ++i;
        continue;
      }
      size_t j = i;
      while (j < s.size() && !isSpace(s[j])) ++j;
      word(s.substr(i, j - i));
      i = j;
    }
  }

  // A run without ASCII white space; no-break spaces in it are written as spaces.
  void word(std::string_view w) {
    begin();
    // A space is dropped at the start of a line and after one already there, such as the one
    // ending a list marker.
    if (pendingSpace_ && !cur_.text.empty() && cur_.text.back() != ' ') put(" ");
    pendingSpace_ = false;
    for (size_t k = 0; k < w.size(); ++k) {
      // The two bytes are UTF-8's no-break space. It goes straight to put, so several in a row
      // keep their width instead of collapsing.
      if (w[k] == '\xC2' && k + 1 < w.size() && w[k + 1] == '\xA0') {
        put(" ");
        ++k;
      } else {
        put(w.substr(k, 1));
      }
    }
  }

  void preText(std::string_view s) {
    for (char c : s) {
      if (c == '\r') continue;
      begin();
      pendingSpace_ = false;
      if (c == '\n')
        endLine();
      else
        put(std::string_view(&c, 1));
    }
  }

  // begin runs first so that a requested break is not swallowed: after a line "a", a div holding
  // only a br gives one blank line.
  void lineBreak() {
    begin();
    pendingSpace_ = false;
    endLine();
  }

  // Requests merge by maximum instead of adding up: the end of one paragraph and the start of the
  // next both ask for 2, which yields a single blank line. 1 means a new line, 2 a blank line
  // between.
  void requestBreak(int n) { pendingBreak_ = std::max(pendingBreak_, n); }

  // Before anything is written: the line breaks asked for, then a pending list marker.
  void begin() {
    if (pendingBreak_ > 0 && !(lines_.empty() && cur_.text.empty())) {
      // Counts the line ends already present, so only the lacking ones are added. After "a" there
      // are none, and a request for 2 ends "a" and adds a blank line; after "a" and a br there is
      // one, and only the blank line is added.
      int have = 0;
      if (cur_.text.empty()) {
        have = 1;
        for (auto it = lines_.rbegin(); it != lines_.rend() && it->text.empty(); ++it) ++have;
      }
      for (int k = have; k < pendingBreak_; ++k) {
        if (cur_.text.empty()) {
          // A blank line between two depths belongs to the shallower one.
          cur_.depth = std::min(lines_.empty() ? 0 : lines_.back().depth, lineDepth());
        }
        endLine();
      }
      pendingSpace_ = false;
    }
    pendingBreak_ = 0;
    // The line may have been opened before a quote began or ended, so its depth is taken again
    // when its first text arrives.
    if (cur_.text.empty()) cur_.depth = lineDepth();
    if (!marker_.empty()) {
      put(marker_);
      marker_.clear();
      pendingSpace_ = false;
    }
  }

  // Each open link gets a copy of what is written, for linkEnd to compare with the address.
  void put(std::string_view s) {
    cur_.text.append(s);
    for (Link& l : links_)
      if (l.text.size() < kMaxLinkText) l.text.append(s);
  }

  // Trailing blanks go even in preformatted text. The depth given to the new line is provisional
  // until begin sets it.
  void endLine() {
    while (!cur_.text.empty() && (cur_.text.back() == ' ' || cur_.text.back() == '\t')) cur_.text.pop_back();
    lines_.push_back(std::move(cur_));
    cur_ = TextLine{lineDepth(), {}};
  }

  int lineDepth() const { return std::min(depth_, kMaxDepth); }

  // Blank lines at both ends are cut off; if nothing but blank lines was produced, the result is
  // empty.
  std::vector<TextLine> finish() {
    endLine();
    size_t b = 0, e = lines_.size();
    while (b < e && lines_[b].text.empty()) ++b;
    while (e > b && lines_[e - 1].text.empty()) --e;
    return std::vector<TextLine>(std::make_move_iterator(lines_.begin() + static_cast<long>(b)),
                                 std::make_move_iterator(lines_.begin() + static_cast<long>(e)));
  }

  // Held by reference, so the options must outlive the renderer.
  const TextOptions& opts_;
  std::vector<TextLine> lines_;
  TextLine cur_;
  int pendingBreak_ = 0;
  bool pendingSpace_ = false;
  std::string marker_;
  // The true nesting, which may exceed kMaxDepth; only lineDepth caps it, so that leaving quotes
  // counts down correctly.
  int depth_ = 0;
  // A count and not a flag, so that closing an inner preformatted element does not end the outer
  // one.
  int pre_ = 0;
  std::vector<List> lists_;
  std::vector<Link> links_;
};

}  // namespace

std::vector<TextLine> renderHTMLLines(std::string_view html, const TextOptions& opts) {
  if (html.empty()) return {};
  GumboDoc doc(html);
  // The parse passed its memory or time budget and there is no tree. Line structure, quote depth
  // and link addresses are lost here, but the text is kept.
  if (!doc.ok()) {
    std::string flat = collapseSpace(stripTags(html));
    if (flat.empty()) return {};
    return {TextLine{0, std::move(flat)}};
  }
  return Renderer(opts).run(doc.document());
}

// Depth 2 gives ">> text", and an empty quoted line is the bare marks without a trailing space. No
// line break follows the last line.
std::string joinTextLines(const std::vector<TextLine>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    const TextLine& l = lines[i];
    out.append(static_cast<size_t>(l.depth), '>');
    if (l.depth > 0 && !l.text.empty()) out.push_back(' ');
    out += l.text;
  }
  return out;
}

std::string renderHTMLText(std::string_view html, const TextOptions& opts) {
  return joinTextLines(renderHTMLLines(html, opts));
}

}  // namespace kestro::mail::mime
