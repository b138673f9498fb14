/*
 * Keeps message metadata in one SQLite file and serves folder pages, merged lists and
 * conversations from it. Writes run on one writer connection under an exclusive lock, commit, and
 * then bring the per-folder key lists in memory up to date. Offset pages look up their first key
 * in those lists under the shared lock and then seek to it in the file through a small pool of
 * reader connections. Lists are dropped when another connection has changed the file. Where
 * several locks are held together, the order is turnstile, rw, cacheMu, poolMu. New rows have no
 * conversation until SetThreads gives them one.
 */
#include "storage/msg_index.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "storage/conversation_keys.h"
#include "storage/merged_keys.h"
#include "storage/ordered_keys.h"
#include "storage/sqlite_db.h"

namespace kestro::storage {
namespace {

constexpr int kMaxReaders = 5;  // plus the writer: 6 connections at most
// RangeMerged holds pointers to the cache entries of all its folders at once, so this is also the
// largest number of folders that it can merge through key lists.
constexpr size_t kMaxCachedFolders = 32;

// A NULL thread means that the row has not been given a conversation yet; Unthreaded finds its
// work by it. IF NOT EXISTS leaves the table of an older file untouched, and migrate adds the
// missing columns afterwards.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  account    TEXT    NOT NULL,
  folder     TEXT    NOT NULL,
  uid        INTEGER NOT NULL,
  date       INTEGER NOT NULL,
  from_addr  TEXT    NOT NULL DEFAULT '',
  from_name  TEXT    NOT NULL DEFAULT '',
  to_addr    TEXT    NOT NULL DEFAULT '',
  subject    TEXT    NOT NULL DEFAULT '',
  seen       INTEGER NOT NULL DEFAULT 0,
  flagged    INTEGER NOT NULL DEFAULT 0,
  has_attach INTEGER NOT NULL DEFAULT 0,
  snippet    TEXT    NOT NULL DEFAULT '',
  size       INTEGER NOT NULL DEFAULT 0,
  path       TEXT    NOT NULL DEFAULT '',
  msgid      TEXT    NOT NULL DEFAULT '',
  thread     TEXT,
  PRIMARY KEY (account, folder, uid)
);
)sql";

// Whatever a file of any version needs after its table has every column.
constexpr std::string_view kSchemaTail = R"sql(
CREATE INDEX IF NOT EXISTS idx_msg_list ON messages (account, folder, date DESC, uid DESC);
CREATE INDEX IF NOT EXISTS idx_msg_seen ON messages (account, folder, seen);
CREATE INDEX IF NOT EXISTS idx_msg_unread ON messages (account, folder, date DESC, uid DESC) WHERE seen = 0;
CREATE INDEX IF NOT EXISTS idx_msg_flagged ON messages (account, folder, date DESC, uid DESC) WHERE flagged = 1;
CREATE INDEX IF NOT EXISTS idx_msg_thread ON messages (account, thread, date);
CREATE INDEX IF NOT EXISTS idx_msg_unthreaded ON messages (account) WHERE thread IS NULL;
CREATE TABLE IF NOT EXISTS thread_ids (
  account TEXT NOT NULL,
  id      TEXT NOT NULL,
  thread  TEXT NOT NULL,
  PRIMARY KEY (account, id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_thread_ids_thread ON thread_ids (account, thread);
PRAGMA user_version = 1;
)sql";

// A file of the first version (no conversation keys) gains the columns in place; its rows are
// keyed afterwards, in the background.
constexpr std::string_view kMigrateToV1 = R"sql(
ALTER TABLE messages ADD COLUMN msgid TEXT NOT NULL DEFAULT '';
ALTER TABLE messages ADD COLUMN thread TEXT;
)sql";
// Must be raised together with the user_version that kSchemaTail writes; checkShape refuses files
// whose number is higher than this.
constexpr int64_t kFileVersion = 1;

// bindMeta binds these columns by position from 1 and decodeRow reads them by position from 0, so
// a change here must be made in both. Statements that select one more column after these read it
// at index 14.
#define KESTRO_MSG_COLS \
  "account, folder, uid, date, from_addr, from_name, to_addr, subject, seen, flagged, has_attach, snippet, size, path"

// The names are in table order, and the first 14 are the whole older table, so checkShape can
// compare both shapes with this one array. Columns added later belong at the end, where ALTER
// TABLE puts them.
constexpr std::array<std::string_view, 16> kColumns = {
    "account", "folder",  "uid",        "date",    "from_addr", "from_name", "to_addr", "subject",
    "seen",    "flagged", "has_attach", "snippet", "size",      "path",      "msgid",   "thread"};
constexpr size_t kColumnsBeforeThreads = 14;

// The values index both kSql and PConn::st, so a new entry must take the same place here and in
// kSql, before kStmtCount, which sizes both arrays.
enum StmtId {
  kUpsert,
  kGet,
  kPage,
  // Includes the row at the given key, because Range passes the first row it wants; kPage starts
  // strictly after its key, because callers pass a row they already have.
  kRangeFrom,
  kAll,
  kDelete,
  kStats,
  kKeys,
  kCount,
  kDataVersion,
  kEveryKey,
  kUpdateTexts,
  kUIDs,
  kDeleteFolder,
  kSetFlags,
  kFromUses,
  kToUses,
  // The Head statements start at the top of a folder, while kUnreadFrom and kFlaggedFrom start at
  // a key found in the cached lists.
  kUnreadHead,
  kFlaggedHead,
  kUnreadCount,
  kFlaggedCount,
  kUnthreaded,
  kThreadOfId,
  kPutId,
  kMoveThreadRows,
  kMoveThreadIds,
  kSetRowThread,
  kThreadRowsOf,
  kThreadOfRow,
  kThreadRows,
  kConvRows,
  kUnreadKeys,
  kFlaggedKeys,
  kUnreadFrom,
  kFlaggedFrom,
  kGetThread,
  kStmtCount
};

