// The Service's own work: an IDLE watcher per account's inbox, the polling loop, the 30-day
// trash purge, the contacts refresh and the search index check at start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"
#include "service/tasks.h"

namespace kestro::mail::imap {
class StopSignal;
}  // namespace kestro::mail::imap

namespace kestro::service {

class Accounts;
class Contacts;
class MailboxOps;
class SearchIndexUpkeep;
class Synchronisation;
class WholeMailbox;

class Background {
 public:
  Background(const Context& ctx, Accounts& accounts, MailboxOps& mailbox, Contacts& contacts,
             SearchIndexUpkeep& searchIndex, Synchronisation& sync);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Once: the contacts, polling and trash purge loops, the search index check and the download
  // of what the folders still lack; then a watcher per account. Nothing when the loops are
  // forbidden.
  void StartWatchers();
  // A one-shot process (`kestro call`) never watches or polls: going online then starts nothing.
  void forbidLoops() { loopsForbidden_ = true; }
  // Wakes the loops and ends the watchers so that wait() returns once the Service is closing.
  void stop();
  void wait();

  int64_t GetSyncInterval();
  Status SetSyncInterval(int64_t minutes);

  void startWatcher(const model::Account& a);
  void stopWatcher(const std::string& account);
  void stopAllWatchers();
  size_t watcherCount();

  // Deletes for good what has lain in each account's Trash for 30 days. A message's age counts
  // from the first purge run that found it in the local Trash (recorded in the key-value store).
  void purgeOldTrash();
  // Polling periods that ran to their end, so a test can tell the loop has turned without
  // guessing how long that takes.
  uint64_t pollPeriodsElapsed() const { return pollPeriods_.load(); }
  WholeMailbox& wholeMailbox() { return *whole_; }

 private:
  void syncPollLoop();
  void pollAllInboxes();
  void trashPurgeLoop();
  void contactsSyncLoop();
  // A copy of each SQLite store once a day, the newest three kept.
  void backupLoop();

  const Context& ctx_;
  Accounts& accounts_;
  MailboxOps& mailbox_;
  Contacts& contacts_;
  SearchIndexUpkeep& searchIndex_;
  Synchronisation& sync_;
  std::unique_ptr<WholeMailbox> whole_;

  std::mutex watchMu_;
  std::map<std::string, std::shared_ptr<mail::imap::StopSignal>> watchers_;

  std::mutex pollMu_;
  int64_t syncIntervalMin_ = 0;
  std::condition_variable_any pollCv_;
  bool pollReset_ = false;
  std::atomic<uint64_t> pollPeriods_{0};

  std::once_flag startOnce_;
  std::atomic<bool> loopsForbidden_{false};
  TaskGroup loops_;  // the loops and watchers
};

// The purge cut-off: the same local time of day 30 calendar days before now.
std::chrono::system_clock::time_point trashCutoff(std::chrono::system_clock::time_point now);

}  // namespace kestro::service
