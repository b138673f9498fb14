// The pieces of the browser sign-in that need no identity provider: PKCE values and the
// loopback listener's handling of what arrives on it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "auth/loopback.h"
#include "auth/pkce.h"

namespace kestro::auth {
namespace {

using namespace std::chrono_literals;

TEST(PKCE, ChallengeOfTheStandardsExample) {
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCE, RandomValuesAreLongAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto v = randomURLSafe(32);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->size(), 43u);
    EXPECT_EQ(v->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_EQ(*base64URLDecode(base64URL("\xff\xfe hello")), "\xff\xfe hello");
}

// A GET to the listener from another thread; gives the HTTP status (-1 when nothing answered).
std::future<long> get(uint16_t port, const std::string& target) {
  return std::async(std::launch::async, [port, target] {
    CURL* h = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    long status = -1;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    return status;
  });
}

TEST(LoopbackListener, TakesTheRedirectWithTheRightStateOnly) {
  struct Case {
    const char* name;
    std::string target;
    bool ok;
    std::string result;  // the code, or a part of the error
    long status;
    std::string_view errorCode = {};  // what the interface words
  };
  const std::vector<Case> cases = {
      {"code", "/?code=M.abc%2Bd&state=s1", true, "M.abc+d", 200},
      {"forged state", "/?code=M.abc&state=other", false, "state mismatch", 400, errc::kMsStateMismatch},
      {"no state", "/?code=M.abc", false, "state mismatch", 400, errc::kMsStateMismatch},
      {"denied", "/?error=access_denied&error_description=the+user+said+no&state=s1", false,
       "access_denied: the user said no", 200, errc::kMsSignInRefused},
      {"empty code", "/?code=&state=s1", false, "empty code", 400, errc::kMsSignInRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = LoopbackListener::open();
    ASSERT_TRUE(l.ok());
    auto reply = get(l->port(), c.target);
    auto code = l->waitForCode("s1", std::chrono::steady_clock::now() + 20s);
    EXPECT_EQ(reply.get(), c.status);
    ASSERT_EQ(code.ok(), c.ok) << (code.ok() ? *code : code.error().message());
    if (c.ok)
      EXPECT_EQ(*code, c.result);
    else {
      EXPECT_NE(code.error().message().find(c.result), std::string::npos) << code.error().message();
      ASSERT_NE(code.error().coded(), nullptr);
      EXPECT_EQ(code.error().coded()->code(), c.errorCode);
    }
    // One redirect, then the port is closed.
    EXPECT_EQ(get(l->port(), "/?code=again&state=s1").get(), -1);
  }
}

TEST(LoopbackListener, IgnoresOtherRequestsAndEndsAtTheDeadline) {
  auto l = LoopbackListener::open();
  ASSERT_TRUE(l.ok());
  auto favicon = get(l->port(), "/favicon.ico");
  auto late = std::async(std::launch::async, [&] {
    EXPECT_EQ(favicon.get(), 404);
    return get(l->port(), "/?code=c1&state=s1").get();
  });
  auto code = l->waitForCode("s1", std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, "c1");
  EXPECT_EQ(late.get(), 200);

  auto idle = LoopbackListener::open();
  ASSERT_TRUE(idle.ok());
  auto none = idle->waitForCode("s1", std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(errc::kTimeout));
  ASSERT_NE(none.error().coded(), nullptr);
  EXPECT_EQ(none.error().coded()->code(), errc::kMsBrowserTimeout);
}

}  // namespace
}  // namespace kestro::auth