// An upsert keeps the stored snippet and path when the new ones are empty, and leaves msgid and
// thread alone, so indexing a message again does not take it out of its conversation. Deletes and
// flag changes return the row's date because the cached lists are keyed by date and UID together.
// The flag update matches only rows whose flags differ, so an unchanged row returns nothing.
constexpr std::array<std::string_view, kStmtCount> kSql = {
    "INSERT INTO messages (" KESTRO_MSG_COLS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT (account, folder, uid) DO UPDATE SET date = excluded.date, from_addr = excluded.from_addr, "
    "from_name = excluded.from_name, to_addr = excluded.to_addr, subject = excluded.subject, "
    "seen = excluded.seen, flagged = excluded.flagged, has_attach = excluded.has_attach, "
    "snippet = CASE WHEN excluded.snippet <> '' THEN excluded.snippet ELSE messages.snippet END, "
    "size = excluded.size, "
    "path = CASE WHEN excluded.path <> '' THEN excluded.path ELSE messages.path END",
    "SELECT " KESTRO_MSG_COLS " FROM messages WHERE account = ?1 AND folder = ?2 AND uid = ?3",
    "SELECT " KESTRO_MSG_COLS
    " FROM messages WHERE account = ?1 AND folder = ?2 AND (date < ?3 OR (date = ?3 AND uid < ?4)) "
    "ORDER BY date DESC, uid DESC LIMIT ?5",
    // The row at the wanted offset and the ones after it: a seek on idx_msg_list.
    "SELECT " KESTRO_MSG_COLS
    " FROM messages WHERE account = ?1 AND folder = ?2 AND (date, uid) <= (?3, ?4) "
    "ORDER BY date DESC, uid DESC LIMIT ?5",
    "SELECT " KESTRO_MSG_COLS " FROM messages WHERE account = ?1 AND folder = ?2 ORDER BY date DESC, uid DESC",
    "DELETE FROM messages WHERE account = ?1 AND folder = ?2 AND uid = ?3 RETURNING date",
    "SELECT count(*), coalesce(sum(size), 0) FROM messages WHERE account = ?1",
    "SELECT date, uid FROM messages WHERE account = ?1 AND folder = ?2 ORDER BY date DESC, uid DESC",
    "SELECT count(*) FROM messages WHERE account = ?1 AND folder = ?2",
    "PRAGMA data_version",
    "SELECT account, folder, uid FROM messages",
    // What reading the raw message teaches; the row's flags, date and place stay as they are.
    "UPDATE messages SET from_addr = ?4, from_name = ?5, to_addr = ?6, subject = ?7, has_attach = ?8, "
    "snippet = CASE WHEN ?9 <> '' THEN ?9 ELSE snippet END WHERE account = ?1 AND folder = ?2 AND uid = ?3",
    "SELECT uid FROM messages WHERE account = ?1 AND folder = ?2",
    "DELETE FROM messages WHERE account = ?1 AND folder = ?2",
    "UPDATE messages SET seen = ?4, flagged = ?5 WHERE account = ?1 AND folder = ?2 AND uid = ?3 "
    "AND (seen <> ?4 OR flagged <> ?5) RETURNING date",
    "SELECT from_addr, max(from_name), count(*), max(date) FROM messages WHERE from_addr <> '' GROUP BY from_addr",
    "SELECT to_addr, '', count(*), max(date) FROM messages WHERE to_addr <> '' GROUP BY to_addr",
    // The literal conditions match the partial indexes' own, so these seek on them.
    "SELECT " KESTRO_MSG_COLS
    " FROM messages WHERE account = ?1 AND folder = ?2 AND seen = 0 ORDER BY date DESC, uid DESC LIMIT ?3",
    "SELECT " KESTRO_MSG_COLS
    " FROM messages WHERE account = ?1 AND folder = ?2 AND flagged = 1 ORDER BY date DESC, uid DESC LIMIT ?3",
    "SELECT count(*) FROM messages WHERE account = ?1 AND folder = ?2 AND seen = 0",
    "SELECT count(*) FROM messages WHERE account = ?1 AND folder = ?2 AND flagged = 1",
    "SELECT account, folder, uid, path, subject FROM messages WHERE thread IS NULL LIMIT ?1",
    "SELECT thread FROM thread_ids WHERE account = ?1 AND id = ?2",
    "INSERT INTO thread_ids (account, id, thread) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (account, id) DO UPDATE SET thread = excluded.thread",
    "UPDATE messages SET thread = ?3 WHERE account = ?1 AND thread = ?2",
    "UPDATE thread_ids SET thread = ?3 WHERE account = ?1 AND thread = ?2",
    "UPDATE messages SET msgid = ?4, thread = ?5 WHERE account = ?1 AND folder = ?2 AND uid = ?3",
    "SELECT folder, uid, msgid, seen FROM messages WHERE account = ?1 AND thread = ?2",
    "SELECT thread FROM messages WHERE account = ?1 AND folder = ?2 AND uid = ?3",
    "SELECT " KESTRO_MSG_COLS ", msgid FROM messages WHERE account = ?1 AND thread = ?2 ORDER BY date, uid",
    "SELECT date, uid, thread FROM messages WHERE account = ?1 AND folder = ?2",
    "SELECT date, uid FROM messages WHERE account = ?1 AND folder = ?2 AND seen = 0 ORDER BY date DESC, uid DESC",
    "SELECT date, uid FROM messages WHERE account = ?1 AND folder = ?2 AND flagged = 1 ORDER BY date DESC, uid DESC",
    "SELECT " KESTRO_MSG_COLS
    " FROM messages WHERE account = ?1 AND folder = ?2 AND seen = 0 AND (date, uid) <= (?3, ?4) "
    "ORDER BY date DESC, uid DESC LIMIT ?5",
    "SELECT " KESTRO_MSG_COLS
    " FROM messages WHERE account = ?1 AND folder = ?2 AND flagged = 1 AND (date, uid) <= (?3, ?4) "
    "ORDER BY date DESC, uid DESC LIMIT ?5",
    "SELECT " KESTRO_MSG_COLS ", thread FROM messages WHERE account = ?1 AND folder = ?2 AND uid = ?3",
};

Error closedError() {
  return Error("msgindex: closed");
}

// One pooled connection with its statements, prepared on first use.
struct PConn {
  // Declared before the statements, so it is destroyed after them: a connection must outlive what
  // was prepared on it.
  sql::Conn conn;
  std::array<sql::Stmt, kStmtCount> st;

  // The pointer leads into this object and the same statement is handed out at each call, so a
  // user has to reset it before it is used again. A failed prepare leaves the slot empty and is
  // tried again at the next call.
  Result<sql::Stmt*> stmt(StmtId id) {
    if (!st[id].valid()) {
      auto s = sql::Stmt::prepare(conn.get(), kSql[id]);
      if (!s) return s.error();
      st[id] = std::move(*s);
    }
    return &st[id];
  }
};

Result<std::unique_ptr<PConn>> openConn(const std::string& path) {
  auto c = sql::Conn::open(path);
  if (!c) return Error(path + ": " + c.error().message());
  sqlite3_busy_timeout(c->get(), 5000);
  // In WAL mode readers see the last committed state while the writer is inside a transaction.
  // Get, Page and the other reads that take no index lock depend on this.
  if (auto st = c->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"); !st)
    return Error(path + ": " + st.error().message());
  auto p = std::make_unique<PConn>();
  p->conn = std::move(*c);
  return p;
}

int64_t dateMillis(const model::Instant& t) {
  // A message without a date is stored as 0, and decodeRow turns 0 back into an empty date. In
  // newest-first lists such rows come after those with later dates.
  return t.isZero() ? 0 : t.unixMillis();
}

// The record outlives the statement's execution, so its texts are bound without copies.
void bindMeta(sql::Stmt& s, const model::MessageMeta& m) {
  s.bindRef(1, m.AccountID).bindRef(2, m.Folder).bind(3, int64_t{m.UID}).bind(4, dateMillis(m.Date));
  s.bindRef(5, m.From).bindRef(6, m.FromName).bindRef(7, m.To).bindRef(8, m.Subject);
  s.bind(9, int64_t{m.Seen}).bind(10, int64_t{m.Flagged}).bind(11, int64_t{m.HasAttach});
  s.bindRef(12, m.Snippet).bind(13, m.Size).bindRef(14, m.Path);
}

Result<model::MessageMeta> decodeRow(const sql::Stmt& s) {
  model::MessageMeta m;
  m.AccountID = s.text(0);
  m.Folder = s.text(1);
  const int64_t uid = s.int64(2);
  // The check comes before the cast: 4294967296 would otherwise turn into UID 0 and name another
  // message.
  if (uid < 0 || uid > std::numeric_limits<uint32_t>::max())
    return Error("msgindex: uid " + std::to_string(uid) + " out of range");
  m.UID = static_cast<uint32_t>(uid);
  const int64_t date = s.int64(3);
  if (date != 0) m.Date = model::Instant::fromUnixMillisLocal(date);
  m.From = s.text(4);
  m.FromName = s.text(5);
  m.To = s.text(6);
  m.Subject = s.text(7);
  m.Seen = s.int64(8) != 0;
  m.Flagged = s.int64(9) != 0;
  m.HasAttach = s.int64(10) != 0;
  m.Snippet = s.text(11);
  m.Size = s.int64(12);
  m.Path = s.text(13);
  return m;
}

// Steps a bound statement to the end, decoding every row; resets it afterwards.
Result<std::vector<model::MessageMeta>> collect(sql::Stmt& s) {
  std::vector<model::MessageMeta> out;
  for (;;) {
    auto row = s.step();
    if (!row) {
      // Statements are kept and reused, so they are reset on failure too. One left in the middle
      // would hold its read transaction open after the connection has gone back to the pool.
      s.reset();
      return row.error();
    }
    if (!*row) break;
    auto m = decodeRow(s);
    if (!m) {
      s.reset();
      return m.error();
    }
    out.push_back(std::move(*m));
  }
  s.reset();
  return out;
}

// Checks an existing file before the schema is created in it; the error names the file.
Status checkShape(sql::Conn& c, const std::string& path) {
  auto tables = sql::tableNames(c.get());
  if (!tables) return Error(path + ": " + tables.error().message());
  auto cols = sql::columnNames(c.get(), "messages");
  if (!cols) return Error(path + ": " + cols.error().message());
  // No columns means that there is no messages table. A file without tables is accepted as new; a
  // file with other tables is refused, so the schema is not created inside some other database.
  if (cols->empty()) {
    if (tables->empty()) return {};
    std::string list;
    for (const auto& t : *tables) list += (list.empty() ? "" : ", ") + t;
    return Error(path + ": not a message index (tables: " + list + ")");
  }
  const bool current = cols->size() == kColumns.size();
  const bool before = cols->size() == kColumnsBeforeThreads;
  // The length is tested first, which keeps std::equal within kColumns. A file with 14 columns is
  // compared with the first 14 names, so both order and names have to match.
  if ((!current && !before) || !std::equal(cols->begin(), cols->end(), kColumns.begin()))
    return Error(path + ": not a message index (table messages has other columns)");
  auto version = c.queryInt("PRAGMA user_version");
  if (!version) return Error(path + ": " + version.error().message());
  if (*version > kFileVersion)
    return Error(path + ": message index of a newer version (" + std::to_string(*version) + ")");
  return {};
}

// Brings an older file to the current shape inside the caller's transaction.
Status migrate(sql::Conn& c) {
  // The columns in the file decide, not its version number. A table just created by kSchema
  // already has 16 and is left alone; one with 14 gets the two conversation columns.
  auto cols = sql::columnNames(c.get(), "messages");
  if (!cols) return cols.error();
  if (cols->size() == kColumnsBeforeThreads) KESTRO_TRY_STATUS(c.exec(kMigrateToV1));
  return {};
}

// The subject a message without IDs is grouped by: leading reply and forward prefixes (in the
// languages the interface knows) removed, trimmed, ASCII letters lower-cased.
std::string conversationSubject(std::string_view subject) {
  // The entries are in lower case because the subject is lowered before the comparison; the last
  // one is spelled in UTF-8 bytes.
  static constexpr std::array<std::string_view, 8> kPrefixes = {"re", "fwd", "fw", "aw",
                                                                "wg", "rv",  "tr", "r\xc4\x83sp"};
  // Same length as the subject: ASCII letters and the Romanian capital A-breve lower-cased.
  std::string s(subject);
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] >= 'A' && s[k] <= 'Z') s[k] = static_cast<char>(s[k] - 'A' + 'a');
    if (s[k] == '\xc4' && k + 1 < s.size() && s[k + 1] == '\x82') s[++k] = '\x83';
  }
  const auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  const auto skipSpace = [&](size_t k) {
    while (k < s.size() && isSpace(s[k])) ++k;
    return k;
  };
  // i is where the text after the last accepted prefix begins, and each round removes one. "Re: FW
  // : Hello" loses "re:", then "fw :", and ends as "hello". "Report" also starts with "re" but has
  // no colon after it, so it stays whole.
  size_t i = 0;
  for (bool matched = true; matched;) {
    matched = false;
    const size_t j = skipSpace(i);
    for (auto p : kPrefixes) {
      if (s.compare(j, p.size(), p) != 0) continue;
      const size_t k = skipSpace(j + p.size());
      if (k < s.size() && s[k] == ':') {
        i = k + 1;
        matched = true;
        break;
      }
    }
  }
  size_t b = skipSpace(i), e = s.size();
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A key of each kind never equals one of another: Message-IDs hold no blank.
std::string subjectKey(const ThreadHeads& h) {
  // The subject "Re: Hello" gives "s hello" and so joins other messages with that subject. An
  // empty one gives a key made of folder and UID, such as "u INBOX\n42", so that messages without
  // IDs and subject are not thrown together.
  auto subject = conversationSubject(h.Subject);
  if (subject.empty()) return "u " + h.Folder + "\n" + std::to_string(h.UID);
  return "s " + subject;
}

}  // namespace

