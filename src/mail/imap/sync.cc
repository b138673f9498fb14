#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "mail/imap/client.h"
#include "mail/imap/sync_sink.h"
#include "mail/imap/uidset.h"

namespace kestro::mail::imap {

namespace {

constexpr std::string_view kMetaItems = "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)";

// A day as SEARCH writes it ("7-Mar-2025"), in UTC.
std::string searchDate(int64_t unixSeconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return std::to_string(tm.tm_mday) + "-" + kMonths[tm.tm_mon] + "-" + std::to_string(tm.tm_year + 1900);
}

std::string addressText(const Address& a) {
  if (a.mailbox.empty() || a.host.empty()) return "";
  return a.mailbox + "@" + a.host;
}

bool hasFlag(const std::optional<std::vector<std::string>>& flags, std::string_view flag) {
  if (!flags) return false;
  std::string want = asciiLower(flag);
  return std::any_of(flags->begin(), flags->end(), [&](const std::string& f) { return asciiLower(f) == want; });
}

// The UIDs a UID SEARCH answered, sorted, each once (a server may split them over several lines).
std::vector<uint32_t> foundUIDs(const CommandResult& r) {
  std::vector<uint32_t> uids;
  for (const auto& u : r.untagged)
    if (const auto* found = std::get_if<SearchData>(&u))
      uids.insert(uids.end(), found->nums.begin(), found->nums.end());
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

bool walkForAttachment(const BodyStructure& b) {
  if (b.multipart) {
    for (const auto& p : b.parts)
      if (walkForAttachment(p)) return true;
    return false;
  }
  return asciiLower(b.disposition) == "attachment";
}

// Writes the raw files of one body fetch on a thread of its own, so that the connection is read
// on while the files reach the disk. The bytes waiting are bounded: past the bound, the reader
// waits for the writer. After the first failure nothing more is written.
class RawWriter {
 public:
  RawWriter(SyncSink& sink, const std::string& account, const std::string& folder)
      : sink_(sink), account_(account), folder_(folder), thread_([this] { run(); }) {}
  ~RawWriter() { (void)finish(); }

  // False once a write has failed: what comes after is not wanted.
  bool push(uint32_t uid, std::string bytes) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queuedBytes_ < kMaxQueuedBytes || queue_.empty() || error_; });
    if (error_) return false;
    queuedBytes_ += bytes.size();
    queue_.emplace_back(uid, std::move(bytes));
    ready_.notify_one();
    return true;
  }

  // Waits for every file pushed; gives the path of each by UID, or the first failure.
  Result<std::map<uint32_t, std::string>> finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    if (error_) return *error_;
    return std::move(paths_);
  }

  std::optional<Error> failure() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  static constexpr size_t kMaxQueuedBytes = 16 << 20;
  void run() {
    for (;;) {
      std::pair<uint32_t, std::string> item;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      const size_t size = item.second.size();
      auto path = error_ ? Result<std::string>(Error(""))
                         : sink_.takeRaw(account_, folder_, item.first, std::move(item.second));
      std::lock_guard lock(mu_);
      queuedBytes_ -= size;
      if (!error_) {
        if (path)
          paths_[item.first] = std::move(*path);
        else
          error_ = Error::wrap("write eml", path.error());
      }
      room_.notify_one();
    }
  }

  SyncSink& sink_;
  const std::string& account_;
  const std::string& folder_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::pair<uint32_t, std::string>> queue_;
  size_t queuedBytes_ = 0;
  bool closed_ = false;
  std::optional<Error> error_;
  std::map<uint32_t, std::string> paths_;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace

bool bodyStructureHasAttachment(const BodyStructure* bs) {
  return bs && walkForAttachment(*bs);
}

