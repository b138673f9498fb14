// Daily copies of the SQLite stores and the check for a store emptied behind our back.
#include "storage/backup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "storage/kv.h"
#include "support/testing.h"

namespace kestro::storage {
namespace {

namespace fs = std::filesystem;

// Failures come back as text starting with "error: ", so a comparison with the expected value
// fails and prints the reason.
std::string valueIn(const std::string& path) {
  auto kv = KV::OpenKV(path);
  if (!kv) return "error: " + kv.error().message();
  auto v = (*kv)->HGet("k", "f");
  (void)(*kv)->Close();
  return v ? *v : "error: " + v.error().message();
}

// ASSERT here leaves only this helper; the calling test carries on. The store is closed before
// returning, so later steps work on a file this helper no longer holds open.
void setValue(const std::string& path, const std::string& value) {
  auto kv = KV::OpenKV(path);
  ASSERT_TRUE(kv.ok());
  ASSERT_TRUE((*kv)->HSet("k", "f", value).ok());
  ASSERT_TRUE((*kv)->Close().ok());
}

TEST(Backup, OneCopyPerDayTheNewestThreeKept) {
  kestro::testing::TempDir dir;
  const std::string db = dir.str() + "/kv.db", backups = dir.str() + "/backups";
  setValue(db, "monday");
  ASSERT_TRUE(BackupDaily(db, backups, "20261214").ok());
  setValue(db, "later on monday");
  // The repeat call reports success without replacing the first copy: the live store now holds
  // "later on monday", yet the copy still reads "monday".
  ASSERT_TRUE(BackupDaily(db, backups, "20261214").ok());  // the day has its copy already
  EXPECT_EQ(valueIn(backups + "/kv-20261214.db"), "monday");

  // Together with the 14th these days make four copies, one over the limit, so the 14th goes and
  // the 15th to the 17th stay.
  for (const char* day : {"20261215", "20261216", "20261217"}) {
    setValue(db, day);
    ASSERT_TRUE(BackupDaily(db, backups, day).ok());
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(backups)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. Dates written year first sort by name in time order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kv-20261215.db", "kv-20261216.db", "kv-20261217.db"}));
  EXPECT_EQ(NewestBackup(db, backups), backups + "/kv-20261217.db");
  EXPECT_EQ(valueIn(backups + "/kv-20261216.db"), "20261216");
  // Another store's copies are its own.
  EXPECT_EQ(NewestBackup(dir.str() + "/messages.db", backups), "");
}

TEST(Backup, EmptyOrForeignFiles) {
  kestro::testing::TempDir dir;
  const std::string db = dir.str() + "/kv.db";
  EXPECT_FALSE(EmptyOrForeign(db));  // missing: a first start
  std::ofstream(db).close();
  EXPECT_TRUE(EmptyOrForeign(db));
  // The size is not zero here, so the check has to look at the content.
  std::ofstream(db) << std::string(4096, '\0');
  EXPECT_TRUE(EmptyOrForeign(db));
  // These are 13 bytes, while an SQLite header starts with a 16-byte string.
  std::ofstream(db) << "SQLite format";  // cut inside the header
  EXPECT_TRUE(EmptyOrForeign(db));
  // Removed so that the store is created afresh instead of being opened over the broken header.
  fs::remove(db);
  setValue(db, "x");
  EXPECT_FALSE(EmptyOrForeign(db));
  // An empty store is not copied: a copy must be worth restoring.
  fs::resize_file(db, 0);
  // Success does not promise a copy: skipping an empty store is no error, and only the empty
  // answer from NewestBackup shows that nothing was saved.
  ASSERT_TRUE(BackupDaily(db, dir.str() + "/backups", "20261217").ok());
  EXPECT_EQ(NewestBackup(db, dir.str() + "/backups"), "");
}

TEST(Backup, RestoreKeepsTheDamagedFile) {
  kestro::testing::TempDir dir;
  const std::string db = dir.str() + "/kv.db", backups = dir.str() + "/backups";
  EXPECT_FALSE(RestoreNewest(db, backups).ok());  // nothing to restore from
  setValue(db, "good");
  ASSERT_TRUE(BackupDaily(db, backups, "20261217").ok());
  std::ofstream(db, std::ios::trunc) << "garbage";
  auto from = RestoreNewest(db, backups);
  ASSERT_TRUE(from.ok()) << from.error().message();
  // The result names the copy that was used; the restored data itself is at the original path.
  EXPECT_EQ(*from, backups + "/kv-20261217.db");
  EXPECT_EQ(valueIn(db), "good");
  // The test knows only the start of the name given to the damaged file, so it scans the folder
  // and recognises the file by its content.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("kv.db.damaged-") && e.path().extension() != ".db-wal")
      kept = kept || kestro::testing::readFile(e.path()) == "garbage";
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace kestro::storage
