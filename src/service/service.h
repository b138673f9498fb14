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
  // A one-shot process (`kestro call`) never watches or polls: going online then starts nothing.
  void ForbidBackgroundLoops() { loopsForbidden_ = true; }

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
  Result<model::MessagePage> ListMessagesPage(const std::string& account, const std::string& folder, int64_t beforeDate,
                                              uint32_t beforeUID, int64_t limit);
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

  // ---- message and folder operations ----
  // Flag changes go to the server first (local only while offline), then to the local store.
  Status MarkSeen(const std::string& account, const std::string& folder, uint32_t uid, bool seen);
  Status SetFlagged(const std::string& account, const std::string& folder, uint32_t uid, bool flagged);
  Status MoveMessage(const std::string& account, const std::string& from, const std::string& to, uint32_t uid);
  Status MoveMessageAcross(const std::string& fromAccount, const std::string& fromFolder, uint32_t uid,
                           const std::string& toAccount, const std::string& toFolder);
  Status DeleteMessage(const std::string& account, const std::string& folder, uint32_t uid);
  Status DeleteMessages(const std::string& account, const std::string& folder, const std::vector<uint32_t>& uids);
  Status ArchiveMessage(const std::string& account, const std::string& folder, uint32_t uid);
  Status EmptyFolder(const std::string& account, const std::string& folder);
  Status CreateFolder(const std::string& account, const std::string& name);
  Result<model::AccountStat> Stats(const std::string& account);

  // ---- sending and drafts ----
  // Builds, submits, then files the same bytes in Sent (failures there are not reported).
  // Offline mode is not consulted.
  Status SendMessage(const model::ComposeMessage& msg);
  // Appends a new draft, removes the previous one; 0 without a Drafts folder or offline.
  Result<uint32_t> SaveDraft(const model::ComposeMessage& msg, uint32_t previousUID);
  Status DeleteDraft(const std::string& account, uint32_t uid);
  std::string GetComposeState();
  void SetComposeState(const std::string& state);
  Result<model::Signature> GetSignature(const std::string& account);
  Status SaveSignature(const std::string& account, const model::Signature& s);

  // ---- remote images and favicons ----
  // Saves an image source (data: or http(s)) into the Downloads folder; gives the path.
  Result<std::string> SaveImageURL(const std::string& source);
  Status OpenImageURLInBrowser(const std::string& source);
  // A data URL of the domain's icon, or an empty text; asked once per domain and run.
  std::string DomainFavicon(const std::string& domain);

  // ---- rules ----
  Result<std::vector<model::Rule>> ListRules(const std::string& account);
  Status SaveRule(const std::string& account, model::Rule r);
  Status DeleteRule(const std::string& account, const std::string& id);
  Result<int64_t> ApplyRulesNow(const std::string& account);

  // ---- contacts ----
  Result<std::vector<model::Contact>> ListContacts();
  // On a listing error the cached list comes back in *cached as well as the error.
  Result<std::vector<model::Contact>> RefreshContacts(std::vector<model::Contact>* cached = nullptr);
  Status AddContact(const std::string& name, const std::string& email);

  // ---- calendars ----
  // Tests the connection, keeps the password only in the secret store, saves the record.
  Result<model::CalendarAccount> AddCalendarAccount(model::CalendarAccount a);
  Result<std::vector<model::CalendarAccount>> ListCalendarAccounts();
  Status DeleteCalendarAccount(const std::string& id);
  // Events of every account touching [start, end] (RFC 3339). A calendar or account whose listing
  // failed gives one entry with Error set (and no times) in place of its events.
  Result<std::vector<model::CalendarEvent>> CalendarEvents(const std::string& start, const std::string& end);
  Status CreateCalendarEvent(const std::string& account, const model::CalendarEvent& ev);
  Status UpdateCalendarEvent(const model::CalendarEvent& ev);
  Status DeleteCalendarEvent(const std::string& account, const std::string& path);

  // ---- background work ----
  // Once per Service: the contacts, polling and trash purge loops; then a watcher per account.
  void StartWatchers();
  int64_t GetSyncInterval();
  Status SetSyncInterval(int64_t minutes);
  // ---- search index upkeep ----
  // Indexes the stored messages the search index lacks (a crash can lose its last uncommitted
  // changes) and removes documents of messages that are gone; with all, indexes every message
  // again. Stops early, without error, when the Service closes. progress(done, total) follows
  // the messages being indexed.
  struct IndexRepair {
    size_t Indexed = 0;
    size_t Removed = 0;
  };
  Result<IndexRepair> RepairSearchIndex(bool all = false,
                                        const std::function<void(size_t done, size_t total)>& progress = {});

  // Waits until the background tasks that operations started (full downloads, follow-up
  // synchronisations) have ended. The loops and watchers are not waited for.
  void WaitBackground();

  // ---- internals shared by the operations (public for the tests) ----
  Status withIMAP(const std::string& account, const std::function<Status(mail::imap::IMAPClient&)>& op);
  Result<mail::imap::Creds> creds(const model::Account& a);
  // SyncFolder that says whether it ran: false when offline or superseded by a newer request.
  Result<bool> syncFolderIfNewest(const std::string& account, const std::string& folder);
  // Folder synchronisations asked for so far; the newest one waiting wins.
  uint64_t folderSyncRequests() const { return folderSyncReq_.load(); }
  void indexMeta(model::MessageMeta m);
  void recountUnread(const std::string& account, const std::string& folder);
  void startWatcher(const model::Account& a);
  void stopWatcher(const std::string& account);
  void stopAllWatchers();
  size_t watcherCount();
  Result<std::string> uniqueID(std::string_view base);

  std::string specialFolder(const std::string& account, const std::string& tag);
  std::string trashFolder(const std::string& account);
  void dropLocal(const std::string& account, const std::string& folder, uint32_t uid);
  void dropStored(const std::string& account, const std::string& folder, const model::MessageMeta& m);
  struct RulesOutcome {
    std::vector<model::MessageMeta> kept;
    int64_t acted = 0;
    std::map<std::string, std::string> raws;  // raw bytes that arrived, by file path
  };
  RulesOutcome applyRules(mail::imap::IMAPClient& client, const std::string& folder,
                          std::vector<model::MessageMeta> metas, const model::Account& a);
  // Stores a folder's new messages and runs the rules on them, and on what an earlier
  // synchronisation stored but never got to rule.
  Result<RulesOutcome> syncAndRule(mail::imap::IMAPClient& client, const std::string& folder, const model::Account& a);
  void purgeOldTrash();
  void saveToSent(const std::string& raw, const model::Account& a);
  // The favicon service's answer as a data URL; empty for any failure or an answer under 500
  // bytes. The service's base address is the setting "favicon_base_url".
  std::string fetchFavicon(const std::string& domain);

  // Time as the background work sees it: the wall clock for the 30-day rule, and the length of
  // one minute for the loop periods (polling interval, 6-hour purge, 12-hour contacts refresh).
  // Tests shrink both so that days and hours pass in milliseconds.
  void setClock(std::function<std::chrono::system_clock::time_point()> now) {
    std::lock_guard lock(clockMu_);
    now_ = std::move(now);
  }
  std::chrono::system_clock::time_point now() {
    std::lock_guard lock(clockMu_);
    return now_ ? now_() : std::chrono::system_clock::now();
  }
  void setMinute(std::chrono::milliseconds minute) { minute_ = minute; }
  // Polling periods that ran to their end, so a test can tell the loop has turned without
  // guessing how long that takes.
  uint64_t pollPeriodsElapsed() const { return pollPeriods_.load(); }

  // How a Microsoft sign-in shows its page: the system browser unless a test supplies its own.
  // The opener must return at once; the sign-in waits for the browser's reply itself.
  void setBrowserOpener(std::function<Status(const std::string& url)> open) {
    std::lock_guard lock(clockMu_);
    openBrowser_ = std::move(open);
  }
  // The time limits of the interactive sign-in and of each silent token request.
  void setSignInLimits(std::chrono::milliseconds interactive, std::chrono::milliseconds silent) {
    signInLimit_ = interactive;
    tokenLimit_ = silent;
  }

  // The pause between the windows of a full download (benchmarks drive it without pauses).
  void setDownloadPause(std::chrono::milliseconds d) { downloadPause_ = d; }

  storage::KV& kv() { return *kv_; }
  storage::MsgIndex& mi() { return *mi_; }
  storage::EMLStore& eml() { return *eml_; }
  search::Index& index() { return *index_; }

 private:
  explicit Service(std::string dir);

  void migrateMetasToIndex();
  // The Microsoft sign-in's settings: hosts from the key-value store, browser and clock from here.
  struct MicrosoftSetup;
  MicrosoftSetup microsoftSetup();
  // The check of the search index that runs in the background once per start.
  void checkSearchIndex();
  // A failure that must not stop the operation at hand but must not vanish either.
  void logFailure(const std::string& text);
  void emitSync(const std::string& folder, const std::string& phase, const std::string& detail, bool isError,
                const model::Account& a);
  void emitProgress(const std::string& folder, uint32_t done, uint32_t total, const model::Account& a);
  // Completes and indexes the messages a synchronisation brought in; raws holds the raw bytes
  // at hand by file path (the others are read from their files). Safe on several threads.
  void indexAll(std::vector<model::MessageMeta> metas, std::map<std::string, std::string> raws = {});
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
  std::atomic<uint64_t> pollPeriods_{0};

  std::once_flag bgOnce_;
  std::atomic<bool> loopsForbidden_{false};
  std::mutex dlMu_;
  std::set<std::string> downloading_;
  std::chrono::milliseconds downloadPause_{300};

  std::mutex clockMu_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::atomic<std::chrono::milliseconds> minute_{std::chrono::minutes(1)};
  std::function<Status(const std::string&)> openBrowser_;
  std::atomic<std::chrono::milliseconds> signInLimit_{std::chrono::seconds(300)};
  std::atomic<std::chrono::milliseconds> tokenLimit_{std::chrono::seconds(60)};

  std::mutex logMu_;
  std::mutex favMu_;
  std::map<std::string, std::string> favCache_;

  std::once_flag closeOnce_;
  std::shared_ptr<mail::imap::StopSignal> closing_;
  TaskGroup loops_;  // the background loops and watchers
  TaskGroup tasks_;  // work started by operations
};

