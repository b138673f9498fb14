// Passwords and token caches live only in the user's keyring (the Secret Service, reached
// through libsecret), one item per key "owner:kind" under the service name "Kestro".
// Nothing here ever falls back to writing a secret anywhere else.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::auth {

inline constexpr std::string_view kServiceName = "Kestro";
inline constexpr std::string_view kKindPassword = "password";
inline constexpr std::string_view kKindMSALCache = "msal-cache";

// Largest secret accepted, in bytes; the same limit as the Windows credential store so that
// data written on one platform fits on the other.
inline constexpr std::size_t kMaxSecretBytes = 2560;
inline constexpr std::size_t kMaxServiceNameBytes = 511;

// Error code carried when no Secret Service can be reached (no session bus, no daemon,
// or no answer in time, e.g. a locked keyring whose unlock prompt cannot be shown).
inline constexpr std::string_view kErrUnavailable = errc::kSecretsUnavailable;

// "owner:kind".
std::string secretKey(std::string_view owner, std::string_view kind);

// Error code carried when the secret is stored in a locked collection that was not unlocked.
inline constexpr std::string_view kErrLocked = errc::kSecretsLocked;

// Whether a lookup that finds its secret locked may ask the Secret Service to unlock it (the
// keyring then shows its own password prompt). Only a front the user sits at turns this on.
void setUnlockPrompts(bool allowed);

// While one lives, lookups on this thread never make the keyring prompt: background work runs
// when the user did not just ask for anything, and would prompt again at every retry.
class NoUnlockPrompts {
 public:
  NoUnlockPrompts();
  ~NoUnlockPrompts();
  NoUnlockPrompts(const NoUnlockPrompts&) = delete;
  NoUnlockPrompts& operator=(const NoUnlockPrompts&) = delete;

 private:
  bool before_;
};

// The stored secret's bytes; an empty text and no error when nothing is stored under the key.
// A secret in a locked collection is an error (kErrLocked), never an empty text; where prompts
// are allowed, the keyring is asked to unlock it first.
Result<std::string> GetSecret(std::string_view owner, std::string_view kind);

// Creates or replaces the secret. A secret over kMaxSecretBytes fails with
// "data passed to Set was too big" and leaves any earlier value in place.
Status SetSecret(std::string_view owner, std::string_view kind, std::string_view secret);

// Removes the secret; succeeds when there was none.
Status DeleteSecret(std::string_view owner, std::string_view kind);

// How long one call may wait for the Secret Service before failing as unavailable. An unlock
// prompt that nobody can answer would otherwise block the caller for ever.
void setSecretTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds secretTimeout();

}  // namespace kestro::auth
