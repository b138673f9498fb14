/*
 * Checks how the data directory is found, created and moved, with each test working in a private
 * configuration folder. DataDir follows the path in kestro-location.conf if there is one and
 * otherwise uses Kestro beside that file, creating the directory when it is missing. SetDataDir
 * takes a parent folder, copies the current tree to Kestro inside it and writes the pointer last,
 * so a refused choice or a failed copy leaves the old location in force. These functions depend on
 * XDG_CONFIG_HOME and HOME, which belong to the whole process: the fixture replaces them before
 * each test and puts them back afterwards, so the tests must not run in parallel threads.
 */
#include "storage/data_dir.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"
#include "support/testing.h"

namespace kestro::storage {
namespace {

namespace fs = std::filesystem;

// Points the configuration folder at a private directory for the test and restores the
// environment afterwards.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables must be saved before the setenv calls below overwrite them.
    save("HOME");
    save("XDG_CONFIG_HOME");
    // Only the path is set here; the folder does not exist until writePointer or DataDir makes it.
    config_ = (tmp_.path() / "config").string();
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::setenv("HOME", (tmp_.path() / "home").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset is removed again, since setting it to an empty string would be a
      // different state.
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void save(const std::string& name) {
    // The text is copied because a later setenv may invalidate the pointer that getenv returns.
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Makes the configuration folder first, as a test may write the pointer before anything else has
  // created it. Binary mode keeps the whitespace exactly as given.
  void writePointer(const std::string& text) {
    ASSERT_TRUE(makeDirs(config_).ok());
    std::ofstream(config_ + "/kestro-location.conf", std::ios::binary) << text;
  }
  std::string pointerText() { return testing::readFile(config_ + "/kestro-location.conf"); }
  // Every regular file under root (relative path → content), skipping database side files.
  std::map<std::string, std::string> files(const fs::path& root) {
    // A sorted map makes two trees comparable with ==, whatever order the walk took. Directories
    // are not recorded, so an empty one needs its own check.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) {
        const std::string rel = fs::relative(e.path(), root).string();
        // The main .db files are left out too, so equal maps say nothing about databases; the test
        // with open stores checks those by opening the copies.
        if (rel.ends_with("-wal") || rel.ends_with("-shm") || rel.ends_with(".db")) continue;
        out[rel] = testing::readFile(e.path());
      }
    return out;
  }

  testing::TempDir tmp_;
  std::string config_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DataDirTest, Locations) {
  EXPECT_EQ(*defaultDataDir(), config_ + "/Kestro");
  // The pointer lies beside the data directory, not in it, so it can still be found once the data
  // has moved.
  EXPECT_EQ(*locationPointer(), config_ + "/kestro-location.conf");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*defaultDataDir(), (tmp_.path() / "home/.config/Kestro").string());
  EXPECT_EQ(*locationPointer(), (tmp_.path() / "home/.config/kestro-location.conf").string());
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
  EXPECT_EQ(*defaultDataDir(), (tmp_.path() / "home/.config/Kestro").string());
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_FALSE(defaultDataDir().ok());
  EXPECT_FALSE(locationPointer().ok());
  EXPECT_FALSE(DataDir().ok());
  // Even an absolute choice fails, because without a configuration folder there is no place for
  // the pointer.
  EXPECT_FALSE(SetDataDir("/somewhere").ok());
}

TEST_F(DataDirTest, DefaultIsCreated) {
  auto d = DataDir();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, config_ + "/Kestro");
  EXPECT_TRUE(fs::is_directory(*d));
  struct stat st {};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: access for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataDirTest, PointerFileIsTrimmedAndHonoured) {
  // Neither "elsewhere" nor "deep" exists, so the parents have to be created as well.
  const std::string target = (tmp_.path() / "elsewhere" / "deep" / "Kestro").string();
  writePointer(target + "\n   \t");
  auto d = DataDir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, target);
  EXPECT_TRUE(fs::is_directory(target));  // a missing folder is recreated, no fallback
}

TEST_F(DataDirTest, BlankPointerMeansDefault) {
  writePointer(" \n\t ");
  auto d = DataDir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, config_ + "/Kestro");
}

