// The background download of every account's whole mailbox: what each folder still lacks,
// account after account, the inbox first, then Sent, then the other folders from the smallest;
// paused while offline, stopped at shutdown and taken up again where it stopped at the next
// start. A folder the user opens goes next, before the rest of the folder being downloaded and
// before the other accounts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"

namespace kestro::service {

class Accounts;
class Synchronisation;

// The folders of an account in the order they are downloaded (those that hold no messages left
// out).
std::vector<std::string> downloadOrder(const std::vector<model::Folder>& folders);

class WholeMailbox {
 public:
  WholeMailbox(const Context& ctx, Accounts& accounts, Synchronisation& sync)
      : ctx_(ctx), accounts_(accounts), sync_(sync) {}

  // Until the Service closes: a pass over every account at start, when woken and every hour.
  void run();
  // Another pass soon (an account added, back online).
  void wake();
  // The account's download ends at the next window (the account is being deleted).
  void drop(const std::string& account);
  // Passes that went through every account to their end, so a test can tell one has happened.
  uint64_t passesDone() const { return passes_.load(); }

 private:
  // False when stopped before the end.
  bool pass();
  // How an account's turn ended: every folder gone through (or the account dropped), stopped
  // (offline, closing), or given up to another account's folder that the user opened.
  enum class Turn { Done, Stopped, Yielded };
  Turn account(const model::Account& a);
  bool halted(const std::string& account);

  const Context& ctx_;
  Accounts& accounts_;
  Synchronisation& sync_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ = true;
  std::string dropped_;
  std::atomic<uint64_t> passes_{0};
};

}  // namespace kestro::service
