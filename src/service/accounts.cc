/*
 * Adds, lists and deletes mail accounts and opens sessions on their servers. Both ways of adding
 * settle the identifier first, prove the login with a real IMAP session and only then save the
 * record; the password or the token cache is kept under that identifier, apart from the record.
 * Later sessions go through withIMAP, which reads the record, gets the login from creds and dials.
 * The free functions at the end turn texts into identifiers and choose colours that tell accounts
 * apart.
 */
#include "service/accounts.h"

#include <cmath>
#include <cstdio>
#include <set>

#include <unicode/unistr.h>

#include "auth/microsoft.h"
#include "auth/secret_store.h"
#include "auth/token_cache.h"
#include "mail/imap/client.h"
#include "platform/open_file.h"
#include "platform/text.h"
#include "service/guess_settings.h"
#include "storage/kv.h"

namespace kestro::service {

namespace {
constexpr std::string_view kOAuthMicrosoft = "oauth_microsoft";
// Microsoft 365's mail ports; settings "microsoftIMAPHost" and the like point elsewhere (tests).
constexpr int64_t kMicrosoftIMAPPort = 993;
constexpr int64_t kMicrosoftSMTPPort = 587;

// The colours of the mail accounts there are; a new one is told apart from them by its colour.
std::vector<std::string> colorsInUse(storage::KV& kv) {
  std::vector<std::string> out;
  if (auto list = kv.ListAccounts())
    for (const auto& a : *list) out.push_back(a.Color);
  return out;
}

// An empty value, one that stoll throws on and one outside 1 to 65535 all give the fallback, so
// "0" or "70000" in the settings leaves the default port in use.
int64_t portSetting(const std::string& value, int64_t fallback) {
  if (value.empty()) return fallback;
  try {
    const long long p = std::stoll(value);
    return p > 0 && p <= 65535 ? p : fallback;
  } catch (...) {
    return fallback;
  }
}
}  // namespace

struct Accounts::MicrosoftSetup {
  auth::MicrosoftConfig config;
  std::string imapHost;
  int64_t imapPort = 0;
  std::string smtpHost;
  int64_t smtpPort = 0;
};

// Settings are read anew on each call, so a changed host or port applies to the next sign-in or
// token request. The clock callback captures this, so the returned setup must not outlive the
// Accounts object.
Accounts::MicrosoftSetup Accounts::microsoftSetup() {
  MicrosoftSetup s;
  const auto setting = [this](std::string_view name, std::string_view fallback) {
    std::string v = ctx_.kv.GetSetting(name);
    return v.empty() ? std::string(fallback) : v;
  };
  s.config.loginHost = setting("microsoftLoginHost", auth::kDefaultLoginHost);
  s.config.mailResource = setting("microsoftMailResource", auth::kDefaultMailResource);
  {
    // setBrowserOpener may run on another thread. Taking a copy under the lock lets the sign-in,
    // which can last minutes, run without holding it.
    std::lock_guard lock(mu_);
    s.config.openBrowser = openBrowser_;
  }
  if (!s.config.openBrowser) s.config.openBrowser = [](const std::string& url) { return platform::OpenFile(url); };
  s.config.now = [this] { return ctx_.clock.now(); };
  s.imapHost = setting("microsoftIMAPHost", kMicrosoftIMAPHost);
  s.imapPort = portSetting(ctx_.kv.GetSetting("microsoftIMAPPort"), kMicrosoftIMAPPort);
  s.smtpHost = setting("microsoftSMTPHost", kMicrosoftSMTPHost);
  s.smtpPort = portSetting(ctx_.kv.GetSetting("microsoftSMTPPort"), kMicrosoftSMTPPort);
  return s;
}

// Nothing is stored until the server has accepted the login, so a mistyped host or password leaves
// no trace. An identifier already set by the caller is kept as it is.
Result<model::Account> Accounts::Add(model::Account a) {
  if (a.Email.empty() || a.IMAPHost.empty() || a.Username.empty())
    return Error("email, IMAP host and username are required");
  if (a.ID.empty()) {
    auto id = uniqueID(slug(a.Email));
    if (!id) return id.error();
    a.ID = std::move(*id);
  }
  if (a.Name.empty()) a.Name = a.Email;
  if (a.AuthType.empty()) a.AuthType = "password";
  // The colour starts from the identifier, so this has to follow the choice of a.ID.
  if (a.Color.empty()) a.Color = distinctAccountColor(a.ID, colorsInUse(ctx_.kv));

  mail::imap::Creds c{a.Username, a.Password, ""};
  auto session = mail::imap::Dial(a, c);
  if (!session) return session.error();
  session->Close();

  // The password goes first and the record second: if the secret store refuses it, no record is
  // saved for an account that could not log in. It is then cleared, so neither the saved record
  // nor the returned one carries it.
  if (!a.Password.empty()) {
    auto st = auth::SetSecret(a.ID, auth::kKindPassword, a.Password);
    if (!st) return st.error();
    a.Password.clear();
  }
  auto saved = ctx_.kv.SaveAccount(a);
  if (!saved) return saved.error();
  return a;
}

Result<model::Account> Accounts::AddMicrosoft(const std::string& email, const std::string& clientID) {
  if (email.empty() || clientID.empty())
    return Error("email și Client ID sunt obligatorii", std::string(errc::kMsFieldsRequired));
  // The sign-in is given the identifier, and a failed one deletes the token cache of that
  // identifier, so it must be a new one: an existing account's would lose its tokens.
  auto id = uniqueID(slug(email));
  if (!id) return id.error();
  const auto setup = microsoftSetup();
  const auto deadline = std::chrono::steady_clock::now() + signInLimit_.load();
  auto user = auth::MicrosoftLogin(deadline, *id, clientID, email, setup.config);
  if (!user) {
    // A half-written token cache must not stay behind.
    (void)auth::DeleteTokenCache(*id);
    return user.error();
  }

  model::Account a;
  a.ID = *id;
  // The name that the sign-in returned is used, not the address typed, as the two may differ.
  a.Name = a.Email = a.Username = *user;
  a.AuthType = std::string(kOAuthMicrosoft);
  a.ClientID = clientID;
  a.IMAPHost = setup.imapHost;
  a.IMAPPort = setup.imapPort;
  a.SMTPHost = setup.smtpHost;
  a.SMTPPort = setup.smtpPort;
  a.Color = distinctAccountColor(a.ID, colorsInUse(ctx_.kv));

  // Takes the same path as later sessions do, so an access token that can't be had or that the
  // IMAP server refuses shows now, before the record is saved.
  auto c = creds(a);
  if (!c) return c.error();
  auto session = mail::imap::Dial(a, *c);
  if (!session) return session.error();
  session->Close();

  auto saved = ctx_.kv.SaveAccount(a);
  if (!saved) return saved.error();
  return a;
}

Result<std::vector<model::Account>> Accounts::List() {
  auto list = ctx_.kv.ListAccounts();
  if (!list) return list.error();
  for (auto& a : *list) a.Password.clear();
  return list;
}

// Both kinds of secret are deleted without asking which one the account used. Their failures are
// ignored, so that the record can be removed even when the keyring is out of reach; the status is
// that of the record alone.
Status Accounts::Delete(const std::string& id) {
  (void)auth::DeleteSecret(id, auth::kKindPassword);
  (void)auth::DeleteTokenCache(id);
  return ctx_.kv.DeleteAccount(id);
}

// For a Microsoft account the password stays empty and the token is filled in; for the others it
// is the reverse. The token request has its own, shorter limit than the interactive sign-in, since
// nobody is at a page to answer.
Result<mail::imap::Creds> Accounts::creds(const model::Account& a) {
  if (a.AuthType == kOAuthMicrosoft) {
    const auto setup = microsoftSetup();
    const auto deadline = std::chrono::steady_clock::now() + tokenLimit_.load();
    auto token = auth::MicrosoftAccessToken(deadline, a.ID, a.ClientID, setup.config);
    if (!token) return token.error();
    return mail::imap::Creds{a.Email, "", std::move(*token)};
  }
  mail::imap::Creds c;
  c.Username = a.Username;
  auto secret = auth::GetSecret(a.ID, auth::kKindPassword);
  // A locked or unreachable keyring must not turn into a login with the record's empty password.
  if (!secret) return Error::wrap("parola contului " + a.ID + " nu poate fi citită din keychain", secret.error());
  // The record's own password serves only when the store answers with an empty one; a store that
  // fails has already returned above.
  c.Password = !secret->empty() ? *secret : a.Password;
  // An empty password would only earn a refused login, which the watcher would repeat.
  if (c.Password.empty()) return Error("no password is stored for account " + a.ID + " in the keyring");
  return c;
}

namespace {

// Returns the semaphore slot on every way out.
struct SemSlot {
  explicit SemSlot(std::counting_semaphore<4>& s) : sem(s) { sem.acquire(); }
  ~SemSlot() { sem.release(); }
  std::counting_semaphore<4>& sem;
};

}  // namespace

// The slot is taken before the record is read and held until the session is closed, so a fifth
// caller waits here. For that reason op must not call withIMAP itself: four such calls at once
// would wait for each other's slots forever.
Status Accounts::withIMAP(const std::string& account, const std::function<Status(mail::imap::IMAPClient&)>& op) {
  SemSlot slot(imapSem_);
  auto a = ctx_.kv.GetAccount(account);
  if (!a) return a.error();
  auto c = creds(*a);
  if (!c) return c.error();
  auto client = mail::imap::Dial(*a, *c);
  if (!client) return client.error();
  Status st = op(*client);
  client->Close();
  return st;
}

Result<std::string> Accounts::uniqueID(std::string_view base) {
  const std::string b = base.empty() ? "account" : std::string(base);
  // With "work" and "work-2" taken, the first two lookups succeed and the third, for "work-3",
  // reports not found and ends the search.
  for (uint64_t n = 1;; ++n) {
    std::string candidate = n == 1 ? b : b + "-" + std::to_string(n);
    auto taken = ctx_.kv.GetAccount(candidate);
    if (taken) continue;
    // Only a record known to be absent frees the identifier; a store error is no answer.
    if (!taken.error().is(errc::kNotFound)) return taken.error();
    return candidate;
  }
}

// "_My.Box 2-" becomes "my-box2": the space is dropped, the dot turns into "-" and the outer
// dashes go. Bytes of non-ASCII letters are dropped too, so a text made only of them gives an
// empty result, which uniqueID replaces with "account".
std::string slug(std::string_view text) {
  std::string out;
  for (unsigned char c : platform::toLower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else if (c == '-' || c == '.' || c == '@' || c == '_')
      out += '-';
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// accountColor takes its sum modulo 7, so a change in the number of entries must be made there
// too, and a change in their order gives existing identifiers another colour.
const std::vector<std::string>& colorPalette() {
  static const std::vector<std::string> kPalette = {"#0F6CBD", "#107C10", "#A4262C", "#8764B8",
                                                    "#C19C00", "#038387", "#CA5010"};
  return kPalette;
}

// "ab" sums to 97 + 98 = 195, and 195 % 7 = 6 gives the last entry, "#CA5010". The order of the
// letters doesn't count, so "ba" gets the same one.
std::string accountColor(std::string_view id) {
  const auto& kPalette = colorPalette();
  uint64_t sum = 0;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())));
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    sum += static_cast<uint64_t>(c);
    i += U16_LENGTH(c);
  }
  return kPalette[sum % 7];
}

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// #RRGGBB of a hue (degrees) at the palette's saturation and lightness, dark enough for white text.
std::string hueColor(double hue) {
  constexpr double s = 0.62, l = 0.40;
  const double c = (1 - std::abs(2 * l - 1)) * s;
  const double h = std::fmod(hue, 360.0) / 60.0;
  const double x = c * (1 - std::abs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  if (h < 1)
    r = c, g = x;
  else if (h < 2)
    r = x, g = c;
  else if (h < 3)
    g = c, b = x;
  else if (h < 4)
    g = x, b = c;
  else if (h < 5)
    r = x, b = c;
  else
    r = c, b = x;
  const double m = l - c / 2;
  // Seven characters and the ending zero. The channels stay between 0.152 and 0.648, so two hex
  // digits are enough for each.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", static_cast<int>(std::lround((r + m) * 255)),
                static_cast<int>(std::lround((g + m) * 255)), static_cast<int>(std::lround((b + m) * 255)));
  return buf;
}

}  // namespace

std::string distinctAccountColor(std::string_view id, const std::vector<std::string>& taken) {
  std::set<std::string> used;
  for (const auto& t : taken) used.insert(upper(t));
  const auto& palette = colorPalette();
  const std::string own = accountColor(id);
  size_t start = 0;
  while (start < palette.size() && palette[start] != own) ++start;
  // Starts at the identifier's own colour and wraps round, so the entries before it are tried as
  // well.
  for (size_t i = 0; i < palette.size(); ++i) {
    const std::string& c = palette[(start + i) % palette.size()];
    if (!used.count(upper(c))) return c;
  }
  // The golden angle keeps each new hue far from the ones before it.
  for (int n = 1;; ++n) {
    std::string c = hueColor(15.0 + 137.508 * n);
    // hueColor writes its hex digits in upper case already, so the comparison needs no upper().
    // The loop ends because taken is finite while the hues keep changing.
    if (!used.count(c)) return c;
  }
}

}  // namespace kestro::service
