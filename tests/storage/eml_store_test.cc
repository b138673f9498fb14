/*
 * Checks the store that keeps each message in an .eml file, by writing into a temporary directory
 * and then looking at the paths, bytes and permission bits on disk. A path is made of account,
 * folder and uid, and the folder name is mapped to a single directory name, so two folders can ask
 * for the same one. Write settles which folder gets it; Path and Exists have to agree with that,
 * also from a second store object. Read and Remove need no store object, just the finished path
 * that Write or Path returned.
 */
#include "storage/eml_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "storage/data_dir.h"
#include "support/testing.h"

namespace kestro::storage {
namespace {

namespace fs = std::filesystem;

// Masks out the file type bits of st_mode so that the result compares directly with values such as
// 0600. After a failed stat the zeroed struct makes it 0.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class EMLStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  EMLStore store_{dir_.str()};
};

TEST_F(EMLStoreTest, PathFollowsTheFolderMapping) {
  EXPECT_EQ(store_.Path("acme", "INBOX", 42), dir_.str() + "/accounts/acme/INBOX/42.eml");
  EXPECT_EQ(store_.Path("acme", "Archive/2023", 7), dir_.str() + "/accounts/acme/Archive_2023/7.eml");
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts"));  // Path touches nothing
}

TEST_F(EMLStoreTest, WriteCreatesDirectoriesAndWritesExactBytes) {
  // The length is given because the literal holds a NUL: without it the string would end after
  // "body", at 17 bytes and not 28.
  const std::string bytes = std::string("From: a@x\r\n\r\nbody\0with nul\r\n", 28);
  auto p = store_.Write("acme", "Archive/2023", 4711, bytes);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, dir_.str() + "/accounts/acme/Archive_2023/4711.eml");
  auto back = EMLStore::Read(*p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(modeOf(*p), 0600u);
  EXPECT_EQ(modeOf(dir_.str() + "/accounts/acme/Archive_2023"), 0700u);
  EXPECT_EQ(modeOf(dir_.str() + "/accounts/acme"), 0700u);
  EXPECT_EQ(modeOf(dir_.str() + "/accounts"), 0700u);
  EXPECT_TRUE(store_.Exists("acme", "Archive/2023", 4711));
  EXPECT_FALSE(store_.Exists("acme", "Archive/2023", 4712));
  // No temporary files are left beside it.
  int files = 0;
  // Dot names are skipped because the directory also holds the .kestro-folder marker. A message
  // temporary such as 7.eml.tmp-... begins with the uid, so it would still be counted.
  for (const auto& e : fs::directory_iterator(dir_.path() / "accounts/acme/Archive_2023"))
    if (e.path().filename().string()[0] != '.') ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(EMLStoreTest, RewriteReplacesTheWholeFile) {
  ASSERT_TRUE(store_.Write("acme", "INBOX", 1, std::string(10000, 'a')).ok());
  auto p = store_.Write("acme", "INBOX", 1, "short");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*EMLStore::Read(*p), "short");
}

TEST_F(EMLStoreTest, RemoveAndRead) {
  auto p = store_.Write("acme", "INBOX", 3, "x");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(EMLStore::Remove(*p).ok());
  EXPECT_FALSE(store_.Exists("acme", "INBOX", 3));
  EXPECT_TRUE(EMLStore::Remove(*p).ok());  // already gone
  EXPECT_FALSE(EMLStore::Read(*p).ok());
}

TEST_F(EMLStoreTest, APartialFileCountsAsPresent) {
  const std::string p = store_.Path("acme", "INBOX", 9);
  ASSERT_TRUE(makeDirs(fs::path(p).parent_path().string()).ok());
  // The unnamed stream is closed at the end of this statement, so the four bytes are on disk
  // before Exists looks.
  std::ofstream(p) << "Subj";
  EXPECT_TRUE(store_.Exists("acme", "INBOX", 9));
}

// Temporaries of a writer that was killed go; those of a running one, and everything else, stay.
TEST_F(EMLStoreTest, RemoveLeftoversDeletesOnlyTemporariesOfEndedWriters) {
  ASSERT_TRUE(store_.Write("acme", "INBOX", 1, "whole").ok());
  ASSERT_TRUE(store_.Write("acme", "Archive/2023", 2, "whole").ok());
  const pid_t ended = ::fork();
  // _exit skips destructors and exit handlers, which in the forked copy would act on the parent's
  // state. The waitpid below reaps the child; as a zombie it would still hold its pid and could
  // pass for a running writer.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = ".tmp-" + std::to_string(ended) + "-0-1f";
  const std::string live = ".tmp-" + std::to_string(::getpid()) + "-3-2e";
  const fs::path inbox = dir_.path() / "accounts/acme/INBOX", archive = dir_.path() / "accounts/acme/Archive_2023";
  const std::vector<fs::path> gone = {inbox / ("7.eml" + dead), archive / (".kestro-folder" + dead)};
  // Kept for three different reasons: the first carries the pid of this running process, the
  // second has no number where the pid belongs, and the third has one too large for a 32-bit
  // pid_t, which must not be mistaken for an ended writer.
  const std::vector<fs::path> kept = {inbox / ("8.eml" + live), inbox / "notes.tmp-x", inbox / "9.eml.tmp-99999999999-1-1"};
  for (const auto& p : gone) std::ofstream(p) << "part";
  for (const auto& p : kept) std::ofstream(p) << "part";
  EXPECT_EQ(store_.RemoveLeftovers(), gone.size());
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(*EMLStore::Read(store_.Path("acme", "INBOX", 1)), "whole");
  EXPECT_EQ(*EMLStore::Read(store_.Path("acme", "Archive/2023", 2)), "whole");
  EXPECT_TRUE(fs::exists(archive / ".kestro-folder"));
  EXPECT_EQ(EMLStore(dir_.str() + "/nothing-here").RemoveLeftovers(), 0u);
}

TEST_F(EMLStoreTest, CollidingFolderNamesDoNotOverwriteEachOther) {
  // All three map to the plain directory a_b.
  auto first = store_.Write("acme", "a/b", 1, "slash");
  auto second = store_.Write("acme", "a:b", 1, "colon");
  // Being equal to the directory name gives no priority: a/b wrote first and owns a_b, so this
  // folder is moved aside too.
  auto third = store_.Write("acme", "a_b", 1, "underscore");
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(*first, dir_.str() + "/accounts/acme/a_b/1.eml");  // the first keeps the plain mapping
  EXPECT_NE(*second, *first);
  EXPECT_NE(*third, *first);
  EXPECT_NE(*third, *second);
  EXPECT_EQ(*EMLStore::Read(*first), "slash");
  EXPECT_EQ(*EMLStore::Read(*second), "colon");
  EXPECT_EQ(*EMLStore::Read(*third), "underscore");
  // Path and Exists agree with Write, and stay stable for a fresh store object.
  EMLStore again(dir_.str());
  EXPECT_EQ(again.Path("acme", "a/b", 1), *first);
  EXPECT_EQ(again.Path("acme", "a:b", 1), *second);
  EXPECT_EQ(again.Path("acme", "a_b", 1), *third);
  EXPECT_TRUE(again.Exists("acme", "a:b", 1));
  EXPECT_FALSE(again.Exists("acme", "a|b", 1));
  // The directory of a colliding name is the plain name with a suffix.
  EXPECT_EQ(fs::path(*second).parent_path().filename().string().rfind("a_b~", 0), 0u);
  // Other accounts are independent.
  auto other = store_.Write("beta", "a:b", 1, "other");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, dir_.str() + "/accounts/beta/a_b/1.eml");
}

