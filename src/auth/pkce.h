// The random values of an OAuth 2.0 authorization-code sign-in: the PKCE pair (RFC 7636, S256)
// and the state that ties the browser's reply to the request that started it.
#pragma once

#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::auth {

// base64url without padding (RFC 4648 section 5).
std::string base64URL(std::string_view data);
// Strict reverse of base64URL (padding tolerated); nullopt-like error on bad input.
Result<std::string> base64URLDecode(std::string_view text);

// `bytes` bytes from the system's cryptographic generator, base64url-encoded.
Result<std::string> randomURLSafe(size_t bytes);

// The S256 code challenge of a verifier: base64url(SHA-256(verifier)).
std::string pkceChallenge(std::string_view verifier);

// Comparison whose time does not depend on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kestro::auth
