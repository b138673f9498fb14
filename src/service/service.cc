/*
 * Opens the stores of the data folder, builds the helpers that work on them and passes the calls
 * of the public interface to the helper responsible. NewAt checks and opens the key-value store,
 * the search index and the message index, makes one Context for the helpers to share, and creates
 * them in the order they need each other. StartWatchers begins the background work, and Close ends
 * it before closing the stores. Many methods only forward; the others mainly keep two steps in
 * order, such as stopping a watcher before its account is deleted.
 */
#include "service/service.h"

#include <ctime>
#include <filesystem>

#include "mail/imap/client.h"
#include "search/index.h"
#include "service/accounts.h"
#include "service/background.h"
#include "service/calendar_ops.h"
#include "service/contacts.h"
#include "service/guess_settings.h"
#include "service/images.h"
#include "service/index_repair.h"
#include "service/keep_mail.h"
#include "service/mailbox_ops.h"
#include "service/reading.h"
#include "service/rules.h"
#include "service/sending.h"
#include "service/server_search.h"
#include "service/synchronisation.h"
#include "service/threading.h"
#include "service/unified.h"
#include "service/whole_mailbox.h"
#include "storage/backup.h"
#include "storage/data_dir.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

// Opens nothing. NewAt does that, so a failure can come back as a Result, which a constructor
// could not return.
Service::Service(std::string dir) : dataDir_(std::move(dir)), closing_(std::make_shared<mail::imap::StopSignal>()) {}

// The body of Close runs once, so after an explicit Close this call does nothing. It also cleans
// up a service that NewAt abandoned halfway.
Service::~Service() {
  Close();
}

namespace {

// Goes by the error class name inside the message text, so it works only as long as the index
// passes that name on. NewAt uses it to tell an index in use elsewhere from one that is broken.
bool isLockError(const Error& e) {
  return e.message().find("DatabaseLockError") != std::string::npos;
}

// Renames a damaged directory to "<path>.damaged-<Unix seconds>" and gives the new name.
Result<std::string> setAside(const std::string& path) {
  const std::string to = path + ".damaged-" + std::to_string(::time(nullptr));
  std::error_code ec;
  // The new name lies in the same parent folder, so this is a rename and nothing is copied. The
  // form with an error code returns a failure instead of throwing.
  std::filesystem::rename(path, to, ec);
  if (ec) return Error("set aside " + path + ": " + ec.message());
  return to;
}

// A missing or unreadable file fails the size query and counts as holding no data. Size alone
// would not be enough, because a file that is not a database can be large too.
bool holdsData(const std::string& dbPath) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(dbPath, ec);
  return !ec && size > 0 && !storage::EmptyOrForeign(dbPath);
}

// What a damaged store at start says: which file, and the backup that can put it back.
Error damagedStore(const std::string& dbPath, const std::string& dir, const std::string& what) {
  // The backup is looked up for this one store, so the advice in the text fits what is there:
  // restore it when one is found, otherwise move the file away and start anew.
  const std::string backup = storage::NewestBackup(dbPath, dir + "/backups");
  std::string text = dbPath + " " + what + " while this data folder holds mail; ";
  if (backup.empty())
    text += "there is no backup of it: move it away to start it anew (the accounts must then be added again)";
  else
    text +=
        "its newest backup is " + backup + ": run `kestro restore-backup` to put it back (the damaged file is kept)";
  return Error::wrap("a store of the data folder is damaged", Error(text), errc::kStoreDamaged);
}

// A store emptied or damaged behind our back must not open as a new, empty one while the other
// store still holds mail: the accounts, or the messages, would be gone without a word.
Status checkStores(const std::string& dir) {
  // A store is refused only when the other one holds data. If neither holds any, as in a new data
  // folder, both tests fail and the start goes on.
  const std::string kv = dir + "/kv.db", mi = dir + "/messages.db";
  if (storage::EmptyOrForeign(kv) && holdsData(mi)) return damagedStore(kv, dir, "is empty or not a database");
  if (storage::EmptyOrForeign(mi) && holdsData(kv)) return damagedStore(mi, dir, "is empty or not a database");
  return {};
}

}  // namespace

