// Thin RAII wrappers over the SQLite C API shared by the key-value store and the message index.
// Every failure comes back as an Error carrying SQLite's message; nothing throws.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace kestro::storage::sql {

// The error of the last failed call on db (or of the code alone when db is null).
Error lastError(sqlite3* db, int rc);

// One prepared statement. Bind indexes start at 1; reset() makes it reusable.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);
  bool valid() const { return st_ != nullptr; }

  Stmt& bind(int i, std::string_view text);
  // Binds without copying: text must stay alive until the statement is reset.
  Stmt& bindRef(int i, std::string_view text);
  Stmt& bind(int i, int64_t v);
  Stmt& bindBlob(int i, std::string_view bytes);
  Stmt& bindNull(int i);

  // SQLITE_ROW → true, SQLITE_DONE → false, anything else → the error.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Status exec();
  void reset();

  int64_t int64(int col) const { return sqlite3_column_int64(st_, col); }
  std::string text(int col) const;
  bool isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  sqlite3_stmt* raw() const { return st_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// One open connection; closed on destruction.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();

  // Opens (creating when flags say so) with the full-mutex (serialized) threading mode.
  static Result<Conn> open(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  // The first column of the first row as an integer (0 when there is no row).
  Result<int64_t> queryInt(std::string_view sql);
  sqlite3* get() const { return db_; }
  void close();

 private:
  sqlite3* db_ = nullptr;
};

// Rolls back on destruction unless commit() succeeded.
class Tx {
 public:
  // BEGIN IMMEDIATE so that the busy timeout covers the wait for the write lock.
  static Result<Tx> begin(sqlite3* db);
  Tx(Tx&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Status commit();

 private:
  explicit Tx(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Names of the user tables of an open database (no sqlite_ internals), sorted.
Result<std::vector<std::string>> tableNames(sqlite3* db);
// Column names of a table, in declaration order; empty when the table does not exist.
Result<std::vector<std::string>> columnNames(sqlite3* db, std::string_view table);

}  // namespace kestro::storage::sql
