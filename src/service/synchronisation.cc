/*
 * Keeps the local copy of mail folders in step with an IMAP server, through a StoreSink that
 * writes what arrives and holds the raw bytes until they are indexed. An ordinary run sends flag
 * changes made offline, fetches, applies the rules, fetches again messages whose files are gone,
 * then indexes the result. Two longer downloads, one of a whole folder and one of what a keep
 * setting wants, work window by window and hand indexing to worker threads. Server work is
 * serialised by syncMu_, which those downloads release between windows.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include "mail/imap/client.h"
#include "mail/mime/parse.h"
#include "mail/mime/text.h"
#include "search/doc.h"
#include "search/index.h"
#include "service/accounts.h"
#include "service/index_doc.h"
#include "service/rules.h"
#include "service/store_sink.h"
#include "service/synchronisation.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

constexpr int kSyncWindow = 80;
// Serves both as the span of a full download's window and as the number of UIDs asked for in one
// fetch by UID.
constexpr uint32_t kDownloadWindow = 100;
// Parsing and indexing of a full download: one worker per core of the machine it was tuned on.
constexpr size_t kIndexWorkers = 2;
// The first page of a list is asked for with a date cursor at or above 2^52.
constexpr int64_t kFirstPageCursor = int64_t(1) << 52;

}  // namespace

// Builds the event for the hook, if one is set; the account's ID and address are copied in so that
// the listener needs no lookup.
void Synchronisation::emitSync(const std::string& folder, const std::string& phase, const std::string& detail,
                               bool isError, const model::Account& a) {
  if (!ctx_.hooks.OnSyncEvent) return;
  model::SyncEvent e;
  e.AccountID = a.ID;
  e.AccountEmail = a.Email;
  e.Folder = folder;
  e.Phase = phase;
  e.Detail = detail;
  e.IsError = isError;
  e.Time = model::Instant::nowLocal().rfc3339Seconds();
  ctx_.hooks.OnSyncEvent(e);
}

void Synchronisation::emitProgress(const std::string& folder, uint32_t done, uint32_t total, const model::Account& a) {
  emitSync(folder, "progress", std::to_string(done) + "/" + std::to_string(total), false, a);
}

// Has no bytes at hand, so the raw file is read from disk, and the row given is written back
// whole.
void Synchronisation::indexMeta(model::MessageMeta m) {
  index({std::move(m)}, {}, Rows::Whole);
}

// For messages a synchronisation has just stored: raws saves reading their files again, and the
// row update is limited to texts.
void Synchronisation::indexAll(std::vector<model::MessageMeta> metas, std::map<std::string, std::string> raws) {
  index(std::move(metas), std::move(raws), Rows::TextsOnly);
}

// Handles messages one by one for the search index but collects their rows for a single write at
// the end. A message that fails to be read or parsed is logged and left out, and the rest go on.
void Synchronisation::index(std::vector<model::MessageMeta> metas, std::map<std::string, std::string> raws,
                            Rows rowsTaken) {
  // Failures never fail the synchronisation that stored the message; the search index check at
  // the next start finds the message missing and indexes it again.
  const auto failed = [&](const model::MessageMeta& m, std::string_view what, const Error& e) {
    ctx_.logFailure("indexing " + m.AccountID + "|" + m.Folder + "|" + std::to_string(m.UID) + ": " +
                    std::string(what) + ": " + e.message());
  };
  std::vector<model::MessageMeta> rows;
  rows.reserve(metas.size());
  for (auto& m : metas) {
    std::string raw;
    // The map's keys are raw file paths, the same as the row's Path. A message without an entry,
    // such as one stored by an earlier run, is read from disk.
    if (auto it = raws.find(m.Path); it != raws.end()) {
      raw = std::move(it->second);
    } else {
      auto read = storage::EMLStore::Read(m.Path);
      if (!read) {
        failed(m, "reading the raw file", read.error());
        continue;
      }
      raw = std::move(*read);
    }
    auto d = docForIndex(m, raw);
    if (!d) {
      failed(m, "parsing", d.error());
      continue;
    }
    // A failure here is logged, yet the row still joins the batch, so its texts are stored even
    // when the search index refused the document.
    if (auto st = ctx_.index.IndexDoc(*d); !st) failed(m, "search index", st.error());
    // Moved last, because the failure messages above still need the row's account, folder and UID.
    rows.push_back(std::move(m));
  }
  // The snippets (and mended texts) of the whole batch in one transaction.
  if (!rows.empty())
    if (auto st = rowsTaken == Rows::Whole ? ctx_.mi.UpsertMetas(rows) : ctx_.mi.UpdateTexts(rows); !st)
      for (const auto& m : rows) failed(m, "storing the snippet", st.error());
}

// A mark made before anything is stored says from which UID on the rules still have to run,
// so that a process stopped (or a connection cut) between storing and ruling leaves no message
// unruled: the next synchronisation of the folder rules what is stored above the mark.
Result<RulesOutcome> Synchronisation::syncAndRule(mail::imap::IMAPClient& client, const std::string& folder,
                                                  const model::Account& a) {
  // Has to be read before this run writes its own mark, which would otherwise pass for unfinished
  // work of an earlier run.
  const std::optional<uint32_t> pending = ctx_.kv.RulesPendingAfter(a.ID, folder);
  auto rules = ctx_.kv.ListRules(a.ID);
  const bool ruling =
      rules && std::any_of(rules->begin(), rules->end(), [](const model::Rule& r) { return r.Enabled; });
  // An older mark is kept, as it may lie below the present MaxUID and still cover unruled
  // messages. A folder without state is marked with 0.
  if (ruling && !pending) {
    auto state = ctx_.kv.GetSyncState(a.ID, folder);
    if (auto st = ctx_.kv.SetRulesPendingAfter(a.ID, folder, state ? state->MaxUID : 0); !st.ok())
      ctx_.logFailure("rules mark for " + a.ID + "/" + folder + ": " + st.error().message());
  }
  // Queued changes go out before the fetch, so that the server's flags already include them when
  // they are read back. If sending fails, the run ends here with nothing fetched and the rules
  // mark still in place.
  KESTRO_TRY_STATUS(sendQueuedFlags(client, folder, a));
  StoreSink sink(ctx_.kv, ctx_.mi, ctx_.eml, true, &ctx_.index, &ctx_.gone);
  // The stored messages recorded as lacking their raw file. The list is taken before the fetch,
  // which may itself bring some of them back.
  const std::vector<uint32_t> rawless = ctx_.kv.Rawless(a.ID, folder);
  auto fresh = client.SyncFolder(sink, folder, kSyncWindow);
  if (!fresh) return fresh.error();
  std::vector<model::MessageMeta> again;
  // Messages that came back for want of a file are set apart from the new ones. With 7 and 9
  // marked and 9 and 12 fetched, 9 goes to again and 12 stays in fresh.
  if (!rawless.empty()) {
    const std::set<uint32_t> marked(rawless.begin(), rawless.end());
    std::vector<model::MessageMeta> news;
    for (auto& m : *fresh) (marked.count(m.UID) ? again : news).push_back(std::move(m));
    *fresh = std::move(news);
  }
  // Adds the stored messages above the old mark that are not in the fresh list. With a mark of 40
  // and 43 fresh, a stored 41 is added, while 40 is not, as the comparison is strict.
  if (pending) {
    auto stored = ctx_.mi.AllMetas(a.ID, folder);
    if (!stored) return stored.error();
    std::set<uint32_t> seen;
    for (const auto& m : *fresh) seen.insert(m.UID);
    for (auto& m : *stored)
      if (m.UID > *pending && !seen.count(m.UID)) fresh->push_back(std::move(m));
  }
  auto out = rules_->apply(client, folder, std::move(*fresh), a);
  // Taken before fetchRawless, which empties the same sink for its own windows. Otherwise these
  // bytes would go to its first window and the caller would have to read the files from disk.
  out.raws = sink.takeKept();
  // Cleared once the rules have run and before the refetch, so that a failure there does not have
  // the same messages ruled again.
  if (pending || ruling) (void)ctx_.kv.ClearRulesPending(a.ID, folder);
  if (!rawless.empty()) KESTRO_TRY_STATUS(fetchRawless(client, sink, folder, a, rawless, again));
  // Joined to what the rules kept so that the caller indexes them too; they therefore count in the
  // number sent with "done".
  out.kept.insert(out.kept.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
  return out;
}

// Brings back raw files for rows that lost them and removes the rows the server no longer has. The
// list of marked UIDs is emptied at the very end, so a failure or a closing program leaves it for
// the next run.
Status Synchronisation::fetchRawless(mail::imap::IMAPClient& client, StoreSink& sink, const std::string& folder,
                                     const model::Account& a, const std::vector<uint32_t>& rawless,
                                     std::vector<model::MessageMeta>& fetched) {
  // Starts from what the ordinary fetch already brought, so that those messages are neither asked
  // for again nor taken for gone.
  std::set<uint32_t> came;
  for (const auto& m : fetched) came.insert(m.UID);
  // Read after the rules have run, so that rows they removed are not fetched back.
  auto stored = ctx_.mi.UIDs(a.ID, folder);
  if (!stored) return Error::wrap("stored messages of " + folder, stored.error());
  const std::set<uint32_t> rows(stored->begin(), stored->end());
  // Still a row, still no file: a row removed meanwhile is no longer ours to fetch.
  const auto lacking = [&](uint32_t uid) {
    return rows.count(uid) && !came.count(uid) && !ctx_.eml.Exists(a.ID, folder, uid);
  };
  std::vector<uint32_t> rest;
  for (uint32_t uid : rawless)
    if (lacking(uid)) rest.push_back(uid);
  // A window at a time, each indexed as it arrives, so that the bodies are never all in memory.
  for (size_t at = 0; at < rest.size(); at += kDownloadWindow) {
    if (ctx_.isClosing()) return {};  // the mark stays for the next synchronisation
    // The last window is cut to what is left: 250 UIDs give 100, 100 and 50. The cast gives
    // std::min two arguments of one type.
    const std::vector<uint32_t> window(rest.begin() + at,
                                       rest.begin() + std::min(rest.size(), at + size_t{kDownloadWindow}));
    auto got = client.fetchUIDs(sink, folder, window);
    if (!got) return Error::wrap("fetch again the messages whose files are gone", got.error());
    // Noted before the list is moved away; the check for messages that are gone relies on it.
    for (const auto& m : *got) came.insert(m.UID);
    // Indexed on this thread, with the sink emptied each time, so the bytes of one window are
    // released before the next is fetched.
    indexAll(std::move(*got), sink.takeKept());
  }
  // Asked for and not sent: the server no longer has them.
  std::vector<uint32_t> gone;
  // The same test as before, now with the arrivals known. If 3, 5 and 8 were asked for and 3 and 8
  // came, 5 is left and its row is dropped.
  for (uint32_t uid : rest)
    if (lacking(uid)) gone.push_back(uid);
  if (auto st = sink.dropMessages(a.ID, folder, gone); !st)
    return Error::wrap("remove messages the server no longer has", st.error());
  return ctx_.kv.SetRawless(a.ID, folder, {});
}

// Sends flag changes made offline in as few commands as possible, one for each pair of flag and
// direction.
Status Synchronisation::sendQueuedFlags(mail::imap::IMAPClient& client, const std::string& folder,
                                        const model::Account& a) {
  const auto queued = ctx_.kv.QueuedFlags(a.ID, folder);
  if (queued.empty()) return {};
  std::map<std::pair<std::string, bool>, std::vector<uint32_t>> groups;
  // Setting a flag on 4 and 9 and clearing it on 6 makes two groups, {4, 9} and {6}.
  for (const auto& q : queued) groups[{q.Flag, q.Set}].push_back(q.UID);
  // A message gone from the server meanwhile takes the change quietly: UID STORE skips it.
  for (const auto& [what, uids] : groups) {
    if (auto st = client.storeFlags(folder, uids, what.first, what.second); !st)
      return Error::wrap("send changes made offline", st.error());
    // Taken off the queue once the server has accepted the group. A failure leaves that group and
    // those after it queued for the next run.
    for (uint32_t uid : uids) ctx_.kv.UnqueueFlag(a.ID, folder, uid, what.first);
  }
  return {};
}

// Refreshes the folder list and the inbox over one connection, with syncMu_ held to the end.
// Offline it succeeds without doing anything.
Status Synchronisation::SyncAccount(const std::string& account) {
  if (ctx_.isOffline()) return {};
  std::lock_guard lock(syncMu_);
  auto a = ctx_.kv.GetAccount(account);
  if (!a) return a.error();
  emitSync("INBOX", "start", "", false, *a);
  auto fail = [&](const std::string& folder, const Error& e) -> Status {
    emitSync(folder, "error", e.message(), true, *a);
    return e;
  };
  auto c = accounts_.creds(*a);
  if (!c) return fail("INBOX", c.error());
  auto client = mail::imap::Dial(*a, *c);
  if (!client) return fail("INBOX", client.error());
  auto folders = client->ListFolders();
  if (!folders) {
    client->Close();
    return fail("INBOX", folders.error());
  }
  std::string inbox = "INBOX";
  for (const auto& f : *folders)
    if (f.Special == "inbox") inbox = f.Name;
  // Forgets folders missing from the list, so it runs after the listing is known to have
  // succeeded; a failed one has already returned above. Trouble saving it is logged and does not
  // keep the inbox from synchronising.
  if (auto st = StoreSink(ctx_.kv, ctx_.mi, ctx_.eml, false, &ctx_.index).saveListing(a->ID, *folders); !st)
    ctx_.logFailure("folders of " + a->ID + ": " + st.error().message());
  auto ruled = syncAndRule(*client, inbox, *a);
  if (!ruled) {
    client->Close();
    return fail(inbox, ruled.error());
  }
  // Read before the move below empties the list.
  const size_t kept = ruled->kept.size();
  indexAll(std::move(ruled->kept), std::move(ruled->raws));
  emitSync(inbox, "done", std::to_string(kept), false, *a);
  client->Close();
  return {};
}

void Synchronisation::syncLater(const std::string& account, const std::string& folder) {
  // The names are captured by value, as the task may run after the caller's strings are gone. Its
  // result is dropped; failures of the synchronisation reach the listener as events.
  tasks_.spawn([this, account, folder] { (void)SyncFolder(account, folder); });
}

Status Synchronisation::SyncFolder(const std::string& account, const std::string& folder) {
  auto ran = syncFolderIfNewest(account, folder);
  if (!ran) return ran.error();
  return {};
}

// Answers false when nothing was done, being offline or overtaken by a later request, and
// otherwise leaves the work to syncHeld.
Result<bool> Synchronisation::syncFolderIfNewest(const std::string& account, const std::string& folder) {
  if (ctx_.isOffline()) return false;
  // Drawn before the lock is awaited: of several waiting requests the last number wins, and the
  // others see a higher counter and return. A request for another folder overtakes as well, since
  // there is one counter.
  const uint64_t mine = ++folderSyncReq_;
  std::lock_guard lock(syncMu_);
  if (folderSyncReq_.load() != mine) return false;
  return syncHeld(account, folder);
}

// Expects the caller to hold syncMu_ and does not lock it itself, so that downloadRest can call it
// in the middle of its own locked section.
Result<bool> Synchronisation::syncHeld(const std::string& account, const std::string& folder) {
  auto a = ctx_.kv.GetAccount(account);
  if (!a) return a.error();
  emitSync(folder, "start", "", false, *a);
  auto fail = [&](const Error& e) -> Error {
    emitSync(folder, "error", e.message(), true, *a);
    return e;
  };
  auto c = accounts_.creds(*a);
  if (!c) return fail(c.error());
  auto client = mail::imap::Dial(*a, *c);
  if (!client) return fail(client.error());
  auto ruled = syncAndRule(*client, folder, *a);
  // Local mail is removed only on a clear answer that the folder does not exist; if the question
  // itself fails, everything stays. The first error is still reported in either case.
  if (!ruled) {
    // A folder deleted on the server since it was listed goes here too, not at the next listing.
    if (auto exists = client->folderExists(folder); exists && !*exists)
      (void)StoreSink(ctx_.kv, ctx_.mi, ctx_.eml, false, &ctx_.index).forgetFolder(a->ID, folder);
    client->Close();
    return fail(ruled.error());
  }
  const size_t kept = ruled->kept.size();
  indexAll(std::move(ruled->kept), std::move(ruled->raws));
  emitSync(folder, "done", std::to_string(kept), false, *a);
  client->Close();
  return true;
}

namespace {

// Parses and indexes the windows of a full download on workers of their own while the next
// windows download, so that the network, the parser and the index keep both cores busy. The
// queue is short: when the workers fall behind, the download waits instead of holding more
// messages in memory.
class IndexPipeline {
 public:
  using Batch = std::pair<std::vector<model::MessageMeta>, std::map<std::string, std::string>>;
  // The workers start in the constructor's body, when the mutex, conditions and queue they use
  // already exist.
  IndexPipeline(std::function<void(Batch)> work, size_t workers) : work_(std::move(work)) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  // Lets the early returns of a download end cleanly: queued batches are worked off and the
  // threads joined.
  ~IndexPipeline() { finish(); }
  // Blocks while two batches are waiting, which is what slows the download to the workers' pace.
  // It must not be called after finish, when no worker is left to take the batch.
  void push(Batch batch) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(batch));
    ready_.notify_one();
  }
  // Waits until everything pushed has been indexed.
  void finish() {
    {
      std::lock_guard lock(mu_);
      // Makes the destructor's call harmless after an explicit finish; the threads can be joined
      // once.
      if (closed_) return;
      closed_ = true;
      // Every idle worker has to wake to see the closing, whereas a pushed batch needs just one.
      ready_.notify_all();
    }
    // The mutex is released by now, as the workers need it to drain the queue.
    for (auto& t : threads_) t.join();
  }

 private:
  // Counts waiting batches, not those being worked on: with two workers, four can be in the
  // pipeline at once.
  static constexpr size_t kQueued = 2;
  void run() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // Reached with an empty queue only after closing, so a worker does not leave while batches
        // wait.
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      // Called without the mutex, so batches run side by side. The work function must therefore
      // bear concurrent calls, and a later batch may finish first.
      work_(std::move(batch));
    }
  }
  std::function<void(Batch)> work_;
  std::mutex mu_;
  // ready_ wakes workers when there is a batch or the pipeline closes; room_ wakes a push when a
  // place is free.
  std::condition_variable ready_, room_;
  std::deque<Batch> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// Fetches a whole folder from the highest positions down to 1. Closing or going offline ends it
// without a "done" or "error" event, and what was already fetched is still indexed.
void Synchronisation::DownloadAllFolder(const std::string& account, const std::string& folder) {
  const std::string key = account + "|" + folder;
  {
    std::lock_guard lock(dlMu_);
    // One download per folder of an account: a repeated request leaves here, before the guard
    // below could remove the running one's key.
    if (!downloading_.insert(key).second) return;
  }
  // Removes the key on every later return. It is declared before the pipeline and so destroyed
  // after it, which keeps the folder taken until indexing ends.
  struct Release {
    Synchronisation* s;
    std::string key;
    ~Release() {
      std::lock_guard lock(s->dlMu_);
      s->downloading_.erase(key);
    }
  } release{this, key};
  // Counts this download as running until the function returns, with the pipeline's remaining work
  // included for the same reason of order.
  struct Running {
    std::atomic<int>& n;
    explicit Running(std::atomic<int>& c) : n(c) { ++n; }
    ~Running() { --n; }
  } running(userDownloads_);

  if (ctx_.isOffline()) return;
  auto a = ctx_.kv.GetAccount(account);
  if (!a) return;
  auto c = accounts_.creds(*a);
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
  IndexPipeline pipeline(
      [this](IndexPipeline::Batch batch) { indexAll(std::move(batch.first), std::move(batch.second)); }, kIndexWorkers);
  StoreSink sink(ctx_.kv, ctx_.mi, ctx_.eml, true, &ctx_.index, &ctx_.gone);
  uint32_t end = 0;
  bool first = true;
  for (;;) {
    if (ctx_.isOffline() || ctx_.closing.closed()) {
      client->Close();
      return;
    }
    // Declared outside the block so that the result outlives the lock; the assignment below
    // replaces the starting value.
    Result<mail::imap::IMAPClient::WindowResult> w = Error("");
    {
      // Held for one window, so that an ordinary synchronisation need not wait for the whole
      // folder.
      std::lock_guard lock(syncMu_);
      w = client->syncWindow(sink, folder, end, kDownloadWindow);
    }
    if (!w) {
      // Windows already received are indexed before the listener hears of the error.
      pipeline.finish();
      emitSync(folder, "error", w.error().message(), true, *a);
      client->Close();
      return;
    }
    // Emptying the sink here gives each batch the bytes of its own window. The push may wait for
    // room, but by then syncMu_ is released.
    pipeline.push({std::move(w->fresh), sink.takeKept()});
    const uint32_t count = w->count;
    if (count == 0) break;
    const uint32_t base = first ? count : end;
    // A window includes both its ends. For 230 messages the starts are 131, 31 and 1, with ends of
    // 230, 130 and 30, and progress goes 100, 200, 230.
    const uint32_t start = base > kDownloadWindow ? base - (kDownloadWindow - 1) : 1;
    first = false;
    emitProgress(folder, count - start + 1, count, *a);
    ctx_.newMail(a->ID);
    if (start == 1) break;
    // Waits between windows, and is cut short when the program closes.
    if (ctx_.closing.waitFor(downloadPause_.load())) {
      client->Close();
      return;
    }
    end = start - 1;
  }
  pipeline.finish();
  emitSync(folder, "done", "all", false, *a);
  client->Close();
}

void Synchronisation::noteOpened(const std::string& account, const std::string& folder) {
  std::lock_guard lock(dlMu_);
  // Holds one folder: opening another replaces it. The mutex is the one that guards the running
  // downloads.
  opened_ = {account, folder};
}

std::optional<std::pair<std::string, std::string>> Synchronisation::peekOpened() {
  std::lock_guard lock(dlMu_);
  return opened_;
}

std::optional<std::pair<std::string, std::string>> Synchronisation::takeOpened() {
  std::lock_guard lock(dlMu_);
  // Clears what it returns, so one noted folder is handed out once, whereas peekOpened leaves it
  // in place.
  return std::exchange(opened_, std::nullopt);
}

// Adds up the folders as pairs of held and wanted: 40 of 100 and 5 of 5 make 45 of 105.
std::pair<int64_t, int64_t> Synchronisation::Tally::sum() const {
  std::pair<int64_t, int64_t> out{0, 0};
  for (const auto& [name, counts] : folders) {
    out.first += counts.first;
    out.second += counts.second;
  }
  return out;
}

// Fetches the messages of one folder that the keep setting wants and the store lacks, newest
// first. True means the folder was gone through to the end, false that it was stopped; errors from
// the server or the stores are returned. The caller owns the connection and the tally.
Result<bool> Synchronisation::downloadRest(const model::Account& a, mail::imap::IMAPClient& client,
                                           const std::string& folder, const KeepMail& keep, Tally& tally,
                                           const std::function<bool()>& halt) {
  const auto stopped = [&] { return ctx_.isOffline() || ctx_.closing.closed() || (halt && halt()); };
  if (stopped()) return false;
  auto state = ctx_.kv.GetSyncState(a.ID, folder);
  // A folder not yet synchronised has no UID validity to work from, so an ordinary synchronisation
  // comes first.
  if (!state || state->UIDValidity == 0) {
    std::lock_guard lock(syncMu_);
    auto ran = syncHeld(a.ID, folder);
    if (!ran) return ran.error();
  }
  StoreSink sink(ctx_.kv, ctx_.mi, ctx_.eml, true, &ctx_.index, &ctx_.gone);
  Result<std::vector<uint32_t>> onServer = std::vector<uint32_t>{};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(ctx_.clock.now().time_since_epoch()).count();
  {
    // One lock covers the question, the possible resynchronisation and the second question, so
    // that no other holder of the mutex can change the folder in between.
    std::lock_guard lock(syncMu_);
    bool renumbered = false;
    onServer = client.olderUIDs(sink, folder, keep.since(now), &renumbered);
    if (onServer && renumbered) {
      // Renumbered since its synchronisation, which discards what is held of the old numbers.
      auto ran = syncHeld(a.ID, folder);
      if (!ran) return ran.error();
      onServer = client.olderUIDs(sink, folder, keep.since(now));
    }
  }
  if (!onServer) return onServer.error();
  std::vector<uint32_t> wanted;
  wanted.reserve(onServer->size());
  // Messages our own operations took away are left out before the newest are picked, so they
  // neither use up places nor count in the total.
  for (uint32_t uid : *onServer)
    if (!ctx_.gone.has(a.ID, folder, uid)) wanted.push_back(uid);
  // Relies on the list running from oldest to newest and cuts from the front: keeping 3 of 4, 7,
  // 9, 12, 15 leaves 9, 12, 15.
  if (keep.kind == KeepMail::Kind::Newest && static_cast<int64_t>(wanted.size()) > keep.n)
    wanted.erase(wanted.begin(), wanted.end() - keep.n);
  auto stored = ctx_.mi.UIDs(a.ID, folder);
  if (!stored) return stored.error();
  const std::set<uint32_t> held(stored->begin(), stored->end());
  std::vector<uint32_t> missing;
  // Walked backwards so that the newest come first. If 12 is held out of 9, 12, 15, the missing
  // list is 15, 9 and the count starts at 1 of 3.
  for (auto it = wanted.rbegin(); it != wanted.rend(); ++it)
    if (!held.count(*it)) missing.push_back(*it);

  auto& counts = tally.folders[folder];
  // Overwrites the folder's entry instead of adding to it, so a repeated run does not count the
  // folder twice.
  counts = {static_cast<int64_t>(wanted.size() - missing.size()), static_cast<int64_t>(wanted.size())};
  // Sends two events, one for this folder and one with an empty folder name for the sum over the
  // tally.
  const auto report = [&] {
    emitSync(folder, "download", std::to_string(counts.first) + "/" + std::to_string(counts.second), false, a);
    const auto [done, total] = tally.sum();
    emitSync("", "download", std::to_string(done) + "/" + std::to_string(total), false, a);
  };
  report();
  if (missing.empty()) return true;

  // What is held of the wanted messages, counted again when others may have stored some.
  const auto recount = [&]() -> std::set<uint32_t> {
    // If the store cannot be read, the old count stands and the empty answer makes the caller keep
    // every missing UID.
    auto now = ctx_.mi.UIDs(a.ID, folder);
    if (!now) return {};
    std::set<uint32_t> have(now->begin(), now->end());
    counts.first = std::count_if(wanted.begin(), wanted.end(), [&](uint32_t uid) { return have.count(uid) > 0; });
    return have;
  };
  IndexPipeline pipeline(
      [this](IndexPipeline::Batch batch) { indexAll(std::move(batch.first), std::move(batch.second)); }, kIndexWorkers);
  for (size_t at = 0; at < missing.size(); at += kDownloadWindow) {
    // A full download the user started goes first; what it stores is found held here after.
    bool waited = false;
    // Looks again every 50 ms; closing cuts the wait short, and stopped() then ends the loop.
    while (userDownloading() && !stopped()) {
      waited = true;
      ctx_.closing.waitFor(std::chrono::milliseconds(50));
    }
    if (stopped()) return false;
    if (waited) {
      // What it stored is not asked for again.
      const std::set<uint32_t> have = recount();
      // Erases from the current position on. Windows before it have been asked for already, and
      // removing those would shift the ones still to come.
      missing.erase(std::remove_if(missing.begin() + static_cast<std::ptrdiff_t>(at), missing.end(),
                                   [&](uint32_t uid) { return have.count(uid) > 0; }),
                    missing.end());
      // The other download may have stored everything that was left; the final count below still
      // has to run.
      if (at >= missing.size()) break;
    }
    const std::vector<uint32_t> window(
        missing.begin() + static_cast<std::ptrdiff_t>(at),
        missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), at + kDownloadWindow)));
    Result<std::vector<model::MessageMeta>> fresh = std::vector<model::MessageMeta>{};
    {
      std::lock_guard lock(syncMu_);
      fresh = client.fetchUIDs(sink, folder, window);
    }
    if (!fresh) return fresh.error();
    // Counts what arrived, not what was asked for, as the server may send fewer messages than the
    // window names.
    counts.first += static_cast<int64_t>(fresh->size());
    // Looked up before the list is moved into the pipeline.
    const bool brought = !fresh->empty();
    pipeline.push({std::move(*fresh), sink.takeKept()});
    report();
    if (brought) ctx_.newMail(a.ID);
    // No pause after the last window: with 200 missing and at at 100, nothing follows. Closing
    // during the pause makes the folder unfinished, hence false.
    if (at + kDownloadWindow < missing.size() && ctx_.closing.waitFor(downloadPause_.load())) return false;
  }
  pipeline.finish();
  // Whole now: what never arrived was removed from the server meanwhile.
  recount();
  // The total comes down to what is held, so the folder ends level: if 97 of 100 wanted messages
  // are there, it reports 97/97.
  counts.second = counts.first;
  report();
  return true;
}

Result<std::vector<model::Folder>> Synchronisation::ListFolders(const std::string& account) {
  return ctx_.kv.ListFolders(account);
}

Result<std::vector<model::MessageMeta>> Synchronisation::ListMessages(const std::string& account,
                                                                      const std::string& folder) {
  return ctx_.mi.AllMetas(account, folder);
}

// Reads one page of rows, with 100 as the size when the limit is zero or negative. A failed count
// leaves Total at -1 and still returns the rows.
Result<model::MessagePage> Synchronisation::ListMessagesPage(const std::string& account, const std::string& folder,
                                                             int64_t beforeDate, uint32_t beforeUID, int64_t limit) {
  if (limit <= 0) limit = 100;
  auto items = ctx_.mi.Page(account, folder, beforeDate, beforeUID, limit);
  if (!items) return items.error();
  model::MessagePage page;
  page.Items = std::move(*items);
  page.Total = -1;
  // Later pages are not counted, so their Total of -1 means unknown and not empty.
  if (beforeDate >= kFirstPageCursor) {
    auto n = ctx_.mi.Count(account, folder);
    if (n) page.Total = *n;
  }
  return page;
}

// Reads rows by position. The limit is passed on unchanged, unlike in the paging by date, and the
// total comes with offset 0.
Result<model::MessagePage> Synchronisation::ListMessagesRange(const std::string& account, const std::string& folder,
                                                              int64_t offset, int64_t limit) {
  auto items = ctx_.mi.Range(account, folder, offset, limit);
  if (!items) return items.error();
  model::MessagePage page;
  page.Items = std::move(*items);
  page.Total = -1;
  if (offset == 0) {
    auto n = ctx_.mi.Count(account, folder);
    if (n) page.Total = *n;
  }
  return page;
}

Result<int64_t> Synchronisation::FolderCount(const std::string& account, const std::string& folder) {
  return ctx_.mi.Count(account, folder);
}

}  // namespace kestro::service
