/*
 * Builds a Service with NewAt over temporary directories that were prepared in different states,
 * and checks what it opens, refuses, migrates and releases. Most tests write to the key-value
 * store or the message index first, then construct a Service on the same directory and look at the
 * result. Only one holder can have a directory open at a time, so each earlier Service is closed
 * or destroyed before the next NewAt. The last tests cover the choice of identifiers and colours
 * and the offline switch, with no mail server involved.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "service/accounts.h"
#include "service/background.h"
#include "service/service.h"
#include "service_env.h"
#include "storage/backup.h"
#include "storage/kv.h"
#include "storage/msg_index.h"
#include "storage/sqlite_db.h"
#include "support/testing.h"

namespace kestro::service {
namespace {

TEST(ServiceConstruction, FailedMessageIndexLeavesNothingOpen) {
  kestro::testing::TempDir dir;
  // A directory where the message index's file should be cannot be opened as a database.
  std::filesystem::create_directories(dir.path() / "messages.db");
  // Construction fails part of the way through, so whatever was opened before the failure has to
  // be released by NewAt itself; the caller gets no object to close.
  auto s = Service::NewAt(dir.str());
  ASSERT_FALSE(s.ok());
  // The search index takes an exclusive lock; a second construction succeeds only if the first
  // released it.
  std::filesystem::remove_all(dir.path() / "messages.db");
  auto again = Service::NewAt(dir.str());
  ASSERT_TRUE(again.ok()) << again.error().message();
  (*again)->Close();
}

TEST(ServiceConstruction, DamagedKeyValueStoreFailsWithItsError) {
  kestro::testing::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // NewAt reads the file.
  std::ofstream(dir.path() / "kv.db") << "this is not a database, just text that is long enough to matter";
  auto s = Service::NewAt(dir.str());
  ASSERT_FALSE(s.ok());
  // The prefix says which store failed; the rest is the database's own message.
  EXPECT_EQ(s.error().message().rfind("open kv: ", 0), 0u) << s.error().message();
}

// A store emptied behind our back must not open as a new, empty one while the other still
// holds mail: the start fails naming the store and its newest daily copy, and putting the copy
// back (what `kestro restore-backup` does) brings back what it held.
TEST(ServiceConstruction, EmptiedStoreIsAnErrorNamingItsBackup) {
  // Each store is damaged in turn, because either one may be the survivor that gives the loss
  // away.
  for (const char* store : {"kv.db", "messages.db"}) {
    SCOPED_TRACE(store);
    kestro::testing::TempDir dir;
    // Leaves one account in kv.db and one message in messages.db, then closes the Service so that
    // the files can be changed from outside.
    const auto fill = [&] {
      auto s = Service::NewAt(dir.str());
      ASSERT_TRUE(s.ok()) << s.error().message();
      model::Account a;
      a.ID = "keep";
      a.Email = "keep@example.org";
      ASSERT_TRUE((*s)->context().kv.SaveAccount(a).ok());
      model::MessageMeta m;
      m.AccountID = "keep", m.Folder = "INBOX", m.UID = 7, m.Subject = "kept", m.Path = dir.str() + "/7.eml";
      ASSERT_TRUE((*s)->context().mi.UpsertMetas({m}).ok());
      (*s)->Close();
    };
    fill();
    // SQLite accepts a file of zero length as a new database, so opening it would raise no error
    // by itself.
    std::filesystem::resize_file(dir.path() / store, 0);
    auto none = Service::NewAt(dir.str());
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().is(errc::kStoreDamaged)) << none.error().message();
    EXPECT_NE(none.error().message().find("there is no backup"), std::string::npos) << none.error().message();
    EXPECT_EQ(std::filesystem::file_size(dir.path() / store), 0u);  // nothing written over it

    // A missing file is not treated like an emptied one: fill starts a Service here although the
    // other store still has its data.
    std::filesystem::remove(dir.path() / store);
    fill();
    // Two days are written so that the newest has to be chosen: the error below must name
    // 20261215, not 20261214. The day is passed in, so the test does not depend on the date it
    // runs.
    for (const char* day : {"20261214", "20261215"})
      for (const char* each : {"kv.db", "messages.db"})
        ASSERT_TRUE(storage::BackupDaily(dir.str() + "/" + each, dir.str() + "/backups", day).ok());
    // The second form of damage: the file has a size but holds zero bytes only, so it lacks the
    // header of a database.
    std::ofstream(dir.path() / store, std::ios::trunc) << std::string(5000, '\0');
    auto damaged = Service::NewAt(dir.str());
    ASSERT_FALSE(damaged.ok());
    EXPECT_TRUE(damaged.error().is(errc::kStoreDamaged));
    // Backups are named after the file without its extension, so kv.db gives
    // backups/kv-20261215.db.
    const std::string stem = std::filesystem::path(store).stem().string();
    EXPECT_NE(damaged.error().message().find("backups/" + stem + "-20261215.db"), std::string::npos)
        << damaged.error().message();

    // The restore runs while no Service holds the directory, as the last NewAt failed.
    auto restored = storage::RestoreNewest(dir.str() + "/" + store, dir.str() + "/backups");
    ASSERT_TRUE(restored.ok()) << restored.error().message();
    auto s = Service::NewAt(dir.str());
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto accounts = (*s)->ListAccounts();
    ASSERT_TRUE(accounts.ok());
    // The account comes from kv.db and the message from messages.db, so both stores are checked
    // whichever of them was restored.
    ASSERT_EQ(accounts->size(), 1u);
    auto row = (*s)->context().mi.Get("keep", "INBOX", 7);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Subject, "kept");
    (*s)->Close();
  }
}

// The background work keeps a copy of each store per day.
TEST(ServiceConstruction, StoresAreCopiedDaily) {
  kestro::testing::TempDir dir;
  auto s = Service::NewAt(dir.str());
  ASSERT_TRUE(s.ok());
  (*s)->StartWatchers();
  // The backups directory may not exist at first. With the error_code overload the iterator is
  // then simply at its end, so the answer is false and no exception is thrown.
  const auto copied = [&](const std::string& stem) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "backups", ec))
      if (e.path().filename().string().starts_with(stem + "-")) return true;
    return false;
  };
  // The copies are made in the background, so the test waits for them and does not look just once.
  EXPECT_TRUE(testenv::waitFor([&] { return copied("kv") && copied("messages"); }));
  (*s)->Close();
}

TEST(ServiceConstruction, NegativeStoredIntervalIsZero) {
  kestro::testing::TempDir dir;
  {
    // The negative value is written directly to the store, as SetSyncInterval would turn it into 0
    // on the way in. The store is closed before the Service opens the same file.
    auto kv = storage::KV::OpenKV(dir.str() + "/kv.db");
    ASSERT_TRUE(kv.ok());
    ASSERT_TRUE((*kv)->SetSyncIntervalMin(-5).ok());
    ASSERT_TRUE((*kv)->Close().ok());
  }
  auto s = Service::NewAt(dir.str());
  ASSERT_TRUE(s.ok());
  // The stored -5 is corrected when read, so a bad value already on disk does no harm.
  EXPECT_EQ((*s)->GetSyncInterval(), 0);
  ASSERT_TRUE((*s)->SetSyncInterval(-3).ok());
  EXPECT_EQ((*s)->GetSyncInterval(), 0);
  ASSERT_TRUE((*s)->SetSyncInterval(15).ok());
  EXPECT_EQ((*s)->context().kv.GetSyncIntervalMin(), 15);
}

TEST(ServiceConstruction, MigrationCopiesLegacyMetadataOnce) {
  kestro::testing::TempDir dir;
  // Builds a record of the older layout, in which the metadata of a folder is a hash named
  // meta:account:folder with the UID as field and JSON as value.
  auto legacy = [](uint32_t uid) {
    model::MessageMeta m;
    m.AccountID = "acme";
    m.Folder = "INBOX";
    m.UID = uid;
    m.Subject = "old " + std::to_string(uid);
    m.Date = model::Instant::fromUnix(1700000000 + uid);
    return m;
  };
  {
    auto kv = storage::KV::OpenKV(dir.str() + "/kv.db");
    ASSERT_TRUE(kv.ok());
    model::Account a;
    a.ID = "acme";
    a.Name = "Acme";
    ASSERT_TRUE((*kv)->SaveAccount(a).ok());
    ASSERT_TRUE((*kv)->SaveFolder("acme", model::Folder{"INBOX", "Inbox", 2, 0, "inbox", "/", false}).ok());
    ASSERT_TRUE((*kv)->HSet("meta:acme:INBOX", "1", model::encode(legacy(1))).ok());
    ASSERT_TRUE((*kv)->HSet("meta:acme:INBOX", "2", model::encode(legacy(2))).ok());
    ASSERT_TRUE((*kv)->Close().ok());
  }
  {
    auto s = Service::NewAt(dir.str());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*(*s)->FolderCount("acme", "INBOX"), 2);
    // This setting marks the migration as done, and later starts go by it.
    EXPECT_EQ((*s)->context().kv.GetSetting("msgindex_migrated"), "1");
    // A third legacy record is added after the migration. If the next start copied again, the
    // folder would count 3 and not 2. The Service is not closed explicitly; leaving the block
    // destroys it, which must free the directory for the next one.
    ASSERT_TRUE((*s)->context().kv.HSet("meta:acme:INBOX", "3", model::encode(legacy(3))).ok());
  }
  auto s = Service::NewAt(dir.str());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*(*s)->FolderCount("acme", "INBOX"), 2) << "the migration ran a second time";
}

TEST(ServiceConstruction, FailedMigrationIsNotRecordedAndRunsAgain) {
  kestro::testing::TempDir dir;
  { ASSERT_TRUE(storage::MsgIndex::OpenMsgIndex(dir.str() + "/messages.db").ok()); }
  {
    auto kv = storage::KV::OpenKV(dir.str() + "/kv.db");
    ASSERT_TRUE(kv.ok());
    model::Account a;
    a.ID = "acme";
    ASSERT_TRUE((*kv)->SaveAccount(a).ok());
    ASSERT_TRUE((*kv)->SaveFolder("acme", model::Folder{"INBOX", "Inbox", 1, 0, "inbox", "/", false}).ok());
    model::MessageMeta m;
    m.AccountID = "acme";
    m.Folder = "INBOX";
    m.UID = 1;
    m.Subject = "old";
    ASSERT_TRUE((*kv)->HSet("meta:acme:INBOX", "1", model::encode(m)).ok());
    ASSERT_TRUE((*kv)->Close().ok());
  }
  // Runs one statement on messages.db over a connection of its own, which ends with the call. The
  // messages table has to exist for the trigger, which is why the index was opened once at the
  // very start.
  auto messagesDB = [&](const char* sql) {
    auto db = storage::sql::Conn::open(dir.str() + "/messages.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(sql).ok()) << sql;
  };
  // The message index refuses every write: the copy fails.
  messagesDB("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'injected'); END");
  {
    // A failed migration does not stop the start: the Service opens with an empty folder, and the
    // unset marker below is what makes the next start try again.
    auto s = Service::NewAt(dir.str());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->context().kv.GetSetting("msgindex_migrated"), "");
    EXPECT_EQ(*(*s)->FolderCount("acme", "INBOX"), 0);
  }
  messagesDB("DROP TRIGGER refuse");
  auto s = Service::NewAt(dir.str());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->context().kv.GetSetting("msgindex_migrated"), "1");
  // The legacy record was still in the key-value store after the failed run, so the second attempt
  // finds it and copies it.
  EXPECT_EQ(*(*s)->FolderCount("acme", "INBOX"), 1);
}

TEST(ServiceIdentifiers, UniqueIDSkipsTakenOnes) {
  kestro::testing::TempDir dir;
  auto s = Service::NewAt(dir.str());
  ASSERT_TRUE(s.ok());
  // An empty base, which slug can return, falls back to a fixed word.
  EXPECT_EQ(*(*s)->accounts().uniqueID(""), "account");
  for (const char* id : {"jdoe", "jdoe-2"}) {
    model::Account a;
    a.ID = id;
    ASSERT_TRUE((*s)->context().kv.SaveAccount(a).ok());
  }
  // Numbering starts at 2, so with jdoe and jdoe-2 taken the next free one is jdoe-3.
  EXPECT_EQ(*(*s)->accounts().uniqueID("jdoe"), "jdoe-3");
  EXPECT_EQ(*(*s)->accounts().uniqueID("other"), "other");
  // A store that cannot answer is not a store without the record: no identifier is handed out.
  ASSERT_TRUE((*s)->context().kv.Close().ok());
  auto broken = (*s)->context().kv.GetAccount("jdoe");
  ASSERT_FALSE(broken.ok());
  // uniqueID can take kNotFound to mean that an identifier is free, so a closed store has to
  // report some other error.
  EXPECT_FALSE(broken.error().is(errc::kNotFound)) << broken.error().message();
  EXPECT_FALSE((*s)->accounts().uniqueID("jdoe").ok());
  // Refused although "other" was free a moment ago: without an answer from the store, that cannot
  // be known.
  EXPECT_FALSE((*s)->accounts().uniqueID("other").ok());
}

TEST(ServiceIdentifiers, SlugAndColour) {
  // Letters are lowered, and dots and @ become dashes. Dashes at the ends are dropped, but a run
  // inside is kept, so "a..b" gives "a--b". Spaces and non-ASCII letters vanish without a dash,
  // and text with nothing usable gives an empty result.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"__A.b__", "a-b"}, {"Jane.Doe@Example.COM", "jane-doe-example-com"},
      {"a..b", "a--b"},   {"Ștefan Ionescu", "tefanionescu"},
      {"!!!", ""},        {"ÀB", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.in), c.out) << c.in;
  // The colour depends on the identifier alone, so an account keeps it across starts. The values
  // are fixed here because a change in the calculation would recolour accounts.
  EXPECT_EQ(accountColor("abc"), "#0F6CBD");
  EXPECT_EQ(accountColor("abd"), "#107C10");
  EXPECT_EQ(accountColor(""), "#0F6CBD");
}

TEST(ServiceOffline, SwitchingTwiceIsHarmless) {
  kestro::testing::TempDir dir;
  auto s = Service::NewAt(dir.str());
  ASSERT_TRUE(s.ok());
  (*s)->SetOffline(true);
  (*s)->SetOffline(true);
  EXPECT_TRUE((*s)->IsOffline());
  // The account does not exist, yet both calls succeed: while offline, syncing returns before it
  // would matter.
  EXPECT_TRUE((*s)->SyncAccount("nobody").ok());
  EXPECT_TRUE((*s)->SyncFolder("nobody", "INBOX").ok());
  (*s)->SetOffline(false);
  (*s)->SetOffline(false);
  EXPECT_FALSE((*s)->IsOffline());
  // Going online starts a watcher per account, and this store has none.
  EXPECT_EQ((*s)->background().watcherCount(), 0u);
}

}  // namespace
}  // namespace kestro::service
