/*
 * Brings mail folders up to date over IMAP, runs the rules on what arrived, indexes what the rules
 * kept, and serves folder and message lists from the local stores. An ordinary synchronisation
 * dials, stores rows and raw files, applies the rules, then reads the raw files back from disk to
 * parse them for the search index. It holds syncMu_ throughout, indexing included. A full download
 * takes that mutex for one window at a time, so that other synchronisations can run in between,
 * and leaves indexing to a second thread.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "mail/imap/client.h"
#include "mail/mime/parse.h"
#include "mail/mime/text.h"
#include "search/doc.h"
#include "search/index.h"
#include "service/accounts.h"
#include "service/rules.h"
#include "service/service.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

constexpr int kSyncWindow = 80;
constexpr uint32_t kDownloadWindow = 100;
// The first page of a list is asked for with a date cursor at or above 2^52.
constexpr int64_t kFirstPageCursor = int64_t(1) << 52;

}  // namespace

void Service::emitSync(const std::string& folder, const std::string& phase, const std::string& detail, bool isError,
                       const model::Account& a) {
  // Without a listener the event is not even built, so callers need no check of their own.
  if (!OnSyncEvent) return;
  model::SyncEvent e;
  e.AccountID = a.ID;
  e.AccountEmail = a.Email;
  e.Folder = folder;
  e.Phase = phase;
  e.Detail = detail;
  e.IsError = isError;
  e.Time = model::Instant::nowLocal().rfc3339Seconds();
  OnSyncEvent(e);
}

// The detail text carries both numbers: 100 of 250 is sent as "100/250".
void Service::emitProgress(const std::string& folder, uint32_t done, uint32_t total, const model::Account& a) {
  emitSync(folder, "progress", std::to_string(done) + "/" + std::to_string(total), false, a);
}

// Takes its own copy of the row because it amends it: the snippet, the attachment flag and
// undecodable header texts come from the raw file. The amended row is stored first and then
// indexed, so the search document carries the mended texts too.
void Service::indexMeta(model::MessageMeta m) {
  // Failures never fail the synchronisation that stored the message; the search index check at
  // the next start finds the message missing and indexes it again.
  const auto failed = [&](std::string_view what, const Error& e) {
    logFailure("indexing " + m.AccountID + "|" + m.Folder + "|" + std::to_string(m.UID) + ": " + std::string(what) +
               ": " + e.message());
  };
  auto raw = storage::EMLStore::Read(m.Path);
  if (!raw) return failed("reading the raw file", raw.error());
  auto parsed = mail::mime::ParseRaw(*raw);
  if (!parsed) return failed("parsing", parsed.error());
  m.Snippet = parsed->Snippet;
  // The flag is raised here but not lowered: a row already marked keeps its mark when the parser
  // finds no attachment.
  if (!parsed->Attachments.empty()) m.HasAttach = true;
  // Rows stored before raw 8-bit header bytes were decoded hold them as they came; the raw file
  // gives the decoded texts (a full repair of the search index passes every row through here).
  for (auto [stored, decoded] : {std::pair{&m.Subject, &parsed->Subject}, std::pair{&m.From, &parsed->From},
                                 std::pair{&m.FromName, &parsed->FromName}, std::pair{&m.To, &parsed->To}})
    if (!mail::mime::isValidUTF8(*stored)) *stored = std::move(*decoded);
  // A row that cannot be stored is logged, and the message is still indexed below.
  if (auto st = mi_->Upsert(m); !st) failed("storing the snippet", st.error());
  search::Doc d;
  d.Account = m.AccountID;
  d.Folder = m.Folder;
  d.UID = m.UID;
  d.From = m.From;
  d.FromName = m.FromName;
  d.To = m.To;
  d.Subject = m.Subject;
  d.Date = m.Date;
  d.HasAttach = m.HasAttach;
  d.Seen = m.Seen;
  d.Body = std::move(parsed->Text);
  for (const auto& att : parsed->Attachments) {
    // The space goes in front of names after the first, so "a.pdf" and "b.txt" become "a.pdf
    // b.txt" with nothing trailing.
    if (!d.AttachNames.empty()) d.AttachNames += ' ';
    d.AttachNames += att.Filename;
  }
  if (auto st = index_->IndexDoc(d); !st) failed("search index", st.error());
}

void Service::indexAll(std::vector<model::MessageMeta> metas) {
  for (auto& m : metas) indexMeta(std::move(m));
}

// A mark made before anything is stored says from which UID on the rules still have to run,
// so that a process stopped (or a connection cut) between storing and ruling leaves no message
// unruled: the next synchronisation of the folder rules what is stored above the mark.
Result<RulesOutcome> Service::syncAndRule(mail::imap::IMAPClient& client, const std::string& folder,
                                          const model::Account& a) {
  // Read before the mark is written below, so that a value here means an earlier run left its
  // rules unfinished. Read afterwards, this run's own mark would look like a leftover.
  const std::optional<uint32_t> pending = kv_->RulesPendingAfter(a.ID, folder);
  auto rules = kv_->ListRules(a.ID);
  // A rule list that cannot be read counts as having no enabled rule, so no mark is made for it.
  const bool ruling = rules && std::any_of(rules->begin(), rules->end(), [](const model::Rule& r) { return r.Enabled; });
  // A mark already there is left alone: moving it up to the present MaxUID would skip the stored
  // messages it still stands for. With no sync state the mark is 0, which puts every UID above 0
  // within reach of the rules.
  if (ruling && !pending) {
    auto state = kv_->GetSyncState(a.ID, folder);
    if (auto st = kv_->SetRulesPendingAfter(a.ID, folder, state ? state->MaxUID : 0); !st.ok())
      logFailure("rules mark for " + a.ID + "/" + folder + ": " + st.error().message());
  }
  auto fresh = client.SyncFolder(*kv_, *mi_, *eml_, folder, kSyncWindow);
  // Leaving here keeps the mark, so the next run picks up whatever was stored before the failure.
  if (!fresh) return fresh.error();
  // Joins the leftovers of an earlier run to the new messages without listing one twice. With a
  // mark of 40, stored UIDs 38, 41 and 42, and 42 fresh, only 41 is added: 38 is not above the
  // mark and 42 is already there.
  if (pending) {
    auto stored = mi_->AllMetas(a.ID, folder);
    if (!stored) return stored.error();
    std::set<uint32_t> seen;
    for (const auto& m : *fresh) seen.insert(m.UID);
    for (auto& m : *stored)
      if (m.UID > *pending && !seen.count(m.UID)) fresh->push_back(std::move(m));
  }
  auto out = rules_->apply(client, folder, std::move(*fresh), a);
  // Cleared after the rules have run, since clearing it sooner would lose the leftovers if the
  // process stopped in between. A leftover mark also goes when no rule is enabled any more.
  if (pending || ruling) (void)kv_->ClearRulesPending(a.ID, folder);
  return out;
}

// Uses one connection for both the folder listing and the inbox. Being offline counts as success
// and sends no event.
Status Service::SyncAccount(const std::string& account) {
  if (IsOffline()) return {};
  std::lock_guard lock(syncMu_);
  auto a = kv_->GetAccount(account);
  if (!a) return a.error();
  emitSync("INBOX", "start", "", false, *a);
  // Sends the error to the listener and hands the same error back, so a caller can report and
  // return in one step.
  auto fail = [&](const std::string& folder, const Error& e) -> Status {
    emitSync(folder, "error", e.message(), true, *a);
    return e;
  };
  auto c = accounts_->creds(*a);
  if (!c) return fail("INBOX", c.error());
  auto client = mail::imap::Dial(*a, *c);
  if (!client) return fail("INBOX", client.error());
  auto folders = client->ListFolders();
  if (!folders) {
    client->Close();
    return fail("INBOX", folders.error());
  }
  // The server may give the inbox another name. Until the listing is in, events use "INBOX";
  // afterwards the name marked as inbox replaces it, if there is one.
  std::string inbox = "INBOX";
  for (const auto& f : *folders) {
    (void)kv_->SaveFolder(a->ID, f);
    if (f.Special == "inbox") inbox = f.Name;
  }
  auto ruled = syncAndRule(*client, inbox, *a);
  if (!ruled) {
    client->Close();
    return fail(inbox, ruled.error());
  }
  // Counted before the list is moved into indexAll, which leaves nothing to count.
  const size_t kept = ruled->kept.size();
  indexAll(std::move(ruled->kept));
  emitSync(inbox, "done", std::to_string(kept), false, *a);
  client->Close();
  return {};
}

// Drops the answer whether the synchronisation ran: a request skipped as outdated or made offline
// is a success here.
Status Service::SyncFolder(const std::string& account, const std::string& folder) {
  auto ran = syncFolderIfNewest(account, folder);
  if (!ran) return ran.error();
  return {};
}

// Returns true when the folder was synchronised and false when the request was skipped, either
// offline or because a newer one came while it waited.
Result<bool> Service::syncFolderIfNewest(const std::string& account, const std::string& folder) {
  if (IsOffline()) return false;
  // The number is drawn before waiting for the lock, so waiting requests can see that they were
  // overtaken. If request 4 is running while 5, 6 and 7 wait, 5 and 6 find the counter at 7 and
  // give up, and 7 runs. The counter is shared by all folders and accounts.
  const uint64_t mine = ++folderSyncReq_;
  std::lock_guard lock(syncMu_);
  if (folderSyncReq_.load() != mine) return false;
  auto a = kv_->GetAccount(account);
  if (!a) return a.error();
  emitSync(folder, "start", "", false, *a);
  auto fail = [&](const Error& e) -> Error {
    emitSync(folder, "error", e.message(), true, *a);
    return e;
  };
  auto c = accounts_->creds(*a);
  if (!c) return fail(c.error());
  auto client = mail::imap::Dial(*a, *c);
  if (!client) return fail(client.error());
  auto ruled = syncAndRule(*client, folder, *a);
  if (!ruled) {
    client->Close();
    return fail(ruled.error());
  }
  const size_t kept = ruled->kept.size();
  indexAll(std::move(ruled->kept));
  emitSync(folder, "done", std::to_string(kept), false, *a);
  client->Close();
  return true;
}

namespace {

// Parses and indexes the windows of a full download on its own thread while the next window
// downloads, so that the network and the parser keep both cores busy.
class IndexPipeline {
 public:
  explicit IndexPipeline(std::function<void(std::vector<model::MessageMeta>)> work)
      : work_(std::move(work)), thread_([this] { run(); }) {}
  // Covers the early returns of the download: destroying a std::thread that was not joined would
  // end the process.
  ~IndexPipeline() { finish(); }
  // Does not wait for the worker, so the queue grows when downloading is faster than indexing.
  void push(std::vector<model::MessageMeta> batch) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(batch));
    cv_.notify_all();
  }
  // Waits until everything pushed has been indexed.
  void finish() {
    {
      std::lock_guard lock(mu_);
      // The second call, from the destructor after an explicit finish, has nothing left to join.
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
    }
    // Joined with the mutex released, because the worker needs it to take the remaining batches.
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::vector<model::MessageMeta> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // An empty queue after the wait means closed. Batches still queued at closing are worked
        // off first.
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the mutex, so the download can push while a batch is being indexed.
      work_(std::move(batch));
    }
  }
  std::function<void(std::vector<model::MessageMeta>)> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<model::MessageMeta>> queue_;
  bool closed_ = false;
  // Declared last, since members are constructed in this order and the thread uses the others as
  // soon as it starts.
  std::thread thread_;
};

}  // namespace

// Walks the folder from its highest positions down to 1, one window at a time. A stop for closing
// or going offline sends no final event.
void Service::DownloadAllFolder(const std::string& account, const std::string& folder) {
  const std::string key = account + "|" + folder;
  {
    std::lock_guard lock(dlMu_);
    // A second download of the same folder returns at once. It leaves before the release object
    // exists, so it cannot remove the first one's key.
    if (!downloading_.insert(key).second) return;
  }
  // Frees the key on each return below. Being declared before the pipeline, it is destroyed after
  // it, so the folder stays taken until the last batch is indexed.
  struct Release {
    Service* s;
    std::string key;
    ~Release() {
      std::lock_guard lock(s->dlMu_);
      s->downloading_.erase(key);
    }
  } release{this, key};

  if (IsOffline()) return;
  auto a = kv_->GetAccount(account);
  if (!a) return;
  auto c = accounts_->creds(*a);
  if (!c) {
    emitSync(folder, "error", c.error().message(), true, *a);
    return;
  }
  auto client = mail::imap::Dial(*a, *c);
  if (!client) {
    emitSync(folder, "error", client.error().message(), true, *a);
    return;
  }
  emitSync(folder, "start", "", false, *a);
  IndexPipeline pipeline([this](std::vector<model::MessageMeta> batch) { indexAll(std::move(batch)); });
  // 0 asks for the topmost window, as the number of messages is not known yet.
  uint32_t end = 0;
  bool first = true;
  for (;;) {
    if (IsOffline() || closing_->closed()) {
      client->Close();
      return;
    }
    Result<mail::imap::IMAPClient::WindowResult> w = Error("");
    {
      std::lock_guard lock(syncMu_);
      w = client->syncWindow(*kv_, *mi_, *eml_, folder, end, kDownloadWindow);
    }
    if (!w) {
      // Windows that did arrive are indexed before the error is reported.
      pipeline.finish();
      emitSync(folder, "error", w.error().message(), true, *a);
      client->Close();
      return;
    }
    pipeline.push(std::move(w->fresh));
    const uint32_t count = w->count;
    if (count == 0) break;
    const uint32_t base = first ? count : end;
    // Both ends are included, hence the minus one. With 250 messages the windows are 151 to 250,
    // 51 to 150 and 1 to 50, and progress reads 100, 200 and 250 of 250. A base of exactly 100
    // gives 1 and ends the walk.
    const uint32_t start = base > kDownloadWindow ? base - (kDownloadWindow - 1) : 1;
    first = false;
    emitProgress(folder, count - start + 1, count, *a);
    if (OnNewMail) OnNewMail(a->ID);
    if (start == 1) break;
    // The pause between windows leaves syncMu_ free for others and doubles as the check for
    // closing.
    if (closing_->waitFor(downloadPause_)) {
      client->Close();
      return;
    }
    end = start - 1;
  }
  // "done" is sent after the queue has been worked off, so a listener can count on indexing having
  // been attempted for the whole folder.
  pipeline.finish();
  emitSync(folder, "done", "all", false, *a);
  client->Close();
}

Result<std::vector<model::Folder>> Service::ListFolders(const std::string& account) {
  return kv_->ListFolders(account);
}

Result<std::vector<model::MessageMeta>> Service::ListMessages(const std::string& account, const std::string& folder) {
  return mi_->AllMetas(account, folder);
}

// Returns one page of rows. Total stays -1 when it was not counted or the count failed; a failed
// count does not fail the page.
Result<model::MessagePage> Service::ListMessagesPage(const std::string& account, const std::string& folder,
                                                     int64_t beforeDate, uint32_t beforeUID, int64_t limit) {
  if (limit <= 0) limit = 100;
  auto items = mi_->Page(account, folder, beforeDate, beforeUID, limit);
  if (!items) return items.error();
  model::MessagePage page;
  page.Items = std::move(*items);
  page.Total = -1;
  // Counting is left to the first page, so that scrolling on does not count the folder again.
  if (beforeDate >= kFirstPageCursor) {
    auto n = mi_->Count(account, folder);
    if (n) page.Total = *n;
  }
  return page;
}

// The same kind of page by position instead of by date. The limit goes to the store as given, and
// the total is counted at offset 0.
Result<model::MessagePage> Service::ListMessagesRange(const std::string& account, const std::string& folder,
                                                      int64_t offset, int64_t limit) {
  auto items = mi_->Range(account, folder, offset, limit);
  if (!items) return items.error();
  model::MessagePage page;
  page.Items = std::move(*items);
  page.Total = -1;
  if (offset == 0) {
    auto n = mi_->Count(account, folder);
    if (n) page.Total = *n;
  }
  return page;
}

Result<int64_t> Service::FolderCount(const std::string& account, const std::string& folder) {
  return mi_->Count(account, folder);
}

}  // namespace kestro::service