model::MessageMeta metaFromBuffer(const std::string& accountID, const std::string& folder, const FetchData& f) {
  model::MessageMeta m;
  m.AccountID = accountID;
  m.Folder = folder;
  m.UID = f.uid.value_or(0);
  m.Size = f.size.value_or(0);
  if (f.internalDate) m.Date = *f.internalDate;
  if (f.envelope) {
    const Envelope& e = *f.envelope;
    m.Subject = e.subject;
    if (!e.date.isZero()) m.Date = e.date;
    if (!e.from.empty()) {
      m.From = addressText(e.from.front());
      m.FromName = e.from.front().name;
    }
    for (size_t i = 0; i < e.to.size(); ++i) {
      if (i) m.To += ", ";
      m.To += addressText(e.to[i]);
    }
  }
  m.Seen = hasFlag(f.flags, "\\Seen");
  m.Flagged = hasFlag(f.flags, "\\Flagged");
  m.HasAttach = bodyStructureHasAttachment(f.bodyStructure ? &*f.bodyStructure : nullptr);
  return m;
}

Status IMAPClient::storeFetched(SyncSink& sink, const std::string& folder, const std::vector<FetchData>& metas,
                                WindowResult& out, uint32_t& windowMax, std::optional<StatusData>& counts) {
  const std::string& acct = account_.ID;
  std::map<uint32_t, model::MessageMeta> byUID;
  std::vector<uint32_t> missing;
  // Raw files stored by a call that ended before it wrote their rows (killed, or a failed body
  // fetch): their messages were never indexed nor given to the rules, so they count as new.
  std::vector<uint32_t> unrecorded;
  for (const FetchData& f : metas) {
    if (!f.uid) continue;  // an unsolicited flag update without its UID
    const bool seenBefore = byUID.count(*f.uid) > 0;
    byUID[*f.uid] = metaFromBuffer(acct, folder, f);
    if (!seenBefore) {
      switch (sink.held(acct, folder, *f.uid)) {
        case SyncSink::Held::Nothing:
          missing.push_back(*f.uid);
          break;
        case SyncSink::Held::RawOnly:
          unrecorded.push_back(*f.uid);
          break;
        case SyncSink::Held::Whole:
          break;
      }
    }
    windowMax = std::max(windowMax, *f.uid);
  }

  // The folder's counts are asked for with the bodies, in the same round trip.
  if (!missing.empty()) {
    // Each message goes to the writer as soon as it has arrived, while the server sends the next
    // ones; the rows below are saved only once every file is on disk.
    RawWriter writer(sink, acct, folder);
    std::vector<uint32_t> arrived;
    const auto take = [&](FetchData&& f) -> Status {
      if (!f.uid) return {};
      auto it = byUID.find(*f.uid);
      if (it == byUID.end()) return {};
      std::string* data = nullptr;
      for (auto& b : f.bodies)
        if (b.data && !b.data->empty()) {
          data = &*b.data;
          break;
        }
      if (!data) return {};  // no file now; a later call that finds it in its window tries again
      // The size of what is stored, which a later look at the file compares with.
      it->second.Size = static_cast<int64_t>(data->size());
      if (!writer.push(*f.uid, std::move(*data))) return *writer.failure();
      arrived.push_back(*f.uid);
      return {};
    };
    auto fetched =
        session_->fetchEachWithStatus(compactUIDSet(missing), "(UID BODY.PEEK[])", true, take, folder, &counts);
    auto paths = writer.finish();
    if (!paths) return paths.error();
    if (!fetched) return Error::wrap("fetch bodies " + folder, fetched.error());
    for (uint32_t uid : arrived) {
      auto it = byUID.find(uid);
      auto path = paths->find(uid);
      if (path == paths->end() || !it->second.Path.empty()) continue;  // a body sent twice
      it->second.Path = std::move(path->second);
      out.fresh.push_back(it->second);
    }
  }

  // A message asked for whose body never came (expunged meanwhile by another client or by
  // our own move) gets no row: a row is what makes a message local.
  const std::set<uint32_t> asked(missing.begin(), missing.end());
  std::vector<model::MessageMeta> all;
  all.reserve(byUID.size());
  for (auto& [uid, m] : byUID) {
    if (m.Path.empty()) {
      if (asked.count(uid)) continue;
      m.Path = sink.rawPath(acct, folder, uid);
    }
    all.push_back(m);
  }
  for (uint32_t uid : unrecorded) out.fresh.push_back(byUID[uid]);
  auto saved = sink.saveMetas(all);
  if (!saved) return Error::wrap("save metas", saved.error());

  return {};
}

