/*
 * Runs one blocking GET through libcurl, steered by two callbacks that share a Transfer on
 * httpGet's stack. onBody gathers the body up to the limit, and onRequest checks the address of
 * each request. Each can stop the transfer and leaves a flag, by which httpGet afterwards tells a
 * deliberate stop from a failure. A reply with an HTTP error status is still a success here, so
 * callers must look at the status.
 */
#include "service/http_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kestro::service {

namespace {

struct Transfer {
  std::string body;
  size_t limit = 0;
  bool cut = false;
  // Counts requests, those on a reused connection included; only the first one sets originPublic.
  int connections = 0;
  bool originPublic = false;
  bool refused = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Cannot wrap, because the body never grows past the limit. With a limit of 10 and 8 bytes held,
  // a chunk of 5 gives 2 bytes and sets cut; a body of exactly 10 is not cut.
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
  // The first request passes whatever its address. If it was public, later internal addresses are
  // refused; an internal origin may redirect anywhere.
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

}  // namespace

Result<HttpReply> httpGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxBytes) {
  // A function-local static, so the global set-up runs once even when several threads make their
  // first request together.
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
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_PREREQFUNCTION, onRequest);
  curl_easy_setopt(h.get(), CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca);
  const CURLcode rc = curl_easy_perform(h.get());
  // Tested before the result code, which would only report an abort by a callback.
  if (t.refused) return Error("get " + url + ": redirect to an internal address refused");
  // A write error with cut set is onBody's own stop at the limit, so the shortened body is
  // returned as a success.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut))
    return Error("get " + url + ": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
  HttpReply r;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  // The string belongs to the curl handle, so it is copied before the handle is freed.
  if (curl_easy_getinfo(h.get(), CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.contentType = ct;
  r.body = std::move(t.body);
  return r;
}

bool isInternalAddress(const std::string& ip) {
  unsigned char b[16];
  auto v4 = [](const unsigned char* a) {
    // The masks pick ranges of the second byte: after 172, 16 to 31 (20 & 0xF0 is 16, 32 & 0xF0 is
    // 32), and after 100, 64 to 127.
    return a[0] == 127 || a[0] == 10 || a[0] == 0 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) || (a[0] == 100 && (a[1] & 0xC0) == 64);
  };
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) return v4(b);
  if (inet_pton(AF_INET6, ip.c_str(), b) != 1) return true;  // unknown form: treat as internal
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped address is judged by its last four bytes; otherwise it would pass the IPv6
  // tests below as public.
  if (std::memcmp(b, kMapped, 12) == 0) return v4(b + 12);
  bool zeroPrefix = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
  if (zeroPrefix && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                     // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;     // fe80::/10
  return false;
}

}  // namespace kestro::service
