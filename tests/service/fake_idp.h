// The fake identity provider of scripts/testenv (testenv.d/fake_idp.py) seen from the tests: its
// control endpoints, and a stand-in for the system browser that follows the sign-in page's
// redirect to the program's loopback listener, as a browser would after the user signed in.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/result.h"
#include "support/testing.h"

namespace kestro::service::fakeidp {

struct Reply {
  long status = 0;
  std::string body;
  std::string location;
};

inline size_t collect(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

// One request without following redirects; post is the form body (empty: GET).
inline Reply request(const std::string& url, const std::string& post = {}, bool isPost = false) {
  Reply r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &r.body);
  const auto ca = kestro::testing::testenvVar("KESTRO_TEST_CA");
  if (ca) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca->c_str());
  if (isPost || !post.empty()) curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, post.c_str());
  if (curl_easy_perform(h.get()) != CURLE_OK) return r;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
  char* loc = nullptr;
  if (curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) r.location = loc;
  return r;
}

inline std::string loginHost() {
  return kestro::testing::testenvVar("KESTRO_IDP_URL").value_or("");
}
inline std::string control() {
  return kestro::testing::testenvVar("KESTRO_IDP_CONTROL_URL").value_or("");
}

// "expire" (access tokens stop being valid), "revoke" (refresh tokens refused), "reset".
inline void act(const std::string& what, const std::string& user) {
  auto r = request(control() + "/test/" + what, "user=" + user, true);
  ASSERT_EQ(r.status, 200) << what << " " << r.body;
}

// Token requests the provider answered for user: {"code": n, "refresh": n, "refused": n}.
inline nlohmann::json stats(const std::string& user) {
  auto r = request(control() + "/test/stats?user=" + user);
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// What the browser stand-in does with the sign-in page.
enum class Browsing {
  SignIn,      // follows the redirect as it comes
  WrongState,  // delivers the redirect with another state, as a forged request would
  Abandon,     // the user closes the page: nothing comes back
};

class Browser {
 public:
  explicit Browser(Browsing how) : how_(how) {}
  ~Browser() { join(); }

  // The opener handed to the Service; returns at once like xdg-open does.
  std::function<Status(const std::string&)> opener() {
    return [this](const std::string& url) -> Status {
      std::lock_guard lock(mu_);
      urls_.push_back(url);
      if (how_ != Browsing::Abandon) threads_.emplace_back([this, url] { visit(url); });
      return {};
    };
  }
  void join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }
  // The loopback listener's answer to the redirect.
  long listenerStatus() {
    std::lock_guard lock(mu_);
    return listenerStatus_;
  }

 private:
  void visit(const std::string& url) {
    auto page = request(url);
    std::string next = page.location;
    if (how_ == Browsing::WrongState) {
      const auto at = next.find("state=");
      if (at != std::string::npos) next = next.substr(0, at) + "state=forged";
    }
    long status = -1;
    if (!next.empty()) status = request(next).status;
    std::lock_guard lock(mu_);
    listenerStatus_ = status;
  }

  Browsing how_;
  std::mutex mu_;
  std::vector<std::string> urls_;
  std::vector<std::thread> threads_;
  long listenerStatus_ = 0;
};

}  // namespace kestro::service::fakeidp
