/*
 * Turns bytes into base64 text and back with a single alphabet and no line breaks. Encoding takes
 * three bytes at a time and pads the rest. Both decoders share one bit-accumulating loop, and its
 * strict flag decides whether a foreign character fails the call or is skipped.
 */
#include "model/base64.h"

#include <cstdint>

namespace kestro::model {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. "Ma" gives v = 0x4D6100, then T, W, E and one "=", so "TWE=";
  // a single byte gets two "=".
  if (i < data.size()) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (i + 1 < data.size()) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes text; strict mode refuses foreign characters and data after padding.
std::optional<std::string> decode(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      if (!strict) break;
      ++pad;
      continue;
    }
    const int v = value(c);
    if (v < 0) {
      if (strict) return std::nullopt;
      continue;
    }
    if (pad) return std::nullopt;
    // Old bits fall off the top of acc harmlessly: at most six are still waiting when a character
    // adds its six.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view text) {
  return decode(text, true);
}

std::string base64DecodeLoose(std::string_view text) {
  // The dereference holds because loose mode skips foreign characters and stops at "=", so pad
  // stays 0 and no nullopt path is reached.
  return *decode(text, false);
}

}  // namespace kestro::model
