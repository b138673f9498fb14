/*
 * Turns SQLite result codes into Result values and ties statements, connections and transactions
 * to object lifetimes. A Conn lends its raw handle to Stmt::prepare and Tx::begin, which keep it
 * without owning it; a statement is then bound, stepped and reset. Error text lives in the
 * connection, so it is read before another call on that handle can replace it.
 */
#include "storage/sqlite_db.h"

#include <algorithm>
#include <vector>

namespace kestro::storage::sql {

// SQLite's message describes the latest call on the connection; when the code stored there differs
// from rc, the generic text for rc is used instead.
Error lastError(sqlite3* db, int rc) {
  if (db && sqlite3_errcode(db) == rc) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(rc));
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  Stmt s;
  s.db_ = db;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s.st_, nullptr);
  if (rc != SQLITE_OK) return lastError(db, rc);
  return s;
}

Stmt& Stmt::bind(int i, std::string_view text) {
  sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bindRef(int i, std::string_view text) {
  sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::bindBlob(int i, std::string_view bytes) {
  sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bindNull(int i) {
  sqlite3_bind_null(st_, i);
  return *this;
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return lastError(db_, rc);
}

Status Stmt::exec() {
  for (;;) {
    auto r = step();
    if (!r) {
      // Resets after a failure too, so the statement can be bound again; step() has already taken
      // the message.
      reset();
      return r.error();
    }
    if (!*r) break;
  }
  reset();
  return {};
}

void Stmt::reset() {
  sqlite3_reset(st_);
  // sqlite3_reset keeps bound values; clearing them makes a parameter left unbound NULL on the
  // next run.
  sqlite3_clear_bindings(st_);
}

std::string Stmt::text(int col) const {
  // Fetching the pointer before the length is the order SQLite asks for, and the length keeps
  // embedded zero bytes. NULL gives an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(st_, col));
  const int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Conn::~Conn() {
  close();
}

void Conn::close() {
  // With statements still open, close_v2 defers the real close until the last is finalized, so a
  // Stmt may outlive its Conn.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Conn> Conn::open(const std::string& path, int flags) {
  Conn c;
  const int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed.
    Error e = lastError(c.db_, rc);
    c.close();
    return e;
  }
  sqlite3_extended_result_codes(c.db_, 0);
  return c;
}

Status Conn::exec(std::string_view sql) {
  std::string s(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return e;
  }
  return {};
}

Result<int64_t> Conn::queryInt(std::string_view sql) {
  auto st = Stmt::prepare(db_, sql);
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  return *row ? st->int64(0) : 0;
}

Result<Tx> Tx::begin(sqlite3* db) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return e;
  }
  return Tx(db);
}

Tx::~Tx() {
  // Some errors make SQLite roll back by itself; autocommit is then on again and another ROLLBACK
  // would fail.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Tx::commit() {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return e;  // the destructor rolls back what is left
  }
  db_ = nullptr;
  return {};
}

Result<std::vector<std::string>> tableNames(sqlite3* db) {
  // The escape makes the underscore literal; as a wildcard it would also hide a user table named
  // sqlites.
  auto st = Stmt::prepare(
      db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  if (!st) return st.error();
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    out.push_back(st->text(0));
  }
  return out;
}

Result<std::vector<std::string>> columnNames(sqlite3* db, std::string_view table) {
  // The table-valued form accepts the name as a bound parameter, so no quoting is needed.
  auto st = Stmt::prepare(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  if (!st) return st.error();
  st->bind(1, table);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    out.push_back(st->text(0));
  }
  return out;
}

}  // namespace kestro::storage::sql
