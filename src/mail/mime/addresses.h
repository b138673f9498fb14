// Address lists as typed by the user, and their header form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace kestro::mail::mime {

struct Address {
  std::string Name;  // display name, may be empty
  std::string Addr;  // local@domain
  bool operator==(const Address&) const = default;
};

// `parseAddrs`: an RFC 5322 address list (comma-separated mailboxes, each optionally with a
// display name; groups give their members). Empty or blank text gives an empty list. Every
// entry must be local@domain without white space or control characters, otherwise the
// error names it.
Result<std::vector<Address>> parseAddrs(std::string_view text);

// One address for a header: "Name <addr>" with the name as written when it is a plain
// phrase, quoted when it has specials, as RFC 2047 Q encoded-words (utf-8) when it has
// anything outside printable ASCII; "<addr>" alone without a name.
std::string formatAddress(const Address& a);

}  // namespace kestro::mail::mime
