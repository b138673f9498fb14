// Requests to an OAuth 2.0 token endpoint: a form POST over HTTPS with libcurl, and the
// endpoint's JSON answer. Request and answer carry secrets: neither is ever put into an error.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/result.h"

namespace kestro::auth {

// Error code of a refused grant (a refresh token revoked or expired, a code already used).
inline constexpr std::string_view kInvalidGrant = "invalid_grant";

// POSTs the fields form-encoded to an https:// endpoint and gives the JSON object of a 200 answer.
// Errors, each "token request: CAUSE" with a code: an OAuth error answer gives
// errc::kMsTokenRefused over a cause "ERROR: DESCRIPTION" whose code is ERROR; a transport failure
// errc::kMsUnreachable over curl's text; the deadline errc::kMsTimeout (and errc::kTimeout); an
// answer that is no JSON object or not a 200 errc::kMsBadAnswer; a plain http:// address
// errc::kMsNotHttps.
Result<nlohmann::json> postTokenRequest(const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>& fields,
                                        std::chrono::steady_clock::time_point deadline);

// Whether a URL is an https:// address (the only kind sign-in requests go to).
bool isHTTPS(std::string_view url);

}  // namespace kestro::auth