struct MsgIndex::Impl {
  std::string path;

  // Guards idle, readersOpen and closed.
  std::mutex poolMu;
  std::condition_variable poolCv;
  std::vector<std::unique_ptr<PConn>> idle;
  // Counts the reader connections that are idle, lent out or just being opened, so the limit holds
  // while an open is still under way.
  int readersOpen = 0;
  bool closed = false;

  // Writes hold rw exclusively for their whole transaction; the cached reads (Range, Count)
  // hold it shared, so the key lists always match what this process committed.
  std::shared_mutex rw;
  // Writers pass here first and hold it while they wait, so a stream of readers cannot starve them.
  std::mutex turnstile;
  // Members are initialised in declaration order, so the turnstile is taken before rw and released
  // after it. While a writer waits for the present readers to finish, new readers stop at the
  // turnstile.
  struct WriteLock {
    std::lock_guard<std::mutex> turn;
    std::unique_lock<std::shared_mutex> excl;
    explicit WriteLock(Impl& i) : turn(i.turnstile), excl(i.rw) {}
  };
  // A reader passes through the turnstile and lets go of it at once; holding it would let only one
  // reader in at a time.
  std::shared_lock<std::shared_mutex> readLock() {
    { std::lock_guard turn(turnstile); }
    return std::shared_lock(rw);
  }
  std::mutex cacheMu;  // the writer connection outside writes, the cache map, use ticks
  // Null after Close, which is how the methods that use it recognise a closed index.
  std::unique_ptr<PConn> writer;
  // Per folder: the exact row count, and once an offset page was asked for, the key list; the
  // conversations and the unread and flagged rows' keys once a list of them was asked for.
  struct FolderCache {
    int64_t count = 0;
    // While a has-flag is false its list is empty and writes pass it by. The flag is set only
    // after the whole list has been read, so a list in use is complete.
    bool hasKeys = false;
    OrderedKeys keys;
    bool hasConvs = false, hasUnread = false, hasFlagged = false;
    ConversationKeys convs;
    OrderedKeys unread, flagged;
    // The value of tick at the last folderCache call for this folder; the entry with the smallest
    // one is dropped when the cache is full.
    uint64_t lastUse = 0;
  };
  // A map keeps its elements in place when others are added or removed, so a FolderCache pointer
  // stays valid until its own entry is erased or the cache is cleared.
  std::map<std::pair<std::string, std::string>, FolderCache, std::less<>> cache;
  uint64_t tick = 0;
  std::mutex addedMu;
  std::function<void()> onAdded;
  // -1 until the first check. checkExternal stores -2 when the version could not be read.
  int64_t dataVersion = -1;

  // Holds a pooled connection for one call and gives it back when destroyed. A moved-from lease
  // holds nothing and so returns nothing. Statements taken from the connection may be used only
  // while the lease lives.
  class Lease {
   public:
    Lease(Impl* impl, std::unique_ptr<PConn> c) : impl_(impl), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (c_) impl_->release(std::move(c_));
    }
    PConn* operator->() { return c_.get(); }