Result<std::unique_ptr<Service>> Service::New() {
  auto dir = storage::DataDir();
  if (!dir) return Error::wrap("data dir", dir.error());
  return NewAt(*dir);
}

Result<std::unique_ptr<Service>> Service::NewAt(const std::string& dir) {
  // Has to come before the stores are opened: an emptied store could otherwise open as a valid new
  // one, and the loss would go unnoticed.
  if (auto st = checkStores(dir); !st) return st.error();
  std::unique_ptr<Service> s(new Service(dir));
  auto kv = storage::KV::OpenKV(dir + "/kv.db");
  // With stored messages at stake the error names the file and its backup; otherwise the store's
  // own error is passed on.
  if (!kv) return holdsData(dir + "/messages.db") ? damagedStore(dir + "/kv.db", dir, "does not open") : kv.error();
  s->kv_ = std::move(*kv);
  // The mark is kept in the key-value store, so that store must be open by now. The damaged index
  // has to be moved away before the open below, which then starts with a new one.
  if (s->kv_->GetSetting(kIndexDamagedSetting) == "1") {
    // A search met damage inside the index last time: it is rebuilt like one that does not open.
    if (auto aside = setAside(dir + "/index")) s->setAsideIndex_ = *aside;
    (void)s->kv_->SetSetting(kIndexDamagedSetting, "");
  }
  auto index = search::Index::Open(dir + "/index");
  // A lock error means that another writer has the index open. It may be perfectly sound, so it
  // must not be moved away and rebuilt.
  if (!index && !isLockError(index.error())) {
    // The index is derived from the stores, so one that does not open never keeps the mail from
    // opening: it is set aside for a look and built anew in the background.
    auto aside = setAside(dir + "/index");
    // The second open is tried only if the move worked; otherwise it would meet the same damaged
    // directory again.
    if (aside) {
      s->setAsideIndex_ = *aside;
      index = search::Index::Open(dir + "/index");
    }
  }
  // Reached when the index is locked, when it could not be moved, or when the new one did not open
  // either.
  if (!index) {
    (void)s->kv_->Close();
    return index.error();
  }
  s->index_ = std::move(*index);
  auto mi = storage::MsgIndex::OpenMsgIndex(dir + "/messages.db");
  if (!mi) {
    (void)s->index_->Close();
    (void)s->kv_->Close();
    // The same choice as for kv.db, with the roles swapped: here the key-value store is the one
    // that may still hold the accounts.
    return holdsData(dir + "/kv.db") ? damagedStore(dir + "/messages.db", dir, "does not open") : mi.error();
  }
  s->mi_ = std::move(*mi);
  s->eml_ = std::make_unique<storage::EMLStore>(dir);

  // Built from the opened stores and from members of the service, so it can be made only now.
  // Helpers such as Sending keep a reference to it: it must outlive them and must not be replaced
  // while they exist.
  s->ctx_.reset(new Context{*s->kv_, *s->mi_, *s->eml_, *s->index_, *s, s->clock_, s->offline_, *s->closing_, s->gone_,
                            s->dataDir_});
  const Context& ctx = *s->ctx_;
  // The order from here on matters. Helpers take references to those created before them, for
  // example Reading to MailboxOps, so moving one up would dereference a pointer that is still
  // empty.
  s->accounts_ = std::make_unique<Accounts>(ctx);
  s->sync_ = std::make_unique<Synchronisation>(ctx, *s->accounts_, s->tasks_);
  Synchronisation& sync = *s->sync_;
  s->mailbox_ = std::make_unique<MailboxOps>(ctx, *s->accounts_, sync);
  s->reading_ = std::make_unique<Reading>(ctx, *s->accounts_, *s->mailbox_);
  s->serverSearch_ = std::make_unique<ServerSearch>(ctx, *s->accounts_, sync, *s->reading_);
  s->sending_ = std::make_unique<Sending>(ctx, *s->accounts_, *s->mailbox_, sync);
  s->rules_ = std::make_unique<Rules>(ctx, *s->accounts_, *s->mailbox_, sync);
  // Synchronisation and Rules need each other. Rules takes sync in its constructor, so sync can be
  // given the rules only afterwards, and this happens before the caller can start a
  // synchronisation.
  sync.useRules(*s->rules_);
  s->images_ = std::make_unique<Images>(ctx);
  s->contacts_ = std::make_unique<Contacts>(ctx);
  s->calendars_ = std::make_unique<Calendars>(ctx);
  s->searchIndex_ = std::make_unique<SearchIndexUpkeep>(ctx, sync);
  s->background_ =
      std::make_unique<Background>(ctx, *s->accounts_, *s->mailbox_, *s->contacts_, *s->searchIndex_, sync);
  s->threading_ = std::make_unique<Threading>(ctx);

  // Needs both the key-value store and the message index. It runs before the service is handed
  // out, so no caller can meet a half-copied message index.
  s->migrateMetasToIndex();
  // setAsideIndex_ keeps its value after this message: SearchIndexState reads it later to tell a
  // rebuild from an ordinary check.
  if (!s->setAsideIndex_.empty())
    s->logFailure("the search index could not be opened; it was moved to " + s->setAsideIndex_ +
                  " and is rebuilt from the stored mail");
  return s;
}

