/*
 * Sends name/value pairs as one form POST and turns what comes back into either a JSON object or
 * an error with a stable code. postTokenRequest checks the address and the remaining time before
 * it creates a curl handle, so a bad call causes no network traffic. While curl runs, onBody
 * collects the answer into a Body local to the call. Afterwards the outcome is sorted in a fixed
 * order: timeout, oversized answer, transport error, provider error, then status and shape. Handle
 * and header list belong to guards, so an early return frees them.
 */
#include "auth/token_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kestro::auth {

namespace {

constexpr size_t kMaxAnswerBytes = 1u << 20;

struct Body {
  std::string data;
  bool cut = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t len = size * n;
  // An answer of exactly 1,048,576 bytes still passes. Returning 0 for a non-empty chunk makes
  // curl stop with a write error, and cut records the real cause.
  if (b->data.size() + len > kMaxAnswerBytes) {
    b->cut = true;
    return 0;
  }
  b->data.append(data, len);
  return len;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The first line of a provider's description, kept short: enough to tell the cause.
std::string shortText(std::string s) {
  s = s.substr(0, s.find_first_of("\r\n"));
  if (s.size() > 300) s = s.substr(0, 300) + "…";
  return s;
}

Error timedOut() {
  return Error::wrap("token request", Error("time limit reached", std::string(errc::kTimeout)), errc::kMsTimeout);
}

Error badAnswer(std::string why) {
  return Error::wrap("token request", Error(std::move(why)), errc::kMsBadAnswer);
}

}  // namespace

bool isHTTPS(std::string_view url) {
  // The scheme takes eight characters, so a ninth means that something follows it.
  if (url.size() < 9) return false;
  std::string scheme(url.substr(0, 8));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https://";
}

Result<nlohmann::json> postTokenRequest(const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>& fields,
                                        std::chrono::steady_clock::time_point deadline) {
  if (!isHTTPS(url)) return Error("token endpoint must be an https address", std::string(errc::kMsNotHttps));
  // The cast drops fractions, so 0.6 ms left counts as 0. That must end here, because curl reads a
  // timeout of 0 as no limit.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return timedOut();

  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return Error("http client unavailable", std::string(errc::kMsUnreachable));
  std::string form;
  for (const auto& [k, v] : fields) {
    char* ek = curl_easy_escape(h.get(), k.data(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(h.get(), v.data(), static_cast<int>(v.size()));
    if (!form.empty()) form += '&';
    form.append(ek ? ek : "").append("=").append(ev ? ev : "");
    curl_free(ek);
    curl_free(ev);
  }
  Body body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headersGuard(headers, curl_slist_free_all);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // curl keeps only the pointer, so form must stay unchanged until the transfer ends.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  // libcurl does not read SSL_CERT_FILE itself; the program trusts what it names.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca);
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc == CURLE_OPERATION_TIMEDOUT) return timedOut();
  if (body.cut) return badAnswer("answer too large");
  if (rc != CURLE_OK)
    return Error::wrap("token request", Error(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)),
                       errc::kMsUnreachable);
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // With exceptions off, unparsable text gives a discarded value that is no object, so it skips
  // the block below and ends as a bad answer.
  auto j = nlohmann::json::parse(body.data, nullptr, false);
  // Read before the status, since OAuth errors normally come with a 4xx status. The error
  // "invalid_grant" with the description "Expired\r\nTrace 7" gives the text "invalid_grant:
  // Expired".
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_string()) {
      std::string text = e->get<std::string>();
      if (auto d = j.find("error_description"); d != j.end() && d->is_string())
        text += ": " + shortText(d->get<std::string>());
      // The provider's own error name stays the cause's code, for callers that tell grants apart.
      return Error::wrap("token request", Error(text, e->get<std::string>()), errc::kMsTokenRefused);
    }
  }
  if (status != 200) return badAnswer("HTTP status " + std::to_string(status));
  if (!j.is_object()) return badAnswer("the answer is not a JSON object");
  return j;
}

}  // namespace kestro::auth
