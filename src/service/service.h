// The Service: the one object behind every bound method. It opens and closes the local stores
// and hands each job to the part that does it (accounts, synchronisation, mailbox operations,
// reading, sending, rules, images, contacts, calendars, search index upkeep, background work).
// Every operation returns its result or an Error; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "model/conversation.h"
#include "model/records.h"
#include "model/result.h"
#include "model/search_page.h"
#include "service/context.h"
#include "service/index_repair.h"
#include "service/tasks.h"

namespace kestro::mail::imap {
class IMAPClient;
}  // namespace kestro::mail::imap

namespace kestro::service {

class Accounts;
class Synchronisation;
class MailboxOps;
class Reading;
class Sending;
class Rules;
class Images;
class Contacts;
class Calendars;
class Background;
class Threading;
class ServerSearch;

// The shell's hooks (OnNewMail, OnContactsChanged, OnSyncEvent) are set on the Service before
// it is published.
class Service : public ShellHooks {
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
  void ForbidBackgroundLoops();

  const std::string& dataDirPath() const { return dataDir_; }

  // ---- accounts ----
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
  // The lists of all accounts at once ("inboxes", "unread", "flagged"), paged like a folder.
  Result<model::MessagePage> ListUnifiedRange(const std::string& kind, int64_t offset, int64_t limit);
  Result<int64_t> UnifiedCount(const std::string& kind);
  // The folder's conversations (messages linked by their IDs across the account's folders),
  // newest first, paged by offset like ListMessagesRange.
  Result<model::ConversationPage> ListConversations(const std::string& account, const std::string& folder,
                                                    int64_t offset, int64_t limit);
  // Every message of the conversation of the given one, oldest first, across folders.
  Result<std::vector<model::MessageMeta>> GetConversation(const std::string& account, const std::string& folder,
                                                          uint32_t uid);

  // ---- reading and search ----
  Result<model::MessageBody> GetMessage(const std::string& account, const std::string& folder, uint32_t uid);
  Result<std::string> MessageSource(const std::string& account, const std::string& folder, uint32_t uid);
  Result<std::string> AttachmentDataURI(const std::string& account, const std::string& folder, uint32_t uid,
                                        int64_t index);
  Status OpenAttachment(const std::string& account, const std::string& folder, uint32_t uid, int64_t index);
  Result<std::string> SaveAttachment(const std::string& account, const std::string& folder, uint32_t uid,
                                     int64_t index);
  Status OpenAttachmentInBrowser(const std::string& account, const std::string& folder, uint32_t uid, int64_t index);
  Result<std::vector<model::SearchHit>> Search(const std::string& account, const std::string& query);
  Result<std::vector<model::SearchHit>> SearchAdvanced(const std::string& account, const std::string& folder,
                                                       const std::string& query, const std::string& flagFilter,
                                                       int64_t minSize, int64_t maxSize);
  Result<model::SearchPage> SearchPage(const std::string& account, const std::string& folder, const std::string& query,
                                       const std::string& flagFilter, int64_t minSize, int64_t maxSize,
                                       const std::string& sort, int64_t offset, int64_t limit);
  // The folder's messages not yet on this computer that match, found by the server, a page at a
  // time (the next one below the previous page's `next` UID).
  Result<model::ServerHits> SearchServer(const std::string& account, const std::string& folder,
                                         const std::string& query, const std::string& flagFilter, int64_t minSize,
                                         int64_t maxSize, int64_t limit, uint32_t before = 0);
  // One of them downloaded and read.
  Result<model::MessageBody> OpenServerHit(const std::string& account, const std::string& folder, uint32_t uid,
                                           uint32_t uidValidity);

  // ---- message and folder operations ----
  Status MarkSeen(const std::string& account, const std::string& folder, uint32_t uid, bool seen);
  Status SetFlagged(const std::string& account, const std::string& folder, uint32_t uid, bool flagged);
  Result<std::vector<uint32_t>> MoveMessage(const std::string& account, const std::string& from, const std::string& to,
                                            uint32_t uid);
  Status MoveMessageAcross(const std::string& fromAccount, const std::string& fromFolder, uint32_t uid,
                           const std::string& toAccount, const std::string& toFolder);
  Result<std::vector<uint32_t>> DeleteMessage(const std::string& account, const std::string& folder, uint32_t uid);
  Result<std::vector<uint32_t>> DeleteMessages(const std::string& account, const std::string& folder,
                                               const std::vector<uint32_t>& uids);
  Result<std::vector<uint32_t>> ArchiveMessage(const std::string& account, const std::string& folder, uint32_t uid);
  Status EmptyFolder(const std::string& account, const std::string& folder);
  Status CreateFolder(const std::string& account, const std::string& name);
  Status RenameFolder(const std::string& account, const std::string& folder, const std::string& newName);
  Status DeleteFolder(const std::string& account, const std::string& folder);
  Result<model::AccountStat> Stats(const std::string& account);

  // ---- sending and drafts ----
  Status SendMessage(const model::ComposeMessage& msg);
  Result<uint32_t> SaveDraft(const model::ComposeMessage& msg, uint32_t previousUID);
  Status DeleteDraft(const std::string& account, uint32_t uid);
  std::string GetComposeState();
  void SetComposeState(const std::string& state);
  Result<model::Signature> GetSignature(const std::string& account);
  Status SaveSignature(const std::string& account, const model::Signature& s);

