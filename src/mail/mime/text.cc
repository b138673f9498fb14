#include "mail/mime/text.h"

#include <algorithm>

#include <gumbo.h>

namespace kestro::mail::mime {

std::string collapseSpace(std::string_view s, size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit == std::string_view::npos ? limit : limit + 2));
  bool pending = false;
  for (char c : s) {
    if (isSpace(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
    if (out.size() > limit) break;
  }
  return out;
}

std::string replaceTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    out.append(s.substr(i, lt - i));
    out.push_back(' ');
    i = gt + 1;
  }
  out.append(s.substr(i));
  return out;
}

std::string decodeCharRefs(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  // Gumbo knows the whole table of named references and the HTML rules for numeric ones. The
  // text goes through it as the content of a textarea (RCDATA: references decoded, no tags),
  // with every '<' written as a reference so that nothing can close the element early.
  std::string doc = "<textarea>\n";  // the parser drops one leading newline in a textarea
  doc.reserve(s.size() + 32);
  for (char c : s) {
    if (c == '<')
      doc += "&lt;";
    else
      doc.push_back(c);
  }
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, doc.data(), doc.size());
  std::string text;
  // document > html > body > textarea > text
  GumboNode* html = nullptr;
  for (unsigned i = 0; i < out->document->v.document.children.length; ++i) {
    auto* n = static_cast<GumboNode*>(out->document->v.document.children.data[i]);
    if (n->type == GUMBO_NODE_ELEMENT) html = n;
  }
  GumboNode* ta = nullptr;
  if (html) {
    for (unsigned i = 0; i < html->v.element.children.length && !ta; ++i) {
      auto* body = static_cast<GumboNode*>(html->v.element.children.data[i]);
      if (body->type != GUMBO_NODE_ELEMENT || body->v.element.tag != GUMBO_TAG_BODY) continue;
      for (unsigned j = 0; j < body->v.element.children.length; ++j) {
        auto* c = static_cast<GumboNode*>(body->v.element.children.data[j]);
        if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == GUMBO_TAG_TEXTAREA) {
          ta = c;
          break;
        }
      }
    }
  }
  if (ta) {
    for (unsigned i = 0; i < ta->v.element.children.length; ++i) {
      auto* c = static_cast<GumboNode*>(ta->v.element.children.data[i]);
      if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE) text += c->v.text.text;
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return text;
}

std::string stripTags(std::string_view html) {
  return decodeCharRefs(replaceTags(html));
}

std::string_view utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Step back over continuation bytes to the start of the character at position max.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool isValidUTF8(std::string_view s) {
  // Own check because g_utf8_validate refuses NUL bytes, which are valid UTF-8.
  size_t i = 0, n = s.size();
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return false;  // overlong, surrogates
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace kestro::mail::mime