TEST_F(EMLStoreTest, AFolderDirectoryRemovedFromOutsideIsLookedUpAgain) {
  auto first = store_.Write("acme", "a/b", 1, "slash");
  ASSERT_TRUE(first.ok());
  const fs::path plain = fs::path(*first).parent_path();
  // Removed behind the store's back; a colliding name then claims the plain directory.
  fs::remove_all(plain);
  EXPECT_FALSE(store_.Exists("acme", "a/b", 1));
  auto colon = store_.Write("acme", "a:b", 1, "colon");
  ASSERT_TRUE(colon.ok());
  EXPECT_EQ(fs::path(*colon).parent_path(), plain);
  // The same store object has already placed a/b in the plain directory once. That answer is out
  // of date now that a:b owns the place, and reusing it would put uid 2 beside the mail of a:b.
  auto again = store_.Write("acme", "a/b", 2, "slash again");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(fs::path(*again).parent_path(), plain) << "must not write into another folder's directory";
  EXPECT_EQ(*EMLStore::Read(*colon), "colon");
  EXPECT_EQ(store_.Path("acme", "a/b", 2), *again);
  EXPECT_EQ(store_.Path("acme", "a:b", 1), *colon);
  // Removed and not claimed by anyone: written again in its own place.
  fs::remove_all(fs::path(*again).parent_path());
  auto third = store_.Write("acme", "a/b", 3, "three");
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(*EMLStore::Read(*third), "three");
  EXPECT_TRUE(store_.Exists("acme", "a/b", 3));
}