  // ---- remote images and favicons ----
  Result<std::string> SaveImageURL(const std::string& source);
  Status OpenImageURLInBrowser(const std::string& source);
  std::string DomainFavicon(const std::string& domain);
  bool GetSenderIcons();
  Status SetSenderIcons(bool on);

  // ---- rules ----
  Result<std::vector<model::Rule>> ListRules(const std::string& account);
  Status SaveRule(const std::string& account, model::Rule r);
  Status DeleteRule(const std::string& account, const std::string& id);
  Result<int64_t> ApplyRulesNow(const std::string& account);

  // ---- contacts ----
  Result<std::vector<model::Contact>> ListContacts();
  Result<std::vector<model::Contact>> RefreshContacts(std::vector<model::Contact>* cached = nullptr);
  Status AddContact(const std::string& name, const std::string& email);
  Status UpdateContact(const std::string& oldEmail, const std::string& name, const std::string& email);
  Status DeleteContact(const std::string& email);
  // Recipient suggestions: stored messages' senders and recipients merged with the address book.
  Result<std::vector<model::Contact>> SuggestAddresses();

  // ---- calendars ----
  Result<model::CalendarAccount> AddCalendarAccount(model::CalendarAccount a);
  Result<std::vector<model::CalendarAccount>> ListCalendarAccounts();
  Status DeleteCalendarAccount(const std::string& id);
  Result<std::vector<model::CalendarEvent>> CalendarEvents(const std::string& start, const std::string& end);
  Status CreateCalendarEvent(const std::string& account, const model::CalendarEvent& ev);
  Status UpdateCalendarEvent(const model::CalendarEvent& ev);
  Status DeleteCalendarEvent(const std::string& account, const std::string& path);
  // Every occurrence of the series ev's occurrence belongs to; only ev's occurrence.
  Status UpdateCalendarSeries(const model::CalendarEvent& ev);
  Status DeleteCalendarOccurrence(const model::CalendarEvent& ev);
  Result<std::vector<model::CalendarInfo>> ListCalendars();

  // ---- background work ----
  // Once per Service: the contacts, polling and trash purge loops; then a watcher per account.
  void StartWatchers();
  int64_t GetSyncInterval();
  Status SetSyncInterval(int64_t minutes);
  // How much of each folder the account keeps on this computer: "all", "months:12" or
  // "newest:N". A change takes effect with the next pass of the background download.
  Result<std::string> GetKeepMail(const std::string& account);
  Status SetKeepMail(const std::string& account, const std::string& keep);
  // ---- search index upkeep ----
  using IndexRepair = service::IndexRepair;
  Result<IndexRepair> RepairSearchIndex(bool all = false,
                                        const std::function<void(size_t done, size_t total)>& progress = {});
  // The check that the background work runs once per start, run now by the caller.
  void CheckSearchIndex();
  // What searches can rely on: "checking" while a check runs, "rebuilding" while an index that
  // did not open is built anew, "" when complete.
  std::string SearchIndexState();

  // Waits until the background tasks that operations started (full downloads, follow-up
  // synchronisations) have ended. The loops and watchers are not waited for.
  void WaitBackground();

  // ---- the parts, for tools and tests that work below the bound operations ----
  const Context& context() const { return *ctx_; }
  Accounts& accounts() { return *accounts_; }
  Synchronisation& synchronisation() { return *sync_; }
  MailboxOps& mailbox() { return *mailbox_; }
  Rules& rules() { return *rules_; }
  Background& background() { return *background_; }

 private:
  explicit Service(std::string dir);

  void migrateMetasToIndex();
  void logFailure(const std::string& text) { ctx_->logFailure(text); }

  std::string dataDir_;
  std::unique_ptr<storage::KV> kv_;
  std::unique_ptr<storage::MsgIndex> mi_;
  std::unique_ptr<storage::EMLStore> eml_;
  std::unique_ptr<search::Index> index_;
  Clock clock_;
  OfflineSwitch offline_;
  Tombstones gone_;
  std::shared_ptr<mail::imap::StopSignal> closing_;
  std::unique_ptr<Context> ctx_;

  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Synchronisation> sync_;
  std::unique_ptr<MailboxOps> mailbox_;
  std::unique_ptr<Reading> reading_;
  std::unique_ptr<ServerSearch> serverSearch_;
  std::unique_ptr<Sending> sending_;
  std::unique_ptr<Rules> rules_;
  std::unique_ptr<Images> images_;
  std::unique_ptr<Contacts> contacts_;
  std::unique_ptr<Calendars> calendars_;
  std::unique_ptr<SearchIndexUpkeep> searchIndex_;
  std::unique_ptr<Background> background_;
  std::unique_ptr<Threading> threading_;

  // The damaged index moved aside at start (empty when none); its rebuild runs in the background.
  std::string setAsideIndex_;
  std::once_flag closeOnce_;
  TaskGroup tasks_;  // work started by operations
};

}  // namespace kestro::service