   private:
    Impl* impl_;
    std::unique_ptr<PConn> c_;
  };

  Result<Lease> acquire() {
    std::unique_lock lock(poolMu);
    // With all five readers lent out the caller waits here until one is released, an open fails or
    // the index is closed.
    poolCv.wait(lock, [&] { return closed || !idle.empty() || readersOpen < kMaxReaders; });
    if (closed) return closedError();
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return Lease(this, std::move(c));
    }
    // The place is reserved before the lock is dropped, so the slow open runs unlocked and others
    // still cannot exceed the limit.
    ++readersOpen;
    lock.unlock();
    auto c = openConn(path);
    if (!c) {
      // A failed open gives its place back and wakes one waiter, who may try to open a connection
      // in turn.
      lock.lock();
      --readersOpen;
      poolCv.notify_one();
      return c.error();
    }
    return Lease(this, std::move(*c));
  }

  void release(std::unique_ptr<PConn> c) {
    std::lock_guard lock(poolMu);
    // Close counts out only the idle connections. One that was lent out at that time comes back
    // here and is destroyed instead of being pooled.
    if (closed) {
      --readersOpen;
      return;  // closes it
    }
    idle.push_back(std::move(c));
    poolCv.notify_one();
  }

  // Drops the key lists when another connection changed the file since we last looked. Called
  // with cacheMu held and no write in progress.
  void checkExternal() {
    // Stays at -2 when the version cannot be read; the cache is then cleared, because nothing
    // shows that it still matches the file.
    int64_t v = -2;
    if (auto s = writer->stmt(kDataVersion); s) {
      if (auto row = (*s)->step(); row && *row) v = (*s)->int64(0);
      (*s)->reset();
    }
    // SQLite changes data_version for a connection when a different connection commits, so this
    // writer's own commits leave the lists in place. Clearing makes earlier FolderCache pointers
    // invalid, so this check has to run before entries are looked up.
    if (v != dataVersion || v < 0) cache.clear();
    dataVersion = v;
  }

  // Looks in memory only. Writes use it because a folder that is not cached has no lists to bring
  // up to date.
  FolderCache* findCache(std::string_view account, std::string_view folder) {
    auto it = cache.find(std::make_pair(std::string(account), std::string(folder)));
    return it == cache.end() ? nullptr : &it->second;
  }

  // The folder's cache entry, read from the file when missing (the key list only when withKeys).
  // cacheMu held.
  Result<FolderCache*> folderCache(std::string_view account, std::string_view folder, bool withKeys) {
    FolderCache* fc = findCache(account, folder);
    // An entry made by Count has no key list. When a page then asks for one, the keys are read
    // into the same entry and its other lists are kept.
    if (fc && (fc->hasKeys || !withKeys)) {
      fc->lastUse = ++tick;
      return fc;
    }
    // Rows are gathered in locals first, so a read that fails halfway leaves the cache as it was.
    std::vector<ListKey> keys;
    int64_t count = 0;
    auto s = writer->stmt(withKeys ? kKeys : kCount);
    if (!s) return s.error();
    (*s)->bind(1, account).bind(2, folder);
    for (;;) {
      auto row = (*s)->step();
      if (!row) {
        (*s)->reset();
        return row.error();
      }
      if (!*row) break;
      if (withKeys)
        keys.push_back({(*s)->int64(0), (*s)->int64(1)});
      else
        count = (*s)->int64(0);
    }
    (*s)->reset();
    if (!fc) {
      // The least recently used entry makes room. Entries touched earlier in the same merged read
      // have newer ticks, so with at most kMaxCachedFolders folders in the list an older entry is
      // chosen and the pointers already taken stay valid.
      if (cache.size() >= kMaxCachedFolders) {
        auto oldest = cache.begin();
        for (auto it = cache.begin(); it != cache.end(); ++it)
          if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        cache.erase(oldest);
      }
      fc = &cache[std::make_pair(std::string(account), std::string(folder))];
    }
    if (withKeys) {
      fc->keys.assign(keys);
      fc->hasKeys = true;
      // The count is taken from the list just read, so that the two agree even if an earlier count
      // was already stored.
      fc->count = static_cast<int64_t>(keys.size());
    } else {
      fc->count = count;
    }
    fc->lastUse = ++tick;
    return fc;
  }

  // The folder's conversations, read once from the file. cacheMu held.
  Status loadConvs(FolderCache* fc, std::string_view account, std::string_view folder) {
    if (fc->hasConvs) return {};
    auto s = writer->stmt(kConvRows);
    if (!s) return s.error();
    (*s)->bind(1, account).bind(2, folder);
    // Filled apart from the entry and moved in when complete, so an error does not leave half of
    // the conversations behind.
    ConversationKeys convs;
    for (;;) {
      auto row = (*s)->step();
      if (!row) {
        (*s)->reset();
        return row.error();
      }
      if (!*row) break;
      const ListKey k{(*s)->int64(0), (*s)->int64(1)};
      // A row without a thread is put in as a conversation of its own, so it is listed at once;
      // SetThreads moves it to its real one later.
      convs.put(k.uid, k, (*s)->isNull(2) ? ConversationKeys::alone(k.uid) : (*s)->text(2));
    }
    (*s)->reset();
    fc->convs = std::move(convs);
    fc->hasConvs = true;
    return {};
  }

  // The keys of the folder's unread or flagged rows. cacheMu held.
  Result<OrderedKeys*> filtered(FolderCache* fc, std::string_view account, std::string_view folder, ListFilter filter) {
    // The full list is returned without a check, so the caller must have asked folderCache for the
    // keys beforehand.
    if (filter == ListFilter::All) return &fc->keys;
    const bool unread = filter == ListFilter::Unread;
    bool& has = unread ? fc->hasUnread : fc->hasFlagged;
    OrderedKeys& list = unread ? fc->unread : fc->flagged;
    if (has) return &list;
    auto s = writer->stmt(unread ? kUnreadKeys : kFlaggedKeys);
    if (!s) return s.error();
    (*s)->bind(1, account).bind(2, folder);
    std::vector<ListKey> keys;
    for (;;) {
      auto row = (*s)->step();
      if (!row) {
        (*s)->reset();
        return row.error();
      }
      if (!*row) break;
      keys.push_back({(*s)->int64(0), (*s)->int64(1)});
    }
    (*s)->reset();
    list.assign(keys);
    has = true;
    return &list;
  }

  // A row's keys leave (or join) the folder's lists. cacheMu held.
  static void followRow(FolderCache& fc, int64_t uid, std::optional<ListKey> from, const ListKey& to, bool added,
                        bool seen, bool flagged) {
    if (fc.hasKeys) {
      // The old place goes before the new one is added, or the message would appear twice: when
      // UID 7 moves from date 100 to 200, {100, 7} leaves and {200, 7} joins.
      if (from) fc.keys.erase(*from);
      fc.keys.insert(to);
    }
    if (fc.hasConvs) {
      // A new row has no thread in the file yet, so it stands alone here too. A moved row stays in
      // its conversation and changes only its place; a row with neither change needs nothing.
      if (added)
        fc.convs.put(uid, to, ConversationKeys::alone(uid));
      else if (from)
        fc.convs.move(uid, to);
    }
    followFlags(fc, from, to, seen, flagged);
  }
  static void followFlags(FolderCache& fc, std::optional<ListKey> from, const ListKey& to, bool seen, bool flagged) {
    // The former flag value is not known here, so the key is inserted or erased by the new value
    // alone. Either call may therefore meet a key that is already there or already gone.
    const auto follow = [&](OrderedKeys& l, bool in) {
      if (from) l.erase(*from);
      if (in)
        l.insert(to);
      else
        l.erase(to);
    };
    if (fc.hasUnread) follow(fc.unread, !seen);
    if (fc.hasFlagged) follow(fc.flagged, flagged);
  }
  // Leaves the row count to the caller, which has to lower it itself.
  static void dropRow(FolderCache& fc, const ListKey& k) {
    if (fc.hasKeys) fc.keys.erase(k);
    if (fc.hasConvs) fc.convs.erase(k.uid);
    if (fc.hasUnread) fc.unread.erase(k);
    if (fc.hasFlagged) fc.flagged.erase(k);
  }

  // A list change noted while the transaction is open and applied after it. The pointer stays good
  // because cacheMu is held throughout and no entry is erased in between.
  struct KeyChange {
    FolderCache* fc;
    bool added;
    // Set only when the stored date really changed; empty means that the row's key is new or
    // unchanged.
    std::optional<ListKey> from;
    ListKey to;
    bool seen, flagged;
  };

  Status upsertAll(const model::MessageMeta* metas, size_t n) {
    bool added = false;
    // The locks are released when this returns, so the hook below may call back into the index
    // without blocking on itself.
    KESTRO_TRY_STATUS(upsertLocked(metas, n, &added));
    // One call of the hook covers the whole batch, however many rows were new; a batch that only
    // updated rows does not call it.
    if (added) {
      std::function<void()> hook;
      {
        std::lock_guard lock(addedMu);
        // Copied under the lock and called outside it, so that the hook can be replaced while it
        // runs.
        hook = onAdded;
      }
      if (hook) hook();
    }
    return {};
  }

  // Upserts the rows inside one transaction; the key lists change only after the commit.
  Status upsertLocked(const model::MessageMeta* metas, size_t n, bool* anyAdded) {
    WriteLock wlock(*this);
    std::lock_guard clock(cacheMu);
    if (!writer) return closedError();
    // Comes before the entries are looked up, so lists made stale by another connection are
    // dropped instead of being carried forward.
    checkExternal();
    auto tx = sql::Tx::begin(writer->conn.get());
    if (!tx) return tx.error();
    auto s = writer->stmt(kUpsert);
    if (!s) return s.error();
    std::vector<KeyChange> changes;
    // The cache entry is looked up only when account or folder differs from the row before, so a
    // batch sorted by folder costs one lookup per folder.
    const model::MessageMeta* last = nullptr;
    FolderCache* fc = nullptr;
    for (size_t i = 0; i < n; ++i) {
      const auto& m = metas[i];
      if (!last || last->AccountID != m.AccountID || last->Folder != m.Folder)
        fc = cache.empty() ? nullptr : findCache(m.AccountID, m.Folder);
      last = &m;
      // The triggers set these two but do not clear them. Without the reset, the previous row's
      // result would be counted for this one as well.
      movedDate.reset();
      rowAdded = false;
      bindMeta(**s, m);
      if (auto st = (*s)->exec(); !st) return st.error();
      *anyAdded = *anyAdded || rowAdded;
      if (fc) {
        KeyChange c{fc, rowAdded, std::nullopt, {dateMillis(m.Date), int64_t{m.UID}}, m.Seen, m.Flagged};
        if (movedDate) c.from = ListKey{*movedDate, int64_t{m.UID}};
        changes.push_back(c);
      }
    }
    // A failure up to this point returns with the lists untouched, since the changes have only
    // been collected.
    KESTRO_TRY_STATUS(tx->commit());
    // A row that existed keeps its key unless the trigger reported a date change; inserting a
    // key that is present changes nothing.
    for (const auto& c : changes) {
      if (c.added) ++c.fc->count;
      followRow(*c.fc, c.to.uid, c.from, c.to, c.added, c.seen, c.flagged);
    }
    return {};
  }

  // Set by the writer connection's temporary triggers during one upsert: whether it inserted a
  // row, and the old date when it changed a stored date, so that counts and key lists follow
  // without reading the row first.
  bool rowAdded = false;
  // The date that the row had before the upsert; together with its UID it is the key to erase from
  // the lists.
  std::optional<int64_t> movedDate;

  static void onRowAdded(sqlite3_context* ctx, int, sqlite3_value**) {
    static_cast<Impl*>(sqlite3_user_data(ctx))->rowAdded = true;
    // The triggers call this through SELECT, which needs a value; NULL is returned and not used.
    sqlite3_result_null(ctx);
  }
  static void onDateMoved(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* self = static_cast<Impl*>(sqlite3_user_data(ctx));
    if (argc == 1) self->movedDate = sqlite3_value_int64(argv[0]);
    sqlite3_result_null(ctx);
  }

  // The triggers live in the connection's TEMP schema: nothing is added to the file.
  Status installTriggers() {
    sqlite3* db = writer->conn.get();
    // The address of this Impl is registered with the connection, so the object must not move. It
    // lives behind a unique_ptr, and moving that pointer leaves the address as it is.
    int rc = sqlite3_create_function_v2(db, "kestro_row_added", 0, SQLITE_UTF8, this, &Impl::onRowAdded, nullptr,
                                        nullptr, nullptr);
    if (rc == SQLITE_OK)
      rc = sqlite3_create_function_v2(db, "kestro_date_moved", 1, SQLITE_UTF8, this, &Impl::onDateMoved, nullptr,
                                      nullptr, nullptr);
    if (rc != SQLITE_OK) return sql::lastError(db, rc);
    // An upsert that meets an existing row fires the update trigger and not the insert one. Its
    // SET list always names date, so the WHEN clause is needed to leave out rows whose date stayed
    // the same.
    return writer->conn.exec(
        "CREATE TEMP TRIGGER IF NOT EXISTS kestro_row_added AFTER INSERT ON main.messages "
        "BEGIN SELECT kestro_row_added(); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS kestro_date_moved AFTER UPDATE OF date ON main.messages "
        "WHEN old.date <> new.date BEGIN SELECT kestro_date_moved(old.date); END;");
  }
};

