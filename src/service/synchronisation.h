// The synchronisation: an account's inbox or one folder brought up to date, a folder downloaded
// whole, the new messages indexed for search, and the local lists read back. It owns the lock
// that keeps synchronisations (and the operations that change a folder on the server) apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"
#include "service/keep_mail.h"
#include "service/syncing.h"
#include "service/tasks.h"

namespace kestro::mail::imap {
class IMAPClient;
}  // namespace kestro::mail::imap

namespace kestro::service {

class Accounts;
class Rules;
struct RulesOutcome;
class StoreSink;

class Synchronisation final : public Syncing {
 public:
  // Follow-up synchronisations (syncLater) run as tasks of the given group.
  Synchronisation(const Context& ctx, Accounts& accounts, TaskGroup& tasks)
      : ctx_(ctx), accounts_(accounts), tasks_(tasks) {}
  // The rules run on what each synchronisation brings in (the rules use the synchronisation
  // too, so they are handed over once both exist).
  void useRules(Rules& rules) { rules_ = &rules; }

  Status SyncAccount(const std::string& account) override;
  // Only the newest of several waiting folder synchronisations runs; the others succeed idly.
  Status SyncFolder(const std::string& account, const std::string& folder);
  Result<bool> syncFolderIfNewest(const std::string& account, const std::string& folder) override;
  // Folder synchronisations asked for so far; the newest one waiting wins.
  uint64_t folderSyncRequests() const { return folderSyncReq_.load(); }
  void syncLater(const std::string& account, const std::string& folder) override;
  // Downloads the whole folder window by window; reports only through sync events.
  void DownloadAllFolder(const std::string& account, const std::string& folder);
  // The pause between the windows of a full download (benchmarks drive it without pauses).
  void setDownloadPause(std::chrono::milliseconds d) { downloadPause_ = d; }

  // ---- the background download of what the folders still lack ----
  // The folder the user opened last, which the background download takes up first. Only what the
  // user opens counts: the watchers' and the operations' own synchronisations do not.
  void noteOpened(const std::string& account, const std::string& folder);
  // That folder (account, folder) while no one has taken it.
  std::optional<std::pair<std::string, std::string>> peekOpened();
  // That folder, handed out once.
  std::optional<std::pair<std::string, std::string>> takeOpened();
  // Whether a full download the user started runs: the background one gives way meanwhile.
  bool userDownloading() const { return userDownloads_.load() > 0; }
  // Each folder's messages held locally and wanted, for the account's total.
  struct Tally {
    std::map<std::string, std::pair<int64_t, int64_t>> folders;
    std::pair<int64_t, int64_t> sum() const;
  };
  // Downloads what the folder lacks of the messages kept (keep), newest first, window by window
  // with the full download's pause; "download" sync events carry the folder's and the account's
  // (folder "") held/wanted counts. A folder never synchronised gets its newest window first, as
  // when it is opened. False when stopped (closing, offline, halt) before the end.
  Result<bool> downloadRest(const model::Account& a, mail::imap::IMAPClient& client, const std::string& folder,
                            const KeepMail& keep, Tally& tally, const std::function<bool()>& halt = {});

  void indexMeta(model::MessageMeta m) override;
  void indexAll(std::vector<model::MessageMeta> metas, std::map<std::string, std::string> raws) override;
  std::unique_lock<std::mutex> exclusive() override { return std::unique_lock(syncMu_); }
  void emitSync(const std::string& folder, const std::string& phase, const std::string& detail, bool isError,
                const model::Account& a) override;

  Result<std::vector<model::Folder>> ListFolders(const std::string& account);
  Result<std::vector<model::MessageMeta>> ListMessages(const std::string& account, const std::string& folder);
  Result<model::MessagePage> ListMessagesPage(const std::string& account, const std::string& folder, int64_t beforeDate,
                                              uint32_t beforeUID, int64_t limit);
  Result<model::MessagePage> ListMessagesRange(const std::string& account, const std::string& folder, int64_t offset,
                                               int64_t limit);
  Result<int64_t> FolderCount(const std::string& account, const std::string& folder);

 private:
  void emitProgress(const std::string& folder, uint32_t done, uint32_t total, const model::Account& a);
  // The folder synchronised, syncMu_ held.
  Result<bool> syncHeld(const std::string& account, const std::string& folder);
  // What of the given rows is written back: the whole row (a caller's fresh record of it), or
  // only the texts read from the raw file (a synchronisation's record, which the user may have
  // changed, or removed, since).
  enum class Rows { Whole, TextsOnly };
  void index(std::vector<model::MessageMeta> metas, std::map<std::string, std::string> raws, Rows rowsTaken);
  // The flag changes made offline in the folder, sent before it is synchronised.
  Status sendQueuedFlags(mail::imap::IMAPClient& client, const std::string& folder, const model::Account& a);
  // Stores a folder's new messages and runs the rules on them, and on what an earlier
  // synchronisation stored but never got to rule.
  Result<RulesOutcome> syncAndRule(mail::imap::IMAPClient& client, const std::string& folder, const model::Account& a);
  // The bodies of rows whose raw files were found gone, fetched again after the folder's window
  // (those the window fetched are taken out of fresh: they are not new to the rules) and
  // indexed; rows of messages the server no longer has are dropped; then the mark is cleared.
  Status fetchRawless(mail::imap::IMAPClient& client, StoreSink& sink, const std::string& folder,
                      const model::Account& a, const std::vector<uint32_t>& rawless,
                      std::vector<model::MessageMeta>& fresh);

  const Context& ctx_;
  Accounts& accounts_;
  TaskGroup& tasks_;
  Rules* rules_ = nullptr;

  std::mutex syncMu_;
  std::atomic<uint64_t> folderSyncReq_{0};
  std::mutex dlMu_;
  std::set<std::string> downloading_;
  std::optional<std::pair<std::string, std::string>> opened_;
  std::atomic<int> userDownloads_{0};
  std::atomic<std::chrono::milliseconds> downloadPause_{std::chrono::milliseconds(300)};
};

}  // namespace kestro::service
