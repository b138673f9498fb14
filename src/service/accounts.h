// Mail accounts and their credentials: adding (a real login first), listing, deleting, the
// secret of each account, and a session on an account's server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"

namespace kestro::mail::imap {
class IMAPClient;
struct Creds;
}  // namespace kestro::mail::imap

namespace kestro::service {

class Accounts {
 public:
  explicit Accounts(const Context& ctx) : ctx_(ctx) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Tests a real login, puts the password into the secret store and saves the record without it.
  Result<model::Account> Add(model::Account a);
  Result<model::Account> AddMicrosoft(const std::string& email, const std::string& clientID);
  Result<std::vector<model::Account>> List();
  // Forgets the account's secrets and its record.
  Status Delete(const std::string& id);

  // The login of an account: its password from the secret store, or a fresh Microsoft token.
  Result<mail::imap::Creds> creds(const model::Account& a);
  // Runs op on a session of the account's server; at most four such sessions at a time.
  Status withIMAP(const std::string& account, const std::function<Status(mail::imap::IMAPClient&)>& op);
  // base, or base-2, base-3, ... : the first identifier no account has ("account" for an empty base).
  Result<std::string> uniqueID(std::string_view base);

  // How a Microsoft sign-in shows its page: the system browser unless a test supplies its own.
  // The opener must return at once; the sign-in waits for the browser's reply itself.
  void setBrowserOpener(std::function<Status(const std::string& url)> open) {
    std::lock_guard lock(mu_);
    openBrowser_ = std::move(open);
  }
  // The time limits of the interactive sign-in and of each silent token request.
  void setSignInLimits(std::chrono::milliseconds interactive, std::chrono::milliseconds silent) {
    signInLimit_ = interactive;
    tokenLimit_ = silent;
  }

 private:
  // The Microsoft sign-in's settings: hosts from the key-value store, browser and clock from here.
  struct MicrosoftSetup;
  MicrosoftSetup microsoftSetup();

  const Context& ctx_;
  std::counting_semaphore<4> imapSem_{4};
  std::mutex mu_;
  std::function<Status(const std::string&)> openBrowser_;
  std::atomic<std::chrono::milliseconds> signInLimit_{std::chrono::seconds(300)};
  std::atomic<std::chrono::milliseconds> tokenLimit_{std::chrono::seconds(60)};
};

// The identifier-safe form of a text: a-z and 0-9 kept, "-", ".", "@", "_" become "-",
// everything else dropped, "-" trimmed at both ends.
std::string slug(std::string_view text);

// The seven colours accounts and calendars get when they have none of their own.
const std::vector<std::string>& colorPalette();
// The palette colour of an identifier: the sum of its code points modulo 7.
std::string accountColor(std::string_view id);
// A colour none of `taken` is (compared without case): the identifier's palette colour, else the
// next free one of the palette, else one made up by turning the hue further and further.
std::string distinctAccountColor(std::string_view id, const std::vector<std::string>& taken);

}  // namespace kestro::service
