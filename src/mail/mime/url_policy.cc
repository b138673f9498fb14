/*
 * Decides whether a URL attribute value may stay and in what form it is written back. The value is
 * trimmed and checked for white space and control characters, then split by whether it has a
 * scheme. Relative references, http(s) and the few other schemes each take their own path, and any
 * other scheme yields nothing.
 */
#include "mail/mime/url_policy.h"

#include <curl/curl.h>

#include <memory>

#include "mail/mime/text.h"

namespace kestro::mail::mime {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns a string allocated by libcurl, which must be released with curl_free; a null p is harmless.
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

std::string lowerASCII(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Percent-encodes what may not stand unencoded in a URL; everything else is kept as written.
std::string encodeUnsafe(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool unsafe = c >= 0x80 || c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
                  c == '`' || c == '{' || c == '|' || c == '}';
    if (unsafe) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Looks only at the part before the first comma, so "data:image/png;base64,AAAA" passes, while
// ";base64" inside the payload does not count.
bool isBase64DataURL(std::string_view v) {
  if (v.size() < 5 || lowerASCII(v.substr(0, 5)) != "data:") return false;
  size_t comma = v.find(',');
  if (comma == std::string_view::npos) return false;
  return lowerASCII(v.substr(0, comma)).ends_with(";base64");
}

std::optional<std::string> normaliseHTTP(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE) != CURLUE_OK) return std::nullopt;
  CurlStr out;
  if (curl_url_get(u.get(), CURLUPART_URL, &out.p, 0) != CURLUE_OK || !out.p) return std::nullopt;
  return std::string(out.p);
}

// A relative reference is kept as written (encoded where needed) once libcurl has resolved
// it against a placeholder base, which proves it reads as a URL.
std::optional<std::string> normaliseRelative(const std::string& ref) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // The base must be set first: the second set on the same handle is then resolved against it.
  // Only its result code is used, and the placeholder host never reaches the output.
  if (curl_url_set(u.get(), CURLUPART_URL, "https://relative.invalid/", 0) != CURLUE_OK) return std::nullopt;
  std::string encoded = encodeUnsafe(ref);
  if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return encoded;
}

}  // namespace

std::optional<std::string> sanitizeURL(std::string_view value) {
  size_t b = 0, e = value.size();
  while (b < e && isSpace(value[b])) ++b;
  while (e > b && isSpace(value[e - 1])) --e;
  std::string v(value.substr(b, e - b));

  if (v.find_first_of(" \t\r\n") != std::string::npos) {
    if (!isBase64DataURL(v)) return std::nullopt;
    std::string joined;
    for (char c : v)
      if (c != '\r' && c != '\n') joined.push_back(c);
    v = std::move(joined);
  }
  // Vertical tab and form feed, which the search above does not look for, are refused here. So is
  // NUL, which would otherwise cut the string short at c_str().
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }

  // A colon counts as the end of a scheme only before the first slash, question mark or hash: in
  // "a/b:c" the slash is at 1 and the colon at 3, so the value is relative.
  size_t colon = v.find(':');
  size_t delim = v.find_first_of("/?#");
  if (colon == std::string::npos || (delim != std::string::npos && delim < colon)) {
    return normaliseRelative(v);
  }
  if (colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(v[i], i == 0)) return std::nullopt;  // a colon in the first path segment
  // Lowercasing makes the comparisons below case-insensitive, and the lowercase form is what gets
  // written back: "MAILTO:" comes out as "mailto:".
  std::string scheme = lowerASCII(std::string_view(v).substr(0, colon));
  std::string rest = v.substr(colon + 1);
  if (scheme == "http" || scheme == "https") return normaliseHTTP(scheme + ":" + rest);
  if (scheme == "mailto" || scheme == "tel" || scheme == "cid" || scheme == "data")
    return scheme + ":" + encodeUnsafe(rest);
  return std::nullopt;
}

}  // namespace kestro::mail::mime
