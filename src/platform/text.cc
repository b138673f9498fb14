/*
 * Decodes UTF-8 one code point at a time with ICU, to lower-case a text into a new string or to
 * narrow a view to its trimmed part.
 */
#include "platform/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace kestro::platform {
namespace {

void appendUTF8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool bad = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, bad);
  // A code point that cannot be encoded adds nothing.
  if (!bad) out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    appendUTF8(out, c < 0 ? 0xFFFD : u_tolower(c));
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    // An invalid byte is not white space, so trimming stops there and keeps it.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = len;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    // Stepping back is bounded by start, so the end never crosses the part already trimmed.
    U8_PREV(p, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace kestro::platform
