#include "auth/microsoft.h"
#include "auth/secret_store.h"
#include "auth/token_cache.h"
#include "mail/imap/client.h"
#include "platform/open_file.h"
#include "service/guess_settings.h"
#include "service/service.h"
#include "storage/kv.h"

namespace kestro::service {

namespace {
constexpr std::string_view kOAuthMicrosoft = "oauth_microsoft";
// Microsoft 365's mail ports; settings "microsoftIMAPHost" and the like point elsewhere (tests).
constexpr int64_t kMicrosoftIMAPPort = 993;
constexpr int64_t kMicrosoftSMTPPort = 587;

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

struct Service::MicrosoftSetup {
  auth::MicrosoftConfig config;
  std::string imapHost;
  int64_t imapPort = 0;
  std::string smtpHost;
  int64_t smtpPort = 0;
};

Service::MicrosoftSetup Service::microsoftSetup() {
  MicrosoftSetup s;
  const auto setting = [this](std::string_view name, std::string_view fallback) {
    std::string v = kv_->GetSetting(name);
    return v.empty() ? std::string(fallback) : v;
  };
  s.config.loginHost = setting("microsoftLoginHost", auth::kDefaultLoginHost);
  s.config.mailResource = setting("microsoftMailResource", auth::kDefaultMailResource);
  {
    std::lock_guard lock(clockMu_);
    s.config.openBrowser = openBrowser_;
  }
  if (!s.config.openBrowser) s.config.openBrowser = [](const std::string& url) { return platform::OpenFile(url); };
  s.config.now = [this] { return now(); };
  s.imapHost = setting("microsoftIMAPHost", kMicrosoftIMAPHost);
  s.imapPort = portSetting(kv_->GetSetting("microsoftIMAPPort"), kMicrosoftIMAPPort);
  s.smtpHost = setting("microsoftSMTPHost", kMicrosoftSMTPHost);
  s.smtpPort = portSetting(kv_->GetSetting("microsoftSMTPPort"), kMicrosoftSMTPPort);
  return s;
}

Result<model::Account> Service::AddAccount(model::Account a) {
  if (a.Email.empty() || a.IMAPHost.empty() || a.Username.empty())
    return Error("email, IMAP host and username are required");
  if (a.ID.empty()) {
    auto id = uniqueID(slug(a.Email));
    if (!id) return id.error();
    a.ID = std::move(*id);
  }
  if (a.Name.empty()) a.Name = a.Email;
  if (a.AuthType.empty()) a.AuthType = "password";
  if (a.Color.empty()) a.Color = accountColor(a.ID);

  mail::imap::Creds c{a.Username, a.Password, ""};
  auto session = mail::imap::Dial(a, c);
  if (!session) return session.error();
  session->Close();

  if (!a.Password.empty()) {
    auto st = auth::SetSecret(a.ID, auth::kKindPassword, a.Password);
    if (!st) return st.error();
    a.Password.clear();
  }
  auto saved = kv_->SaveAccount(a);
  if (!saved) return saved.error();
  startWatcher(a);
  return a;
}

Result<model::Account> Service::AddMicrosoftAccount(const std::string& email, const std::string& clientID) {
  if (email.empty() || clientID.empty()) return Error("email și Client ID sunt obligatorii");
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
  a.Name = a.Email = a.Username = *user;
  a.AuthType = std::string(kOAuthMicrosoft);
  a.ClientID = clientID;
  a.IMAPHost = setup.imapHost;
  a.IMAPPort = setup.imapPort;
  a.SMTPHost = setup.smtpHost;
  a.SMTPPort = setup.smtpPort;
  a.Color = accountColor(a.ID);

  auto c = creds(a);
  if (!c) return c.error();
  auto session = mail::imap::Dial(a, *c);
  if (!session) return session.error();
  session->Close();

  auto saved = kv_->SaveAccount(a);
  if (!saved) return saved.error();
  startWatcher(a);
  return a;
}

model::Account Service::GuessSettings(const std::string& email) const { return service::GuessSettings(email); }

Result<std::vector<model::Account>> Service::ListAccounts() {
  auto list = kv_->ListAccounts();
  if (!list) return list.error();
  for (auto& a : *list) a.Password.clear();
  return list;
}

Status Service::DeleteAccount(const std::string& id) {
  stopWatcher(id);
  (void)auth::DeleteSecret(id, auth::kKindPassword);
  (void)auth::DeleteTokenCache(id);
  return kv_->DeleteAccount(id);
}

Result<mail::imap::Creds> Service::creds(const model::Account& a) {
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
  if (!secret) return Error("parola contului " + a.ID + " nu poate fi citită din keychain: " + secret.error().message());
  c.Password = !secret->empty() ? *secret : a.Password;
  return c;
}

}  // namespace kestro::service
