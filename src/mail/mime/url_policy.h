// The URL rule of the email policy (href, src and cite values).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::mail::mime {

// The value to write back for a URL attribute, or nothing when the attribute must go.
// Trims surrounding white space; refuses inner white space (except line breaks inside a
// base64 data URL, which are removed) and control characters; keeps relative references and
// the schemes http, https, mailto, cid, data and tel; writes the URL in normalised form
// (http and https through libcurl's URL parser).
std::optional<std::string> sanitizeURL(std::string_view value);

}  // namespace kestro::mail::mime
