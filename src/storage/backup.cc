/*
 * Copies a store page by page into a file named by its day, prunes old copies and can put the
 * newest one back. A copy is written under a temporary name and renamed when complete, so a dated
 * name stands for a finished copy. Copies are found by name alone, and both the pruning and the
 * choice of the newest rely on that sorted list. A restore moves the present store and its journal
 * files aside first; on POSIX a connection still open on the store would go on using the moved
 * file.
 */
#include "storage/backup.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "storage/sqlite_db.h"

namespace kestro::storage {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeep = 3;

std::string stemOf(const std::string& dbPath) {
  return fs::path(dbPath).stem().string();
}

// The store's copies, oldest first (their names sort by day).
std::vector<fs::path> copiesOf(const std::string& dbPath, const std::string& backupDir) {
  std::vector<fs::path> out;
  const std::string prefix = stemOf(dbPath) + "-";
  std::error_code ec;
  // A folder that cannot be opened gives the end iterator, so the list comes back empty.
  for (const auto& e : fs::directory_iterator(backupDir, ec)) {
    const std::string name = e.path().filename().string();
    // The 11 is eight characters of day plus ".db". The exact length leaves out a stray ".db.tmp"
    // and the copies of a store whose longer stem starts the same way.
    if (name.size() == prefix.size() + 11 && name.starts_with(prefix) && name.ends_with(".db")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Status copyDatabase(const std::string& from, const std::string& to) {
  auto src = sql::Conn::open(from, SQLITE_OPEN_READONLY);
  if (!src) return Error::wrap("open " + from, src.error());
  auto dst = sql::Conn::open(to);
  if (!dst) return Error::wrap("open " + to, dst.error());
  sqlite3_backup* b = sqlite3_backup_init(dst->get(), "main", src->get(), "main");
  if (!b) return Error::wrap("back up " + from, sql::lastError(dst->get(), sqlite3_errcode(dst->get())));
  int rc;
  // Steps of a few pages, so that writers of the store are never held up for long.
  while ((rc = sqlite3_backup_step(b, 256)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
    if (rc != SQLITE_OK) sqlite3_sleep(20);
  // Finished before either connection closes, on success and failure alike; the result is judged
  // by the last step's code.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return Error("back up " + from + ": " + sqlite3_errstr(rc));
  return {};
}

}  // namespace

Status BackupDaily(const std::string& dbPath, const std::string& backupDir, std::string_view day) {
  std::error_code ec;
  // An emptied store is not copied either, so it cannot push good copies out of the kept ones.
  if (!fs::exists(dbPath, ec) || EmptyOrForeign(dbPath)) return {};  // nothing worth keeping
  fs::create_directories(backupDir, ec);
  if (ec) return Error("create " + backupDir + ": " + ec.message());
  const std::string target = backupDir + "/" + stemOf(dbPath) + "-" + std::string(day) + ".db";
  if (!fs::exists(target, ec)) {
    const std::string tmp = target + ".tmp";
    // A leftover from an interrupted run would otherwise be opened as the destination.
    fs::remove(tmp, ec);
    if (auto st = copyDatabase(dbPath, tmp); !st) {
      fs::remove(tmp, ec);
      return st;
    }
    fs::rename(tmp, target, ec);
    if (ec) return Error("rename " + tmp + ": " + ec.message());
  }
  auto copies = copiesOf(dbPath, backupDir);
  // Five copies: i = 0 and 1 pass (1 + 3 < 5), 2 does not, so the two oldest go. Adding to i, not
  // subtracting from the size, avoids unsigned wrap-around with fewer than three.
  for (size_t i = 0; i + kKeep < copies.size(); ++i) fs::remove(copies[i], ec);
  return {};
}

std::string NewestBackup(const std::string& dbPath, const std::string& backupDir) {
  auto copies = copiesOf(dbPath, backupDir);
  return copies.empty() ? std::string() : copies.back().string();
}

bool EmptyOrForeign(const std::string& dbPath) {
  std::error_code ec;
  if (!fs::exists(dbPath, ec)) return false;
  std::ifstream in(dbPath, std::ios::binary);
  char header[16] = {};
  in.read(header, sizeof header);
  // A short read covers the empty file. The length 16 is given so that the header's closing NUL is
  // compared too.
  return in.gcount() < static_cast<std::streamsize>(sizeof header) ||
         std::string_view(header, sizeof header) != std::string_view("SQLite format 3\0", 16);
}

Result<std::string> RestoreNewest(const std::string& dbPath, const std::string& backupDir) {
  const std::string newest = NewestBackup(dbPath, backupDir);
  if (newest.empty()) return Error("no backup of " + dbPath + " in " + backupDir);
  std::error_code ec;
  const std::string kept = dbPath + ".damaged-" + std::to_string(::time(nullptr));
  if (fs::exists(dbPath, ec)) {
    fs::rename(dbPath, kept, ec);
    if (ec) return Error("move " + dbPath + " aside: " + ec.message());
  }
  // Journal files of the damaged store must not be replayed into the copy.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (fs::exists(dbPath + suffix, ec)) fs::rename(dbPath + suffix, kept + suffix, ec);
  }
  // Copied, not moved, so the backup stays; the rename then keeps a half-written file from
  // standing under the store's name.
  fs::copy_file(newest, dbPath + ".tmp", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(dbPath + ".tmp", dbPath, ec);
  if (ec) return Error("restore " + newest + ": " + ec.message());
  return newest;
}

}  // namespace kestro::storage
