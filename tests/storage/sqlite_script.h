// Runs raw SQL on a database file, for tests that prepare foreign or damaged stores.
#pragma once

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

namespace kestro::storage {

inline void runSQL(const std::string& path, const std::string& script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

}  // namespace kestro::storage
