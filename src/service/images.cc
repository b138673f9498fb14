// Images shown in messages (saved or opened in the viewer page) and the sender-domain icons of
// the message list, fetched once per domain from a favicon web service.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "model/base64.h"
#include "mail/mime/base64.h"
#include "platform/user_dirs.h"
#include "service/file_names.h"
#include "service/service.h"
#include "storage/kv.h"

namespace kestro::service {

namespace {

constexpr auto kImageTimeout = std::chrono::seconds(20);
constexpr size_t kImageMaxBytes = 50u << 20;
constexpr auto kFaviconTimeout = std::chrono::seconds(6);
constexpr size_t kFaviconMaxBytes = 256u << 10;
constexpr size_t kFaviconMinBytes = 500;
constexpr const char* kFaviconBase = "https://www.google.com";

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

struct Reply {
  long status = 0;
  std::string contentType;
  std::string body;
};

struct Transfer {
  std::string body;
  size_t limit = 0;
  bool cut = false;
  int connections = 0;
  bool originPublic = false;
  bool refused = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = t->limit - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // stops the transfer; the cut body is kept
  }
  t->body.append(data, len);
  return len;
}

// Called before each request, redirects included, with the address actually connected to, so
// that a name resolving differently the second time cannot slip past.
int onRequest(void* user, char* primaryIP, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  const bool internal = isInternalAddress(primaryIP ? primaryIP : "");
  if (t->connections++ == 0) {
    t->originPublic = !internal;
    return CURL_PREREQFUNC_OK;
  }
  if (t->originPublic && internal) {
    t->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// GET of an absolute http(s) URL within an overall time limit; the body is cut at maxBytes.
// Redirects are followed to http(s) only, and never from a public address to an internal one.
Result<Reply> httpGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxBytes) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return Error("http client unavailable");
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return Error("http client unavailable");
  Transfer t;
  t.limit = maxBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_PREREQFUNCTION, onRequest);
  curl_easy_setopt(h.get(), CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca);
  const CURLcode rc = curl_easy_perform(h.get());
  if (t.refused) return Error("get " + url + ": redirect to an internal address refused");
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut))
    return Error("get " + url + ": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
  Reply r;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(h.get(), CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.contentType = ct;
  r.body = std::move(t.body);
  return r;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool isInternalAddress(const std::string& ip) {
  unsigned char b[16];
  auto v4 = [](const unsigned char* a) {
    return a[0] == 127 || a[0] == 10 || a[0] == 0 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) || (a[0] == 100 && (a[1] & 0xC0) == 64);
  };
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) return v4(b);
  if (inet_pton(AF_INET6, ip.c_str(), b) != 1) return true;  // unknown form: treat as internal
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) return v4(b + 12);
  bool zeroPrefix = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
  if (zeroPrefix && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                     // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;     // fe80::/10
  return false;
}

std::string extForImageType(std::string_view mediaType) {
  const std::string t = lowerASCII(trimmed(mediaType));
  if (t == "image/jpeg" || t == "image/jpg") return ".jpg";
  if (t == "image/png") return ".png";
  if (t == "image/gif") return ".gif";
  if (t == "image/webp") return ".webp";
  if (t == "image/bmp") return ".bmp";
  if (t == "image/svg+xml") return ".svg";
  return ".img";
}

Result<DecodedImage> decodeImageURL(const std::string& source) {
  if (source.rfind("data:", 0) == 0) {
    const auto comma = source.find(',');
    if (comma == std::string::npos) return Error("bad data url");
    const std::string meta = source.substr(5, comma - 5);
    std::string type = meta;
    bool isBase64 = false;
    if (const auto semi = meta.find(';'); semi != std::string::npos) {
      type = meta.substr(0, semi);
      isBase64 = lowerASCII(meta.substr(semi + 1)).find("base64") != std::string::npos;
    }
    const std::string_view payload = std::string_view(source).substr(comma + 1);
    DecodedImage img;
    img.name = "image" + extForImageType(type);
    if (isBase64) {
      auto bytes = mail::mime::decodeBase64Strict(payload);
      if (!bytes) bytes = mail::mime::decodeBase64Strict(trimmed(payload));
      if (!bytes) return bytes.error();
      img.bytes = std::move(*bytes);
    } else {
      auto bytes = percentDecode(payload);
      if (!bytes) return bytes.error();
      img.bytes = std::move(*bytes);
    }
    return img;
  }
  if (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0) {
    auto r = httpGet(source, kImageTimeout, kImageMaxBytes);
    if (!r) return r.error();
    if (r->status != 200) return Error("http " + std::to_string(r->status));
    std::string rest = source;
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string name = rest.substr(rest.rfind('/') + 1);
    name = name.substr(0, name.find_first_of("?#"));
    if (name.empty() || name == "." || name == "/" || name.find('.') == std::string::npos)
      name = "image" + extForImageType(r->contentType);
    return DecodedImage{std::move(name), std::move(r->body)};
  }
  return Error("unsupported image source");
}

Result<std::string> Service::SaveImageURL(const std::string& source) {
  auto img = decodeImageURL(source);
  if (!img) return img.error();
  // The same folder as saved attachments: the desktop's download folder.
  const std::string dir = platform::downloadsDir();
  if (dir.empty()) return Error("cannot determine the home folder");
  auto st = ensureDir(dir, 0755);
  if (!st) return st.error();
  auto path = uniqueFilePath(std::filesystem::path(dir) / safeFile(img->name));
  if (!path) return path.error();
  st = writeFile(path->string(), img->bytes, 0644);
  if (!st) return Error::wrap("save image", st.error());
  return path->string();
}

Status Service::OpenImageURLInBrowser(const std::string& source) {
  auto img = decodeImageURL(source);
  if (!img) return img.error();
  return openImageInBrowser(img->name, img->bytes);
}

std::string Service::DomainFavicon(const std::string& domain) {
  const std::string key = lowerASCII(trimmed(domain));
  if (key.empty() || key.find('.') == std::string::npos) return {};
  {
    std::lock_guard lock(favMu_);
    if (auto it = favCache_.find(key); it != favCache_.end()) return it->second;
  }
  std::string answer = IsOffline() ? std::string() : fetchFavicon(key);
  std::lock_guard lock(favMu_);
  favCache_[key] = answer;
  return answer;
}

std::string Service::fetchFavicon(const std::string& domain) {
  std::string base = kv_->GetSetting("favicon_base_url");
  if (base.empty()) base = kFaviconBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::unique_ptr<CURL, CurlDeleter> esc(curl_easy_init());
  if (!esc) return {};
  char* d = curl_easy_escape(esc.get(), domain.c_str(), static_cast<int>(domain.size()));
  if (!d) return {};
  const std::string url = base + "/s2/favicons?domain=" + d + "&sz=64";
  curl_free(d);
  auto r = httpGet(url, kFaviconTimeout, kFaviconMaxBytes);
  if (!r || r->status != 200 || r->body.size() < kFaviconMinBytes) return {};
  const std::string type = r->contentType.empty() ? "image/png" : r->contentType;
  return "data:" + type + ";base64," + model::base64Encode(r->body);
}

}  // namespace kestro::service