MsgIndex::MsgIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MsgIndex::~MsgIndex() {
  Close();
}

Result<std::unique_ptr<MsgIndex>> MsgIndex::OpenMsgIndex(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  auto w = openConn(path);
  if (!w) return w.error();
  auto& c = (*w)->conn;
  // The shape is checked before the schema runs, so no tables are added to a file that belongs to
  // something else.
  KESTRO_TRY_STATUS(checkShape(c, path));
  {
    // Creation, migration and indexes share one transaction, so a failure in between does not
    // commit a half-converted table. The order matters: kSchemaTail indexes the thread column,
    // which an older file has only after migrate.
    auto tx = sql::Tx::begin(c.get());
    if (!tx) return Error(path + ": " + tx.error().message());
    if (auto st = c.exec(kSchema); !st) return Error(path + ": " + st.error().message());
    if (auto st = migrate(c); !st) return Error(path + ": " + st.error().message());
    if (auto st = c.exec(kSchemaTail); !st) return Error(path + ": " + st.error().message());
    if (auto st = tx->commit(); !st) return Error(path + ": " + st.error().message());
  }
  impl->writer = std::move(*w);
  // Needs the finished table and impl->writer, so it follows both. The triggers are lost with the
  // connection and are set up again at each open.
  if (auto st = impl->installTriggers(); !st) return Error(path + ": " + st.error().message());
  {
    std::lock_guard lock(impl->cacheMu);
    impl->checkExternal();
  }
  return std::unique_ptr<MsgIndex>(new MsgIndex(std::move(impl)));
}

void MsgIndex::Close() {
  if (!impl_) return;
  // Waits for running writes and for reads that hold rw. Reads that hold just a pooled connection
  // finish on it and hand it back afterwards.
  Impl::WriteLock wlock(*impl_);
  std::lock_guard clock(impl_->cacheMu);
  {
    std::lock_guard plock(impl_->poolMu);
    impl_->closed = true;
    // Connections still lent out stay in the count until release discounts them. Waiters in
    // acquire are woken below and get the closed error. A second Close finds nothing idle and no
    // writer, so the destructor may call it again.
    impl_->readersOpen -= static_cast<int>(impl_->idle.size());
    impl_->idle.clear();
    impl_->poolCv.notify_all();
  }
  impl_->writer.reset();
  impl_->cache.clear();
}

void MsgIndex::SetOnAdded(std::function<void()> hook) {
  // Replaces the previous hook; an empty function turns the call off.
  std::lock_guard lock(impl_->addedMu);
  impl_->onAdded = std::move(hook);
}

Status MsgIndex::Upsert(const model::MessageMeta& m) {
  return impl_->upsertAll(&m, 1);
}

Status MsgIndex::UpsertMetas(const std::vector<model::MessageMeta>& metas) {
  if (metas.empty()) return {};
  return impl_->upsertAll(metas.data(), metas.size());
}

// Changes texts and the attachment mark but no date or flag, so no cached list has to follow. A
// UID without a row updates nothing and is not an error, and an empty snippet keeps the stored
// one.
Status MsgIndex::UpdateTexts(const std::vector<model::MessageMeta>& metas) {
  if (metas.empty()) return {};
  Impl::WriteLock wlock(*impl_);
  if (!impl_->writer) return closedError();
  impl_->checkExternal();
  auto tx = sql::Tx::begin(impl_->writer->conn.get());
  if (!tx) return tx.error();
  auto s = impl_->writer->stmt(kUpdateTexts);
  if (!s) return s.error();
  for (const auto& m : metas) {
    (*s)->bind(1, m.AccountID).bind(2, m.Folder).bind(3, int64_t{m.UID});
    (*s)->bind(4, m.From).bind(5, m.FromName).bind(6, m.To).bind(7, m.Subject);
    (*s)->bind(8, int64_t{m.HasAttach ? 1 : 0}).bind(9, m.Snippet);
    if (auto st = (*s)->exec(); !st) return st.error();
  }
  return tx->commit();
}

Result<model::MessageMeta> MsgIndex::Get(std::string_view account, std::string_view folder, uint32_t uid) {
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto s = (*c)->stmt(kGet);
  if (!s) return s.error();
  (*s)->bind(1, account).bind(2, folder).bind(3, int64_t{uid});
  auto rows = collect(**s);
  if (!rows) return rows.error();
  // A missing row is an error with its own code, so callers can tell it from a failed read.
  if (rows->empty()) return Error("sql: no rows in result set", std::string(errc::kNoRows));
  return std::move(rows->front());
}

// Pages by key instead of offset, so it needs no list in memory and its depth does not matter. The
// caller passes the date and UID of the last row it has: after (1000, 7) comes (1000, 6) and then
// older dates, but not (1000, 7) again.
Result<std::vector<model::MessageMeta>> MsgIndex::Page(std::string_view account, std::string_view folder,
                                                       int64_t beforeDateMs, int64_t beforeUID, int64_t limit) {
  if (limit <= 0) limit = 100;
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto s = (*c)->stmt(kPage);
  if (!s) return s.error();
  (*s)->bind(1, account).bind(2, folder).bind(3, beforeDateMs).bind(4, beforeUID).bind(5, limit);
  return collect(**s);
}

Result<std::vector<model::MessageMeta>> MsgIndex::Range(std::string_view account, std::string_view folder,
                                                        int64_t offset, int64_t limit) {
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;
  // Held until the rows are read, so that no write of this index can come between finding the key
  // and reading from it.
  auto rlock = impl_->readLock();
  ListKey from;
  {
    std::lock_guard clock(impl_->cacheMu);
    if (!impl_->writer) return closedError();
    impl_->checkExternal();
    auto fc = impl_->folderCache(account, folder, true);
    if (!fc) return fc.error();
    if (static_cast<uint64_t>(offset) >= (*fc)->keys.size()) return std::vector<model::MessageMeta>{};
    // With keys (300,9), (200,4), (200,2), (100,1), offset 2 gives (200,2), and the query returns
    // that row and (100,1). The database seeks to the key instead of stepping over the skipped
    // rows.
    from = (*fc)->keys.at(static_cast<size_t>(offset));
  }
  // cacheMu is already released here, so a call that waits for a free connection does not hold up
  // others that need the lists.
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto s = (*c)->stmt(kRangeFrom);
  if (!s) return s.error();
  (*s)->bind(1, account).bind(2, folder).bind(3, from.date).bind(4, from.uid).bind(5, limit);
  return collect(**s);
}

Result<std::vector<model::MessageMeta>> MsgIndex::AllMetas(std::string_view account, std::string_view folder) {
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto s = (*c)->stmt(kAll);
  if (!s) return s.error();
  (*s)->bind(1, account).bind(2, folder);
  return collect(**s);
}

Result<int64_t> MsgIndex::Count(std::string_view account, std::string_view folder) {
  auto rlock = impl_->readLock();
  std::lock_guard clock(impl_->cacheMu);
  if (!impl_->writer) return closedError();
  impl_->checkExternal();
  // The rows are counted in the file when the folder has no entry yet; after that upserts and
  // single deletes keep the number current.
  auto fc = impl_->folderCache(account, folder, false);
  if (!fc) return fc.error();
  return (*fc)->count;
}

