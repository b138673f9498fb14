#include "search/index.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <unicode/utf8.h>
#include <xapian.h>

#include "search/analysis.h"
#include "search/expansion.h"
#include "search/highlight.h"
#include "search/query.h"
#include "search/term_counts.h"
#include "search/term_list.h"

namespace kestro::search {

namespace {

using Clock = std::chrono::steady_clock;

constexpr Xapian::valueno kDateSlot = 0;
constexpr const char* kSchemaKey = "kestro.search.schema";
constexpr const char* kSchemaVersion = "1";
constexpr int kCommitEvery = 1000;
constexpr auto kIdleCommit = std::chrono::milliseconds(250);
constexpr auto kMaxCommitDelay = std::chrono::seconds(3);
constexpr size_t kMaxIdleReaders = 8;
constexpr int kSearchAttempts = 8;
// Above this many terms a word is scored by expansionQuery rather than by an engine synonym
// (below it the engine is as fast, and its ranking stays exactly as it was).
constexpr size_t kManyTerms = 500;
// The engine's limit on a term's length in bytes.
constexpr size_t kMaxEngineTerm = 240;
// The term lists as Close left them, inside the index directory so that they go wherever it goes.
constexpr const char* kTermsFile = "/kestro-terms";
constexpr std::string_view kTermsMagic = "kestro terms 1\n";
constexpr size_t kTermsBatch = 4096;

// Boolean term prefixes; the value follows after ":" (or "#" and a hash when too long).
constexpr std::string_view kIDPrefix = "Q";
constexpr std::string_view kAccountPrefix = "XACC";
constexpr std::string_view kFolderPrefix = "XFOL";
constexpr const char* kSeenTrue = "XSEEN:1";
constexpr const char* kSeenFalse = "XSEEN:0";
constexpr const char* kAttachTrue = "XATT:1";
constexpr const char* kAttachFalse = "XATT:0";

struct FieldDef {
  Field field;
  const char* prefix;  // one capital letter, never the start of another prefix
  std::string Doc::*member;
};
// Fragment order: the body first, since lists already show subject and sender.
constexpr std::array<FieldDef, 6> kFields = {{
    {kBody, "B", &Doc::Body},
    {kSubject, "S", &Doc::Subject},
    {kFrom, "F", &Doc::From},
    {kFromName, "N", &Doc::FromName},
    {kTo, "T", &Doc::To},
    {kAttachNames, "A", &Doc::AttachNames},
}};

uint64_t fnv1a(std::string_view s, uint64_t h) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A whole value as one exact term; values too long for the engine become a 128-bit hash.
std::string exactTerm(std::string_view prefix, std::string_view value) {
  std::string t(prefix);
  if (prefix.size() + 1 + value.size() <= kMaxEngineTerm) {
    t.append(":").append(value);
    return t;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  t.push_back('#');
  for (uint64_t h : {fnv1a(value, 14695981039346656037ull), fnv1a(value, 0x9e3779b97f4a7c15ull)})
    for (int i = 60; i >= 0; i -= 4) t.push_back(kHex[(h >> i) & 15]);
  return t;
}

std::string idTerm(std::string_view account, std::string_view folder, uint32_t uid) {
  return exactTerm(kIDPrefix, docID(account, folder, uid));
}

std::string encodeDate(int64_t unix) {
  uint64_t v = static_cast<uint64_t>(unix) ^ (1ull << 63);
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

// Stored data: account, folder, uid and the text fields, each as a varint length and bytes.
void putString(std::string& out, std::string_view s) {
  uint64_t n = s.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(s);
}

bool getString(std::string_view& in, std::string_view& s) {
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    if (in.empty() || shift > 35) return false;
    auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    n |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  if (n > in.size()) return false;
  s = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

std::string encodeData(const Doc& d) {
  std::string out;
  size_t n = d.Account.size() + d.Folder.size() + 16;
  for (const FieldDef& f : kFields) n += (d.*f.member).size() + 4;
  out.reserve(n);
  putString(out, d.Account);
  putString(out, d.Folder);
  putString(out, std::to_string(d.UID));
  for (const FieldDef& f : kFields) putString(out, d.*f.member);
  return out;
}

struct StoredDoc {
  std::string_view account, folder, uid;
  std::array<std::string_view, kFields.size()> text{};
};

bool decodeData(std::string_view in, StoredDoc& d) {
  if (!getString(in, d.account) || !getString(in, d.folder) || !getString(in, d.uid)) return false;
  for (auto& t : d.text)
    if (!getString(in, t)) return false;
  return true;
}

// A one-character word is in most terms of the text fields, and a synonym over all of them
// costs seconds. For the common case, a word typed without a field prefix, every document
// carries one term per character of its text fields' terms ("U" + character), which answers
// the same question exactly. (Per field it would cost a third of the indexing rate.)
std::string charTerm(std::string_view c) {
  std::string t("U");
  t.append(c);
  return t;
}

bool isOneCharacter(std::string_view w) {
  const auto* p = reinterpret_cast<const uint8_t*>(w.data());
  int32_t n = static_cast<int32_t>(w.size()), i = 0;
  UChar32 c;
  U8_NEXT(p, i, n, c);
  return c >= 0 && i == n;
}

// The distinct characters of terms, collected for their charTerm.
class CharacterSet {
 public:
  void addAll(std::string_view term) {
    const auto* p = reinterpret_cast<const uint8_t*>(term.data());
    int32_t n = static_cast<int32_t>(term.size()), i = 0;
    while (i < n) {
      if (p[i] < 0x80) {
        ascii_[p[i++]] = true;
        continue;
      }
      int32_t at = i;
      U8_FWD_1(p, i, n);
      other_.push_back(term.substr(at, i - at));
    }
  }
  template <typename F>
  void forEach(F&& f) {
    for (int c = 0; c < 128; ++c)
      if (ascii_[c]) {
        char ch = static_cast<char>(c);
        f(std::string_view(&ch, 1));
      }
    std::sort(other_.begin(), other_.end());
    other_.erase(std::unique(other_.begin(), other_.end()), other_.end());
    for (std::string_view c : other_) f(c);
  }

 private:
  std::array<bool, 128> ascii_{};
  std::vector<std::string_view> other_;
};

// What IndexDoc reuses from one document to the next on its thread.
struct IndexScratch {
  std::array<TermCounts, kFields.size()> counts;
  std::vector<std::string_view> views;
  std::string term;
  std::string folded;

  static IndexScratch& forThread() {
    thread_local IndexScratch scratch;
    return scratch;
  }
};

Error engineError(const Xapian::Error& e) {
  return Error(e.get_description());
}

Xapian::Query andAll(const std::vector<Xapian::Query>& qs) {
  if (qs.empty()) return Xapian::Query::MatchAll;
  if (qs.size() == 1) return qs.front();
  return Xapian::Query(Xapian::Query::OP_AND, qs.begin(), qs.end());
}

// Which index and which of its commits a saved term list belongs to.
std::string revisionTag(const Xapian::Database& db) {
  return db.get_uuid() + " " + std::to_string(db.get_revision());
}

std::string hex64(uint64_t h) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 60; i >= 0; i -= 4) out.push_back(kHex[(h >> i) & 15]);
  return out;
}

// The saved lists: the magic line, the revision tag, then per field its number of terms and the
// terms each ended by '\0'; last a hash of all before it, so that a torn file is never taken.
std::string encodeTerms(const std::string& tag, const std::array<std::string, kFields.size()>& packed,
                        const std::array<size_t, kFields.size()>& counts) {
  std::string out(kTermsMagic);
  out.append(tag).push_back('\n');
  for (size_t i = 0; i < kFields.size(); ++i) {
    out.append(std::to_string(counts[i])).push_back('\n');
    out.append(packed[i]);
  }
  out.append(hex64(fnv1a(out, 14695981039346656037ull)));
  return out;
}

// The terms of each field from a saved list of the revision tag; false when the file is of
// another revision, torn or not such a list.
bool decodeTerms(std::string_view in, const std::string& tag,
                 std::array<std::vector<std::string_view>, kFields.size()>& out) {
  if (in.size() < kTermsMagic.size() + 16 || !in.starts_with(kTermsMagic)) return false;
  std::string_view body = in.substr(0, in.size() - 16);
  if (hex64(fnv1a(body, 14695981039346656037ull)) != in.substr(in.size() - 16)) return false;
  body.remove_prefix(kTermsMagic.size());
  auto line = [&](std::string_view& l) {
    size_t nl = body.find('\n');
    if (nl == std::string_view::npos) return false;
    l = body.substr(0, nl);
    body.remove_prefix(nl + 1);
    return true;
  };
  std::string_view l;
  if (!line(l) || l != tag) return false;
  for (auto& terms : out) {
    if (!line(l) || l.empty() || l.size() > 12 || l.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    size_t n = std::stoull(std::string(l));
    terms.clear();
    terms.reserve(std::min<size_t>(n, body.size()));
    for (size_t k = 0; k < n; ++k) {
      size_t end = body.find('\0');
      if (end == std::string_view::npos) return false;
      terms.push_back(body.substr(0, end));
      body.remove_prefix(end + 1);
    }
  }
  return body.empty();
}

}  // namespace

struct Index::Impl {
  std::string path;

  std::mutex writeMu;  // guards writer, the counters below and stopping
  std::unique_ptr<Xapian::WritableDatabase> writer;
  int pending = 0;
  Clock::time_point firstPending, lastChange;
  bool stopping = false;
  std::condition_variable commitCv;
  std::thread committer;

  // Filled from the index by the loader thread after Open; IndexDoc adds to them meanwhile.
  std::array<TermList, kFields.size()> terms;
  std::thread loader;
  std::mutex loadMu;  // guards loaded and loadStatus
  std::condition_variable loadCv;
  bool loaded = false;
  Status loadStatus = okStatus();
  std::atomic<bool> stopLoading{false};
  Index::LoadHooks hooks;

  std::mutex poolMu;
  std::vector<std::unique_ptr<Xapian::Database>> readers;

  // Document lengths for expansionQuery, read once per revision.
  std::mutex lengthsMu;
  Xapian::rev lengthsRev = 0;
  std::shared_ptr<const std::vector<Xapian::termcount>> lengths;

  std::shared_ptr<const std::vector<Xapian::termcount>> lengthsAt(const Xapian::Database& db) {
    Xapian::rev rev = db.get_revision();
    {
      std::lock_guard lock(lengthsMu);
      if (lengths && lengthsRev == rev) return lengths;
    }
    auto fresh = std::make_shared<const std::vector<Xapian::termcount>>(documentLengths(db));
    std::lock_guard lock(lengthsMu);
    if (!lengths || lengthsRev < rev) {
      lengths = fresh;
      lengthsRev = rev;
    }
    return fresh;
  }

  std::atomic<bool> closed{false};

  Status commitLocked() {
    if (!writer || pending == 0) return okStatus();
    try {
      writer->commit();
      pending = 0;
      return okStatus();
    } catch (const Xapian::Error& e) {
      // Keep the changes pending and try again later.
      firstPending = lastChange = Clock::now();
      return engineError(e);
    }
  }

  void noteChangeLocked() {
    auto now = Clock::now();
    if (pending++ == 0) firstPending = now;
    lastChange = now;
    if (pending >= kCommitEvery) {
      (void)commitLocked();
    } else if (pending == 1) {
      commitCv.notify_one();
    }
  }

  void commitLoop() {
    std::unique_lock lock(writeMu);
    while (!stopping) {
      if (pending == 0) {
        commitCv.wait(lock);
        continue;
      }
      auto due = std::min(lastChange + kIdleCommit, firstPending + kMaxCommitDelay);
      if (Clock::now() >= due) {
        (void)commitLocked();
        continue;
      }
      commitCv.wait_until(lock, due);
    }
  }

  std::unique_ptr<Xapian::Database> takeReader() {
    {
      std::lock_guard lock(poolMu);
      if (!readers.empty()) {
        auto db = std::move(readers.back());
        readers.pop_back();
        return db;
      }
    }
    return std::make_unique<Xapian::Database>(path);
  }

  void giveReader(std::unique_ptr<Xapian::Database> db) {
    std::lock_guard lock(poolMu);
    if (readers.size() < kMaxIdleReaders) readers.push_back(std::move(db));
  }

  // Reads every text field's terms from the last commit into the term lists. A commit that
  // outdates the snapshot reopens it and goes on after the last term read, so loading always
  // ends; terms of later changes reach the lists through IndexDoc.
  Status loadTerms() {
    try {
      Xapian::Database db(path);
      if (readSavedTerms(db)) return okStatus();
      if (stopLoading.load()) return Error("index closed");
      std::vector<std::string> batch;
      std::vector<std::string_view> views;
      for (size_t i = 0; i < kFields.size(); ++i) {
        const std::string prefix = kFields[i].prefix;
        std::string last;
        for (bool done = false; !done;) {
          try {
            auto it = db.allterms_begin(prefix);
            if (!last.empty()) it.skip_to(last);
            for (; it != db.allterms_end(prefix); ++it) {
              batch.push_back((*it).substr(prefix.size()));
              if (batch.size() == kTermsBatch) {
                if (stopLoading.load()) return Error("index closed");
                views.assign(batch.begin(), batch.end());
                terms[i].add(views);
                last = prefix + batch.back();
                batch.clear();
              }
            }
            done = true;
          } catch (const Xapian::DatabaseModifiedError&) {
            db.reopen();
          }
          views.assign(batch.begin(), batch.end());
          terms[i].add(views);
          if (!batch.empty()) last = prefix + batch.back();
          batch.clear();
        }
      }
      return okStatus();
    } catch (const Xapian::Error& e) {
      return engineError(e);
    }
  }

  // The lists saved by the last Close, when the index is still at the revision they hold.
  bool readSavedTerms(const Xapian::Database& db) {
    std::ifstream in(path + kTermsFile, std::ios::binary);
    if (!in) return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::array<std::vector<std::string_view>, kFields.size()> saved;
    if (!decodeTerms(data, revisionTag(db), saved)) return false;
    std::vector<std::string_view> views;
    for (size_t i = 0; i < kFields.size(); ++i) {
      terms[i].reserve(saved[i].size());
      for (size_t at = 0; at < saved[i].size(); at += kTermsBatch) {
        if (stopLoading.load()) return false;
        views.assign(saved[i].begin() + static_cast<std::ptrdiff_t>(at),
                     saved[i].begin() + static_cast<std::ptrdiff_t>(std::min(at + kTermsBatch, saved[i].size())));
        terms[i].add(views);
      }
    }
    return true;
  }

  // Saves the lists for the revision the writer has committed last. Needs writeMu and lists
  // that hold every indexed term. A list that can't be saved is read from the index next time.
  void saveTerms() {
    try {
      std::array<std::string, kFields.size()> packed;
      std::array<size_t, kFields.size()> counts{};
      for (size_t i = 0; i < kFields.size(); ++i) {
        packed[i] = terms[i].packed();
        counts[i] = static_cast<size_t>(std::count(packed[i].begin(), packed[i].end(), '\0'));
      }
      const std::string data = encodeTerms(revisionTag(*writer), packed, counts);
      const std::string file = path + kTermsFile, tmp = file + ".new";
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) return;
      }
      std::error_code ec;
      std::filesystem::rename(tmp, file, ec);
    } catch (const std::exception&) {
      // Xapian::Error is no std::exception: caught apart.
    } catch (const Xapian::Error&) {
    }
  }

