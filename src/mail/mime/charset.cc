#include "mail/mime/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <memory>
#include <string>

#include "mail/mime/text.h"

namespace kestro::mail::mime {
namespace {

constexpr int32_t kMinConfidence = 84;  // detection must be above this
constexpr size_t kMinDetectLength = 100;
constexpr size_t kDetectSample = 4 * 1024;

struct DetectorDeleter {
  void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};
struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::string detectCharset(std::string_view bytes) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorDeleter> det(ucsdet_open(&st));
  if (U_FAILURE(st)) return {};
  // The detector's cost grows with the input while its verdict settles within a few pages:
  // it sees the beginning only.
  int32_t len = static_cast<int32_t>(std::min<size_t>(bytes.size(), kDetectSample));
  ucsdet_setText(det.get(), bytes.data(), len, &st);
  const UCharsetMatch* m = ucsdet_detect(det.get(), &st);
  if (U_FAILURE(st) || !m) return {};
  int32_t conf = ucsdet_getConfidence(m, &st);
  const char* name = ucsdet_getName(m, &st);
  if (U_FAILURE(st) || !name || conf <= kMinConfidence) return {};
  return name;
}

// Converts with ICU; false when ICU does not know the charset.
bool convert(std::string_view bytes, const std::string& charset, std::string& out) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> from(ucnv_open(charset.c_str(), &st));
  if (U_FAILURE(st) || !from) return false;
  std::unique_ptr<UConverter, ConverterDeleter> to(ucnv_open("UTF-8", &st));
  if (U_FAILURE(st) || !to) return false;
  out.assign(bytes.size() * 3 + 16, '\0');
  // Worst case per input byte is three UTF-8 bytes (a BMP character or a replacement
  // character); grow and retry if ICU still asks for more.
  for (;;) {
    st = U_ZERO_ERROR;
    int32_t n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                             static_cast<int32_t>(bytes.size()), &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 16, '\0');
      continue;
    }
    if (U_FAILURE(st)) return false;
    out.resize(static_cast<size_t>(n));
    return true;
  }
}

// The number of multi-byte UTF-8 sequences in s, or 0 when s is not valid UTF-8.
size_t utf8Sequences(std::string_view s) {
  if (!isValidUTF8(s)) return 0;
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) == 0xC0) ++n;
  return n;
}

// ICU writes U+FFFD (or U+001A for some single-byte tables) for bytes the charset lacks: the
// bytes were not in that charset after all.
bool hasSubstitutes(std::string_view s) {
  return s.find("\xEF\xBF\xBD") != std::string_view::npos || s.find('\x1A') != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

}  // namespace

std::string toUTF8(std::string_view bytes, std::string_view declaredCharset) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX / 4)) bytes = bytes.substr(0, INT32_MAX / 4);
  // Plain 7-bit text without escape sequences or NULs reads the same in every charset the
  // detector could name (it would take ESC for ISO-2022 and NULs for UTF-16/32), so it is
  // not run on such text.
  bool ascii = true, plain = true;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      ascii = plain = false;
      break;
    }
    if (u == 0x1B || u == 0) plain = false;
  }
  std::string charset;
  if (bytes.size() >= kMinDetectLength && !plain) {
    // The detector gives valid UTF-8 with more than three multi-byte sequences a confidence
    // of 100, the top; that answer is taken without running it (it is the costly step).
    if (utf8Sequences(bytes) > 3)
      charset = "utf-8";
    else
      charset = lower(detectCharset(bytes));
  }
  if (charset.empty()) charset = lower(declaredCharset);
  // Pure ASCII reads the same in every charset we meet in mail except UTF-16/32 and
  // ISO-2022 (which is 7-bit but escaped); skip the converter for the common case.
  if (ascii && charset.find("16") == std::string::npos && charset.find("32") == std::string::npos &&
      charset.find("2022") == std::string::npos && charset.find("utf-7") == std::string::npos)
    return std::string(bytes);
  std::string out;
  if (!charset.empty() && charset != "utf-8" && charset != "us-ascii" && convert(bytes, charset, out) &&
      isValidUTF8(out))
    return out;
  if (isValidUTF8(bytes)) return std::string(bytes);
  // Declared UTF-8 with a few bad bytes: keep the rest, mark the bad ones.
  if ((charset == "utf-8" || charset == "utf8") && convert(bytes, "UTF-8", out)) return out;
  if (convert(bytes, "windows-1252", out)) return out;
  return std::string(bytes);  // not reached: ICU always has windows-1252
}

std::string headerBytesToUTF8(std::string_view bytes, std::string_view declaredCharset) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX / 4)) bytes = bytes.substr(0, INT32_MAX / 4);
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::string charset = lower(declaredCharset);
  if (charset == "iso-8859-1" || charset == "iso8859-1" || charset == "latin1" || charset == "l1" ||
      charset == "us-ascii" || charset == "ascii" || charset == "utf-8" || charset == "utf8")
    charset.clear();
  std::string out;
  if (!charset.empty() && convert(bytes, charset, out) && isValidUTF8(out) && !hasSubstitutes(out)) return out;
  if (convert(bytes, "windows-1252", out) && isValidUTF8(out)) return out;
  return "";  // not reached: ICU always has windows-1252
}

}  // namespace kestro::mail::mime
