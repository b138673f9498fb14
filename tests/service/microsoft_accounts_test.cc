// Microsoft accounts against the fake identity provider of scripts/testenv and the real Dovecot
// and Postfix, which accept its tokens over XOAUTH2. Users: oauth01..oauth07.
#include <gtest/gtest.h>

#include <thread>

#include "auth/microsoft.h"
#include "auth/secret_store.h"
#include "auth/token_cache.h"
#include "auth/token_request.h"
#include "fake_idp.h"
#include "service/accounts.h"
#include "service_env.h"
#include "storage/kv.h"

namespace kestro::service {
namespace {

using namespace std::chrono_literals;
using fakeidp::Browser;
using fakeidp::Browsing;
using testenv::Env;
using testenv::serverCount;
using testenv::waitFor;

constexpr const char* kClientID = "5a6e2f1c-0000-4000-8000-00000000c11e";

// A Service pointed at the test servers, with the browser stand-in and a clock the test moves.
struct MsEnv : Env {
  Browser browser;
  std::atomic<int64_t> shiftSeconds{0};
  explicit MsEnv(Browsing how = Browsing::SignIn) : browser(how) {
    svc->ForbidBackgroundLoops();  // no watcher asking for tokens behind the test's back
    auto& kv = svc->context().kv;
    EXPECT_TRUE(kv.SetSetting("microsoftLoginHost", fakeidp::loginHost()).ok());
    EXPECT_TRUE(kv.SetSetting("microsoftIMAPHost", testing::testenvVar("KESTRO_IMAP_HOST").value_or("")).ok());
    EXPECT_TRUE(kv.SetSetting("microsoftIMAPPort", testing::testenvVar("KESTRO_IMAPS_PORT").value_or("")).ok());
    EXPECT_TRUE(kv.SetSetting("microsoftSMTPHost", testing::testenvVar("KESTRO_SMTP_HOST").value_or("")).ok());
    EXPECT_TRUE(kv.SetSetting("microsoftSMTPPort", testing::testenvVar("KESTRO_SUBMISSION_PORT").value_or("")).ok());
    svc->accounts().setBrowserOpener(browser.opener());
    svc->context().clock.set(
        [this] { return std::chrono::system_clock::now() + std::chrono::seconds(shiftSeconds.load()); });
  }
  ~MsEnv() { browser.join(); }
};

std::string email(const std::string& user) {
  return user + "@kestro.test";
}

Result<model::Account> signIn(MsEnv& env, const std::string& user) {
  fakeidp::act("reset", email(user));
  auto a = env.svc->AddMicrosoftAccount(email(user), kClientID);
  env.browser.join();
  return a;
}

// The code the interface words an error by.
std::string_view shownCode(const Error& e) {
  const Error* c = e.coded();
  return c ? std::string_view(c->code()) : std::string_view("(none)");
}

// Every secret the account's token cache occupies.
std::vector<std::string> cacheParts(const std::string& id) {
  std::vector<std::string> parts;
  for (int i = 1; i <= 8; ++i) {
    const std::string kind = i == 1 ? "msal-cache" : "msal-cache." + std::to_string(i);
    auto s = auth::GetSecret(id, kind);
    EXPECT_TRUE(s.ok());
    if (s.ok() && !s->empty()) parts.push_back(*s);
  }
  return parts;
}

TEST(MicrosoftAccounts, SignInSavesAccountLogsInAndSendsWithXOAUTH2) {
  KESTRO_REQUIRE_SERVERS();
  MsEnv env;
  auto a = signIn(env, "oauth01");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->ID, "oauth01-kestro-test");
  EXPECT_EQ(a->Email, "oauth01@kestro.test");
  EXPECT_EQ(a->Name, a->Email);
  EXPECT_EQ(a->Username, a->Email);
  EXPECT_EQ(a->AuthType, "oauth_microsoft");
  EXPECT_EQ(a->ClientID, kClientID);
  EXPECT_EQ(a->Password, "");
  EXPECT_EQ(a->Color, accountColor(a->ID));
  ASSERT_TRUE(env.svc->context().kv.GetAccount(a->ID).ok());