namespace {

Status checkMerged(const std::vector<FolderRef>& folders) {
  // An unfiltered list needs the keys of all its folders in the cache at the same time; with more
  // folders, loading one would push out another that is still in use.
  if (folders.size() > kMaxCachedFolders)
    return Error("msgindex: " + std::to_string(folders.size()) + " folders in one list (at most " +
                 std::to_string(kMaxCachedFolders) + ")");
  return {};
}

// Merges per-folder lists already in list order; ties on the date go to the earlier folder.
std::vector<model::MessageMeta> mergeByDate(std::vector<std::vector<model::MessageMeta>>& parts, size_t skip,
                                            size_t limit) {
  std::vector<model::MessageMeta> out;
  std::vector<size_t> at(parts.size(), 0);
  // Rows before skip are walked over but not copied out. With dates 9, 5 in the first list and 9,
  // 7 in the second, skip 1 and limit 2, the first list's 9 is passed over and the second list's 9
  // and 7 are returned.
  for (size_t n = 0; n < skip + limit; ++n) {
    size_t best = parts.size();
    int64_t bestDate = 0;
    for (size_t j = 0; j < parts.size(); ++j) {
      if (at[j] >= parts[j].size()) continue;
      const int64_t d = dateMillis(parts[j][at[j]].Date);
      // The strict comparison leaves a tie with the earlier list. mergedWindow breaks ties the
      // same way, so pages from the two paths fit together.
      if (best == parts.size() || d > bestDate) {
        best = j;
        bestDate = d;
      }
    }
    if (best == parts.size()) break;
    if (n >= skip) out.push_back(std::move(parts[best][at[best]]));
    ++at[best];
  }
  return out;
}

}  // namespace

Result<std::vector<model::MessageMeta>> MsgIndex::RangeMerged(const std::vector<FolderRef>& folders, ListFilter filter,
                                                              int64_t offset, int64_t limit) {
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;
  if (filter == ListFilter::All) KESTRO_TRY_STATUS(checkMerged(folders));
  std::vector<std::vector<model::MessageMeta>> parts(folders.size());
  // Near the top, each folder's first offset + limit rows merged answer without reading any key
  // list; so do the unread and flagged rows of more folders than the key lists are kept for.
  constexpr int64_t kHeadRows = 2000;
  // Offset 1950 with limit 50 makes 2000 and is answered here; offset 1960 makes 2010 and goes
  // through the key lists. Each folder has to supply offset + limit rows, because the whole window
  // may come from one of them.
  if (offset + limit <= kHeadRows || folders.size() > kMaxCachedFolders) {
    auto c = impl_->acquire();
    if (!c) return c.error();
    auto s = (*c)->stmt(filter == ListFilter::Unread    ? kUnreadHead
                        : filter == ListFilter::Flagged ? kFlaggedHead
                                                        : kRangeFrom);
    if (!s) return s.error();
    // As both date and UID bound, the largest value lets every row pass, so kRangeFrom starts at
    // the newest one.
    constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
    for (size_t j = 0; j < folders.size(); ++j) {
      (*s)->bind(1, folders[j].Account).bind(2, folders[j].Folder);
      if (filter == ListFilter::All)
        (*s)->bind(3, kTop).bind(4, kTop).bind(5, offset + limit);
      else
        (*s)->bind(3, offset + limit);
      auto rows = collect(**s);
      if (!rows) return rows.error();
      parts[j] = std::move(*rows);
    }
    return mergeByDate(parts, static_cast<size_t>(offset), static_cast<size_t>(limit));
  }
  auto rlock = impl_->readLock();
  MergedWindow w;
  std::vector<ListKey> firsts(folders.size());
  {
    std::lock_guard clock(impl_->cacheMu);
    if (!impl_->writer) return closedError();
    impl_->checkExternal();
    // These pointers lead into the cache and are used only while cacheMu is held. What is needed
    // later, the first key of each folder, is copied into firsts.
    std::vector<const OrderedKeys*> lists;
    for (const auto& f : folders) {
      // Unread and flagged lists do not need the full key list, so for them just the entry is made
      // and filtered loads its own keys.
      auto fc = impl_->folderCache(f.Account, f.Folder, filter == ListFilter::All);
      if (!fc) return fc.error();
      auto l = impl_->filtered(*fc, f.Account, f.Folder, filter);
      if (!l) return l.error();
      lists.push_back(*l);
    }
    w = mergedWindow(lists, static_cast<size_t>(offset), static_cast<size_t>(limit));
    for (size_t j = 0; j < folders.size(); ++j)
      if (w.take[j] > 0) firsts[j] = lists[j]->at(w.start[j]);
  }
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto s = (*c)->stmt(filter == ListFilter::Unread    ? kUnreadFrom
                      : filter == ListFilter::Flagged ? kFlaggedFrom
                                                      : kRangeFrom);
  if (!s) return s.error();
  for (size_t j = 0; j < folders.size(); ++j) {
    // A folder with no row in the window is not queried; its entry in firsts was not filled.
    if (w.take[j] == 0) continue;
    (*s)->bind(1, folders[j].Account).bind(2, folders[j].Folder).bind(3, firsts[j].date).bind(4, firsts[j].uid);
    (*s)->bind(5, static_cast<int64_t>(w.take[j]));
    auto rows = collect(**s);
    if (!rows) return rows.error();
    parts[j] = std::move(*rows);
  }
  std::vector<model::MessageMeta> out;
  out.reserve(w.from.size());
  std::vector<size_t> at(folders.size(), 0);
  // from lists the source folder of each row in merged order, and at is the next unread row per
  // folder. With from = 0, 1, 1 the result is the first row of folder 0 and then two rows of
  // folder 1.
  for (size_t j : w.from) {
    // The shared lock keeps out this index's writes but not those of another process, which may
    // have removed rows since the keys were read. That ends in an error instead of a read past the
    // end.
    if (at[j] >= parts[j].size()) return Error("msgindex: a folder's rows changed while its page was read");
    out.push_back(std::move(parts[j][at[j]++]));
  }
  return out;
}

Result<int64_t> MsgIndex::CountMerged(const std::vector<FolderRef>& folders, ListFilter filter) {
  int64_t total = 0;
  if (filter == ListFilter::All) {
    for (const auto& f : folders) {
      // Count takes and releases the locks for one folder at a time, so a write may fall between
      // two folders of the same total.
      auto n = Count(f.Account, f.Folder);
      if (!n) return n.error();
      total += *n;
    }
    return total;
  }
  auto c = impl_->acquire();
  if (!c) return c.error();
  // Unread and flagged totals are counted in the file at each call, where the partial indexes
  // cover just the matching rows.
  auto s = (*c)->stmt(filter == ListFilter::Unread ? kUnreadCount : kFlaggedCount);
  if (!s) return s.error();
  for (const auto& f : folders) {
    (*s)->bind(1, f.Account).bind(2, f.Folder);
    auto row = (*s)->step();
    if (row && *row) total += (*s)->int64(0);
    (*s)->reset();
    if (!row) return row.error();
  }
  return total;
}

Status MsgIndex::Delete(std::string_view account, std::string_view folder, uint32_t uid) {
  Impl::WriteLock wlock(*impl_);
  std::lock_guard clock(impl_->cacheMu);
  if (!impl_->writer) return closedError();
  impl_->checkExternal();
  auto s = impl_->writer->stmt(kDelete);
  if (!s) return s.error();
  (*s)->bind(1, account).bind(2, folder).bind(3, int64_t{uid});
  std::optional<int64_t> date;
  // There is no explicit transaction, so the statement has to run to its end to commit. The cached
  // lists are changed after that.
  for (;;) {
    auto row = (*s)->step();
    if (!row) {
      (*s)->reset();
      return row.error();
    }
    if (!*row) break;
    date = (*s)->int64(0);
  }
  (*s)->reset();
  // Without a returned date there was no such row, and the count and lists stay as they are;
  // deleting a missing UID is not an error.
  if (date)
    if (auto* fc = impl_->findCache(account, folder)) {
      --fc->count;
      Impl::dropRow(*fc, {*date, int64_t{uid}});
    }
  return {};
}

Result<std::vector<uint32_t>> MsgIndex::UIDs(std::string_view account, std::string_view folder) {
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto s = (*c)->stmt(kUIDs);
  if (!s) return s.error();
  (*s)->bind(1, account).bind(2, folder);
  std::vector<uint32_t> out;
  for (;;) {
    auto row = (*s)->step();
    if (!row) {
      (*s)->reset();
      return row.error();
    }
    if (!*row) break;
    out.push_back(static_cast<uint32_t>((*s)->int64(0)));
  }
  (*s)->reset();
  return out;
}

Status MsgIndex::DeleteMany(std::string_view account, std::string_view folder, const std::vector<uint32_t>& uids) {
  if (uids.empty()) return {};
  Impl::WriteLock wlock(*impl_);
  std::lock_guard clock(impl_->cacheMu);
  if (!impl_->writer) return closedError();
  impl_->checkExternal();
  // The folder's cached count and keys are rebuilt on next use rather than followed row by row.
  impl_->cache.erase(std::make_pair(std::string(account), std::string(folder)));
  // All UIDs go in one transaction, so either the whole list is removed or nothing is. If it
  // fails, the erased cache entry costs no more than a new read.
  auto tx = sql::Tx::begin(impl_->writer->conn.get());
  if (!tx) return tx.error();
  auto s = impl_->writer->stmt(kDelete);
  if (!s) return s.error();
  for (uint32_t uid : uids) {
    (*s)->bind(1, account).bind(2, folder).bind(3, int64_t{uid});
    for (;;) {
      auto row = (*s)->step();
      if (!row) {
        (*s)->reset();
        return row.error();
      }
      if (!*row) break;
    }
    (*s)->reset();
  }
  return tx->commit();
}

