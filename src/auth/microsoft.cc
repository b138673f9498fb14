/*
 * Signs a user in to Microsoft and keeps an access token at hand for later calls. Both entry
 * points build a new Client from the configuration, post to the token endpoint, let absorb merge
 * the answer into a TokenCache and save that through the Client's kcCache. The interactive path
 * starts from an empty cache and goes through the browser; the silent one loads the stored cache,
 * hands out its access token while usable and otherwise spends the refresh token. An interactive
 * sign-in must come first, since without a stored account the silent path ends in noSession.
 */
#include "auth/microsoft.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>

#include "auth/loopback.h"
#include "auth/pkce.h"
#include "auth/token_cache.h"
#include "auth/token_request.h"

namespace kestro::auth {

namespace {

// A cached access token this close to its end is renewed rather than handed out.
constexpr auto kExpiryMargin = std::chrono::minutes(5);

// One token request per account at a time inside the process, so that two renewals cannot
// interleave the parts of their cache saves or spend the same refresh token twice.
std::mutex& accountLock(const std::string& accountID) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  // tableMu covers only the lookup, so a slow token request for one account does not hold up
  // another. Entries are not erased, which keeps the returned reference valid after this lock is
  // gone.
  std::lock_guard lock(tableMu);
  auto& m = table[accountID];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

struct Client {
  std::string authority;
  std::string clientID;
  std::string scopes;
  kcCache cache;
  std::chrono::system_clock::time_point now() const { return nowFn ? nowFn() : std::chrono::system_clock::now(); }
  std::function<std::chrono::system_clock::time_point()> nowFn;
};

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The identity client for one request: nothing is kept between requests.
Result<Client> buildClient(const std::string& accountID, const std::string& clientID, const MicrosoftConfig& cfg) {
  if (clientID.empty()) return Error("client ID is empty", std::string(errc::kMsFieldsRequired));
  if (accountID.empty()) return Error("account ID is empty", std::string(errc::kMsFieldsRequired));
  // Without the trim, a host ending in a slash would give an authority with "//common", which
  // would also differ from the one stored with a cached token.
  const std::string host = trimSlash(cfg.loginHost);
  if (!isHTTPS(host))
    return Error("the Microsoft sign-in address must be an https address", std::string(errc::kMsNotHttps));
  Client c;
  c.authority = host + "/common";
  c.clientID = clientID;
  c.scopes = microsoftScopes(cfg);
  c.cache = kcCache{accountID};
  c.nowFn = cfg.now;
  return c;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string jsonString(const nlohmann::json& j, const char* key) {
  // A missing key and a value of another type both come back as empty text, so callers treat empty
  // as absent.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The claims of an ID token (its middle part); the signature is not checked: the token came
// straight from the token endpoint over TLS and only names the account.
nlohmann::json idTokenClaims(const std::string& idToken) {
  const auto a = idToken.find('.');
  // For "aa.bbb.cc" a is 2 and b is 6, so the payload is substr(3, 3), "bbb". With fewer than two
  // dots b is npos and the claims are empty.
  const auto b = a == std::string::npos ? a : idToken.find('.', a + 1);
  if (b == std::string::npos) return nlohmann::json::object();
  auto payload = base64URLDecode(std::string_view(idToken).substr(a + 1, b - a - 1));
  if (!payload) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*payload, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Takes a token endpoint's answer into the cache.
Status absorb(TokenCache& cache, const nlohmann::json& answer, const Client& client) {
  const std::string access = jsonString(answer, "access_token");
  if (access.empty())
    return Error::wrap("token answer", Error("the token answer carries no access token"), errc::kMsBadAnswer);
  // Lifetime in seconds, sent as a number or as text; 3600 stands when the field is missing or of
  // another type. Text without a leading number gives 0, so the token is saved as already expired.
  int64_t expiresIn = 3600;
  if (auto e = answer.find("expires_in"); e != answer.end()) {
    if (e->is_number_integer())
      expiresIn = e->get<int64_t>();
    else if (e->is_string())
      expiresIn = std::atoll(e->get<std::string>().c_str());
  }
  cache.accessToken = access;
  cache.expiresOn = unixSeconds(client.now()) + expiresIn;
  cache.clientID = client.clientID;
  cache.authority = client.authority;
  cache.scopes = client.scopes;
  // An answer may leave the refresh token out; the one already in the cache then stays in use.
  // Clearing it here would force a new sign-in at the next renewal.
  if (auto rt = jsonString(answer, "refresh_token"); !rt.empty()) cache.refreshToken = rt;
  if (auto id = jsonString(answer, "id_token"); !id.empty()) {
    cache.idToken = id;
    const auto claims = idTokenClaims(id);
    const std::string oid = jsonString(claims, "oid"), tid = jsonString(claims, "tid");
    if (!oid.empty()) cache.homeAccountID = oid + "." + tid;
    if (auto u = jsonString(claims, "preferred_username"); !u.empty()) cache.username = u;
    if (auto n = jsonString(claims, "name"); !n.empty()) cache.name = n;
  }
  return {};
}

// Percent-encodes one query value: the spaces between scopes become %20 and a slash %2F, so a
// value cannot run into the next parameter. A failed escape yields empty text.
std::string escaped(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

Result<std::string> interactive(std::chrono::steady_clock::time_point deadline, const Client& client,
                                const std::string& loginHint, const MicrosoftConfig& cfg) {
  if (!cfg.openBrowser) return Error("no browser to sign in with", std::string(errc::kMsNoBrowser));
  // Opened before the URL is built, because the redirect address needs the port and the browser
  // may answer as soon as it is started.
  auto listener = LoopbackListener::open();
  if (!listener) return listener.error();
  auto verifier = randomURLSafe(32);  // 43 characters, the RFC's recommended length
  if (!verifier) return verifier.error();
  auto state = randomURLSafe(32);
  if (!state) return state.error();
  const std::string redirect = "http://localhost:" + std::to_string(listener->port());

  std::string url = client.authority + "/oauth2/v2.0/authorize?client_id=" + escaped(client.clientID) +
                    "&response_type=code&redirect_uri=" + escaped(redirect) +
                    "&response_mode=query&scope=" + escaped(client.scopes) + "&state=" + escaped(*state) +
                    "&code_challenge=" + escaped(pkceChallenge(*verifier)) +
                    "&code_challenge_method=S256&prompt=select_account";
  if (!loginHint.empty()) url += "&login_hint=" + escaped(loginHint);
  if (auto opened = cfg.openBrowser(url); !opened)
    return Error::wrap("opening the browser", opened.error(), errc::kMsNoBrowser);

  auto code = listener->waitForCode(*state, deadline);
  if (!code) return code.error();
  auto answer = postTokenRequest(client.authority + "/oauth2/v2.0/token",
                                 {{"client_id", client.clientID},
                                  {"grant_type", "authorization_code"},
                                  {"code", *code},
                                  {"redirect_uri", redirect},
                                  {"code_verifier", *verifier},
                                  {"scope", client.scopes}},
                                 deadline);
  if (!answer) return answer.error();
  TokenCache cache;
  KESTRO_TRY_STATUS(absorb(cache, *answer, client));
  {
    // Locked only for the save: held during the browser step, it would block MicrosoftAccessToken
    // for this account until the user finished.
    std::lock_guard lock(accountLock(client.cache.accountID));
    KESTRO_TRY_STATUS(client.cache.Export(cache));
  }
  return cache.username.empty() ? loginHint : cache.username;
}

// The failure under context; one that names no cause of its own is a failed sign-in, its text
// the detail.
Error signInError(std::string_view context, const Error& cause) {
  if (cause.coded()) return Error::wrap(context, cause);
  return Error::wrap(context, cause, errc::kMsSignInFailed);
}

Error noSession() {
  return Error(std::string(kErrNoSession), std::string(errc::kReauth));
}

}  // namespace

// absorb stores this text and MicrosoftAccessToken compares it exactly, so changing even the order
// of the scopes makes cached access tokens count as foreign and be refreshed.
std::string microsoftScopes(const MicrosoftConfig& cfg) {
  const std::string r = trimSlash(cfg.mailResource);
  return r + "/IMAP.AccessAsUser.All " + r + "/SMTP.Send offline_access openid profile";
}

Result<std::string> MicrosoftLogin(std::chrono::steady_clock::time_point deadline, const std::string& accountID,
                                   const std::string& clientID, const std::string& loginHint,
                                   const MicrosoftConfig& cfg) {
  auto client = buildClient(accountID, clientID, cfg);
  if (!client) return client.error();
  auto user = interactive(deadline, *client, loginHint, cfg);
  if (!user) return signInError("autentificare Microsoft", user.error());
  return user;
}

Result<std::string> MicrosoftAccessToken(std::chrono::steady_clock::time_point deadline, const std::string& accountID,
                                         const std::string& clientID, const MicrosoftConfig& cfg) {
  auto client = buildClient(accountID, clientID, cfg);
  if (!client) return client.error();
  // Held across load, request and save: a second caller waits, then finds the renewed token in the
  // cache. The mutex is not recursive, so nothing called below may take it again.
  std::lock_guard lock(accountLock(accountID));
  TokenCache cache;
  KESTRO_TRY_STATUS(client->cache.Replace(&cache));
  if (!cache.hasAccount()) return noSession();

  const int64_t now = unixSeconds(client->now());
  const int64_t margin = std::chrono::duration_cast<std::chrono::seconds>(kExpiryMargin).count();
  // A token issued for another client, authority or scope set is skipped even if still valid. With
  // the margin of 300 seconds, one expiring at 4600 is handed out up to second 4299 and renewed
  // from 4300 on.
  if (!cache.accessToken.empty() && cache.clientID == client->clientID && cache.authority == client->authority &&
      cache.scopes == client->scopes && cache.expiresOn - margin > now) {
    return cache.accessToken;
  }
  if (cache.refreshToken.empty()) return Error::wrap("reînnoire token", noSession());

  auto answer = postTokenRequest(client->authority + "/oauth2/v2.0/token",
                                 {{"client_id", client->clientID},
                                  {"grant_type", "refresh_token"},
                                  {"refresh_token", cache.refreshToken},
                                  {"scope", client->scopes}},
                                 deadline);
  if (!answer) {
    // Only this refusal ends the session; other failures, such as a network error, keep the cache
    // so that a later call can try again.
    if (answer.error().is(kInvalidGrant)) {
      // The refresh token is dead (revoked, expired, password changed): no retry can mend it.
      // Forget the session so that later requests fail at once without asking the platform.
      (void)DeleteTokenCache(accountID);
      return Error::wrap("reînnoire token", noSession());
    }
    return signInError("reînnoire token", answer.error());
  }
  if (auto st = absorb(cache, *answer, *client); !st) return signInError("reînnoire token", st.error());
  // A failed save fails the call although a new token is in hand: the answer may have replaced the
  // refresh token, and its loss would otherwise go unnoticed.
  if (auto st = client->cache.Export(cache); !st) return signInError("reînnoire token", st.error());
  return cache.accessToken;
}

}  // namespace kestro::auth
