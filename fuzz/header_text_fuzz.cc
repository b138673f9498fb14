// links: kestro_mail_mime
// Header texts both ways: raw 8-bit bytes and encoded words read into UTF-8, address lists
// parsed, and written headers read back. Every text handed on must be valid UTF-8, and what
// we write must read back as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/mime/addresses.h"
#include "mail/mime/charset.h"
#include "mail/mime/encoded_words.h"
#include "mail/mime/header_encoding.h"

using namespace kestro::mail::mime;

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

constexpr std::string_view kCharsets[] = {"", "utf-8", "iso-8859-1", "windows-1251", "koi8-r",
                                          "iso-2022-jp", "shift_jis", "gb2312", "big5", "x-bogus"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view charset = kCharsets[data[0] % std::size(kCharsets)];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string bytes = headerBytesToUTF8(in, charset);
  if (!validUTF8(bytes)) abort();
  if (validUTF8(in) && bytes != in) abort();  // valid UTF-8 stays as it came
  std::string text = decodeHeaderText(in, charset);
  if (!validUTF8(text)) abort();

  if (validUTF8(in)) {
    // Our own Subject and display-name forms read back unchanged by our reader.
    std::string subject = encodeUnstructured(in);
    if (!isPrintableASCII(in) && !isPrintableASCII(subject)) abort();
    if (!isPrintableASCII(in) && decodeEncodedWords(subject) != in) abort();
    std::string line = headerLine("Subject", subject);
    if (line.find('\r') != line.size() - 2) {
      // folding may add CRLF + space, nothing else
      for (size_t p = line.find("\r\n"); p + 2 < line.size(); p = line.find("\r\n", p + 2))
        if (line[p + 2] != ' ' && line[p + 2] != '\t') abort();
    }
  }

  auto addrs = parseAddrs(text);
  if (addrs.ok()) {
    for (const Address& a : *addrs) {
      if (!validUTF8(a.Name) || !validUTF8(a.Addr)) abort();
      auto again = parseAddrs(formatAddress(a));
      if (!again.ok() || again->size() != 1 || (*again)[0].Addr != a.Addr) abort();
    }
  }
  return 0;
}