// Like the other deletes it leaves thread_ids alone, so a reply indexed later still finds the
// conversation of a message that is gone.
Status MsgIndex::DeleteFolder(std::string_view account, std::string_view folder) {
  Impl::WriteLock wlock(*impl_);
  std::lock_guard clock(impl_->cacheMu);
  if (!impl_->writer) return closedError();
  impl_->checkExternal();
  impl_->cache.erase(std::make_pair(std::string(account), std::string(folder)));
  auto s = impl_->writer->stmt(kDeleteFolder);
  if (!s) return s.error();
  (*s)->bind(1, account).bind(2, folder);
  return (*s)->exec();
}

// Returns the UIDs whose flags really changed: marking an already seen message as seen does not
// report it. Updates run in the order given, so for a repeated UID the last one decides, and it
// may be reported more than once.
Result<std::vector<uint32_t>> MsgIndex::SetFlags(std::string_view account, std::string_view folder,
                                                 const std::vector<FlagUpdate>& flags) {
  std::vector<uint32_t> changed;
  if (flags.empty()) return changed;
  Impl::WriteLock wlock(*impl_);
  std::lock_guard clock(impl_->cacheMu);
  if (!impl_->writer) return closedError();
  impl_->checkExternal();
  auto tx = sql::Tx::begin(impl_->writer->conn.get());
  if (!tx) return tx.error();
  auto s = impl_->writer->stmt(kSetFlags);
  if (!s) return s.error();
  // The pointers lead into the caller's vector, which outlives the call.
  std::vector<std::pair<const FlagUpdate*, int64_t>> dates;  // the changed rows with their dates
  for (const auto& f : flags) {
    (*s)->bind(1, account).bind(2, folder).bind(3, int64_t{f.UID});
    (*s)->bind(4, int64_t{f.Seen ? 1 : 0}).bind(5, int64_t{f.Flagged ? 1 : 0});
    for (;;) {
      auto row = (*s)->step();
      if (!row) {
        (*s)->reset();
        return row.error();
      }
      if (!*row) break;
      dates.emplace_back(&f, (*s)->int64(0));
    }
    (*s)->reset();
  }
  if (auto st = tx->commit(); !st) return st.error();
  auto* fc = impl_->findCache(account, folder);
  for (const auto& [f, date] : dates) {
    changed.push_back(f->UID);
    // Flags do not change a row's date, so there is no old place to clear; the key only joins or
    // leaves the unread and flagged lists.
    if (fc) Impl::followFlags(*fc, std::nullopt, {date, int64_t{f->UID}}, f->Seen, f->Flagged);
  }
  return changed;
}

Result<IndexStats> MsgIndex::Stats(std::string_view account) {
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto s = (*c)->stmt(kStats);
  if (!s) return s.error();
  (*s)->bind(1, account);
  auto row = (*s)->step();
  IndexStats out;
  // The values are copied before the reset, since the columns cannot be read after it. An account
  // without rows gives 0 and 0.
  if (row && *row) out = {(*s)->int64(0), (*s)->int64(1)};
  (*s)->reset();
  if (!row) return row.error();
  return out;
}

Result<std::vector<MsgKey>> MsgIndex::Keys() {
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto s = (*c)->stmt(kEveryKey);
  if (!s) return s.error();
  std::vector<MsgKey> out;
  for (;;) {
    auto row = (*s)->step();
    if (!row) {
      (*s)->reset();
      return row.error();
    }
    if (!*row) break;
    out.push_back({(*s)->text(0), (*s)->text(1), static_cast<uint32_t>((*s)->int64(2))});
  }
  (*s)->reset();
  return out;
}

Result<std::vector<AddressUse>> MsgIndex::AddressUses() {
  auto c = impl_->acquire();
  if (!c) return c.error();
  std::vector<AddressUse> out;
  // Senders and recipients are grouped by separate queries, so an address used both ways comes
  // back twice and the caller has to combine the entries. Recipient entries have no name.
  for (StmtId id : {kFromUses, kToUses}) {
    auto s = (*c)->stmt(id);
    if (!s) return s.error();
    for (;;) {
      auto row = (*s)->step();
      if (!row) {
        (*s)->reset();
        return row.error();
      }
      if (!*row) break;
      out.push_back({(*s)->text(0), (*s)->text(1), (*s)->int64(2), (*s)->int64(3)});
    }
    (*s)->reset();
  }
  return out;
}

// Returns rows still without a conversation, in no set order. A row leaves this set when
// SetThreads gives it a key, so taking a batch and threading it in turn works through the table;
// without that step the same rows can come back.
Result<std::vector<UnthreadedRow>> MsgIndex::Unthreaded(int64_t limit) {
  if (limit <= 0) limit = 500;
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto s = (*c)->stmt(kUnthreaded);
  if (!s) return s.error();
  (*s)->bind(1, limit);
  std::vector<UnthreadedRow> out;
  for (;;) {
    auto row = (*s)->step();
    if (!row) {
      (*s)->reset();
      return row.error();
    }
    if (!*row) break;
    out.push_back({(*s)->text(0), (*s)->text(1), static_cast<uint32_t>((*s)->int64(2)), (*s)->text(3), (*s)->text(4)});
  }
  (*s)->reset();
  return out;
}

namespace {

// The conversation key an ID belongs to, if any.
Result<std::optional<std::string>> threadOfId(sql::Stmt& s, std::string_view account, std::string_view id) {
  s.bind(1, account).bind(2, id);
  auto row = s.step();
  std::optional<std::string> out;
  if (row && *row) out = s.text(0);
  s.reset();
  if (!row) return row.error();
  return out;
}

// Serves both the moves (account, old key, new key) and the ID entries (account, ID, key); the
// arguments must follow the order of the statement's parameters.
Status run3(sql::Stmt& s, std::string_view a, std::string_view b, std::string_view c) {
  s.bind(1, a).bind(2, b).bind(3, c);
  return s.exec();
}

}  // namespace

