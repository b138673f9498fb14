#include "mail/mime/encoded_words.h"

#include <iconv.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "mail/mime/charset.h"
#include "mail/mime/text.h"

namespace kestro::mail::mime {

namespace {

struct Word {
  size_t begin = 0, end = 0;  // span in the input
  std::string charset;        // lower case, language suffix removed
  std::string bytes;          // decoded octets
};

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> base64(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<std::string> qword(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Parses "=?charset?X?text?=" at pos; fills w on success.
bool parseWord(std::string_view in, size_t pos, Word& w) {
  if (in.compare(pos, 2, "=?") != 0) return false;
  size_t q1 = in.find('?', pos + 2);
  if (q1 == std::string_view::npos || q1 + 2 >= in.size() || in[q1 + 2] != '?') return false;
  char enc = in[q1 + 1];
  size_t end = in.find("?=", q1 + 3);
  if (end == std::string_view::npos) return false;
  std::string_view text = in.substr(q1 + 3, end - q1 - 3);
  if (text.find(' ') != std::string_view::npos) return false;
  std::string cs = lowerASCII(std::string(in.substr(pos + 2, q1 - pos - 2)));
  if (auto star = cs.find('*'); star != std::string::npos) cs.resize(star);
  if (cs.empty()) return false;
  std::optional<std::string> bytes;
  if (enc == 'B' || enc == 'b')
    bytes = base64(text);
  else if (enc == 'Q' || enc == 'q')
    bytes = qword(text);
  if (!bytes) return false;
  w.begin = pos;
  w.end = end + 2;
  w.charset = std::move(cs);
  w.bytes = std::move(*bytes);
  return true;
}

// Converts to UTF-8; nullopt when the charset is unknown to the system.
std::optional<std::string> toUtf8(const std::string& charset, const std::string& bytes) {
  // A word that claims UTF-8 but is not is read like raw 8-bit text with no charset.
  if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii")
    return isValidUTF8(bytes) ? bytes : headerBytesToUTF8(bytes, "");
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(bytes.size() * 4 + 16);
  char* inp = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* outp = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      size_t used = static_cast<size_t>(outp - out.data());
      out.resize(out.size() * 2);
      outp = out.data() + used;
      outLeft = out.size() - used;
      continue;
    }
    // An invalid or truncated sequence: show U+FFFD and go on.
    if (outLeft < 3) {
      size_t used = static_cast<size_t>(outp - out.data());
      out.resize(out.size() * 2);
      outp = out.data() + used;
      outLeft = out.size() - used;
    }
    *outp++ = '\xEF';
    *outp++ = '\xBF';
    *outp++ = '\xBD';
    outLeft -= 3;
    ++inp;
    --inLeft;
  }
  iconv_close(cd);
  out.resize(static_cast<size_t>(outp - out.data()));
  // iconv folds odd names into ones it knows ("utf-8//", letters around stray bytes) and its
  // UTF-8 reader passes old five- and six-byte forms through: such output is not text.
  if (!isValidUTF8(out)) return headerBytesToUTF8(bytes, "");
  return out;
}

bool onlySpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

}  // namespace

std::string decodeHeaderText(std::string_view raw, std::string_view declaredCharset) {
  return decodeEncodedWords(headerBytesToUTF8(raw, declaredCharset));
}

std::string decodeEncodedWords(std::string_view in) {
  if (in.find("=?") == std::string_view::npos) return std::string(in);
  std::string out;
  size_t pos = 0;         // next input byte not yet emitted
  std::vector<Word> run;  // adjacent words of one charset waiting for conversion
  auto flush = [&] {
    if (run.empty()) return;
    std::string bytes;
    for (const Word& w : run) bytes += w.bytes;
    if (auto text = toUtf8(run.front().charset, bytes)) {
      out += *text;
    } else {
      // Unknown charset: the words stay as sent, with the space between them.
      out.append(in.substr(run.front().begin, run.back().end - run.front().begin));
    }
    run.clear();
  };
  size_t i = 0;
  while (i < in.size()) {
    size_t found = in.find("=?", i);
    if (found == std::string_view::npos) break;
    Word w;
    if (!parseWord(in, found, w)) {
      i = found + 2;
      continue;
    }
    bool adjacent = !run.empty() && onlySpace(in.substr(pos, found - pos));
    if (!adjacent) {
      flush();
      out.append(in.substr(pos, found - pos));
    } else if (run.front().charset != w.charset) {
      flush();  // the space between two encoded words is dropped
    }
    run.push_back(std::move(w));
    pos = run.back().end;
    i = pos;
  }
  flush();
  out.append(in.substr(pos));
  return out;
}

}  // namespace kestro::mail::mime