// The identifier-safe form of a text: a-z and 0-9 kept, "-", ".", "@", "_" become "-",
// everything else dropped, "-" trimmed at both ends.
std::string slug(std::string_view text);

// The palette colour of an identifier: the sum of its code points modulo 7.
std::string accountColor(std::string_view id);

// Writes the image into the temporary viewer folder with a small page around it and opens the
// page with the desktop's default application.
Status openImageInBrowser(const std::string& name, std::string_view bytes);

// The file extension for an image media type (".img" for anything unknown or with parameters).
std::string extForImageType(std::string_view mediaType);

// Addresses a public page must not be able to send the client to: loopback, private, link-local,
// shared and unspecified ranges, in IPv4 and IPv6 (IPv4-mapped included); an unreadable address
// counts as internal.
bool isInternalAddress(const std::string& ip);

struct DecodedImage {
  std::string name;
  std::string bytes;
};
// The bytes of an image source: a "data:" URL, or an http(s) address fetched with the limits of
// remote images. Anything else: "unsupported image source".
Result<DecodedImage> decodeImageURL(const std::string& source);

// Whether a rule's condition holds for a message (case-insensitive; an empty value never matches).
bool ruleMatches(const model::Rule& r, const model::MessageMeta& m);

// The purge cut-off: the same local time of day 30 calendar days before now.
std::chrono::system_clock::time_point trashCutoff(std::chrono::system_clock::time_point now);

}  // namespace kestro::service