Result<IMAPClient::WindowResult> IMAPClient::syncWindow(SyncSink& sink, const std::string& folder, uint32_t end,
                                                        uint32_t size, uint32_t* countOnError) {
  if (countOnError) *countOnError = 0;
  const std::string& acct = account_.ID;
  if (size == 0) size = 80;
  const auto windowOf = [&](uint32_t count) {
    uint32_t last = (end != 0 && end <= count) ? end : count;
    return std::pair{last >= size ? last - size + 1 : 1, last};
  };
  // The newest window of a folder is where its synchronisation starts: that is when the server
  // is asked what changed among the messages stored before.
  const bool reconciling = end == 0;
  if (reconciling) KESTRO_TRY_STATUS(prepareReconcile());
  SelectData sel;
  std::optional<Result<std::vector<FetchData>>> metas;
  if (end != 0) {
    // A window ending at a known position is asked for with the selection, in one round trip;
    // when the mailbox has shrunk below it meanwhile, the window is asked for again below.
    auto [first, last] = windowOf(end);
    auto both = session_->selectAndFetch(folder, first, last, kMetaItems);
    if (!both) return Error::wrap("select " + folder, both.error());
    sel = both->selected;
    if (sel.exists >= end) metas = std::move(both->fetched);
  } else {
    KESTRO_TRY_STATUS(selectFolder(folder, &sel));
  }
  if (countOnError) *countOnError = sel.exists;

  model::SyncState state = sink.syncState(acct, folder);
  if (state.UIDValidity != 0 && state.UIDValidity != sel.uidValidity) {
    // The folder's UIDs now name other messages: nothing stored under the old ones may stay. The
    // old state is replaced only once all is gone, so an interrupted discard is done again.
    if (auto st = sink.discardFolder(acct, folder); !st) return Error::wrap("discard " + folder, st.error());
    state = model::SyncState{sel.uidValidity, 0, 0, 0};
    sink.saveSyncState(acct, folder, state);
  }
  state.UIDValidity = sel.uidValidity;
  // Before anything new is stored, so that a failure here loses no message to the rules.
  if (reconciling) KESTRO_TRY_STATUS(reconcile(sink, folder, sel, state));
  const uint32_t prevMax = state.MaxUID;

  WindowResult out;
  out.count = sel.exists;
  if (sel.exists == 0) {
    state.MaxUID = 0;
    sink.saveSyncState(acct, folder, state);
    return out;
  }

  if (!metas) {
    auto [first, last] = windowOf(sel.exists);
    metas = session_->fetch(std::to_string(first) + ":" + std::to_string(last), kMetaItems, false);
  }
  if (!*metas) return Error::wrap("fetch metadata " + folder, metas->error());

  uint32_t windowMax = 0;
  std::optional<StatusData> counts;
  KESTRO_TRY_STATUS(storeFetched(sink, folder, **metas, out, windowMax, counts));

  state.MaxUID = std::max(prevMax, windowMax);
  sink.saveSyncState(acct, folder, state);

  // Without bodies to fetch, the counts are asked for on their own.
  if (!counts)
    if (auto st = session_->status(folder)) counts = *st;
  if (counts) sink.saveCounts(acct, folder, counts->messages, counts->unseen);
  return out;
}

Result<std::vector<model::MessageMeta>> IMAPClient::SyncFolder(SyncSink& sink, const std::string& folder, int window) {
  auto r = syncWindow(sink, folder, 0, window < 1 ? 80u : static_cast<uint32_t>(window));
  if (!r) return r.error();
  return std::move(r->fresh);
}

Result<std::vector<uint32_t>> IMAPClient::olderUIDs(SyncSink& sink, const std::string& folder,
                                                    std::optional<int64_t> sentSince, bool* renumbered) {
  const model::SyncState state = sink.syncState(account_.ID, folder);
  if (state.UIDValidity == 0 || state.MaxUID == 0) return std::vector<uint32_t>{};
  SelectData sel;
  KESTRO_TRY_STATUS(selectFolder(folder, &sel));
  // Stored UIDs of another validity are the synchronisation's to discard first.
  if (sel.uidValidity != state.UIDValidity) {
    if (!renumbered)
      return Error("the messages of " + folder + " were renumbered on the server since its synchronisation");
    *renumbered = true;
    return std::vector<uint32_t>{};
  }
  if (sel.exists == 0) return std::vector<uint32_t>{};
  Command cmd("UID SEARCH");
  if (sentSince) cmd.atom("SENTSINCE").atom(searchDate(*sentSince));
  cmd.atom("UID").atom("1:" + std::to_string(state.MaxUID));
  auto r = session_->run(cmd);
  if (!r) return Error::wrap("messages of " + folder, r.error());
  return foundUIDs(*r);
}

