// Conversations: every stored message gets its conversation key from the IDs in its raw
// headers (rows of an older store and rows just stored alike), and the lists of the interface
// read them from the message index.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "model/conversation.h"
#include "model/result.h"
#include "service/context.h"

namespace kestro::service {

class Threading {
 public:
  explicit Threading(const Context& ctx) : ctx_(ctx) {}
  Threading(const Threading&) = delete;
  Threading& operator=(const Threading&) = delete;

  // Keys every stored message that has no key yet, a batch at a time; returns how many it keyed.
  // Stops early, without error, when the Service closes. One runs at a time: a second caller
  // waits for the first and then keys what is left, unless it does not wait and the first is a
  // long pass (one that waits, or more than one batch): then it returns 0 at once.
  Result<size_t> Fill(bool wait = true);
  // The folder's conversations, newest first, paged by offset (limit <= 0: 100).
  Result<model::ConversationPage> List(const std::string& account, const std::string& folder, int64_t offset,
                                       int64_t limit);
  // The messages of the conversation of one message, across the account's folders, oldest first.
  Result<std::vector<model::MessageMeta>> Messages(const std::string& account, const std::string& folder, uint32_t uid);

 private:
  const Context& ctx_;
  std::mutex fillMu_;
  std::atomic<bool> longPass_{false};
};

}  // namespace kestro::service