void Service::migrateMetasToIndex() {
  if (kv_->GetSetting("msgindex_migrated") == "1") return;
  // Recorded as done only when every folder was copied; otherwise the next start tries again.
  auto copied = [&]() -> Status {
    // The first error ends the copy. The next start begins again with the first account, so
    // folders that were already copied are written once more.
    auto accounts = kv_->ListAccounts();
    if (!accounts) return accounts.error();
    for (const auto& a : *accounts) {
      auto folders = kv_->ListFolders(a.ID);
      if (!folders) return folders.error();
      for (const auto& f : *folders) {
        auto metas = kv_->ListMessageMetas(a.ID, f.Name);
        if (!metas) return metas.error();
        if (metas->empty()) continue;
        if (auto st = mi_->UpsertMetas(*metas); !st) return st.error();
      }
    }
    return kv_->SetSetting("msgindex_migrated", "1");
  }();
  // The failure is logged and not returned, so it does not keep the service from opening.
  if (!copied) logFailure("metadata migration failed, retried at the next start: " + copied.error().message());
}

// The order is what counts: first the stop signal, so that running work can end, then the stop of
// the background work, then the two waits, and only then the stores that this work uses. Closing a
// store earlier would take it away from a running task. The pointers are tested because NewAt can
// fail before they are set.
void Service::Close() {
  std::call_once(closeOnce_, [this] {
    closing_->close();
    if (background_) background_->stop();
    tasks_.wait();
    if (background_) background_->wait();
    if (index_) (void)index_->Close();
    // The callback set in StartWatchers captures this service, so it is taken out before the
    // message index is closed.
    if (mi_) mi_->SetOnAdded(nullptr);
    if (mi_) mi_->Close();
    if (kv_) (void)kv_->Close();
  });
}

// The flag changes before the watchers are touched, so watchers started on the way back online
// already see the new state. Going online runs the whole of StartWatchers, including its pass over
// the conversation keys.
void Service::SetOffline(bool offline) {
  offline_.set(offline);
  if (offline)
    background_->stopAllWatchers();
  else
    StartWatchers();
}

bool Service::IsOffline() const {
  return offline_.on();
}

void Service::ForbidBackgroundLoops() {
  background_->forbidLoops();
}

// Waits for the work spawned in tasks_ only. The loops of background_ have a wait of their own,
// which Close calls.
void Service::WaitBackground() {
  tasks_.wait();
}

// ---- synchronisation
Status Service::SyncAccount(const std::string& account) {
  // The returned status is that of the synchronisation alone. The queued Sent copies are retried
  // even when it failed, but not offline, where each of them would only fail again and send an
  // error event.
  Status st = sync_->SyncAccount(account);
  // Sent copies that could not be filed when their message went out; each that fails again is
  // told through a sync event.
  if (!IsOffline()) (void)sending_->RetrySentCopies(account);
  return st;
}

