// Standard base64 (RFC 4648) as SASL exchanges carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::mail::imap {

std::string base64Encode(std::string_view data);
// nullopt on characters outside the alphabet or a bad length.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kestro::mail::imap