  // The page the browser was sent to: code flow with PKCE S256, the loopback redirect, both
  // mail scopes and the login hint.
  auto urls = env.browser.urls();
  ASSERT_EQ(urls.size(), 1u);
  const std::string& u = urls[0];
  EXPECT_EQ(u.rfind(fakeidp::loginHost() + "/common/oauth2/v2.0/authorize?", 0), 0u) << u;
  for (const char* part : {"response_type=code", "code_challenge_method=S256", "redirect_uri=http%3A%2F%2Flocalhost%3A",
                           "IMAP.AccessAsUser.All", "SMTP.Send", "offline_access", "login_hint=oauth01%40kestro.test",
                           "state=", "code_challenge="})
    EXPECT_NE(u.find(part), std::string::npos) << part;
  EXPECT_EQ(u.find("code_verifier"), std::string::npos);
  EXPECT_EQ(env.browser.listenerStatus(), 200);

  // Real tokens make a cache larger than one secret: it is split, and every part fits.
  auto parts = cacheParts(a->ID);
  EXPECT_GE(parts.size(), 2u);
  for (const auto& p : parts) EXPECT_LE(p.size(), auth::kMaxSecretBytes);

  // The saved session logs in to IMAP with XOAUTH2 and sends over SMTP with XOAUTH2.
  auto c = env.svc->accounts().creds(*a);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Username, "oauth01@kestro.test");
  EXPECT_EQ(c->Password, "");
  EXPECT_FALSE(c->AccessToken.empty());
  auto session = mail::imap::Dial(*a, *c);
  ASSERT_TRUE(session.ok()) << session.error().message();
  session->Close();
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  model::ComposeMessage m;
  m.AccountID = a->ID;
  m.To = "oauth01@kestro.test";
  m.Subject = "Signed in with Microsoft";
  m.HTML = "<p>Salut!</p>";
  auto sent = env.svc->SendMessage(m);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_TRUE(waitFor([] { return serverCount("oauth01", "INBOX") == 1; }));
  EXPECT_EQ(serverCount("oauth01", "Sent"), 1);
  // One sign-in, no renewal: the cached access token served every login.
  auto st = fakeidp::stats("oauth01@kestro.test");
  EXPECT_EQ(st["code"], 1);
  EXPECT_EQ(st["refresh"], 0);

  // Removing the account removes every part of its cache.
  ASSERT_TRUE(env.svc->DeleteAccount(a->ID).ok());
  EXPECT_TRUE(cacheParts(a->ID).empty());
}

TEST(MicrosoftAccounts, RenewsSilentlyAfterExpiry) {
  KESTRO_REQUIRE_SERVERS();
  MsEnv env;
  auto a = signIn(env, "oauth02");
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto first = env.svc->accounts().creds(*a);
  ASSERT_TRUE(first.ok()) << first.error().message();

  // The platform ends the token and the clock passes its lifetime.
  fakeidp::act("expire", "oauth02@kestro.test");
  auto stale = mail::imap::Dial(*a, *first);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message().rfind("login XOAUTH2 oauth02@kestro.test: ", 0), 0u) << stale.error().message();
  env.shiftSeconds = 2 * 3600;

  auto renewed = env.svc->accounts().creds(*a);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_NE(renewed->AccessToken, first->AccessToken);
  auto session = mail::imap::Dial(*a, *renewed);
  ASSERT_TRUE(session.ok()) << session.error().message();
  session->Close();
  // The renewed token was saved: asking again makes no request.
  auto again = env.svc->accounts().creds(*a);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AccessToken, renewed->AccessToken);
  EXPECT_EQ(fakeidp::stats("oauth02@kestro.test")["refresh"], 1);
}

