// Address lists as typed by the user, and their header form.
#pragma once

#include <optional>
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

// GMime reads nested groups by recursion, one stack frame chain per level: hostile headers nest
// thousands. Address lists nesting groups deeper than this are not handed to it.
inline constexpr int kMaxGroupDepth = 32;
bool tooDeepForGMime(std::string_view list);
// A message's raw bytes with the colons of address headers nesting groups too deep turned to
// spaces, anywhere in the message (attached messages too); nothing when there are none.
std::optional<std::string> withoutDeepGroups(std::string_view raw);

// One address for a header: "Name <addr>" with the name as written when it is a plain
// phrase, quoted when it has specials, as RFC 2047 Q encoded-words (utf-8) when it has
// anything outside printable ASCII; "<addr>" alone without a name.
std::string formatAddress(const Address& a);

}  // namespace kestro::mail::mime
