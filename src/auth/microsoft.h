// Microsoft sign-in: OAuth 2.0 for a public client (no client secret). Once interactively, in
// the system browser (authorization code with PKCE, reply on a loopback listener), then
// silently from the cached refresh token. The account's token cache lives in the secret store.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "model/result.h"

namespace kestro::auth {

inline constexpr std::string_view kDefaultLoginHost = "https://login.microsoftonline.com";
inline constexpr std::string_view kDefaultMailResource = "https://outlook.office.com";
inline constexpr std::string_view kErrNoSession = "nicio sesiune Microsoft salvată; reautentifică-te";

// Where the identity platform and the mail resource are, and how the browser is started.
struct MicrosoftConfig {
  // The identity platform's login endpoint; the authority is this plus "/common".
  std::string loginHost{kDefaultLoginHost};
  // Prefix of the two scope names.
  std::string mailResource{kDefaultMailResource};
  // Shows the sign-in page to the user (the system browser); must not wait for the sign-in.
  std::function<Status(const std::string& url)> openBrowser;
  // The wall clock that decides whether a cached access token is still valid.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The two scopes, in the order they are asked for, and the standard ones that bring an ID
// token and a refresh token.
std::string microsoftScopes(const MicrosoftConfig& cfg);

// Interactive sign-in; gives the signed-in user name (the login hint when the platform names
// none). Errors: "autentificare Microsoft: %w", with the code of the cause (errc::kMs...), or
// errc::kMsSignInFailed when the cause has none.
Result<std::string> MicrosoftLogin(std::chrono::steady_clock::time_point deadline, const std::string& accountID,
                                   const std::string& clientID, const std::string& loginHint,
                                   const MicrosoftConfig& cfg);

// An access token without user interaction: the cached one while valid, else a refreshed one.
// Errors: kErrNoSession (code errc::kReauth) when no session is saved; "reînnoire token: %w"
// otherwise. A refresh token the platform refuses ends the saved session: the cache is removed
// and the error carries errc::kReauth, so that callers stop asking until the user signs in again.
Result<std::string> MicrosoftAccessToken(std::chrono::steady_clock::time_point deadline, const std::string& accountID,
                                         const std::string& clientID, const MicrosoftConfig& cfg);

}  // namespace kestro::auth