TEST(MicrosoftAccounts, RevokedRefreshTokenEndsTheSessionWithoutRetrying) {
  KESTRO_REQUIRE_SERVERS();
  MsEnv env;
  auto a = signIn(env, "oauth03");
  ASSERT_TRUE(a.ok()) << a.error().message();
  fakeidp::act("revoke", "oauth03@kestro.test");
  env.shiftSeconds = 2 * 3600;

  auto c = env.svc->accounts().creds(*a);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "reînnoire token: nicio sesiune Microsoft salvată; reautentifică-te");
  EXPECT_TRUE(c.error().is(errc::kReauth));
  EXPECT_TRUE(cacheParts(a->ID).empty());

  // Later requests fail at once, without asking the platform again.
  auto later = env.svc->accounts().creds(*a);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "nicio sesiune Microsoft salvată; reautentifică-te");
  EXPECT_EQ(fakeidp::stats("oauth03@kestro.test")["refused"], 1);

  // An IDLE watcher stops instead of reconnecting every few moments.
  std::atomic<int> asked{0};
  mail::imap::StopSignal stop;
  mail::imap::IdleTimings t;
  t.retry = 10ms;
  std::atomic<bool> ended{false};
  std::thread watcher([&] {
    mail::imap::WatchIdle(
        *a,
        [&]() -> Result<mail::imap::Creds> {
          ++asked;
          return env.svc->accounts().creds(*a);
        },
        "INBOX", [] {}, stop, t);
    ended = true;
  });
  EXPECT_TRUE(waitFor([&] { return ended.load(); }, 10s));
  stop.close();
  watcher.join();
  EXPECT_EQ(asked.load(), 1);
}

TEST(MicrosoftAccounts, MissingCacheAsksToSignInAgain) {
  KESTRO_REQUIRE_SERVERS();
  MsEnv env;
  auto a = signIn(env, "oauth04");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(auth::DeleteTokenCache(a->ID).ok());
  auto c = env.svc->accounts().creds(*a);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "nicio sesiune Microsoft salvată; reautentifică-te");
  EXPECT_TRUE(c.error().is(errc::kReauth));

  // A cache that cannot be read counts as missing.
  ASSERT_TRUE(auth::SetSecret(a->ID, "msal-cache", "{not json").ok());
  auto broken = env.svc->accounts().creds(*a);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "nicio sesiune Microsoft salvată; reautentifică-te");
  ASSERT_TRUE(env.svc->DeleteAccount(a->ID).ok());
}

TEST(MicrosoftAccounts, ReplyWithForeignStateIsRefused) {
  KESTRO_REQUIRE_SERVERS();
  MsEnv env(Browsing::WrongState);
  auto a = signIn(env, "oauth05");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message().rfind("autentificare Microsoft: ", 0), 0u) << a.error().message();
  EXPECT_NE(a.error().message().find("state"), std::string::npos) << a.error().message();
  EXPECT_EQ(shownCode(a.error()), errc::kMsStateMismatch);
  EXPECT_EQ(env.browser.listenerStatus(), 400);
  EXPECT_TRUE(cacheParts("oauth05-kestro-test").empty());
  EXPECT_TRUE(env.svc->ListAccounts()->empty());
  EXPECT_EQ(fakeidp::stats("oauth05@kestro.test")["code"], 0);
}

TEST(MicrosoftAccounts, AbandonedSignInEndsAtTheTimeLimit) {
  KESTRO_REQUIRE_SERVERS();
  MsEnv env(Browsing::Abandon);
  env.svc->accounts().setSignInLimits(1500ms, 60s);
  auto a = signIn(env, "oauth06");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message().rfind("autentificare Microsoft: ", 0), 0u) << a.error().message();
  EXPECT_TRUE(a.error().is(errc::kTimeout));
  EXPECT_EQ(shownCode(a.error()), errc::kMsBrowserTimeout);
  EXPECT_EQ(env.browser.urls().size(), 1u);
  EXPECT_TRUE(cacheParts("oauth06-kestro-test").empty());
  EXPECT_TRUE(env.svc->ListAccounts()->empty());
}

