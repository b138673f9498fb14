// The token cache of one Microsoft account and where it is kept: the secret store, under the
// account's "msal-cache" key. A real cache (access, refresh and ID tokens) is larger than one
// secret may be, so a large cache is split over several secrets and joined back when read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::auth {

// Everything one signed-in account needs for silent renewal.
struct TokenCache {
  // The signed-in account; empty when the cache holds none.
  std::string homeAccountID;  // "oid.tid" of the ID token
  std::string username;       // preferred user name
  std::string name;
  // The client and authority the tokens were issued to.
  std::string clientID;
  std::string authority;
  std::string scopes;
  std::string accessToken;
  int64_t expiresOn = 0;  // Unix seconds
  std::string refreshToken;
  std::string idToken;

  bool hasAccount() const { return !homeAccountID.empty() || !username.empty(); }
};

std::string tokenCacheToJSON(const TokenCache& c);
Result<TokenCache> tokenCacheFromJSON(std::string_view text);

// Writes the serialised cache, split over as many secrets as it needs ("msal-cache" first, then
// "msal-cache.2", "msal-cache.3", ...), and removes parts a longer earlier cache left behind.
Status saveCacheText(std::string_view accountID, std::string_view text);
// The joined cache text; empty when nothing is stored. Parts that belong to different writes
// (a torn save) give an error rather than a spliced text.
Result<std::string> loadCacheText(std::string_view accountID);
// Removes every part of the cache; succeeds when there is none.
Status DeleteTokenCache(std::string_view accountID);

// The cache accessor the sign-in uses: loads before a request, saves after it.
struct kcCache {
  std::string accountID;
  // Loads the account's cache into *into; a missing or unreadable cache leaves it empty.
  // Always succeeds.
  Status Replace(TokenCache* into) const;
  // Saves the cache; the store's refusal is the caller's failure.
  Status Export(const TokenCache& cache) const;
};

}  // namespace kestro::auth