  void loadLoop() {
    if (hooks.beforeLoad) hooks.beforeLoad();
    Status s = loadTerms();
    std::lock_guard lock(loadMu);
    loadStatus = s;
    loaded = true;
    loadCv.notify_all();
  }

  // Waits until the term lists hold every indexed term.
  Status waitForTerms() {
    std::unique_lock lock(loadMu);
    if (!loaded && hooks.waiting) {
      lock.unlock();
      hooks.waiting();
      lock.lock();
    }
    loadCv.wait(lock, [&] { return loaded; });
    return loadStatus;
  }

  bool termsComplete() {
    std::lock_guard lock(loadMu);
    return loaded && loadStatus.ok();
  }
};

Index::Index(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Index::~Index() {
  if (impl_ && !impl_->closed.load()) (void)Close();
}

Result<std::unique_ptr<Index>> Index::Open(const std::string& path) {
  return Open(path, LoadHooks{});
}

bool Index::TermsLoaded() const {
  return impl_->termsComplete();
}

Result<std::unique_ptr<Index>> Index::Open(const std::string& path, LoadHooks hooks) {
  namespace fs = std::filesystem;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // Build the new index beside its place and move it in whole, so that an interrupted
    // creation never leaves a directory that later fails to open.
    std::string tmpl = path + ".new-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return Error::wrap("create index", Error(std::strerror(errno)));
    try {
      Xapian::WritableDatabase db(tmpl, Xapian::DB_CREATE_OR_OPEN);
      db.set_metadata(kSchemaKey, kSchemaVersion);
      db.commit();
      db.close();
    } catch (const Xapian::Error& e) {
      std::error_code ec;
      fs::remove_all(tmpl, ec);
      return Error::wrap("create index", engineError(e));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
      Error err(std::strerror(errno));
      std::error_code ec;
      fs::remove_all(tmpl, ec);
      return Error::wrap("create index", err);
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->hooks = std::move(hooks);
  try {
    // A read-only open first: it fails on a directory without an index without writing to it.
    Xapian::Database check(path);
    if (check.get_metadata(kSchemaKey) != kSchemaVersion)
      return Error::wrap("open index", Error("not a search index of this program (schema \"" +
                                             check.get_metadata(kSchemaKey) + "\")"));
    check.close();
    impl->writer = std::make_unique<Xapian::WritableDatabase>(path, Xapian::DB_OPEN);
    // Fail now rather than at the first search when readers can't open it.
    impl->readers.push_back(std::make_unique<Xapian::Database>(path));
  } catch (const Xapian::Error& e) {
    return Error::wrap("open index", engineError(e));
  }
  Impl* raw = impl.get();
  impl->committer = std::thread([raw] { raw->commitLoop(); });
  impl->loader = std::thread([raw] { raw->loadLoop(); });
  return std::unique_ptr<Index>(new Index(std::move(impl)));
}

Status Index::IndexDoc(const Doc& d) {
  if (impl_->closed.load()) return Error("index closed");
  try {
    Xapian::Document doc;
    Analyzer& an = Analyzer::forThread();
    IndexScratch& scratch = IndexScratch::forThread();
    CharacterSet chars;
    // One engine term per distinct word with its number of occurrences as wdf, in byte order:
    // the order the term lists have always been filled in, which the order of expansions follows.
    // The term lists may run ahead of the index (see TermList), never behind it.
    for (size_t i = 0; i < kFields.size(); ++i) {
      TermCounts& counts = scratch.counts[i];
      counts.clear();
      // Each word as written, and folded (marked) when folding changes it: both find the
      // message, the exact form weighing more.
      an.analyze(d.*kFields[i].member, [&](std::string_view t) {
        counts.add(t);
        if (std::all_of(t.begin(), t.end(), [](char ch) { return static_cast<uint8_t>(ch) < 0x80; })) return;
        scratch.folded.assign(kFoldedMark).append(foldDiacritics(t));
        if (std::string_view(scratch.folded).substr(kFoldedMark.size()) != t) counts.add(scratch.folded);
      });
      if (counts.empty()) continue;
      scratch.views.clear();
      for (const TermCounts::Counted& c : counts.sorted()) {
        scratch.term.assign(kFields[i].prefix).append(c.term);
        doc.add_term(scratch.term, c.count);
        scratch.views.push_back(c.term);
        if (!c.term.starts_with(kFoldedMark)) chars.addAll(c.term);
      }
      impl_->terms[i].add(scratch.views);
    }
    std::string id = idTerm(d.Account, d.Folder, d.UID);
    doc.add_boolean_term(id);
    doc.add_boolean_term(exactTerm(kAccountPrefix, d.Account));
    doc.add_boolean_term(exactTerm(kFolderPrefix, d.Folder));
    doc.add_boolean_term(d.Seen ? kSeenTrue : kSeenFalse);
    doc.add_boolean_term(d.HasAttach ? kAttachTrue : kAttachFalse);
    doc.add_value(kDateSlot, encodeDate(d.Date.unix));
    doc.set_data(encodeData(d));
    chars.forEach([&](std::string_view c) { doc.add_boolean_term(charTerm(c)); });
    std::lock_guard lock(impl_->writeMu);
    if (!impl_->writer) return Error("index closed");
    impl_->writer->replace_document(id, doc);
    impl_->noteChangeLocked();
    return okStatus();
  } catch (const Xapian::Error& e) {
    return engineError(e);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Status Index::Delete(std::string_view account, std::string_view folder, uint32_t uid) {
  if (impl_->closed.load()) return Error("index closed");
  try {
    std::lock_guard lock(impl_->writeMu);
    if (!impl_->writer) return Error("index closed");
    impl_->writer->delete_document(idTerm(account, folder, uid));
    impl_->noteChangeLocked();
    return okStatus();
  } catch (const Xapian::Error& e) {
    return engineError(e);
  }
}

Status Index::SetSeen(std::string_view account, std::string_view folder, uint32_t uid, bool seen) {
  if (impl_->closed.load()) return Error("index closed");
  try {
    std::lock_guard lock(impl_->writeMu);
    if (!impl_->writer) return Error("index closed");
    const std::string id = idTerm(account, folder, uid);
    auto p = impl_->writer->postlist_begin(id);
    if (p == impl_->writer->postlist_end(id)) return okStatus();
    Xapian::Document doc = impl_->writer->get_document(*p);
    const char* drop = seen ? kSeenFalse : kSeenTrue;
    const char* want = seen ? kSeenTrue : kSeenFalse;
    auto t = doc.termlist_begin();
    t.skip_to(drop);
    if (t == doc.termlist_end() || *t != drop) return okStatus();  // already as wanted
    doc.remove_term(drop);
    doc.add_boolean_term(want);
    impl_->writer->replace_document(*p, doc);
    impl_->noteChangeLocked();
    return okStatus();
  } catch (const Xapian::Error& e) {
    return engineError(e);
  }
}

Result<Index::Reconciled> Index::Reconcile(const std::vector<Key>& keys) {
  if (impl_->closed.load()) return Error("index closed");
  std::unordered_map<std::string, size_t> wanted;
  wanted.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) wanted.emplace(idTerm(keys[i].Account, keys[i].Folder, keys[i].UID), i);
  std::vector<bool> present(keys.size(), false);
  Reconciled out;
  try {
    std::lock_guard lock(impl_->writeMu);
    if (!impl_->writer) return Error("index closed");
    std::vector<std::string> stale;
    for (auto t = impl_->writer->allterms_begin(std::string(kIDPrefix));
         t != impl_->writer->allterms_end(std::string(kIDPrefix)); ++t) {
      auto it = wanted.find(*t);
      if (it == wanted.end())
        stale.push_back(*t);
      else
        present[it->second] = true;
    }
    for (const auto& term : stale) {
      impl_->writer->delete_document(term);
      impl_->noteChangeLocked();
    }
    out.Removed = stale.size();
  } catch (const Xapian::Error& e) {
    return engineError(e);
  }
  for (size_t i = 0; i < keys.size(); ++i)
    if (!present[i]) out.Missing.push_back(i);
  return out;
}

Status Index::Flush() {
  std::lock_guard lock(impl_->writeMu);
  if (!impl_->writer) return Error("index closed");
  return impl_->commitLocked();
}

Status Index::Close() {
  if (impl_->closed.exchange(true)) return Error("index closed");
  impl_->stopLoading = true;
  if (impl_->loader.joinable()) impl_->loader.join();
  {
    std::lock_guard lock(impl_->writeMu);
    impl_->stopping = true;
  }
  impl_->commitCv.notify_all();
  if (impl_->committer.joinable()) impl_->committer.join();
  Status result = okStatus();
  {
    std::lock_guard lock(impl_->writeMu);
    result = impl_->commitLocked();
    // Uncommitted changes leave the lists ahead of the revision saved with them, which they may be.
    if (impl_->termsComplete()) impl_->saveTerms();
    try {
      impl_->writer->close();
    } catch (const Xapian::Error& e) {
      if (result.ok()) result = engineError(e);
    }
    impl_->writer.reset();
  }
  std::lock_guard lock(impl_->poolMu);
  impl_->readers.clear();
  return result;
}

Result<std::vector<Hit>> Index::Search(std::string_view account, std::string_view folder, std::string_view text,
                                       int limit) {
  auto page = searchRun(account, folder, text, 0, limit, false, false);
  if (!page) return page.error();
  return std::move(page->Hits);
}

Result<Index::Page> Index::SearchPage(std::string_view account, std::string_view folder, std::string_view query,
                                      uint64_t offset, int limit, bool byDate) {
  return searchRun(account, folder, query, offset, limit, byDate, true);
}

Result<Index::Page> Index::searchRun(std::string_view account, std::string_view folder, std::string_view text,
                                     uint64_t offset, int limit, bool byDate, bool count) {
  if (impl_->closed.load()) return Error::wrap("search", Error("index closed"));
  if (limit <= 0) limit = 100;
  Conditions c = parseQuery(text);

  // Word conditions: per field, the word's own terms and every term containing it.
  std::array<std::vector<std::string>, kFields.size()> needles;
  struct WordTerms {
    std::string charTerm;  // set for a one-character word in the default fields
    FieldTerms fields;     // the expansion per field named by the word, prefixed
    size_t count = 0;
  };
  std::vector<WordTerms> words;
  Analyzer& an = Analyzer::forThread();
  bool termsReady = false;
  for (const WordCond& w : c.words) {
    WordTerms& wt = words.emplace_back();
    if (w.fields == kDefaultFields && isOneCharacter(w.word)) {
      for (auto& nd : needles)
        if (std::find(nd.begin(), nd.end(), w.word) == nd.end()) nd.push_back(w.word);
      wt.charTerm = charTerm(w.word);
      continue;
    }
    if (!termsReady) {
      if (auto s = impl_->waitForTerms(); !s.ok()) return Error::wrap("search", s.error());
      termsReady = true;
    }
    std::vector<std::string> own = an.terms(w.word);
    const std::string folded = foldDiacritics(w.word);
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (!(w.fields & kFields[i].field)) continue;
      const std::string prefix = kFields[i].prefix;
      auto& nd = needles[i];
      if (std::find(nd.begin(), nd.end(), w.word) == nd.end()) nd.push_back(w.word);
      std::vector<std::string>& expanded = wt.fields.emplace_back();
      std::vector<std::string_view> containing = impl_->terms[i].containing(w.word);
      expanded.reserve(containing.size() + own.size());
      for (auto t : containing)
        if (!t.starts_with(kFoldedMark)) expanded.push_back(prefix + std::string(t));
      for (const auto& t : own)
        if (t.find(w.word) == std::string::npos) expanded.push_back(prefix + t);
      for (const auto& t : own)
        if (std::find(nd.begin(), nd.end(), t) == nd.end()) nd.push_back(t);
      wt.count += expanded.size();
      // The folded word over every term, written plainly or folded: a second part of the score,
      // so that a message matching both as typed and folded comes before one matching only so.
      std::vector<std::string>& loose = wt.fields.emplace_back();
      for (auto t : folded == w.word ? containing : impl_->terms[i].containing(folded))
        loose.push_back(prefix + std::string(t));
      wt.count += loose.size();
    }
  }
  // The scored part of each word, against the revision db is at.
  auto wordQueries = [&](const Xapian::Database& db) {
    std::vector<Xapian::Query> scored;
    for (const WordTerms& wt : words) {
      if (!wt.charTerm.empty()) {
        scored.emplace_back(wt.charTerm);
        continue;
      }
      if (wt.count > kManyTerms) {
        scored.push_back(expansionQuery(db, wt.fields, *impl_->lengthsAt(db)));
        continue;
      }
      std::vector<Xapian::Query> perField;
      for (const auto& expanded : wt.fields)
        if (!expanded.empty()) perField.emplace_back(Xapian::Query::OP_SYNONYM, expanded.begin(), expanded.end());
      if (perField.empty()) {
        scored.push_back(Xapian::Query::MatchNothing);
      } else if (perField.size() == 1) {
        scored.push_back(perField.front());
      } else {
        scored.emplace_back(Xapian::Query::OP_OR, perField.begin(), perField.end());
      }
    }
    return scored;
  };
  std::vector<Xapian::Query> filters;
  if (c.read) filters.emplace_back(kSeenTrue);
  if (c.unread) filters.emplace_back(kSeenFalse);
  if (c.attach) filters.emplace_back(kAttachTrue);
  for (const DateCond& d : c.dates) {
    if (d.from >= d.to) {
      filters.push_back(Xapian::Query::MatchNothing);
    } else {
      filters.emplace_back(Xapian::Query::OP_VALUE_RANGE, kDateSlot, encodeDate(d.from), encodeDate(d.to - 1));
    }
  }
  if (!account.empty()) filters.emplace_back(exactTerm(kAccountPrefix, account));
  if (!folder.empty()) filters.emplace_back(exactTerm(kFolderPrefix, folder));

  // Every engine object made from a reader (queries, enquire, match set) is gone before the
  // reader goes back to the pool: the engine's reference counts are not for two threads.
  auto run = [&](const Xapian::Database& db) {
    Page page;
    std::vector<Hit>& hits = page.Hits;
    Xapian::doccount total = db.get_doccount();
    if (total == 0) return page;
    std::vector<Xapian::Query> scored = wordQueries(db);
    Xapian::Query query;
    if (scored.empty()) {
      // Nothing to rank by: every match weighs the same.
      query = Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, andAll(filters), 0);
    } else if (filters.empty()) {
      query = andAll(scored);
    } else {
      query = Xapian::Query(Xapian::Query::OP_FILTER, andAll(scored), andAll(filters));
    }
    Xapian::Enquire enquire(db);
    enquire.set_query(query);
    enquire.set_weighting_scheme(Xapian::BM25Weight(Bm25::k1, Bm25::k2, Bm25::k3, Bm25::b, Bm25::minNormLen));
    // Equal scores (always so without words) come newest first.
    if (byDate)
      enquire.set_sort_by_value_then_relevance(kDateSlot, true);
    else
      enquire.set_sort_by_relevance_then_value(kDateSlot, true);
    // Asked to count, every match is looked at, so the count is exact rather than estimated.
    Xapian::MSet mset =
        enquire.get_mset(static_cast<Xapian::doccount>(offset),
                         std::min<Xapian::doccount>(static_cast<Xapian::doccount>(limit), total), count ? total : 0);
    if (count) page.Total = mset.get_matches_estimated();
    hits.reserve(mset.size());
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      Hit h;
      h.Score = it.get_weight();
      std::string data = it.get_document().get_data();
      StoredDoc sd;
      if (decodeData(data, sd)) {
        h.Account = std::string(sd.account);
        h.Folder = std::string(sd.folder);
        h.UID = parseDocID("||" + std::string(sd.uid)).UID;
        for (size_t i = 0; i < kFields.size(); ++i) {
          if (needles[i].empty()) continue;
          std::string frag = highlight(sd.text[i], needles[i]);
          if (!frag.empty()) h.Fragments.push_back(std::move(frag));
        }
      }
      hits.push_back(std::move(h));
    }
    return page;
  };

  try {
    std::unique_ptr<Xapian::Database> db = impl_->takeReader();
    for (int attempt = 1;; ++attempt) {
      try {
        // A reader that has thrown is not trusted again: a fresh one reads the newest revision.
        if (db)
          db->reopen();
        else
          db = std::make_unique<Xapian::Database>(impl_->path);
        Page page = run(*db);
        impl_->giveReader(std::move(db));
        return page;
      } catch (const Xapian::DatabaseModifiedError&) {
        // The writer recycled the blocks of the revision being read.
        if (attempt >= kSearchAttempts) throw;
        db.reset();
      } catch (const Xapian::DatabaseCorruptError&) {
        // The same race, when the reader met a block of the newer revision. A damaged index
        // fails every attempt and is reported.
        if (attempt >= kSearchAttempts) throw;
        db.reset();
      }
    }
  } catch (const Xapian::Error& e) {
    return Error::wrap("search", engineError(e));
  } catch (const std::exception& e) {
    return Error::wrap("search", Error(e.what()));
  }
}

}  // namespace kestro::search
