// mailto: addresses (RFC 6068) as the fields of a new message.
#pragma once

#include <string>
#include <string_view>

#include "model/records.h"
#include "model/result.h"

namespace kestro::app {

using Json = nlohmann::ordered_json;

// {"to": "a@x, b@y", "cc": "...", "bcc": "...", "subject": "...", "body": "..."}: addresses joined
// with ", ", every part percent-decoded ("+" stays "+"), line ends of the body as "\n". Fields
// other than these (From, In-Reply-To, ...) are ignored, as a link must not choose them.
// An error when uri is not a mailto: address or a decoded part is not UTF-8.
Result<Json> parseMailto(std::string_view uri);

}  // namespace kestro::app
