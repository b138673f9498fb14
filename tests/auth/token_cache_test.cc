// The token cache in the real Secret Service of scripts/testenv: caches of any real size are
// split over several secrets and joined back; parts of different saves are never spliced.
#include <gtest/gtest.h>

#include "auth/secret_store.h"
#include "auth/token_cache.h"
#include "support/testing.h"

namespace kestro::auth {
namespace {

std::string textOf(size_t n, char seed) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (seed + i * 7) % 26);
  return s;
}

size_t partCount(const std::string& id) {
  size_t n = 0;
  for (int i = 1; i <= 40; ++i) {
    auto s = GetSecret(id, i == 1 ? "msal-cache" : "msal-cache." + std::to_string(i));
    EXPECT_TRUE(s.ok());
    if (s.ok() && !s->empty()) ++n;
  }
  return n;
}

TEST(TokenCacheStore, RoundTripsAnySizeAndLeavesNoStaleParts) {
  KESTRO_REQUIRE_SERVERS();
  const std::string id = "cache-roundtrip";
  struct Case {
    size_t bytes;
    size_t parts;
  };
  // Sizes around one secret, several secrets, then smaller again (stale parts must go).
  for (const Case& c : {Case{9000, 4}, Case{2560, 1}, Case{2561, 2}, Case{30000, 12}, Case{100, 1}, Case{5200, 3}}) {
    SCOPED_TRACE(c.bytes);
    const std::string text = "{" + textOf(c.bytes - 1, static_cast<char>(c.bytes % 26));
    ASSERT_TRUE(saveCacheText(id, text).ok());
    auto back = loadCacheText(id);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, text);
    EXPECT_EQ(partCount(id), c.parts);
  }
  ASSERT_TRUE(DeleteTokenCache(id).ok());
  EXPECT_EQ(partCount(id), 0u);
  EXPECT_EQ(*loadCacheText(id), "");
  EXPECT_TRUE(DeleteTokenCache(id).ok());
}

TEST(TokenCacheStore, OversizedCacheIsRefusedAndTheOldOneStays) {
  KESTRO_REQUIRE_SERVERS();
  const std::string id = "cache-oversized";
  const std::string small = "{" + textOf(300, 3);
  ASSERT_TRUE(saveCacheText(id, small).ok());
  auto st = saveCacheText(id, "{" + textOf(200000, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "data passed to Set was too big");
  EXPECT_EQ(*loadCacheText(id), small);
  ASSERT_TRUE(DeleteTokenCache(id).ok());
}

TEST(TokenCacheStore, PartsOfAnotherSaveAreNotJoined) {
  KESTRO_REQUIRE_SERVERS();
  const std::string a = "cache-torn-a", b = "cache-torn-b";
  ASSERT_TRUE(saveCacheText(a, "{" + textOf(6000, 1)).ok());
  ASSERT_TRUE(saveCacheText(b, "{" + textOf(6000, 2)).ok());
  // A save of b that stopped after its second part: that part now belongs to another save.
  ASSERT_TRUE(SetSecret(a, "msal-cache.2", *GetSecret(b, "msal-cache.2")).ok());
  EXPECT_FALSE(loadCacheText(a).ok());
  TokenCache c;
  c.username = "left over";
  EXPECT_TRUE(kcCache{a}.Replace(&c).ok());
  EXPECT_FALSE(c.hasAccount());
  // A missing part is caught the same way.
  ASSERT_TRUE(DeleteSecret(b, "msal-cache.3").ok());
  EXPECT_FALSE(loadCacheText(b).ok());
  ASSERT_TRUE(DeleteTokenCache(a).ok());
  ASSERT_TRUE(DeleteTokenCache(b).ok());
}

TEST(TokenCacheStore, AccessorRoundTripsARealSizedCache) {
  KESTRO_REQUIRE_SERVERS();
  TokenCache c;
  c.homeAccountID = "00000000-0000-0000-66ab.9188040d";
  c.username = "ana@example.org";
  c.name = "Ana Pop";
  c.clientID = "client";
  c.authority = "https://login.example/common";
  c.scopes = "a b";
  c.accessToken = textOf(1800, 4);
  c.expiresOn = 1893456000;
  c.refreshToken = textOf(1400, 5);
  c.idToken = textOf(1300, 6);
  const kcCache store{"cache-accessor"};
  ASSERT_TRUE(store.Export(c).ok());
  TokenCache back;
  ASSERT_TRUE(store.Replace(&back).ok());
  EXPECT_EQ(tokenCacheToJSON(back), tokenCacheToJSON(c));
  EXPECT_TRUE(back.hasAccount());
  ASSERT_TRUE(DeleteTokenCache(store.accountID).ok());
  ASSERT_TRUE(store.Replace(&back).ok());
  EXPECT_FALSE(back.hasAccount());
}

}  // namespace
}  // namespace kestro::auth
