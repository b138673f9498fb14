// The pieces of the browser sign-in that need no identity provider: PKCE values and the
// loopback listener's handling of what arrives on it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "auth/loopback.h"
#include "auth/loopback_page.h"
#include "auth/pkce.h"

namespace kestro::auth {
namespace {

using namespace std::chrono_literals;

// Checks the sign-in helpers first on their own and then over a real loopback socket. A listener
// test opens a LoopbackListener, starts a GET on another thread through fetch or get, and blocks
// in waitForCode on the test thread; only then does it collect the browser's side from the future
// and compare both ends. That order matters, because the reply and the code come out of the same
// exchange. The page tests call pickLanguage and signInPage directly, and the last test checks the
// same pages as the listener serves them.
TEST(PKCE, ChallengeOfTheStandardsExample) {
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCE, RandomValuesAreLongAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto v = randomURLSafe(32);
    ASSERT_TRUE(v.ok());
    // 32 bytes are 256 bits; at six bits a character that takes 43 characters, with no padding.
    EXPECT_EQ(v->size(), 43u);
    EXPECT_EQ(v->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*v);
  }
  // The set drops duplicates, so 50 entries after 50 draws means no value came twice.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // A common prefix must not count as equal when the lengths differ.
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  // The leading 0xff byte encodes to an underscore, where plain base64 would have a slash, and
  // eight bytes leave a short last group, so both special cases are decoded.
  EXPECT_EQ(*base64URLDecode(base64URL("\xff\xfe hello")), "\xff\xfe hello");
}

struct Reply {
  long status = -1;  // -1 when nothing answered
  // Filled as data arrives, so a transfer that breaks off can leave text here while status stays
  // -1.
  std::string body;
};

// A GET to the listener from another thread, with an Accept-Language header when one is given.
std::future<Reply> fetch(uint16_t port, const std::string& target, const std::string& acceptLanguage = {}) {
  // The arguments are captured by value because the thread may outlive the caller's temporaries.
  // The future of a std::async launch waits in its destructor, so a test that leaves early still
  // waits for the request, up to the curl timeout.
  return std::async(std::launch::async, [port, target, acceptLanguage] {
    CURL* h = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
    Reply r;
    curl_slist* headers = nullptr;
    if (!acceptLanguage.empty()) headers = curl_slist_append(headers, ("Accept-Language: " + acceptLanguage).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    // Keeps libcurl from using signals for timeouts, which is needed when transfers run outside
    // the main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs. Returning less than s * n would abort the transfer.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
          static_cast<std::string*>(out)->append(d, s * n);
          return s * n;
        });
    // Without CURLOPT_FAILONERROR a 400 or 404 still gives CURLE_OK, so -1 is left for transport
    // failures such as a refused connection.
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(h);
    // The handle refers to this list without copying it, so it is freed only after the transfer is
    // over.
    curl_slist_free_all(headers);
    return r;
  });
}

// A GET to the listener from another thread; gives the HTTP status (-1 when nothing answered).
std::future<long> get(uint16_t port, const std::string& target) {
  // The capture calls fetch at once on the calling thread, so the request is already on its way
  // when get returns. The lambda is mutable because future::get changes the future.
  return std::async(std::launch::async, [f = fetch(port, target)]() mutable { return f.get().status; });
}

// Each case waits for state s1. Values are URL-decoded, so M.abc%2Bd gives M.abc+d and the plus
// signs of the error description become spaces. A refusal carrying the right state still answers
// the browser with 200, although waitForCode fails.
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
    // Fatal on mismatch, because the branches below read the code or the error according to c.ok.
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
  // Waits for the 404 before sending the redirect, so the listener is shown to go on after an
  // unrelated request. It is declared after l and favicon, so it is joined before they are
  // destroyed.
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

