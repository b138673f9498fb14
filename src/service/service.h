// The Service: the one object behind every bound method. It owns the local stores, the shared
// locks of the core, the callbacks to the shell and the offline switch. Every operation returns
// its result or an Error; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/tasks.h"

namespace kestro::storage {
class KV;
class MsgIndex;
class EMLStore;
}  // namespace kestro::storage
namespace kestro::search {
class Index;
struct Doc;
}  // namespace kestro::search
namespace kestro::mail::imap {
class IMAPClient;
struct Creds;
class StopSignal;
}  // namespace kestro::mail::imap

namespace kestro::service {

class Service {
 public:
  // Resolves the data directory and builds the Service there ("data dir: %w" when it can't).
  static Result<std::unique_ptr<Service>> New();
  // Opens the key-value store, the search index and the message index in dir, in that order; on
  // failure closes what it had opened and returns the opening error unchanged. Runs the one-time
  // metadata migration. Starts no background work.
  static Result<std::unique_ptr<Service>> NewAt(const std::string& dir);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops watchers and background tasks and closes the stores; idempotent.
  void Close();

  // Offline: synchronisations do nothing, server-side changes are refused, watchers stop.
  void SetOffline(bool offline);
  bool IsOffline() const;

  const std::string& dataDirPath() const { return dataDir_; }

  // Set by the shell before the Service is published; each may be empty.
  std::function<void(const std::string& accountID)> OnNewMail;
  std::function<void()> OnContactsChanged;
  std::function<void(const model::SyncEvent&)> OnSyncEvent;

  // ---- accounts ----
  // Tests a real login, puts the password into the secret store and saves the record without it.
  Result<model::Account> AddAccount(model::Account a);
  Result<model::Account> AddMicrosoftAccount(const std::string& email, const std::string& clientID);
  model::Account GuessSettings(const std::string& email) const;
  Result<std::vector<model::Account>> ListAccounts();
  Status DeleteAccount(const std::string& id);

  // ---- synchronisation ----
  Status SyncAccount(const std::string& account);
  // Only the newest of several waiting folder synchronisations runs; the others succeed idly.
  Status SyncFolder(const std::string& account, const std::string& folder);
  // Downloads the whole folder window by window; reports only through sync events.
  void DownloadAllFolder(const std::string& account, const std::string& folder);
  Result<std::vector<model::Folder>> ListFolders(const std::string& account);
  Result<std::vector<model::MessageMeta>> ListMessages(const std::string& account, const std::string& folder);
  Result<model::MessagePage> ListMessagesPage(const std::string& account, const std::string& folder,
                                              int64_t beforeDate, uint32_t beforeUID, int64_t limit);
  Result<model::MessagePage> ListMessagesRange(const std::string& account, const std::string& folder, int64_t offset,
                                               int64_t limit);
  Result<int64_t> FolderCount(const std::string& account, const std::string& folder);

  // ---- reading ----
  Result<model::MessageBody> GetMessage(const std::string& account, const std::string& folder, uint32_t uid);
  Result<std::string> MessageSource(const std::string& account, const std::string& folder, uint32_t uid);
  Result<std::string> AttachmentDataURI(const std::string& account, const std::string& folder, uint32_t uid,
                                        int64_t index);
  Status OpenAttachment(const std::string& account, const std::string& folder, uint32_t uid, int64_t index);
  Result<std::string> SaveAttachment(const std::string& account, const std::string& folder, uint32_t uid,
                                     int64_t index);
  Status OpenAttachmentInBrowser(const std::string& account, const std::string& folder, uint32_t uid, int64_t index);

  // ---- search ----
  Result<std::vector<model::SearchHit>> Search(const std::string& account, const std::string& query);
  Result<std::vector<model::SearchHit>> SearchAdvanced(const std::string& account, const std::string& folder,
                                                       const std::string& query, const std::string& flagFilter,
                                                       int64_t minSize, int64_t maxSize);

  // ---- background work ----
  // Once per Service: the contacts, polling and trash purge loops; then a watcher per account.
  void StartWatchers();
  int64_t GetSyncInterval();
  Status SetSyncInterval(int64_t minutes);
  // Waits until the background tasks that operations started (full downloads, follow-up
  // synchronisations) have ended. The loops and watchers are not waited for.
  void WaitBackground();

  // ---- internals shared by the operations (public for the tests) ----
  Status withIMAP(const std::string& account, const std::function<Status(mail::imap::IMAPClient&)>& op);
  Result<mail::imap::Creds> creds(const model::Account& a);
  void indexMeta(model::MessageMeta m);
  void recountUnread(const std::string& account, const std::string& folder);
  void startWatcher(const model::Account& a);
  void stopWatcher(const std::string& account);
  void stopAllWatchers();
  size_t watcherCount();
  std::string uniqueID(std::string_view base);

  // The pause between the windows of a full download (benchmarks drive it without pauses).
  void setDownloadPause(std::chrono::milliseconds d) { downloadPause_ = d; }

  storage::KV& kv() { return *kv_; }
  storage::MsgIndex& mi() { return *mi_; }
  storage::EMLStore& eml() { return *eml_; }
  search::Index& index() { return *index_; }

 private:
  explicit Service(std::string dir);

  void migrateMetasToIndex();
  void emitSync(const std::string& folder, const std::string& phase, const std::string& detail, bool isError,
                const model::Account& a);
  void emitProgress(const std::string& folder, uint32_t done, uint32_t total, const model::Account& a);
  // Completes and indexes the messages a synchronisation brought in, overlapping with the caller.
  void indexAll(std::vector<model::MessageMeta> metas);
  Result<struct AttachmentFile> attachment(const std::string& account, const std::string& folder, uint32_t uid,
                                           int64_t index);
  Result<std::string> readRaw(const std::string& account, const std::string& folder, uint32_t uid,
                              model::MessageMeta* meta = nullptr);
  void syncPollLoop();
  void pollAllInboxes();
  void trashPurgeLoop();
  void contactsSyncLoop();

  std::string dataDir_;
  std::unique_ptr<storage::KV> kv_;
  std::unique_ptr<storage::MsgIndex> mi_;
  std::unique_ptr<storage::EMLStore> eml_;
  std::unique_ptr<search::Index> index_;

  std::mutex syncMu_;
  std::counting_semaphore<4> imapSem_{4};
  std::atomic<uint64_t> folderSyncReq_{0};

  std::mutex watchMu_;
  std::map<std::string, std::shared_ptr<mail::imap::StopSignal>> watchers_;

  mutable std::shared_mutex offlineMu_;
  bool offline_ = false;

  std::mutex pollMu_;
  int64_t syncIntervalMin_ = 0;
  std::condition_variable_any pollCv_;
  bool pollReset_ = false;

  std::once_flag bgOnce_;
  std::mutex dlMu_;
  std::set<std::string> downloading_;
  std::chrono::milliseconds downloadPause_{300};

  std::once_flag closeOnce_;
  std::shared_ptr<mail::imap::StopSignal> closing_;
  TaskGroup loops_;      // the background loops and watchers
  TaskGroup tasks_;      // work started by operations
};

// The identifier-safe form of a text: a-z and 0-9 kept, "-", ".", "@", "_" become "-",
// everything else dropped, "-" trimmed at both ends.
std::string slug(std::string_view text);

// The palette colour of an identifier: the sum of its code points modulo 7.
std::string accountColor(std::string_view id);

}  // namespace kestro::service