// For each message it looks up the conversations of its parents and of its own ID, joins those it
// finds into one, and files all of these IDs and the row under it. If parent "a" belongs to
// conversation "a" and parent "b" to "b", a message "c" naming both moves the rows and IDs of "b"
// to "a" and is itself stored under "a". Messages may arrive in any order, since parents not seen
// yet are recorded as well.
Status MsgIndex::SetThreads(const std::vector<ThreadHeads>& heads) {
  if (heads.empty()) return {};
  Impl::WriteLock wlock(*impl_);
  std::lock_guard clock(impl_->cacheMu);
  if (!impl_->writer) return closedError();
  impl_->checkExternal();
  auto* w = impl_->writer.get();
  // What the folders' kept conversations must follow after the commit, in order: a merge of two
  // conversations of the row's account, or the row's own new key.
  struct Step {
    const ThreadHeads* row;
    bool merge;
    std::string from, to;
  };
  // Replayed in the same order after the commit, because a later row may be given a key that an
  // earlier merge produced.
  std::vector<Step> steps;
  auto tx = sql::Tx::begin(w->conn.get());
  if (!tx) return tx.error();
  sql::Stmt *ofId = nullptr, *putId = nullptr, *moveRows = nullptr, *moveIds = nullptr, *setRow = nullptr;
  for (auto [id, out] :
       {std::pair{kThreadOfId, &ofId}, std::pair{kPutId, &putId}, std::pair{kMoveThreadRows, &moveRows},
        std::pair{kMoveThreadIds, &moveIds}, std::pair{kSetRowThread, &setRow}}) {
    auto st = w->stmt(id);
    if (!st) return st.error();
    *out = *st;
  }
  std::vector<std::string_view> ids;
  // The conversation of every ID this call has read or written (by account, then ID), so that a
  // chain's IDs are read from the file once per call and written only when they change.
  std::unordered_map<std::string, std::optional<std::string>> known;
  // Points at the entries of known for the current message. An unordered_map keeps its elements in
  // place when it grows, so the pointers survive later insertions and show later changes to the
  // values.
  std::vector<const std::optional<std::string>*> of;
  std::string at;
  for (const auto& h : heads) {
    // Oldest ancestor first: a new conversation is named after the first message it knows of.
    ids.clear();
    for (const auto& p : h.Parents)
      if (!p.empty()) ids.push_back(p);
    if (!h.MessageID.empty()) ids.push_back(h.MessageID);
    std::string key;
    if (ids.empty()) {
      // Without IDs there is nothing to enter in thread_ids; the row is grouped by the key alone.
      key = subjectKey(h);
    } else {
      std::vector<std::string> found;
      of.clear();
      for (auto id : ids) {
        // The account is part of the lookup key because the same ID may belong to different
        // conversations in two accounts.
        at.assign(h.Account).append(1, '\n').append(id);
        auto it = known.find(at);
        if (it == known.end()) {
          auto t = threadOfId(*ofId, h.Account, id);
          if (!t) return t.error();
          // An ID that is not on file is remembered too, as an empty value, so it is looked up
          // once and not again for the next message of the chain.
          it = known.emplace(at, std::move(*t)).first;
        }
        of.push_back(&it->second);
        const auto& t = it->second;
        if (t && std::find(found.begin(), found.end(), *t) == found.end()) found.push_back(*t);
      }
      if (found.empty()) {
        key = std::string(ids.front());
      } else {
        // The message links conversations that were apart until now: they become one.
        key = *std::min_element(found.begin(), found.end());
        // The smallest name wins, so the choice does not depend on the order of the IDs. Rows and
        // IDs must move together: if an ID kept the old name, the next reply to it would open that
        // conversation again.
        for (const auto& t : found) {
          if (t == key) continue;
          KESTRO_TRY_STATUS(run3(*moveRows, h.Account, t, key));
          KESTRO_TRY_STATUS(run3(*moveIds, h.Account, t, key));
          steps.push_back({&h, true, t, key});
          const std::string prefix = h.Account + '\n';
          // The remembered IDs follow the merge, or later messages in this call would still be
          // given the old name. The prefix keeps equally named conversations of other accounts out
          // of it.
          for (auto& [k, v] : known)
            if (v == t && k.compare(0, prefix.size(), prefix) == 0) v = key;
        }
      }
      for (size_t i = 0; i < ids.size(); ++i) {
        // After a merge the entries of known already hold the new key, so IDs that were moved are
        // not written again. An ID that occurs twice in the chain is written once, because both
        // pointers lead to the same entry.
        if (*of[i] == key) continue;
        KESTRO_TRY_STATUS(run3(*putId, h.Account, ids[i], key));
        at.assign(h.Account).append(1, '\n').append(ids[i]);
        known[at] = key;
      }
    }
    setRow->bind(1, h.Account).bind(2, h.Folder).bind(3, int64_t{h.UID}).bind(4, h.MessageID).bind(5, key);
    KESTRO_TRY_STATUS(setRow->exec());
    steps.push_back({&h, false, "", std::move(key)});
  }
  KESTRO_TRY_STATUS(tx->commit());
  if (impl_->cache.empty()) return {};
  for (const auto& st : steps) {
    if (!st.merge) {
      // A row belongs to one folder, so just that folder's conversations change, and only if they
      // have been loaded; otherwise they are read with the new key on next use.
      if (auto* fc = impl_->findCache(st.row->Account, st.row->Folder); fc && fc->hasConvs)
        fc->convs.regroup(int64_t{st.row->UID}, st.to);
      continue;
    }
    // A conversation can reach across folders, so a merge is applied to every cached folder of the
    // account.
    for (auto& [where, fc] : impl_->cache)
      if (where.first == st.row->Account && fc.hasConvs) fc.convs.merge(st.from, st.to);
  }
  return {};
}

Result<std::vector<model::ConversationHead>> MsgIndex::Conversations(std::string_view account, std::string_view folder,
                                                                     int64_t offset, int64_t limit,
                                                                     const std::vector<std::string>& aside) {
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;
  auto rlock = impl_->readLock();
  std::vector<ListKey> heads;
  {
    std::lock_guard clock(impl_->cacheMu);
    if (!impl_->writer) return closedError();
    impl_->checkExternal();
    auto fc = impl_->folderCache(account, folder, false);
    if (!fc) return fc.error();
    KESTRO_TRY_STATUS(impl_->loadConvs(*fc, account, folder));
    // Gives one key for each conversation on the page. The counts are then read from the file for
    // these alone, so the cost follows the page size and not the folder size.
    heads = (*fc)->convs.slice(static_cast<size_t>(offset), static_cast<size_t>(limit));
  }
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto get = (*c)->stmt(kGetThread);
  if (!get) return get.error();
  auto members = (*c)->stmt(kThreadRowsOf);
  if (!members) return members.error();
  std::vector<model::ConversationHead> out;
  out.reserve(heads.size());
  std::unordered_set<std::string> all, unread;
  for (const auto& h : heads) {
    (*get)->bind(1, account).bind(2, folder).bind(3, h.uid);
    auto row = (*get)->step();
    // The shared lock holds back this index's own writes, so a row missing here was removed
    // through another connection.
    if (!row || !*row) {
      (*get)->reset();
      if (!row) return row.error();
      return Error("msgindex: a folder's rows changed while its conversations were read");
    }
    auto m = decodeRow(**get);
    std::optional<std::string> key;
    if (!(*get)->isNull(14)) key = (*get)->text(14);
    (*get)->reset();
    if (!m) return m.error();
    model::ConversationHead head{std::move(*m), 1, 0};
    // A row that SetThreads has not reached yet counts as a conversation of one, without looking
    // for other members.
    if (!key) {
      head.Unread = head.Latest.Seen ? 0 : 1;
      out.push_back(std::move(head));
      continue;
    }
    // Copies of one message in several folders count once; what the reader leaves out (the
    // aside folders) is not counted.
    all.clear();
    unread.clear();
    (*members)->bind(1, account).bind(2, *key);
    for (;;) {
      auto r = (*members)->step();
      if (!r) {
        (*members)->reset();
        return r.error();
      }
      if (!*r) break;
      std::string f = (*members)->text(0);
      // A set-aside folder still counts when it is the one being listed; otherwise its own
      // conversations could show a count of zero.
      if (f != folder && std::find(aside.begin(), aside.end(), f) != aside.end()) continue;
      std::string id = (*members)->text(2);
      // Rows without a Message-ID are told apart by folder and UID, so they do not collapse into
      // one.
      if (id.empty()) id = f + '\x01' + std::to_string((*members)->int64(1));
      // A message is unread if one of its counted copies is: a seen copy in one folder and an
      // unseen one in another give a Count of 1 and an Unread of 1.
      if ((*members)->int64(3) == 0) unread.insert(id);
      all.insert(std::move(id));
    }
    (*members)->reset();
    head.Count = static_cast<int64_t>(all.size());
    head.Unread = static_cast<int64_t>(unread.size());
    out.push_back(std::move(head));
  }
  return out;
}

Result<int64_t> MsgIndex::ConversationCount(std::string_view account, std::string_view folder) {
  auto rlock = impl_->readLock();
  std::lock_guard clock(impl_->cacheMu);
  if (!impl_->writer) return closedError();
  impl_->checkExternal();
  auto fc = impl_->folderCache(account, folder, false);
  if (!fc) return fc.error();
  // Loads the same lists as Conversations, so the number fits the pages that it returns.
  KESTRO_TRY_STATUS(impl_->loadConvs(*fc, account, folder));
  return static_cast<int64_t>((*fc)->convs.size());
}

Result<std::vector<model::MessageMeta>> MsgIndex::Conversation(std::string_view account, std::string_view folder,
                                                               uint32_t uid) {
  auto c = impl_->acquire();
  if (!c) return c.error();
  auto of = (*c)->stmt(kThreadOfRow);
  if (!of) return of.error();
  (*of)->bind(1, account).bind(2, folder).bind(3, int64_t{uid});
  auto row = (*of)->step();
  const bool found = row && *row;
  std::optional<std::string> key;
  if (found && !(*of)->isNull(0)) key = (*of)->text(0);
  (*of)->reset();
  if (!row) return row.error();
  if (!found) return Error("sql: no rows in result set", std::string(errc::kNoRows));
  // Without a conversation the answer is the message itself.
  if (!key) {
    auto one = (*c)->stmt(kGet);
    if (!one) return one.error();
    (*one)->bind(1, account).bind(2, folder).bind(3, int64_t{uid});
    return collect(**one);
  }
  auto s = (*c)->stmt(kThreadRows);
  if (!s) return s.error();
  (*s)->bind(1, account).bind(2, *key);
  std::vector<model::MessageMeta> out;
  // Maps a Message-ID to its place in out, so that copies of one message in several folders are
  // returned once.
  std::map<std::string, size_t, std::less<>> byId;
  for (;;) {
    auto r = (*s)->step();
    if (!r) {
      (*s)->reset();
      return r.error();
    }
    if (!*r) break;
    auto m = decodeRow(**s);
    if (!m) {
      (*s)->reset();
      return m.error();
    }
    std::string id = (*s)->text(14);
    if (!id.empty()) {
      if (auto it = byId.find(id); it != byId.end()) {
        // The copy with the earliest date stands unless a later one lies in the folder asked for
        // and the kept one does not. The replacement takes the same place in the result, so the
        // order of the conversation does not change.
        if (m->Folder == folder && out[it->second].Folder != folder) out[it->second] = std::move(*m);
        continue;
      }
      byId.emplace(std::move(id), out.size());
    }
    out.push_back(std::move(*m));
  }
  (*s)->reset();
  return out;
}

}  // namespace kestro::storage