Status Service::SyncFolder(const std::string& account, const std::string& folder) {
  // A folder the user opens: the background download turns to it next.
  sync_->noteOpened(account, folder);
  return sync_->SyncFolder(account, folder);
}

void Service::DownloadAllFolder(const std::string& account, const std::string& folder) {
  sync_->DownloadAllFolder(account, folder);
}

Result<std::vector<model::Folder>> Service::ListFolders(const std::string& account) {
  return sync_->ListFolders(account);
}

Result<std::vector<model::MessageMeta>> Service::ListMessages(const std::string& account, const std::string& folder) {
  return sync_->ListMessages(account, folder);
}

Result<model::MessagePage> Service::ListMessagesPage(const std::string& account, const std::string& folder,
                                                     int64_t beforeDate, uint32_t beforeUID, int64_t limit) {
  return sync_->ListMessagesPage(account, folder, beforeDate, beforeUID, limit);
}

Result<model::ConversationPage> Service::ListConversations(const std::string& account, const std::string& folder,
                                                           int64_t offset, int64_t limit) {
  // Conversations rest on the keys that threading_ gives to stored messages. After a start with an
  // older store a list may be incomplete until the pass begun in StartWatchers has finished.
  return threading_->List(account, folder, offset, limit);
}

Result<std::vector<model::MessageMeta>> Service::GetConversation(const std::string& account, const std::string& folder,
                                                                 uint32_t uid) {
  return threading_->Messages(account, folder, uid);
}

Result<model::MessagePage> Service::ListMessagesRange(const std::string& account, const std::string& folder,
                                                      int64_t offset, int64_t limit) {
  return sync_->ListMessagesRange(account, folder, offset, limit);
}

Result<int64_t> Service::FolderCount(const std::string& account, const std::string& folder) {
  return sync_->FolderCount(account, folder);
}

Result<model::MessagePage> Service::ListUnifiedRange(const std::string& kind, int64_t offset, int64_t limit) {
  // The unified lists have no helper object: free functions work directly on the shared context.
  return unifiedRange(*ctx_, kind, offset, limit);
}

Result<int64_t> Service::UnifiedCount(const std::string& kind) {
  return unifiedCount(*ctx_, kind);
}

// ---- accounts

Result<model::Account> Service::AddAccount(model::Account a) {
  auto added = accounts_->Add(std::move(a));
  // Only an account that was really added gets a watcher. A failure goes back to the caller
  // untouched.
  if (added) background_->startWatcher(*added);
  return added;
}

Result<model::Account> Service::AddMicrosoftAccount(const std::string& email, const std::string& clientID) {
  auto added = accounts_->AddMicrosoft(email, clientID);
  // As with AddAccount, nothing is started when the sign-up failed.
  if (added) background_->startWatcher(*added);
  return added;
}

model::Account Service::GuessSettings(const std::string& email) const {
  // The qualifier selects the free function of the namespace. Without it the name would find this
  // member first, and the method would call itself without end.
  return service::GuessSettings(email);
}

Result<std::vector<model::Account>> Service::ListAccounts() {
  return accounts_->List();
}

Status Service::DeleteAccount(const std::string& id) {
  // The watcher is stopped first, so that it does not go on working for an account that is being
  // removed. The keep-mail setting is forgotten only when the deletion succeeded.
  background_->stopWatcher(id);
  KESTRO_TRY_STATUS(accounts_->Delete(id));
  return forgetKeepMail(*kv_, id);
}

Result<std::string> Service::GetKeepMail(const std::string& account) {
  // Looked up only for its error: an unknown account has to fail here instead of getting a setting
  // that belongs to nobody.
  auto a = kv_->GetAccount(account);
  if (!a) return a.error();
  return keepMailOf(*kv_, account).text();
}

