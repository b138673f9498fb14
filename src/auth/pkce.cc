/*
 * Turns bytes into unpadded URL-safe text and back, and builds the random values and S256
 * challenges of a sign-in on top of that.
 */
#include "auth/pkce.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

#include "model/base64.h"

namespace kestro::auth {

std::string base64URL(std::string_view data) {
  // 32 bytes give 44 base64 characters, the last one '=', so 43 remain; 12 bytes give 16 with
  // nothing to strip.
  std::string s = model::base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> base64URLDecode(std::string_view text) {
  std::string s(text);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return Error("invalid base64url");
  }
  while (s.size() % 4) s += '=';
  auto out = model::base64Decode(s);
  if (!out) return Error("invalid base64url");
  return *out;
}

Result<std::string> randomURLSafe(size_t bytes) {
  std::string raw(bytes, '\0');
  // RAND_bytes returns 1 only on success. After any other result raw may still hold its zero fill,
  // which must not go out as a random value.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    return Error("no cryptographic random bytes available");
  return base64URL(raw);
}

std::string pkceChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestro::auth