TEST(MicrosoftAccounts, RequiredFieldsAndSettings) {
  KESTRO_REQUIRE_SERVERS();
  MsEnv env;
  for (auto [mail, client] : std::vector<std::pair<std::string, std::string>>{{"", kClientID}, {"x@kestro.test", ""}}) {
    auto a = env.svc->AddMicrosoftAccount(mail, client);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), "email și Client ID sunt obligatorii");
    EXPECT_EQ(shownCode(a.error()), errc::kMsFieldsRequired);
  }
  // Sign-in requests never go out in clear.
  ASSERT_TRUE(env.svc->context().kv.SetSetting("microsoftLoginHost", "http://127.0.0.1:1").ok());
  auto a = env.svc->AddMicrosoftAccount("oauth07@kestro.test", kClientID);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().message().find("https"), std::string::npos) << a.error().message();
  EXPECT_EQ(shownCode(a.error()), errc::kMsNotHttps);
  EXPECT_TRUE(env.browser.urls().empty());

  // No browser at all, and one that can't be started: its reason is the detail.
  auth::MicrosoftConfig noBrowser;
  noBrowser.loginHost = fakeidp::loginHost();
  auto none = auth::MicrosoftLogin(std::chrono::steady_clock::now() + 20s, "oauth07-kestro-test", kClientID,
                                   "oauth07@kestro.test", noBrowser);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(shownCode(none.error()), errc::kMsNoBrowser);
  ASSERT_TRUE(env.svc->context().kv.SetSetting("microsoftLoginHost", fakeidp::loginHost()).ok());
  env.svc->accounts().setBrowserOpener([](const std::string&) -> Status { return Error("xdg-open: not found"); });
  auto failed = env.svc->AddMicrosoftAccount("oauth07@kestro.test", kClientID);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(failed.error().coded(), nullptr);
  EXPECT_EQ(failed.error().coded()->code(), errc::kMsNoBrowser);
  EXPECT_EQ(failed.error().coded()->cause()->message(), "xdg-open: not found");
  EXPECT_TRUE(env.svc->ListAccounts()->empty());
}

// The token service's failures, each with the code the interface words it by and the cause's
// text as its detail; a refused grant keeps the provider's own error name for callers.
TEST(MicrosoftAccounts, TokenServiceFailuresCarryCodes) {
  KESTRO_REQUIRE_SERVERS();
  const std::string token = fakeidp::loginHost() + "/common/oauth2/v2.0/token";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> fields;
    std::chrono::milliseconds limit;
    std::string_view code;
    std::string detail;  // a part of the detail
  };
  const std::vector<Case> cases = {
      {"unknown grant type",
       token,
       {{"grant_type", "password"}},
       20s,
       errc::kMsTokenRefused,
       "unsupported_grant_type: AADSTS70003"},
      {"dead refresh token",
       token,
       {{"grant_type", "refresh_token"}, {"refresh_token", "x"}, {"client_id", kClientID}},
       20s,
       errc::kMsTokenRefused,
       "invalid_grant"},
      {"not https", "http://127.0.0.1:1/token", {}, 20s, errc::kMsNotHttps, ""},
      {"nobody listening", "https://127.0.0.1:1/token", {}, 20s, errc::kMsUnreachable, "127.0.0.1"},
      {"time already up", token, {}, 0s, errc::kMsTimeout, "time limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = auth::postTokenRequest(c.url, c.fields, std::chrono::steady_clock::now() + c.limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(shownCode(r.error()), c.code) << r.error().message();
    const Error* coded = r.error().coded();
    ASSERT_NE(coded, nullptr);
    const std::string detail = coded->cause() ? coded->cause()->message() : "";
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
  }
  auto dead =
      auth::postTokenRequest(token, {{"grant_type", "refresh_token"}, {"refresh_token", "x"}, {"client_id", kClientID}},
                             std::chrono::steady_clock::now() + 20s);
  ASSERT_FALSE(dead.ok());
  EXPECT_TRUE(dead.error().is(auth::kInvalidGrant));
}

}  // namespace
}  // namespace kestro::service
