#include "auth/token_cache.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "auth/pkce.h"
#include "auth/secret_store.h"

namespace kestro::auth {

namespace {

// A cache that fits one secret is stored as its JSON text. A larger one starts with a head line
// "kc1 PARTS GENERATION" in the first secret; every further part starts with "GENERATION\n".
// The generation is random per save, so parts of two different saves are never joined.
constexpr std::string_view kHeadMagic = "kc1 ";
constexpr size_t kMaxParts = 32;

std::string partKind(size_t index) {
  if (index == 1) return std::string(kKindMSALCache);
  return std::string(kKindMSALCache) + "." + std::to_string(index);
}

// Removes parts index, index+1, ... up to the first one that is not there.
Status deletePartsFrom(std::string_view accountID, size_t index) {
  for (size_t i = index; i <= kMaxParts; ++i) {
    auto existing = GetSecret(accountID, partKind(i));
    if (!existing) return existing.error();
    if (existing->empty()) break;
    KESTRO_TRY_STATUS(DeleteSecret(accountID, partKind(i)));
  }
  return {};
}

}  // namespace

std::string tokenCacheToJSON(const TokenCache& c) {
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["account"] = {{"homeAccountId", c.homeAccountID}, {"username", c.username}, {"name", c.name}};
  j["clientId"] = c.clientID;
  j["authority"] = c.authority;
  j["scopes"] = c.scopes;
  j["accessToken"] = c.accessToken;
  j["expiresOn"] = c.expiresOn;
  j["refreshToken"] = c.refreshToken;
  j["idToken"] = c.idToken;
  return j.dump();
}

Result<TokenCache> tokenCacheFromJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("token cache is not JSON");
  auto str = [&](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  TokenCache c;
  if (auto a = j.find("account"); a != j.end() && a->is_object()) {
    c.homeAccountID = str(*a, "homeAccountId");
    c.username = str(*a, "username");
    c.name = str(*a, "name");
  }
  c.clientID = str(j, "clientId");
  c.authority = str(j, "authority");
  c.scopes = str(j, "scopes");
  c.accessToken = str(j, "accessToken");
  if (auto e = j.find("expiresOn"); e != j.end() && e->is_number_integer()) c.expiresOn = e->get<int64_t>();
  c.refreshToken = str(j, "refreshToken");
  c.idToken = str(j, "idToken");
  return c;
}

Status saveCacheText(std::string_view accountID, std::string_view text) {
  if (text.size() <= kMaxSecretBytes && (text.empty() || text.front() != 'k')) {
    KESTRO_TRY_STATUS(SetSecret(accountID, partKind(1), text));
    return deletePartsFrom(accountID, 2);
  }
  auto generation = randomURLSafe(12);  // 16 characters
  if (!generation) return generation.error();
  const std::string tail = *generation + "\n";
  // Every part but the first carries the generation; the first carries the head line, which is
  // at most "kc1 32 " plus the generation and a newline.
  const size_t headRoom = kHeadMagic.size() + 3 + tail.size();
  const size_t firstRoom = kMaxSecretBytes - headRoom;
  const size_t partRoom = kMaxSecretBytes - tail.size();
  std::vector<std::string_view> pieces;
  pieces.push_back(text.substr(0, firstRoom));
  for (size_t at = firstRoom; at < text.size(); at += partRoom) pieces.push_back(text.substr(at, partRoom));
  if (pieces.size() > kMaxParts) return Error("data passed to Set was too big");

  // The later parts first and the head last: a reader never finds a head whose parts are
  // missing, and a torn save is caught by the generation.
  for (size_t i = pieces.size(); i >= 2; --i) {
    KESTRO_TRY_STATUS(SetSecret(accountID, partKind(i), tail + std::string(pieces[i - 1])));
  }
  const std::string head = std::string(kHeadMagic) + std::to_string(pieces.size()) + " " + tail;
  KESTRO_TRY_STATUS(SetSecret(accountID, partKind(1), head + std::string(pieces[0])));
  return deletePartsFrom(accountID, pieces.size() + 1);
}

Result<std::string> loadCacheText(std::string_view accountID) {
  auto first = GetSecret(accountID, partKind(1));
  if (!first) return first.error();
  if (first->rfind(kHeadMagic, 0) != 0) return first;
  const auto nl = first->find('\n');
  if (nl == std::string::npos) return Error("token cache: broken head");
  const std::string head = first->substr(kHeadMagic.size(), nl - kHeadMagic.size());
  const auto sp = head.find(' ');
  if (sp == std::string::npos) return Error("token cache: broken head");
  size_t parts = 0;
  try {
    parts = std::stoul(head.substr(0, sp));
  } catch (...) {
    return Error("token cache: broken head");
  }
  if (parts < 2 || parts > kMaxParts) return Error("token cache: broken head");
  const std::string tail = head.substr(sp + 1) + "\n";
  std::string out = first->substr(nl + 1);
  for (size_t i = 2; i <= parts; ++i) {
    auto part = GetSecret(accountID, partKind(i));
    if (!part) return part.error();
    if (part->rfind(tail, 0) != 0)
      return Error("token cache: part " + std::to_string(i) + " missing or of another save");
    out.append(*part, tail.size());
  }
  return out;
}

Status DeleteTokenCache(std::string_view accountID) {
  KESTRO_TRY_STATUS(DeleteSecret(accountID, partKind(1)));
  return deletePartsFrom(accountID, 2);
}

Status kcCache::Replace(TokenCache* into) const {
  *into = TokenCache{};
  auto text = loadCacheText(accountID);
  if (!text || text->empty()) return {};
  auto parsed = tokenCacheFromJSON(*text);
  if (parsed) *into = std::move(*parsed);
  return {};
}

Status kcCache::Export(const TokenCache& cache) const {
  return saveCacheText(accountID, tokenCacheToJSON(cache));
}

}  // namespace kestro::auth
