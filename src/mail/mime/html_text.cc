#include "mail/mime/html_text.h"

#include <vector>

#include "mail/mime/gumbo_doc.h"
#include "mail/mime/text.h"

namespace kestro::mail::mime {
namespace {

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

bool block(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_CAPTION:
      return true;
    default:
      return false;
  }
}

class Writer {
 public:
  void text(std::string_view s, bool pre) {
    if (pre) {
      for (char c : s) {
        if (c == '\r') continue;
        put(c);
      }
      return;
    }
    for (char c : s) {
      if (isSpace(c)) {
        space_ = !out_.empty() && out_.back() != '\n';
        continue;
      }
      if (space_) out_.push_back(' ');
      space_ = false;
      put(c);
    }
  }
  void newline() {
    space_ = false;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    if (out_.empty() || out_.back() == '\n') return;
    out_.push_back('\n');
  }
  void raw(std::string_view s) {
    space_ = false;
    out_.append(s);
  }
  std::string finish() {
    size_t b = 0, e = out_.size();
    while (b < e && isSpace(out_[b])) ++b;
    while (e > b && isSpace(out_[e - 1])) --e;
    return out_.substr(b, e - b);
  }

 private:
  void put(char c) { out_.push_back(c); }
  std::string out_;
  bool space_ = false;
};

}  // namespace

std::string renderHTMLText(std::string_view html) {
  if (html.empty()) return {};
  GumboDoc doc(html);
  if (!doc.ok()) return collapseSpace(stripTags(html));
  struct Frame {
    const GumboNode* node;
    unsigned next;
    bool pre;
  };
  Writer w;
  std::vector<Frame> stack{{doc.document(), 0, false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* kids =
        top.node->type == GUMBO_NODE_DOCUMENT ? &top.node->v.document.children : &top.node->v.element.children;
    if (top.next >= kids->length) {
      if (top.node->type == GUMBO_NODE_ELEMENT && block(top.node->v.element.tag)) w.newline();
      stack.pop_back();
      continue;
    }
    bool pre = top.pre;
    const auto* c = static_cast<const GumboNode*>(kids->data[top.next++]);
    switch (c->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        w.text(c->v.text.text, pre);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        GumboTag t = c->v.element.tag;
        if (hidden(t)) break;
        if (t == GUMBO_TAG_BR) {
          w.newline();
          break;
        }
        if (t == GUMBO_TAG_TD || t == GUMBO_TAG_TH) w.raw(" ");
        if (block(t)) w.newline();
        if (t == GUMBO_TAG_LI) w.raw("* ");
        stack.push_back({c, 0, pre || t == GUMBO_TAG_PRE});
        break;
      }
      default:
        break;
    }
  }
  return w.finish();
}

}  // namespace kestro::mail::mime
