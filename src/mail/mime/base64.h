// Standard base64 for composition: strict decoding, MIME line-broken encoding.
#pragma once

#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::mail::mime {

// Decodes standard base64 with padding; CR and LF are skipped, anything else outside the
// alphabet or misplaced padding is an error "illegal base64 data at input byte N".
Result<std::string> decodeBase64Strict(std::string_view in);

// Appends the base64 of data in lines of 76 characters, each ended by CR LF.
void appendBase64Lines(std::string& out, std::string_view data);

}  // namespace kestro::mail::mime
