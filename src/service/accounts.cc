#include "auth/secret_store.h"
#include "mail/imap/client.h"
#include "service/guess_settings.h"
#include "service/service.h"
#include "storage/kv.h"

namespace kestro::service {

namespace {
constexpr std::string_view kOAuthMicrosoft = "oauth_microsoft";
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
  return Error("Microsoft sign-in is not available yet");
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
  (void)auth::DeleteSecret(id, auth::kKindMSALCache);
  return kv_->DeleteAccount(id);
}

Result<mail::imap::Creds> Service::creds(const model::Account& a) {
  if (a.AuthType == kOAuthMicrosoft) return Error("Microsoft sign-in is not available yet");
  mail::imap::Creds c;
  c.Username = a.Username;
  auto secret = auth::GetSecret(a.ID, auth::kKindPassword);
  // A locked or unreachable keyring must not turn into a login with the record's empty password.
  if (!secret) return Error("parola contului " + a.ID + " nu poate fi citită din keychain: " + secret.error().message());
  c.Password = !secret->empty() ? *secret : a.Password;
  return c;
}

}  // namespace kestro::service
