// The IDs that place a message in its conversation, read from its header block alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::mail::mime {

struct ThreadIDs {
  std::string MessageID;             // without angle brackets; empty when absent or unreadable
  std::vector<std::string> Parents;  // References oldest first, then In-Reply-To when not among them
};

// Never fails: a message without the headers, or with unreadable ones, gives empty fields.
ThreadIDs ReadThreadIDs(std::string_view raw);

}  // namespace kestro::mail::mime