TEST_F(DataDirTest, UncreatableDirectoryFails) {
  // A regular file in the middle of the path stops directory creation even for root, which a
  // permission bit would not. The call must fail rather than fall back to the default.
  const std::string blocker = (tmp_.path() / "file").string();
  std::ofstream(blocker) << "x";
  writePointer(blocker + "/Kestro");
  EXPECT_FALSE(DataDir().ok());
}

TEST_F(DataDirTest, FolderDirMapping) {
  // Each of the nine characters in the fifth case becomes one underscore. Dots are replaced only
  // when they are the whole name, as "." and ".." would point at the account folder or its parent,
  // while "Dosar. cu" keeps its dot. An empty name gives "_", so it still gets a folder of its
  // own.
  struct Case {
    std::string folder, dir;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"Archive/2023", "Archive_2023"},
      {"a:b*c", "a_b_c"},
      {"", "_"},
      {"\"*/:<>?\\|", "_________"},
      {"Dosar. cu spații ăî", "Dosar. cu spații ăî"},
      {"..", "__"},
      {".", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderDir("/d", "acme", c.folder), "/d/accounts/acme/" + c.dir) << c.folder;
  EXPECT_EQ(FolderDir("/d", "Some.ID-1", "INBOX"), "/d/accounts/Some.ID-1/INBOX");
  // With the slash replaced, "../x" is the single component ".._x", which stays below accounts.
  EXPECT_EQ(FolderDir("/d", "../x", "INBOX"), "/d/accounts/.._x/INBOX");
}

TEST_F(DataDirTest, EmptyChoiceIsRefused) {
  for (const char* c : {"", "   ", "\t\n"}) {
    auto r = SetDataDir(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "folder gol");
  }
}

TEST_F(DataDirTest, ChoosingTheCurrentParentChangesNothing) {
  auto cur = DataDir();
  ASSERT_TRUE(cur.ok());
  // The choice is trimmed and Kestro is appended, which gives the current directory again. That
  // counts as success, and the default stays in use without a pointer.
  auto r = SetDataDir("  " + config_ + " ");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, *cur);
  EXPECT_FALSE(fs::exists(config_ + "/kestro-location.conf"));
}