Status Service::SetKeepMail(const std::string& account, const std::string& keep) {
  // The same test as in GetKeepMail, here so that no setting is stored for an account that does
  // not exist.
  auto a = kv_->GetAccount(account);
  if (!a) return a.error();
  KESTRO_TRY_STATUS(setKeepMail(*kv_, account, keep));
  // Woken after the new value was stored, so that the download of whole mailboxes finds it when it
  // looks. A rejected value returns earlier and wakes nothing.
  background_->wholeMailbox().wake();
  return {};
}

// ---- reading and search

Result<model::MessageBody> Service::GetMessage(const std::string& account, const std::string& folder, uint32_t uid) {
  return reading_->GetMessage(account, folder, uid);
}

Result<std::string> Service::MessageSource(const std::string& account, const std::string& folder, uint32_t uid) {
  return reading_->MessageSource(account, folder, uid);
}

Result<std::string> Service::AttachmentDataURI(const std::string& account, const std::string& folder, uint32_t uid,
                                               int64_t index) {
  return reading_->AttachmentDataURI(account, folder, uid, index);
}

Status Service::OpenAttachment(const std::string& account, const std::string& folder, uint32_t uid, int64_t index) {
  return reading_->OpenAttachment(account, folder, uid, index);
}

Result<std::string> Service::SaveAttachment(const std::string& account, const std::string& folder, uint32_t uid,
                                            int64_t index) {
  return reading_->SaveAttachment(account, folder, uid, index);
}

Status Service::OpenAttachmentInBrowser(const std::string& account, const std::string& folder, uint32_t uid,
                                        int64_t index) {
  return reading_->OpenAttachmentInBrowser(account, folder, uid, index);
}

Result<std::vector<model::SearchHit>> Service::Search(const std::string& account, const std::string& query) {
  return reading_->Search(account, query);
}

Result<std::vector<model::SearchHit>> Service::SearchAdvanced(const std::string& account, const std::string& folder,
                                                              const std::string& query, const std::string& flagFilter,
                                                              int64_t minSize, int64_t maxSize) {
  return reading_->SearchAdvanced(account, folder, query, flagFilter, minSize, maxSize);
}

Result<model::SearchPage> Service::SearchPage(const std::string& account, const std::string& folder,
                                              const std::string& query, const std::string& flagFilter, int64_t minSize,
                                              int64_t maxSize, const std::string& sort, int64_t offset, int64_t limit) {
  return reading_->SearchPage(account, folder, query, flagFilter, minSize, maxSize, sort, offset, limit);
}

Result<model::ServerHits> Service::SearchServer(const std::string& account, const std::string& folder,
                                                const std::string& query, const std::string& flagFilter,
                                                int64_t minSize, int64_t maxSize, int64_t limit, uint32_t before) {
  // Covers only messages that are not stored here, so its hits add to those of the local search.
  // For the next page the caller passes the Next of this one as `before`.
  return serverSearch_->Search(account, folder, query, flagFilter, minSize, maxSize, limit, before);
}

Result<model::MessageBody> Service::OpenServerHit(const std::string& account, const std::string& folder, uint32_t uid,
                                                  uint32_t uidValidity) {
  // uidValidity must be the value that came with the hit. After a renumbering the call fails
  // instead of opening another message under the same UID.
  return serverSearch_->Open(account, folder, uid, uidValidity);
}

// ---- message and folder operations

Status Service::MarkSeen(const std::string& account, const std::string& folder, uint32_t uid, bool seen) {
  return mailbox_->MarkSeen(account, folder, uid, seen);
}

Status Service::SetFlagged(const std::string& account, const std::string& folder, uint32_t uid, bool flagged) {
  return mailbox_->SetFlagged(account, folder, uid, flagged);
}

Result<std::vector<uint32_t>> Service::MoveMessage(const std::string& account, const std::string& from,
                                                   const std::string& to, uint32_t uid) {
  return mailbox_->MoveMessage(account, from, to, uid);
}

