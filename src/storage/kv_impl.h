// The inside of the key-value store, shared by the generic hash store (kv.cc) and the typed
// tables built on it (kv_tables.cc). Not for use outside storage.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/kv.h"
#include "storage/sqlite_db.h"

namespace kestro::storage {

// The SQL in prepareAll writes this value as a literal 4; the two must change together.
inline constexpr int64_t kHashType = 4;

// Wall-clock time, because the results are stored in the file and compared with expiry times in
// later runs.
inline int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The methods do not lock mu themselves; the caller must hold it. The statements are shared
// between calls, so each method resets what it stepped. Members are destroyed in reverse order,
// which releases the statements before conn.
struct KV::Impl {
  std::mutex mu;
  sql::Conn conn;
  sql::Stmt getField, getAll, selKey, insKey, touchKey, insField, updField, delField, dataVersion;

  // Folder lists are read on every screen change; decoded and sorted lists are kept per key until
  // a write through this store touches the key or another connection changes the file.
  std::map<std::string, std::vector<model::Folder>, std::less<>> folderLists;
  // No valid version is negative, so the first check always clears the lists.
  int64_t seenVersion = -1;

  void dropCachesIfChangedElsewhere() {
    int64_t v = -2;
    if (auto row = dataVersion.step(); row && *row) v = dataVersion.int64(0);
    dataVersion.reset();
    if (v != seenVersion || v < 0) folderLists.clear();
    seenVersion = v;
  }
  void forget(std::string_view key) {
    if (auto it = folderLists.find(key); it != folderLists.end()) folderLists.erase(it);
  }

  Status prepareAll() {
    struct {
      sql::Stmt* st;
      // The parameter numbers are a contract with the bind calls below: in getField ?3 is the
      // current time, in getAll it is ?2. A null etime never expires; otherwise a key is visible
      // only while etime is later than now.
      std::string_view text;
    } const list[] = {
        {&getField,
         "SELECT h.value FROM rkey k JOIN rhash h ON h.kid = k.id WHERE k.key = ?1 AND k.type = 4 "
         "AND (k.etime IS NULL OR k.etime > ?3) AND h.field = ?2"},
        {&getAll,
         "SELECT h.field, h.value FROM rkey k JOIN rhash h ON h.kid = k.id WHERE k.key = ?1 AND k.type = 4 "
         "AND (k.etime IS NULL OR k.etime > ?2)"},
        {&selKey, "SELECT id, type FROM rkey WHERE key = ?1"},
        {&insKey, "INSERT INTO rkey (key, type, version, etime, mtime, len) VALUES (?1, 4, 1, NULL, ?2, 0)"},
        // len is recounted rather than adjusted, so that it stays right whatever else maintains it.
        {&touchKey,
         "UPDATE rkey SET version = version + ?2, mtime = ?3, len = (SELECT count(*) FROM rhash WHERE kid = ?1) "
         "WHERE id = ?1"},
        {&insField, "INSERT OR IGNORE INTO rhash (kid, field, value) VALUES (?1, ?2, ?3)"},
        {&updField, "UPDATE rhash SET value = ?3 WHERE kid = ?1 AND field = ?2"},
        {&delField, "DELETE FROM rhash WHERE kid = ?1 AND field = ?2"},
        {&dataVersion, "PRAGMA data_version"},
    };
    for (const auto& s : list) {
      auto st = sql::Stmt::prepare(conn.get(), s.text);
      if (!st) return st.error();
      *s.st = std::move(*st);
    }
    return {};
  }

  Status ensureOpen() const {
    if (!conn.get()) return Error("kv: store is closed");
    return {};
  }

  // The key's id, or 0 when absent.
  Result<int64_t> keyId(std::string_view key) {
    selKey.bind(1, key);
    auto row = selKey.step();
    if (!row) {
      selKey.reset();
      return row.error();
    }
    int64_t id = 0, type = 0;
    // Row ids assigned by SQLite start at 1, so 0 is free to mean that no row was found.
    if (*row) id = selKey.int64(0), type = selKey.int64(1);
    selKey.reset();
    if (id != 0 && type != kHashType) return Error("key type mismatch");
    return id;
  }

