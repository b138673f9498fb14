// Modified UTF-7 mailbox names (RFC 3501 section 5.1.3), both ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::mail::imap {

// UTF-8 to modified UTF-7, for names sent to the server.
std::string encodeMailboxName(std::string_view utf8);
// Modified UTF-7 to UTF-8; nullopt when the name is not valid modified UTF-7.
std::optional<std::string> decodeMailboxName(std::string_view mutf7);

}  // namespace kestro::mail::imap