Status Service::MoveMessageAcross(const std::string& fromAccount, const std::string& fromFolder, uint32_t uid,
                                  const std::string& toAccount, const std::string& toFolder) {
  return mailbox_->MoveMessageAcross(fromAccount, fromFolder, uid, toAccount, toFolder);
}

Result<std::vector<uint32_t>> Service::DeleteMessage(const std::string& account, const std::string& folder,
                                                     uint32_t uid) {
  return mailbox_->DeleteMessage(account, folder, uid);
}

Result<std::vector<uint32_t>> Service::DeleteMessages(const std::string& account, const std::string& folder,
                                                      const std::vector<uint32_t>& uids) {
  return mailbox_->DeleteMessages(account, folder, uids);
}

Result<std::vector<uint32_t>> Service::ArchiveMessage(const std::string& account, const std::string& folder,
                                                      uint32_t uid) {
  return mailbox_->ArchiveMessage(account, folder, uid);
}

Status Service::EmptyFolder(const std::string& account, const std::string& folder) {
  return mailbox_->EmptyFolder(account, folder);
}

Status Service::CreateFolder(const std::string& account, const std::string& name) {
  return mailbox_->CreateFolder(account, name);
}

Status Service::RenameFolder(const std::string& account, const std::string& folder, const std::string& newName) {
  return mailbox_->RenameFolder(account, folder, newName);
}

Status Service::DeleteFolder(const std::string& account, const std::string& folder) {
  return mailbox_->DeleteFolder(account, folder);
}

Result<model::AccountStat> Service::Stats(const std::string& account) {
  return mailbox_->Stats(account);
}

// ---- sending and drafts

Status Service::SendMessage(const model::ComposeMessage& msg) {
  // An error does not always mean that nothing was sent: with errc::kMaybeSent the message may
  // have gone out, and sending it again could deliver it twice.
  return sending_->SendMessage(msg);
}

Result<uint32_t> Service::SaveDraft(const model::ComposeMessage& msg, uint32_t previousUID) {
  // The UID returned is the one to pass as previousUID at the next save, so that each save
  // replaces the draft before it. A previousUID of 0 replaces nothing.
  return sending_->SaveDraft(msg, previousUID);
}

Status Service::DeleteDraft(const std::string& account, uint32_t uid) {
  return sending_->DeleteDraft(account, uid);
}

std::string Service::GetComposeState() {
  return sending_->GetComposeState();
}

void Service::SetComposeState(const std::string& state) {
  sending_->SetComposeState(state);
}

Result<model::Signature> Service::GetSignature(const std::string& account) {
  return sending_->GetSignature(account);
}

Status Service::SaveSignature(const std::string& account, const model::Signature& s) {
  return sending_->SaveSignature(account, s);
}

// ---- remote images and favicons

Result<std::string> Service::SaveImageURL(const std::string& source) {
  return images_->SaveImageURL(source);
}

Status Service::OpenImageURLInBrowser(const std::string& source) {
  return images_->OpenImageURLInBrowser(source);
}

std::string Service::DomainFavicon(const std::string& domain) {
  return images_->DomainFavicon(domain);
}

bool Service::GetSenderIcons() {
  return images_->SenderIcons();
}

Status Service::SetSenderIcons(bool on) {
  return images_->SetSenderIcons(on);
}

// ---- rules

Result<std::vector<model::Rule>> Service::ListRules(const std::string& account) {
  return rules_->List(account);
}

Status Service::SaveRule(const std::string& account, model::Rule r) {
  return rules_->Save(account, std::move(r));
}

Status Service::DeleteRule(const std::string& account, const std::string& id) {
  return rules_->Delete(account, id);
}

Result<int64_t> Service::ApplyRulesNow(const std::string& account) {
  // The number counts messages, not actions: a message that two rules acted on adds one.
  return rules_->ApplyNow(account);
}

// ---- contacts

Result<std::vector<model::Contact>> Service::ListContacts() {
  return contacts_->List();
}

Result<std::vector<model::Contact>> Service::RefreshContacts(std::vector<model::Contact>* cached) {
  return contacts_->Refresh(cached);
}

