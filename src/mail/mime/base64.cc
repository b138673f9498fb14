/*
 * Decodes base64 strictly and encodes it as MIME lines. The decoder is its own because it reports
 * the position of the first illegal byte; the encoder feeds GMime block by block and turns its
 * line ends into CR LF.
 */
#include "mail/mime/base64.h"

#include <gmime/gmime.h>

#include <vector>

namespace kestro::mail::mime {
namespace {

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error illegal(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

Result<std::string> decodeBase64Strict(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  int quad[4];
  int n = 0;
  bool ended = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    // After the padding only line breaks may follow.
    if (ended) return illegal(i);
    if (c == '=') {
      // Padding: only in the third or fourth place of a group, and "==" must be complete.
      if (n < 2) return illegal(i);
      size_t j = i + 1;
      while (j < in.size() && (in[j] == '\r' || in[j] == '\n')) ++j;
      if (n == 2) {
        if (j >= in.size() || in[j] != '=') return illegal(i);
        // Steps onto the second "=", so that the loop doesn't take it for data after the end.
        i = j;
      }
      if (n == 2) {
        out.push_back(static_cast<char>(quad[0] << 2 | quad[1] >> 4));
      } else {
        // Three characters carry two bytes: "TWE=" has the values 19, 22 and 4, which give 77 and
        // 97, "Ma".
        out.push_back(static_cast<char>(quad[0] << 2 | quad[1] >> 4));
        out.push_back(static_cast<char>((quad[1] & 15) << 4 | quad[2] >> 2));
      }
      n = 0;
      ended = true;
      continue;
    }
    int v = value(c);
    if (v < 0) return illegal(i);
    quad[n++] = v;
    if (n == 4) {
      out.push_back(static_cast<char>(quad[0] << 2 | quad[1] >> 4));
      out.push_back(static_cast<char>((quad[1] & 15) << 4 | quad[2] >> 2));
      out.push_back(static_cast<char>((quad[2] & 3) << 6 | quad[3]));
      n = 0;
    }
  }
  // The input ended inside a group, so the error names the position just past the last byte.
  if (n != 0) return illegal(in.size());
  return out;
}

void appendBase64Lines(std::string& out, std::string_view data) {
  // GMime's encoder writes 76-character lines ended by LF; blocks keep the scratch buffer
  // small whatever the attachment's size.
  constexpr size_t kBlock = 57 * 1024;
  std::vector<unsigned char> buf(GMIME_BASE64_ENCODE_LEN(kBlock) + 8);
  out.reserve(out.size() + data.size() / 57 * 78 + 80);
  // Both carry the encoder's position from one block to the next and must not be reset between
  // calls.
  int state = 0;
  guint32 save = 0;
  auto emit = [&](size_t len) {
    for (size_t k = 0; k < len; ++k) {
      if (buf[k] == '\n') out.push_back('\r');
      out.push_back(static_cast<char>(buf[k]));
    }
  };
  size_t i = 0;
  // Strictly greater, so a final block of exactly kBlock bytes is left for the closing call, which
  // also writes the padding.
  while (data.size() - i > kBlock) {
    emit(g_mime_encoding_base64_encode_step(reinterpret_cast<const unsigned char*>(data.data() + i), kBlock, buf.data(),
                                            &state, &save));
    i += kBlock;
  }
  emit(g_mime_encoding_base64_encode_close(reinterpret_cast<const unsigned char*>(data.data() + i), data.size() - i,
                                           buf.data(), &state, &save));
  if (!out.empty() && out.back() != '\n') out += "\r\n";
}

}  // namespace kestro::mail::mime
