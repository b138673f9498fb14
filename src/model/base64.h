// Standard base64 (RFC 4648).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::model {

std::string base64Encode(std::string_view data);
// Strict: nullopt on characters outside the alphabet or misplaced padding (SASL exchanges).
std::optional<std::string> base64Decode(std::string_view text);
// Forgiving, as mail found in the wild needs: characters outside the alphabet are skipped and
// decoding ends at the first "=".
std::string base64DecodeLoose(std::string_view text);

}  // namespace kestro::model