Status Service::AddContact(const std::string& name, const std::string& email) {
  return contacts_->Add(name, email);
}

Status Service::UpdateContact(const std::string& oldEmail, const std::string& name, const std::string& email) {
  return contacts_->Update(oldEmail, name, email);
}

Status Service::DeleteContact(const std::string& email) {
  return contacts_->Delete(email);
}

Result<std::vector<model::Contact>> Service::SuggestAddresses() {
  return contacts_->Suggestions();
}

// ---- calendars

Result<model::CalendarAccount> Service::AddCalendarAccount(model::CalendarAccount a) {
  return calendars_->AddAccount(std::move(a));
}

Result<std::vector<model::CalendarAccount>> Service::ListCalendarAccounts() {
  return calendars_->ListAccounts();
}

Status Service::DeleteCalendarAccount(const std::string& id) {
  return calendars_->DeleteAccount(id);
}

Result<std::vector<model::CalendarEvent>> Service::CalendarEvents(const std::string& start, const std::string& end) {
  return calendars_->Events(start, end);
}

Status Service::CreateCalendarEvent(const std::string& account, const model::CalendarEvent& ev) {
  return calendars_->CreateEvent(account, ev);
}

Status Service::UpdateCalendarEvent(const model::CalendarEvent& ev) {
  return calendars_->UpdateEvent(ev);
}

Status Service::DeleteCalendarEvent(const std::string& account, const std::string& path) {
  return calendars_->DeleteEvent(account, path);
}

Status Service::UpdateCalendarSeries(const model::CalendarEvent& ev) {
  return calendars_->UpdateSeries(ev);
}

Status Service::DeleteCalendarOccurrence(const model::CalendarEvent& ev) {
  return calendars_->DeleteOccurrence(ev);
}

Result<std::vector<model::CalendarInfo>> Service::ListCalendars() {
  return calendars_->ListCalendars();
}

// ---- background work and search index upkeep

void Service::StartWatchers() {
  // StartWatchers runs again each time offline mode ends. The callback below is then set anew and
  // another pass over the keys is spawned.
  background_->StartWatchers();
  // New mail gets its conversation key as it is stored (a pass over the few new rows, or none
  // while the long pass below runs: that one takes them too).
  mi_->SetOnAdded([this] {
    if (auto n = threading_->Fill(false); !n) logFailure(n.error().message());
  });
  // Rows of an older store, and those stored while nothing keyed them, get their keys; the page
  // is told when this pass keyed any, so a conversation list shown meanwhile is read again.
  tasks_.spawn([this] {
    // This pass can be long on an older store, so it runs as a task and the caller does not wait
    // for it.
    auto n = threading_->Fill();
    if (!n) {
      logFailure(n.error().message());
      return;
    }
    // Nothing is told when no row got a key, when the service is closing, or when nobody listens.
    if (*n == 0 || closing_->closed() || !OnSyncEvent) return;
    model::SyncEvent e;
    // The event names no account or folder, because the pass is not limited to one. With 12 rows
    // keyed, Detail is "12".
    e.Phase = "threads";
    e.Detail = std::to_string(*n);
    e.Time = model::Instant::nowLocal().rfc3339Seconds();
    OnSyncEvent(e);
  });
}

int64_t Service::GetSyncInterval() {
  return background_->GetSyncInterval();
}

Status Service::SetSyncInterval(int64_t minutes) {
  return background_->SetSyncInterval(minutes);
}

void Service::CheckSearchIndex() {
  searchIndex_->check();
}

std::string Service::SearchIndexState() {
  // Empty text means that no check is running. During one, the answer is "rebuilding" if the index
  // was moved away at this start, otherwise "checking".
  if (!searchIndex_->checking()) return "";
  return setAsideIndex_.empty() ? "checking" : "rebuilding";
}

Result<IndexRepair> Service::RepairSearchIndex(bool all, const std::function<void(size_t, size_t)>& progress) {
  return searchIndex_->Repair(all, progress);
}

}  // namespace kestro::service
