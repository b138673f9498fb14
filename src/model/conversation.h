// Conversations as the interface lists them: the messages of an account linked by their
// Message-IDs, whatever their folders.
#pragma once

#include <cstdint>
#include <vector>

#include "model/records.h"

namespace kestro::model {

// One conversation of a folder: its newest message in that folder, and how many messages of the
// account (in any folder, copies counted once) it holds, and how many of them are unread.
struct ConversationHead {
  MessageMeta Latest;
  int64_t Count = 0, Unread = 0;
  bool operator==(const ConversationHead&) const = default;
};

struct ConversationPage {
  std::vector<ConversationHead> Items;
  int64_t Total = 0;  // conversations of the folder
  bool operator==(const ConversationPage&) const = default;
};

// {"items": [{"latest": MessageMeta, "count": n, "unread": n}, ...], "total": n}
Json toJson(const ConversationPage& p);

}  // namespace kestro::model
