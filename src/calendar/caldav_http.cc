/*
 * Turns a method, path, body and header lines into one HTTP exchange with a single server, and
 * works out where a link leads on that server. Http::Open reduces the endpoint to an origin and a
 * path, and later requests are built from these, so the origin stays fixed for the object's life.
 * request points curl's callbacks at a Sink on its own stack, which fills the reply while the
 * transfer runs. The one curl handle is shared by the requests of an Http object, so they must run
 * one after another.
 */
#include "calendar/caldav_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace kestro::calendar {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A calendar larger than this is refused rather than held in memory.
constexpr size_t kMaxReplyBytes = 64u << 20;

struct Sink {
  HttpReply* reply;
  bool tooBig = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  // Stops the transfer once the body would pass 67,108,864 bytes. The short count makes curl fail,
  // and tooBig lets request name the cause.
  if (s->reply->body.size() + len > kMaxReplyBytes) {
    s->tooBig = true;
    return 0;
  }
  s->reply->body.append(data, len);
  return len;
}

// curl calls this once per header line, status line included. A return value other than len would
// abort the transfer, so lines of no interest return len too.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts the headers afresh.
    s->reply->etag.clear();
    // "HTTP/1.1 404 Not Found" has its first two spaces at 8 and 12, so the reason is "Not Found";
    // without a second space the reason is empty.
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    s->reply->reason = sp2 == std::string_view::npos ? "" : std::string(platform::trimSpace(line.substr(sp2 + 1)));
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "etag") s->reply->etag = std::string(platform::trimSpace(line.substr(colon + 1)));
  return len;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string originOf(CURLU* u) {
  std::string o = lower(part(u, CURLUPART_SCHEME)) + "://" + lower(part(u, CURLUPART_HOST));
  const std::string port = part(u, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (!port.empty()) o += ":" + port;
  return o;
}

}  // namespace

Result<std::unique_ptr<Http>> Http::Open(const std::string& endpoint, std::string user, std::string password,
                                         bool insecure) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return Error("http client unavailable");
  Url u(curl_url());
  if (!u) return Error("http client unavailable");
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, endpoint.c_str(), 0); rc != CURLUE_OK)
    return Error("invalid address " + endpoint + ": " + curl_url_strerror(rc));
  const std::string scheme = lower(part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return Error("unsupported scheme " + scheme);
  std::unique_ptr<Http> h(new Http());
  h->origin_ = originOf(u.get());
  h->endpointPath_ = part(u.get(), CURLUPART_PATH);
  if (h->endpointPath_.empty()) h->endpointPath_ = "/";
  // Rebuilt from the parts, which drops user info, query and fragment of the given address.
  h->endpoint_ = h->origin_ + h->endpointPath_;
  h->user_ = std::move(user);
  h->password_ = std::move(password);
  h->insecure_ = insecure;
  h->curl_ = curl_easy_init();
  if (!h->curl_) return Error("http client unavailable");
  return h;
}

Http::~Http() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::string Http::pathOf(std::string_view href, std::string_view base) const {
  Url u(curl_url());
  if (!u) return {};
  const std::string baseURL = origin_ + std::string(base.empty() ? std::string_view("/") : base);
  if (curl_url_set(u.get(), CURLUPART_URL, baseURL.c_str(), 0) != CURLUE_OK) return {};
  const std::string h(href);
  // curl resolves the href against the URL already in the handle: base "/cal/u1/" and href "work/"
  // give "/cal/u1/work/". A full URL replaces it, which is why the origin is compared afterwards.
  if (h.empty() || curl_url_set(u.get(), CURLUPART_URL, h.c_str(), 0) != CURLUE_OK) return {};
  if (originOf(u.get()) != origin_) return {};
  return part(u.get(), CURLUPART_PATH);
}

Result<HttpReply> Http::request(std::string_view method, std::string_view path, std::string_view body,
                                const std::vector<std::string>& headers) {
  auto* h = static_cast<CURL*>(curl_);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (deadline_ != std::chrono::steady_clock::time_point::max() && left.count() <= 0)
    return Error(std::string(method) + " " + std::string(path) + ": time limit reached", std::string(errc::kTimeout));
  // With 12 s left the limit is 12,000 ms, with 45 s it is 30,000; the default deadline, the
  // clock's maximum, also gives 30,000.
  const auto limit = std::min<std::chrono::milliseconds>(left, kRequestTimeout);

  const std::string url = path.empty() ? endpoint_ : origin_ + std::string(path);
  const std::string verb(method);
  HttpReply reply;
  Sink sink{&reply};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& line : headers) hdrs = curl_slist_append(hdrs, line.c_str());
  // A name with nothing after the colon removes the header, so curl does not wait for a 100
  // Continue before it sends a large body.
  hdrs = curl_slist_append(hdrs, "Expect:");

  // Clears the options of the previous request, which pointed at that call's locals, but keeps
  // open connections for reuse.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  // Redirects are not followed: the credentials must never travel to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (insecure_) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }
  if (verb == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (verb == "PUT" || !body.empty()) {
    // An empty PUT comes here too and sends a body of length 0. The explicit size is needed
    // because body is a view and need not end in a null character.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    // curl must be told that a HEAD reply has no body, or it would wait for one.
    curl_easy_setopt(h, CURLOPT_NOBODY, verb == "HEAD" ? 1L : 0L);
  }
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(hdrs);
  if (sink.tooBig) return Error(verb + " " + url + ": reply too large");
  if (rc != CURLE_OK) {
    const std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    return Error(verb + " " + url + ": " + text, rc == CURLE_OPERATION_TIMEDOUT ? "timeout" : "");
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

Error statusError(const HttpReply& r) {
  std::string text = std::to_string(r.status);
  if (!r.reason.empty()) text += " " + r.reason;
  // 412 answers a failed If-Match or If-None-Match condition, so it alone gets the conflict code.
  return Error(text, r.status == 412 ? std::string(kErrConflict) : std::string());
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(std::string(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return true;
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace kestro::calendar
