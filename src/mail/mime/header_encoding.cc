/*
 * Turns header values into text that can stand in a mail header: it encodes what is not printable
 * ASCII, quotes parameters and folds long lines. encodeUnstructured and formatParamValue call
 * encodeWordsQ only when isPrintableASCII rejects the value. headerLine expects the finished value
 * and can fold at the spaces that encodeWordsQ puts between its words.
 */
#include "mail/mime/header_encoding.h"

namespace kestro::mail::mime {
namespace {

constexpr size_t kMaxWord = 75;
constexpr size_t kFoldAt = 78;

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// Characters that may stand for themselves inside a Q-encoded word in any header position.
bool qPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
         c == '+' || c == '-' || c == '/';
}

// A continuation byte or an impossible lead counts as one, so a loop stepping by the result still
// advances through malformed text.
size_t utf8Len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 6) return 2;
  if ((lead >> 4) == 14) return 3;
  if ((lead >> 3) == 30) return 4;
  return 1;
}

}  // namespace

bool isPrintableASCII(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
}

std::string encodeWordsQ(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  const std::string prefix = "=?utf-8?q?";
  const std::string suffix = "?=";
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += prefix + word + suffix;
    word.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8Len(static_cast<unsigned char>(s[i]));
    if (i + n > s.size()) n = s.size() - i;
    std::string enc;
    for (size_t k = 0; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c == ' ')
        enc.push_back('_');
      else if (qPlain(c))
        enc.push_back(static_cast<char>(c));
      else {
        enc.push_back('=');
        enc.push_back(hex[c >> 4]);
        enc.push_back(hex[c & 15]);
      }
    }
    // Prefix and suffix take 12 characters, which leaves 63 for the payload. A three-byte
    // character needs nine ("=E2=82=AC"), so seven of them fill a word. Testing the whole
    // character before adding it keeps its bytes together.
    if (prefix.size() + word.size() + enc.size() + suffix.size() > kMaxWord) flush();
    word += enc;
    i += n;
  }
  flush();
  return out;
}

std::string encodeUnstructured(std::string_view s) {
  if (isPrintableASCII(s)) return std::string(s);
  return encodeWordsQ(s);
}

// Encoding comes first because its output holds "=" and "?", which a token may not contain, so an
// encoded value ends up quoted. An empty value becomes a bare pair of quotes.
std::string formatParamValue(std::string_view v) {
  std::string value = isPrintableASCII(v) ? std::string(v) : encodeWordsQ(v);
  bool token = !value.empty();
  for (char c : value)
    if (c == ' ' || isTSpecial(c)) token = false;
  if (token) return value;
  std::string q = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

std::string headerLine(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ": ";
  size_t lineLen = out.size();
  size_t i = 0;
  while (i < value.size()) {
    // Next chunk: up to and including the next space-delimited piece.
    size_t sp = value.find(' ', i + 1);
    size_t end = sp == std::string_view::npos ? value.size() : sp;
    std::string piece(value.substr(i, end - i));
    // Values arrive encoded; a stray line break here must still never start a new field.
    for (char& c : piece)
      if (c == '\r' || c == '\n') c = ' ';
    // The first piece stays beside the name even when that is too long: "Subject: " and a
    // 75-character word make 84. A later encoded word takes 76 with its space and fits on a line
    // of its own.
    if (lineLen + piece.size() > kFoldAt && i > 0 && piece.front() == ' ') {
      out += "\r\n";  // the space starting the piece becomes the folding white space
      lineLen = 0;
    }
    out.append(piece);
    lineLen += piece.size();
    i = end;
  }
  out += "\r\n";
  return out;
}

}  // namespace kestro::mail::mime