  Status set(std::string_view key, std::string_view field, std::string_view value) {
    KESTRO_TRY_STATUS(ensureOpen());
    // Dropped before the write, so a failed write costs at most another decoding and never leaves
    // an outdated list.
    forget(key);
    auto tx = sql::Tx::begin(conn.get());
    if (!tx) return tx.error();
    const int64_t now = nowMillis();
    auto id = keyId(key);
    // The lookup runs inside the transaction, so the id cannot be changed by another connection
    // before the commit.
    if (!id) return id.error();
    const bool newKey = *id == 0;
    if (newKey) {
      insKey.bind(1, key).bind(2, now);
      KESTRO_TRY_STATUS(insKey.exec());
      *id = sqlite3_last_insert_rowid(conn.get());
    }
    insField.bind(1, *id).bind(2, field).bindBlob(3, value);
    KESTRO_TRY_STATUS(insField.exec());
    // An ignored insert changes no rows, so a count of 0 means the field exists and its value has
    // to be updated instead.
    const bool newField = sqlite3_changes(conn.get()) == 1;
    if (!newField) {
      updField.bind(1, *id).bind(2, field).bindBlob(3, value);
      KESTRO_TRY_STATUS(updField.exec());
    }
    // A new key is inserted with version 1 and len 0; adding 0 keeps the version at 1 and the
    // recount makes len 1. Writing to an existing key raises its version by 1, even if the value
    // is the same.
    touchKey.bind(1, *id).bind(2, int64_t{newKey ? 0 : 1}).bind(3, now);
    KESTRO_TRY_STATUS(touchKey.exec());
    return tx->commit();
  }

  Result<std::string> get(std::string_view key, std::string_view field) {
    KESTRO_TRY_STATUS(ensureOpen());
    getField.bind(1, key).bind(2, field).bind(3, nowMillis());
    auto row = getField.step();
    if (!row) {
      getField.reset();
      return row.error();
    }
    if (!*row) {
      getField.reset();
      return Error("not found", std::string(errc::kNotFound));
    }
    // The value is taken before the reset, which ends the row it is read from.
    std::string v = getField.text(0);
    getField.reset();
    return v;
  }

  Result<std::vector<std::pair<std::string, std::string>>> getAllOf(std::string_view key) {
    KESTRO_TRY_STATUS(ensureOpen());
    getAll.bind(1, key).bind(2, nowMillis());
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      auto row = getAll.step();
      if (!row) {
        getAll.reset();
        return row.error();
      }
      // Running out of rows ends the loop; a key that is absent or expired therefore gives an
      // empty list and not an error.
      if (!*row) break;
      out.emplace_back(getAll.text(0), getAll.text(1));
    }
    getAll.reset();
    return out;
  }

  Result<int64_t> del(std::string_view key, std::string_view field) {
    KESTRO_TRY_STATUS(ensureOpen());
    forget(key);
    auto tx = sql::Tx::begin(conn.get());
    if (!tx) return tx.error();
    auto id = keyId(key);
    if (!id) return id.error();
    // An absent key is no error: nothing was removed, so the count is 0.
    if (*id == 0) return int64_t{0};
    delField.bind(1, *id).bind(2, field);
    KESTRO_TRY_STATUS(delField.exec());
    // The unique index allows one row per field, so this is 0 or 1. The version rises only if
    // something went, and the key's row stays with len 0 after its last field.
    const int64_t n = sqlite3_changes(conn.get());
    if (n > 0) {
      touchKey.bind(1, *id).bind(2, int64_t{1}).bind(3, nowMillis());
      KESTRO_TRY_STATUS(touchKey.exec());
    }
    KESTRO_TRY_STATUS(tx->commit());
    return n;
  }

  // Decodes every value of a hash, skipping the ones that do not decode.
  template <typename T>
  Result<std::vector<T>> list(std::string_view key) {
    // A failed read is returned as an error; only values that do not decode are left out, so the
    // result can be shorter than the hash.
    auto all = getAllOf(key);
    if (!all) return all.error();
    std::vector<T> out;
    out.reserve(all->size());
    for (const auto& [field, value] : *all)
      if (auto r = model::decode<T>(value)) out.push_back(std::move(*r));
    return out;
  }
};

}  // namespace kestro::storage