TEST_F(EMLStoreTest, UnmarkedDirectoryIsClaimedByTheFirstWriter) {
  // A directory left by an earlier version, without an owner marker.
  const std::string legacy = dir_.str() + "/accounts/acme/Archive_2023";
  ASSERT_TRUE(makeDirs(legacy).ok());
  std::ofstream(legacy + "/5.eml") << "old";
  // Without a marker the directory still answers for the name that maps to it. The Write below
  // claims it, after which the colliding Archive:2023 has to go elsewhere.
  EXPECT_TRUE(store_.Exists("acme", "Archive/2023", 5));
  ASSERT_TRUE(store_.Write("acme", "Archive/2023", 6, "new").ok());
  EXPECT_EQ(store_.Path("acme", "Archive/2023", 5), legacy + "/5.eml");
  EXPECT_NE(store_.Path("acme", "Archive:2023", 5), legacy + "/5.eml");
}

TEST_F(EMLStoreTest, NamesThatWouldLeaveTheTreeStayInside) {
  for (const std::string folder : {"..", ".", "../../etc", ""}) {
    auto p = store_.Write("acme", folder, 1, "x");
    ASSERT_TRUE(p.ok()) << folder;
    const auto rel = fs::path(*p).lexically_relative(dir_.path() / "accounts" / "acme");
    // Two parts mean one folder directory plus the file. An empty name left as it is would give
    // one part and "../../etc" four; ".." would also give two, "../1.eml", which is why the first
    // part is checked as well.
    EXPECT_EQ(std::distance(rel.begin(), rel.end()), 2) << folder << " -> " << *p;
    EXPECT_NE(rel.begin()->string(), "..");
  }
  auto p = store_.Write("../evil", "INBOX", 1, "x");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(fs::path(*p).lexically_relative(dir_.path()).begin()->string(), "accounts");
  EXPECT_EQ(fs::path(*p).lexically_normal(), fs::path(*p));
}

TEST_F(EMLStoreTest, ConcurrentWritersOfTheSameAndDistinctMessages) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 40; ++i) {
        // Everyone writes the same bytes to uid i; each thread also its own messages, and two
        // colliding folder names race for one directory.
        if (!store_.Write("acme", "INBOX", i, "same " + std::to_string(i)).ok()) ++failures;
        // Thread t owns the uids from 1000 + 100t on, so thread 3 writes 1300 to 1339 and no two
        // threads share a file here. Even threads use x:y, odd ones x/y.
        if (!store_
                 .Write("acme", t % 2 ? "x/y" : "x:y", 1000 + static_cast<uint32_t>(t) * 100 + i,
                        "t" + std::to_string(t))
                 .ok())
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (uint32_t i = 0; i < 40; ++i)
    EXPECT_EQ(*EMLStore::Read(store_.Path("acme", "INBOX", i)), "same " + std::to_string(i));
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(*EMLStore::Read(store_.Path("acme", t % 2 ? "x/y" : "x:y", 1000 + static_cast<uint32_t>(t) * 100)),
              "t" + std::to_string(t));
  // The uids of the two folders do not overlap, so the reads above would pass even with one shared
  // directory; this comparison shows that the race ended with two.
  EXPECT_NE(store_.Path("acme", "x/y", 1), store_.Path("acme", "x:y", 1));
}

TEST_F(EMLStoreTest, WriteErrorsAreReturned) {
  // A file where the account directory should be.
  ASSERT_TRUE(makeDirs(dir_.str() + "/accounts").ok());
  // With a regular file in this place no folder directory can be created below it, and the error
  // text has to mention the name.
  std::ofstream(dir_.str() + "/accounts/blocked") << "x";
  auto p = store_.Write("blocked", "INBOX", 1, "x");
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("blocked"), std::string::npos);
}

}  // namespace
}  // namespace kestro::storage