TEST_F(DataDirTest, RelocationCopiesTheTreeAndWritesThePointer) {
  auto cur = DataDir();
  ASSERT_TRUE(cur.ok());
  EMLStore eml(*cur);
  ASSERT_TRUE(eml.Write("acme", "INBOX", 1, "one").ok());
  ASSERT_TRUE(eml.Write("acme", "Archive/2023", 2, "two").ok());
  std::ofstream(*cur + "/boot.log") << "boot\n";
  ASSERT_TRUE(makeDirs(*cur + "/search/sub").ok());
  std::ofstream(*cur + "/search/sub/postlist.glass") << std::string(200000, 'p');
  // The map from files() cannot show this folder, so it is checked separately after the move.
  ASSERT_TRUE(makeDirs(*cur + "/empty-dir").ok());

  const std::string chosen = (tmp_.path() / "new place").string();
  auto r = SetDataDir(chosen + "\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, chosen + "/Kestro");
  // The pointer holds the full directory with Kestro appended, not the chosen parent, and the
  // newline of the input is gone.
  EXPECT_EQ(pointerText(), chosen + "/Kestro");
  struct stat st {};
  ASSERT_EQ(::stat((config_ + "/kestro-location.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Equality works both ways: a file missing from the copy fails, and so does an extra one.
  EXPECT_EQ(files(*cur), files(*r));
  EXPECT_TRUE(fs::is_directory(*r + "/empty-dir"));
  ASSERT_EQ(::stat((*r + "/accounts/acme/INBOX/1.eml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((*r + "/accounts/acme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The old tree stays; DataDir reports the new place at once.
  EXPECT_TRUE(fs::exists(*cur + "/accounts/acme/INBOX/1.eml"));
  EXPECT_EQ(*DataDir(), *r);
  // The copied raw files are found through the new place.
  EMLStore moved(*r);
  EXPECT_EQ(*EMLStore::Read(moved.Path("acme", "Archive/2023", 2)), "two");
}

TEST_F(DataDirTest, RelocationWhileTheStoresAreOpenGivesConsistentDatabases) {
  auto cur = DataDir();
  ASSERT_TRUE(cur.ok());
  auto kv = KV::OpenKV(*cur + "/kv.db");
  ASSERT_TRUE(kv.ok());
  auto ix = MsgIndex::OpenMsgIndex(*cur + "/messages.db");
  ASSERT_TRUE(ix.ok());
  model::Account acme;
  acme.ID = "acme";
  acme.Name = "Acme";
  ASSERT_TRUE((*kv)->SaveAccount(acme).ok());
  ASSERT_TRUE((*kv)->SetSyncIntervalMin(9).ok());
  std::vector<model::MessageMeta> batch;
  // Dates rise with the UID, from 1000 ms for UID 1 to 500000 ms for UID 500, which makes UID 1
  // the oldest for the paging check below.
  for (uint32_t i = 1; i <= 500; ++i) {
    model::MessageMeta m;
    m.AccountID = "acme";
    m.Folder = "INBOX";
    m.UID = i;
    m.Date = model::Instant::fromUnixMillisLocal(1000 * i);
    batch.push_back(m);
  }
  ASSERT_TRUE((*ix)->UpsertMetas(batch).ok());
  // The recent writes sit in the -wal files, not yet in the main files.
  ASSERT_TRUE(fs::exists(*cur + "/messages.db-wal"));
  // A precondition of the test: with an empty -wal file, copying just the main file would pass
  // too.
  ASSERT_GT(fs::file_size(*cur + "/messages.db-wal"), 0u);

  // A writer keeps going during the copy.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // UIDs from 1000 up do not meet the batch's 1 to 500, so these writes add rows and the count
    // cannot fall below 500.
    for (uint32_t i = 1000; !stop; ++i) {
      model::MessageMeta m = batch[0];
      m.UID = i;
      (void)(*ix)->Upsert(m);
      (void)(*kv)->SetTrashSeen("acme", i, i);
    }
  });
  auto r = SetDataDir((tmp_.path() / "moved").string());
  // The writer is stopped and joined before the result is asserted: a failed ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the process.
  stop = true;
  writer.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The side file may be absent or empty. Content in it would mean that the copied main file is
  // not complete by itself.
  EXPECT_FALSE(fs::exists(*r + "/messages.db-wal") && fs::file_size(*r + "/messages.db-wal") > 0);

  auto kv2 = KV::OpenKV(*r + "/kv.db");
  ASSERT_TRUE(kv2.ok()) << kv2.error().message();
  EXPECT_EQ((*kv2)->GetSyncIntervalMin(), 9);
  auto acct = (*kv2)->GetAccount("acme");
  ASSERT_TRUE(acct.ok());
  EXPECT_EQ(acct->Name, "Acme");
  auto ix2 = MsgIndex::OpenMsgIndex(*r + "/messages.db");
  ASSERT_TRUE(ix2.ok()) << ix2.error().message();
  auto n = (*ix2)->Count("acme", "INBOX");
  ASSERT_TRUE(n.ok());
  // The exact number depends on how many of the writer's rows were in when the copy was taken.
  EXPECT_GE(*n, 500);
  // The last position is asked for, 499 when there are 500 rows, so one row comes back despite the
  // limit of 10. The writer's rows carry the same date as UID 1, so finding UID 1 last also relies
  // on equal dates being ordered with the higher UID first.
  auto page = (*ix2)->Range("acme", "INBOX", *n - 1, 10);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().UID, 1u);
  // The copy passes SQLite's own integrity check.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((*r + "/messages.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  // A sound database gives a single row, "ok"; otherwise the rows describe the problems, so
  // reading the first is enough.
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  // The statement goes first, as sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  // The originals keep working.
  EXPECT_TRUE((*ix)->Upsert(batch[1]).ok());
  EXPECT_EQ((*kv)->GetSyncIntervalMin(), 9);
}

TEST_F(DataDirTest, TargetThatIsTheCurrentDirectoryWrittenAnotherWayIsRefused) {
  auto cur = DataDir();
  ASSERT_TRUE(cur.ok());
  std::ofstream(*cur + "/boot.log") << "x";
  // A link to the configuration folder: chosen/Kestro is the current directory itself.
  const fs::path link = tmp_.path() / "link";
  // Compared as text, link/Kestro and the current directory differ; only resolving the link shows
  // that they are one. Unlike the plainly equal path, this is an error, not a silent success.
  fs::create_directory_symlink(config_, link);
  auto r = SetDataDir(link.string());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(config_ + "/kestro-location.conf"));
  // Through ".." components as well.
  r = SetDataDir(config_ + "/Kestro/..");
  // Made absolute and normalised this is the current parent: the "equal" case, nothing happens.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(fs::exists(config_ + "/kestro-location.conf"));
}

TEST_F(DataDirTest, TargetInsideTheCurrentDirectoryIsRefused) {
  auto cur = DataDir();
  ASSERT_TRUE(cur.ok());
  std::ofstream(*cur + "/boot.log") << "x";
  // Kestro is appended to each choice, so all three targets lie below the current directory, where
  // the copy would walk into its own output. The refusal has to come before any folder is made,
  // hence the checks that nothing appeared.
  for (const std::string& chosen : {*cur, *cur + "/sub", *cur + "/accounts/x/y"}) {
    auto r = SetDataDir(chosen);
    ASSERT_FALSE(r.ok()) << chosen;
    EXPECT_NE(r.error().message().find("folder"), std::string::npos);
    EXPECT_FALSE(fs::exists(*cur + "/Kestro")) << chosen;
    EXPECT_FALSE(fs::exists(*cur + "/sub")) << chosen;
    EXPECT_FALSE(fs::exists(config_ + "/kestro-location.conf"));
  }
  // Inside, through a link that points into it.
  const fs::path link = tmp_.path() / "inside";
  // The target's text lies outside the current directory and its last part does not exist yet, so
  // the link in its parent has to be resolved to notice the overlap.
  fs::create_directory_symlink(*cur, link);
  auto r = SetDataDir(link.string());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(*cur + "/Kestro"));
}

TEST_F(DataDirTest, UncreatableTargetFails) {
  // Creates the current directory first, so that the failure below can only come from the target.
  ASSERT_TRUE(DataDir().ok());
  const std::string blocker = (tmp_.path() / "file").string();
  std::ofstream(blocker) << "x";
  auto r = SetDataDir(blocker);
  ASSERT_FALSE(r.ok());
  // Only the start of the message is fixed; the system's reason follows it and is also kept as the
  // cause.
  EXPECT_EQ(r.error().message().rfind("creare folder: ", 0), 0u) << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
}

TEST_F(DataDirTest, CopyErrorStopsAndLeavesThePointer) {
  auto cur = DataDir();
  ASSERT_TRUE(cur.ok());
  // The three names matter: the checks below expect the walk to go in name order, so a.txt is
  // copied, b.txt fails and c.txt is not reached.
  std::ofstream(*cur + "/a.txt") << "a";
  // An entry that cannot be opened for reading (even by root): a dangling link.
  fs::create_symlink(tmp_.path() / "gone", *cur + "/b.txt");
  std::ofstream(*cur + "/c.txt") << "c";
  auto r = SetDataDir((tmp_.path() / "t").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("copiere date: ", 0), 0u) << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(fs::exists(tmp_.path() / "t/Kestro/a.txt"));   // partial copy stays
  EXPECT_FALSE(fs::exists(tmp_.path() / "t/Kestro/c.txt"));  // the walk stopped at the error
  // The pointer is written only after a complete copy, so the application stays with the old
  // directory.
  EXPECT_FALSE(fs::exists(config_ + "/kestro-location.conf"));
}

TEST_F(DataDirTest, PointerWriteFailure) {
  auto cur = DataDir();
  ASSERT_TRUE(cur.ok());
  // A directory where the pointer file should go.
  ASSERT_TRUE(makeDirs(config_ + "/kestro-location.conf").ok());
  // With a file inside, the directory cannot be cleared away by a simple remove to make room for
  // the pointer.
  std::ofstream(config_ + "/kestro-location.conf/x") << "x";
  auto r = SetDataDir((tmp_.path() / "t").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("salvare locație: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(fs::exists(tmp_.path() / "t/Kestro"));  // the copy stays
}

}  // namespace
}  // namespace kestro::storage
