/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7. Printable ASCII stands for
 * itself, '&' is written "&-", and other text becomes UTF-16 units in a base64 variant between '&'
 * and '-'. The encoder replaces bad input and always gives a name, while the decoder gives nullopt
 * for input it cannot read.
 */
#include "mail/imap/mutf7.h"

#include <cstdint>
#include <vector>

namespace kestro::mail::imap {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Next code point of UTF-8 text; invalid bytes become U+FFFD.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int len = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  if (len < 0) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes.
  char32_t cp = b & (0x3F >> len);
  for (int k = 0; k < len; ++k) {
    // The byte that breaks the sequence is not consumed, so the next call reads it as a fresh
    // start and an ASCII letter after a cut sequence survives.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string encodeMailboxName(std::string_view utf8) {
  std::string out;
  std::vector<uint16_t> units;
  // Writes the collected units as one shifted run. All neighbouring non-ASCII characters share a
  // run, since units gather until a printable character or the end of the name.
  auto flush = [&] {
    if (units.empty()) return;
    out.push_back('&');
    uint32_t acc = 0;
    int bits = 0;
    for (uint16_t u : units) {
      // At most 4 bits are left from the unit before, so 20 are pending at the peak; older bits
      // fall off the top of acc and are masked out anyway.
      acc = (acc << 16) | u;
      bits += 16;
      while (bits >= 6) {
        bits -= 6;
        out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
      }
    }
    // Pads the last group with zero bits: é is 0x00E9, giving the groups 0, 14 and 36, so the run
    // is "&AOk-".
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
    out.push_back('-');
    units.clear();
  };
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = nextCodePoint(utf8, i);
    if (cp >= 0x20 && cp <= 0x7E) {
      // The pending run must be closed before a plain character is added, or the order of the text
      // would change.
      flush();
      if (cp == '&')
        out += "&-";
      else
        out.push_back(static_cast<char>(cp));
      continue;
    }
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which gives 0xD83D and
      // 0xDE00.
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  flush();
  return out;
}

std::optional<std::string> decodeMailboxName(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '&') {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
      out.push_back(c);
      ++i;
      continue;
    }
    size_t end = s.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    uint32_t acc = 0;
    int bits = 0;
    // Holds a high surrogate until its low half arrives. A half without its partner makes the name
    // invalid, and a pair may not span two runs.
    char32_t high = 0;
    for (size_t k = i + 1; k < end; ++k) {
      int v = b64val(s[k]);
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 16) {
        bits -= 16;
        auto u = static_cast<char32_t>((acc >> bits) & 0xFFFF);
        if (u >= 0xD800 && u < 0xDC00) {
          if (high) return std::nullopt;
          high = u;
        } else if (u >= 0xDC00 && u < 0xE000) {
          if (!high) return std::nullopt;
          appendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
          high = 0;
        } else {
          if (high) return std::nullopt;
          appendUtf8(out, u);
        }
      }
    }
    // What remains after the last whole unit is padding and must be zero.
    if (high || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    i = end + 1;
  }
  return out;
}

}  // namespace kestro::mail::imap