TEST(SignInPage, LanguageFollowsAcceptLanguage) {
  // Only the primary subtag counts, in either case: KO-kr gives ko. A tag without a weight counts
  // as 1, so de beats es-419 at 0.9.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "en"},
      {"ro-RO,ro;q=0.9,en-US;q=0.8,en;q=0.7", "ro"},
      {"de-CH", "de"},
      {"ja", "ja"},
      {"zh-Hant-TW,zh;q=0.9", "zh"},
      {"KO-kr", "ko"},
      {"uk;q=0.5, fr;q=0.8", "fr"},       // the weight decides, not the order
      {"it;q=0.7,es;q=0.7", "it"},        // equal weights: the first
      {"nl-NL,nl;q=0.9,de;q=0.3", "de"},  // an unknown language is passed over
      {"pt-BR,pt;q=0.9", "en"},           // none of ours
      {"*", "en"},
      {"ro;q=0,es;q=0.1", "es"},  // q=0 means "not this one"
      {"ro;q=0", "en"},
      {"fr;q=2,ja;q=abc,de;q=0.0001,it", "it"},  // malformed weights are dropped
      {"  es-419 ; q=0.9 ,\tde", "de"},
      {",,;,", "en"},
      {std::string(5000, 'x'), "en"},
  };
  for (const auto& [header, lang] : cases) {
    // Cut short because one header is 5000 characters long.
    SCOPED_TRACE(header.substr(0, 60));
    EXPECT_EQ(pickLanguage(header), lang);
    for (auto outcome : {SignInOutcome::Finished, SignInOutcome::Failed, SignInOutcome::Foreign})
      EXPECT_NE(signInPage(outcome, header).find("<html lang=\"" + lang + "\">"), std::string::npos);
  }
}

TEST(SignInPage, EachOutcomeHasItsOwnWordsInEveryLanguage) {
  const std::vector<std::string> langs = {"ro", "en", "fr", "de", "es", "it", "uk", "ja", "zh", "ko"};
  std::set<std::string> all;
  for (const auto& lang : langs) {
    SCOPED_TRACE(lang);
    // A bare tag is a valid Accept-Language value, so each language is selected through the normal
    // path.
    const std::string finished = signInPage(SignInOutcome::Finished, lang);
    const std::string failed = signInPage(SignInOutcome::Failed, lang);
    const std::string foreign = signInPage(SignInOutcome::Foreign, lang);
    EXPECT_NE(finished, failed);
    EXPECT_NE(failed, foreign);
    EXPECT_NE(finished, foreign);
    for (const auto* page : {&finished, &failed, &foreign}) {
      // rfind with position 0 matches only at the very start of the page.
      EXPECT_EQ(page->rfind("<!doctype html>", 0), 0u);
      EXPECT_NE(page->find("<meta charset=\"utf-8\">"), std::string::npos);
      // Nothing but the page's own markup: the texts carry no tags, quotes are escaped.
      const auto p = page->find("<p>");
      const auto end = page->find("</p>");
      ASSERT_NE(p, std::string::npos);
      const std::string text = page->substr(p + 3, end - p - 3);
      EXPECT_EQ(text.find_first_of("<>\"'"), std::string::npos) << text;
      all.insert(text);
    }
  }
  // Ten languages with three outcomes give 30 texts; one shared text would make the set smaller.
  EXPECT_EQ(all.size(), langs.size() * 3);  // no language borrowed another's words
  EXPECT_NE(signInPage(SignInOutcome::Finished, "ro").find("Autentificarea Microsoft s-a încheiat."),
            std::string::npos);
  EXPECT_NE(signInPage(SignInOutcome::Failed, "en").find("Microsoft sign-in did not succeed."), std::string::npos);
}

// Status and wording vary separately: a refusal shows the failure text with 200, an empty code
// shows it with 400, and a forged state has its own text with 400.
TEST(LoopbackListener, AnswersInTheBrowsersLanguage) {
  struct Case {
    std::string target, acceptLanguage, lang, words;
    long status;
  };
  const std::vector<Case> cases = {
      {"/?code=c&state=s1", "ja-JP,ja;q=0.9,en;q=0.5", "ja", "サインインが完了しました", 200},
      {"/?code=c&state=s1", "", "en", "Microsoft sign-in finished.", 200},
      {"/?error=access_denied&state=s1", "de-DE,de;q=0.9", "de", "fehlgeschlagen", 200},
      {"/?code=c&state=forged", "ro-RO", "ro", "Răspunsul nu aparține acestei autentificări.", 400},
      {"/?code=&state=s1", "fr-CA;q=0.8,uk", "uk", "Не вдалося увійти", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.acceptLanguage);
    auto l = LoopbackListener::open();
    ASSERT_TRUE(l.ok());
    // Uses fetch rather than get because the page body is checked too.
    auto reply = fetch(l->port(), c.target, c.acceptLanguage);
    (void)l->waitForCode("s1", std::chrono::steady_clock::now() + 20s);
    const Reply r = reply.get();
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find("<html lang=\"" + c.lang + "\">"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.words), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace kestro::auth
