/*
 * Opens the SQLite file behind the key-value store, checks or creates its layout, and offers the
 * hash operations under one lock. OpenKV connects, has the schema verified and only then prepares
 * the statements, since they compile against existing tables. Each hash operation takes the mutex
 * and hands over to Impl, which holds the connection, the statements and the cached folder lists.
 * Close releases all of these under the same mutex.
 */
#include "storage/kv.h"

#include <algorithm>

#include "storage/kv_impl.h"
#include "storage/sqlite_db.h"

namespace kestro::storage {
namespace {

// IF NOT EXISTS lets this run on a file that has the tables but no version yet: it adds missing
// indexes and sets the version. The unique index on (kid, field) is what lets Impl::set detect an
// existing field, and the cascade works only with foreign_keys switched on.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rkey (
  id      INTEGER PRIMARY KEY,
  key     TEXT NOT NULL,
  type    INTEGER NOT NULL,
  version INTEGER NOT NULL,
  etime   INTEGER,
  mtime   INTEGER NOT NULL,
  len     INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS rkey_key_idx ON rkey (key);
CREATE INDEX IF NOT EXISTS rkey_etime_idx ON rkey (etime) WHERE etime IS NOT NULL;
CREATE TABLE IF NOT EXISTS rhash (
  kid   INTEGER NOT NULL,
  field TEXT NOT NULL,
  value BLOB NOT NULL,
  FOREIGN KEY (kid) REFERENCES rkey (id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS rhash_pk_idx ON rhash (kid, field);
CREATE INDEX IF NOT EXISTS rhash_key_id_idx ON rhash (kid);
PRAGMA user_version = 1;
)sql";

// Extra columns are accepted; only a missing one makes the check fail.
bool hasAll(const std::vector<std::string>& have, std::initializer_list<std::string_view> want) {
  for (auto w : want)
    if (std::find(have.begin(), have.end(), w) == have.end()) return false;
  return true;
}

// Makes sure an opened file is a key-value store of this layout, creating it when the file is
// new. The error names the file.
Status prepareSchema(sql::Conn& c, const std::string& path) {
  auto named = [&](const Error& e) { return Error(path + ": " + e.message()); };
  if (auto st = c.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON"); !st)
    return named(st.error());
  {
    // A damaged file is refused here, before anything reads or writes it.
    auto st = sql::Stmt::prepare(c.get(), "PRAGMA quick_check(1)");
    // The argument 1 stops the check at the first problem; an intact file gives the single row
    // "ok".
    if (!st) return named(st.error());
    auto row = st->step();
    if (!row) return named(row.error());
    if (*row && st->text(0) != "ok") return Error(path + ": database is damaged: " + st->text(0));
  }
  auto tables = sql::tableNames(c.get());
  if (!tables) return named(tables.error());
  auto version = c.queryInt("PRAGMA user_version");
  if (!version) return named(version.error());
  // A file without tables counts as new and goes straight to creation. One with tables must have
  // the right columns before anything is created in it, so another application's database is
  // refused.
  if (!tables->empty()) {
    auto rkey = sql::columnNames(c.get(), "rkey");
    auto rhash = sql::columnNames(c.get(), "rhash");
    if (!rkey) return named(rkey.error());
    if (!rhash) return named(rhash.error());
    if (rkey->empty() || rhash->empty()) {
      std::string list;
      for (const auto& t : *tables) list += (list.empty() ? "" : ", ") + t;
      return Error(path + ": not a key-value store (tables: " + list + ")");
    }
    if (!hasAll(*rkey, {"id", "key", "type", "version", "etime", "mtime", "len"}) ||
        !hasAll(*rhash, {"kid", "field", "value"}))
      return Error(path + ": not a key-value store (unexpected columns of rkey or rhash)");
    if (*version > 1) return Error(path + ": unsupported key-value store version " + std::to_string(*version));
    // Version 1 needs no write. A matching file with version 0 goes on to the schema below, which
    // stamps it.
    if (*version == 1) return {};
  }
  // Tables, indexes and version are committed together, so a failure midway leaves no file that
  // claims version 1 without its tables.
  auto tx = sql::Tx::begin(c.get());
  if (!tx) return named(tx.error());
  if (auto st = c.exec(kSchema); !st) return named(st.error());
  if (auto st = tx->commit(); !st) return named(st.error());
  return {};
}

}  // namespace


KV::KV(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is incomplete in kv.h and unique_ptr needs the whole type to delete
// it.
KV::~KV() = default;

Result<std::unique_ptr<KV>> KV::OpenKV(const std::string& path) {
  auto wrap = [](const Error& e) { return Error::wrap("open kv", e); };
  auto impl = std::make_unique<Impl>();
  auto conn = sql::Conn::open(path);
  if (!conn) return wrap(Error(path + ": " + conn.error().message()));
  impl->conn = std::move(*conn);
  // Set before the schema check, so that a lock held by another connection is waited for up to 5
  // seconds instead of failing the opening at once.
  sqlite3_busy_timeout(impl->conn.get(), 5000);
  if (auto st = prepareSchema(impl->conn, path); !st) return wrap(st.error());
  if (auto st = impl->prepareAll(); !st) return wrap(Error(path + ": " + st.error().message()));
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<KV>(new KV(std::move(impl)));
}

Status KV::Close() {
  std::lock_guard lock(impl_->mu);
  // The statements go before the connection, because SQLite does not fully close a connection that
  // still has prepared statements.
  impl_->getField = {}, impl_->getAll = {}, impl_->selKey = {}, impl_->insKey = {};
  impl_->touchKey = {}, impl_->insField = {}, impl_->updField = {}, impl_->delField = {};
  impl_->dataVersion = {};
  impl_->folderLists.clear();
  if (impl_->conn.get()) {
    impl_->conn.close();
  }
  return {};
}

// The lock is taken here and not in Impl. The mutex is not recursive, so code already holding it
// must call the Impl methods and not these.
Status KV::HSet(std::string_view key, std::string_view field, std::string_view value) {
  std::lock_guard lock(impl_->mu);
  return impl_->set(key, field, value);
}
Result<std::string> KV::HGet(std::string_view key, std::string_view field) {
  std::lock_guard lock(impl_->mu);
  return impl_->get(key, field);
}
Result<std::vector<std::pair<std::string, std::string>>> KV::HGetAll(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  return impl_->getAllOf(key);
}
Result<int64_t> KV::HDel(std::string_view key, std::string_view field) {
  std::lock_guard lock(impl_->mu);
  return impl_->del(key, field);
}

}  // namespace kestro::storage