Result<std::vector<model::MessageMeta>> IMAPClient::fetchUIDs(SyncSink& sink, const std::string& folder,
                                                              const std::vector<uint32_t>& uids) {
  if (uids.empty()) return std::vector<model::MessageMeta>{};
  auto metas = session_->fetch(compactUIDSet(uids), kMetaItems, true);
  if (!metas) return Error::wrap("fetch metadata " + folder, metas.error());
  WindowResult out;
  uint32_t highest = 0;
  std::optional<StatusData> counts;
  KESTRO_TRY_STATUS(storeFetched(sink, folder, *metas, out, highest, counts));
  if (counts) sink.saveCounts(account_.ID, folder, counts->messages, counts->unseen);
  return std::move(out.fresh);
}

Result<std::vector<uint32_t>> IMAPClient::searchServer(SyncSink& sink, const std::string& folder,
                                                       const std::vector<Criterion>& criteria, uint32_t* validity) {
  const model::SyncState state = sink.syncState(account_.ID, folder);
  if (state.UIDValidity == 0) return Error("the folder " + folder + " was never synchronised");
  SelectData sel;
  KESTRO_TRY_STATUS(selectFolder(folder, &sel));
  if (sel.uidValidity != state.UIDValidity)
    return Error("the messages of " + folder + " were renumbered on the server since its synchronisation");
  if (validity) *validity = sel.uidValidity;
  if (sel.exists == 0) return std::vector<uint32_t>{};
  Command cmd("UID SEARCH");
  const bool wide = std::any_of(criteria.begin(), criteria.end(), [](const Criterion& c) {
    return c.text &&
           std::any_of(c.text->begin(), c.text->end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
  });
  if (wide) cmd.atom("CHARSET").atom("UTF-8");
  if (criteria.empty()) cmd.atom("ALL");
  for (const Criterion& c : criteria) {
    const std::string key = asciiUpper(c.key);
    cmd.atom(key);
    if (c.text) cmd.string(*c.text);
    if (c.number) {
      if (key.ends_with("SINCE") || key.ends_with("BEFORE") || key == "ON" || key == "SENTON")
        cmd.atom(searchDate(*c.number));
      else
        cmd.atom(std::to_string(*c.number));
    }
  }
  auto r = session_->run(cmd);
  if (!r) return Error::wrap("search " + folder + " on the server", r.error());
  std::vector<uint32_t> uids = foundUIDs(*r);
  if (!uids.empty() && uids.front() == 0)
    return Error("search " + folder + " on the server: the server answered UID 0");
  return uids;
}

Result<std::vector<model::MessageMeta>> IMAPClient::fetchMetas(const std::string& folder,
                                                               const std::vector<uint32_t>& uids) {
  std::vector<model::MessageMeta> out;
  if (uids.empty()) return out;
  auto metas = session_->fetch(compactUIDSet(uids), kMetaItems, true);
  if (!metas) return Error::wrap("fetch metadata " + folder, metas.error());
  const std::set<uint32_t> asked(uids.begin(), uids.end());
  std::set<uint32_t> taken;
  for (const FetchData& f : *metas)
    if (f.uid && asked.count(*f.uid) && taken.insert(*f.uid).second)
      out.push_back(metaFromBuffer(account_.ID, folder, f));
  return out;
}

Status IMAPClient::selectValid(const std::string& folder, uint32_t validity) {
  SelectData sel;
  KESTRO_TRY_STATUS(selectFolder(folder, &sel));
  if (sel.uidValidity != validity)
    return Error("the messages of " + folder + " were renumbered on the server since the search");
  return {};
}

}  // namespace kestro::mail::imap
