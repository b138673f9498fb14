/*
 * Escapes in one pass over the input, so its own output is not escaped again, but text that was
 * already escaped is.
 */
#include "model/html_escape.h"

namespace kestro::model {

void appendEscapedHTML(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  // Room for a few escapes; the string still grows when there are more.
  out.reserve(s.size() + s.size() / 16);
  appendEscapedHTML(out, s);
  return out;
}

}  // namespace kestro::model
