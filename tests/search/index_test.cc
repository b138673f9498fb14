// The index against a small hand-made table of documents: every rule of the query language,
// filters, replace and delete, persistence, damaged directories.
#include "search/index.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <xapian.h>

#include "support/testing.h"

// Documents are written as designated initializers naming only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro::search {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

model::Instant at(int64_t unix) {
  return model::Instant::fromUnix(unix);
}
constexpr int64_t kJan5 = 1704412800;  // 2024-01-05 00:00 UTC

std::unique_ptr<Index> openOrDie(const std::string& path) {
  auto r = Index::Open(path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : nullptr;
}

// The hits as "account/folder/uid", in order.
std::vector<std::string> ids(const Result<std::vector<Hit>>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  std::vector<std::string> out;
  if (!r.ok()) return out;
  for (const Hit& h : *r) out.push_back(h.Account + "/" + h.Folder + "/" + std::to_string(h.UID));
  return out;
}

std::set<std::string> idSet(const Result<std::vector<Hit>>& r) {
  auto v = ids(r);
  return {v.begin(), v.end()};
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "index").string();
    index_ = openOrDie(path_);
    ASSERT_TRUE(index_);
  }

  void add(Doc d) { ASSERT_TRUE(index_->IndexDoc(d).ok()); }
  std::set<std::string> find(std::string_view q, std::string_view account = {}, std::string_view folder = {}) {
    EXPECT_TRUE(index_->Flush().ok());
    return idSet(index_->Search(account, folder, q, 1000));
  }

  // The table used by most tests.
  void addTable() {
    Doc a{.Account = "acc1",
          .Folder = "INBOX",
          .UID = 1,
          .From = "ana@example.com",
          .FromName = "Ana Pop",
          .To = "bob@example.org",
          .Subject = "Your Invoice for March",
          .Body = "Please pay the invoice soon.",
          .AttachNames = "invoice-march.pdf",
          .Date = at(kJan5),
          .HasAttach = true,
          .Seen = false};
    Doc b{.Account = "acc1",
          .Folder = "INBOX",
          .UID = 2,
          .From = "bob@example.org",
          .FromName = "Bob",
          .To = "ana@example.com",
          .Subject = "Re: lunch",
          .Body = "",
          .AttachNames = "",
          .Date = at(kJan5 - 1),
          .HasAttach = false,
          .Seen = true};
    Doc c{.Account = "acc1",
          .Folder = "inbox",
          .UID = 3,
          .From = "carol@example.net",
          .FromName = "Carol",
          .To = "",
          .Subject = "Theme park tickets",
          .Body = "The tickets are there.",
          .AttachNames = "attachment",
          .Date = at(kJan5 + 86399),
          .HasAttach = true,
          .Seen = true};
    Doc d{.Account = "acc2",
          .Folder = "Work|Projects",
          .UID = 4,
          .From = "dave@example.com",
          .FromName = "Dave Ana",
          .To = "team@example.com",
          .Subject = "Budget draft",
          .Body = "Numbers for Q1.",
          .AttachNames = "",
          .Date = at(kJan5 + 86400),
          .HasAttach = false,
          .Seen = false};
    Doc e{.Account = "acc1",
          .Folder = "Archive",
          .UID = 5,
          .From = "erin@example.com",
          .FromName = "Erin",
          .To = "ana@example.com",
          .Subject = "Old times",
          .Body = "A message from long ago about invoices and fromage.",
          .AttachNames = "",
          .Date = at(-2240524800) /* 1899 */,
          .HasAttach = false,
          .Seen = false};
    for (const Doc& x : {a, b, c, d, e}) add(x);
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Index> index_;
};

using Set = std::set<std::string>;
const char* kA = "acc1/INBOX/1";
const char* kB = "acc1/INBOX/2";
const char* kC = "acc1/inbox/3";
const char* kD = "acc2/Work|Projects/4";
const char* kE = "acc1/Archive/5";

TEST_F(IndexTest, FirstOpenCreatesAnEmptyIndex) {
  EXPECT_TRUE(fs::is_directory(path_));
  auto r = index_->Search("", "", "", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  auto r2 = index_->Search("", "", "anything", 10);
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->empty());
}

TEST_F(IndexTest, QueryRules) {
  addTable();
  struct Case {
    const char* query;
    Set want;
  };
  const Case cases[] = {
      // Words in the default fields, any case, whole words and substrings.
      {"invoice", {kA, kE}},
      {"INVOICE", {kA, kE}},
      {"voic", {kA, kE}},
      {"march", {kA}},
      {"pdf", {kA}},  // attachment names are a default field
      {"attachment", {kC}},
      {"example", {kA, kB, kC, kD, kE}},
      // Every condition is required.
      {"invoice march", {kA}},
      {"invoice lunch", {}},
      // Field prefixes.
      {"from:ana", {kA, kD}},  // address of a, display name of d
      {"FROM:Ana", {kA, kD}},
      {"to:ana", {kB, kE}},
      {"subject:invoice", {kA}},
      {"body:invoice", {kA, kE}},
      {"body:march", {}},
      {"subject:re:lunch", {kB}},
      // Unknown prefixes and odd colons search the whole token as words.
      {"cc:ana", {}},  // the word cc is nowhere
      {"re:lunch", {kB}},
      {"from:", {kE}},  // "from" is a stop word: only longer words holding it match
      {":lunch", {kB}},
      // Stop words match only as parts of longer words.
      {"the", {kC}},  // "theme"; the body's "The" and "there" are stop words
      {"there", {}},
      // Operators.
      {"is:read", {kB, kC}},
      {"IS:UNREAD", {kA, kD, kE}},
      {"has:attachment", {kA, kC}},
      {"has:attachments invoice", {kA}},
      {"is:starred", {}},  // the words "is" (stop word, no longer word holds it) and "starred"
      // Dates: start of day included, end exclusive, clamped.
      {"after:2024-01-05", {kA, kC, kD}},
      {"before:2024-01-05", {kA, kB, kC}},  // 1899 is before the clamped start
      {"after:2024-01-05 before:2024-01-05", {kA, kC}},
      {"after:2024-1-5", {kA, kB, kC, kD, kE}},  // unreadable: dropped
      {"after:1800-01-01", {kA, kB, kC, kD}},    // 1899 is outside the clamped range
      {"before:1800-01-01", {}},
      {"after:2300-01-01", {}},
      // Worked example.
      {"from:Ana invoice is:unread after:2024-01-01", {kA}},
      // Nothing that adds a condition: everything.
      {"", {kA, kB, kC, kD, kE}},
      {"--- ???", {kA, kB, kC, kD, kE}},
      // No letters at all in a prefixed term.
      {"subject:---", {kA, kB, kC, kD, kE}},
      {"q1", {kD}},
      // One-letter words take another path through the index; the rule is the same.
      {"q", {kD}},
      {"Q", {kD}},
      {"z", {}},
      {"subject:y", {}},  // only in "Your", a stop word
      {"subject:k", {kC}},
      {"from:v", {kD}},
  };
  for (const Case& k : cases) EXPECT_EQ(find(k.query), k.want) << k.query;
}

TEST_F(IndexTest, AccountAndFolderMatchExactly) {
  addTable();
  EXPECT_EQ(find("", "acc1"), (Set{kA, kB, kC, kE}));
  EXPECT_EQ(find("", "acc1", "INBOX"), (Set{kA, kB}));
  EXPECT_EQ(find("", "acc1", "inbox"), (Set{kC}));
  EXPECT_EQ(find("", "ACC1"), Set{});
  EXPECT_EQ(find("", "acc"), Set{});
  EXPECT_EQ(find("", "", "Work"), Set{});
  EXPECT_EQ(find("is:unread", "acc2", "Work|Projects"), (Set{kD}));
  EXPECT_EQ(find("invoice", "acc1", "Archive"), (Set{kE}));
}

TEST_F(IndexTest, FolderNamesWithBarsResolveToTheRightMessage) {
  // Two messages whose identifiers read alike when split at "|".
  add({.Account = "acc1", .Folder = "a|b", .UID = 7, .Subject = "first"});
  add({.Account = "acc1", .Folder = "a", .UID = 8, .Subject = "second"});
  add({.Account = "acc1", .Folder = "x|7", .UID = 9, .Subject = "third"});
  EXPECT_EQ(find("first"), (Set{"acc1/a|b/7"}));
  EXPECT_EQ(find("third"), (Set{"acc1/x|7/9"}));
  EXPECT_EQ(find("", "acc1", "a|b"), (Set{"acc1/a|b/7"}));
  ASSERT_TRUE(index_->Delete("acc1", "a|b", 7).ok());
  EXPECT_EQ(find(""), (Set{"acc1/a/8", "acc1/x|7/9"}));
}

TEST_F(IndexTest, VeryLongAccountAndFolderNamesStillFilterExactly) {
  const std::string folder(300, 'f'), other = std::string(299, 'f') + "g", account(250, 'a');
  add({.Account = account, .Folder = folder, .UID = 1, .Subject = "long one"});
  add({.Account = account, .Folder = other, .UID = 2, .Subject = "long two"});
  EXPECT_EQ(find("long", account, folder).size(), 1u);
  EXPECT_EQ(find("long", account).size(), 2u);
  EXPECT_EQ(find("", "", other), (Set{account + "/" + other + "/2"}));
  add({.Account = account, .Folder = folder, .UID = 1, .Subject = "replaced"});
  EXPECT_EQ(find("long", account).size(), 1u);
  ASSERT_TRUE(index_->Delete(account, other, 2).ok());
  EXPECT_EQ(find("", account), (Set{account + "/" + folder + "/1"}));
}

TEST_F(IndexTest, IndexingAgainReplacesAndDeleteRemoves) {
  add({.Account = "acc1", .Folder = "INBOX", .UID = 1, .Subject = "alpha", .Seen = false});
  add({.Account = "acc1", .Folder = "INBOX", .UID = 1, .Subject = "beta", .Seen = true});
  EXPECT_EQ(find(""), (Set{"acc1/INBOX/1"}));
  EXPECT_EQ(find("alpha"), Set{});
  EXPECT_EQ(find("beta is:read"), (Set{"acc1/INBOX/1"}));
  EXPECT_EQ(find("is:unread"), Set{});
  ASSERT_TRUE(index_->Delete("acc1", "INBOX", 1).ok());
  ASSERT_TRUE(index_->Delete("acc1", "INBOX", 999).ok());  // never indexed
  EXPECT_EQ(find(""), Set{});
  EXPECT_EQ(find("beta"), Set{});
}

TEST_F(IndexTest, ReconcileRemovesTheGoneAndNamesTheMissing) {
  const std::string longFolder(300, 'f');  // its identifier term is a hash: still matched
  add({.Account = "a", .Folder = "INBOX", .UID = 1, .Subject = "kept"});
  add({.Account = "a", .Folder = "INBOX", .UID = 2, .Subject = "gone"});
  add({.Account = "a", .Folder = longFolder, .UID = 3, .Subject = "kept long"});
  add({.Account = "b", .Folder = "INBOX", .UID = 1, .Subject = "other account gone"});
  const std::vector<Index::Key> keys = {
      {"a", "INBOX", 1}, {"a", longFolder, 3}, {"a", "INBOX", 4}, {"b", "Sent", 1}};
  auto r = index_->Reconcile(keys);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Missing, (std::vector<size_t>{2, 3}));
  EXPECT_EQ(r->Removed, 2u);
  EXPECT_EQ(find(""), (Set{"a/INBOX/1", "a/" + longFolder + "/3"}));
  // Nothing left to do the second time.
  r = index_->Reconcile({{"a", "INBOX", 1}, {"a", longFolder, 3}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Missing.empty());
  EXPECT_EQ(r->Removed, 0u);
}

TEST_F(IndexTest, EmptyFieldsStillIndexed) {
  add({.Account = "a", .Folder = "INBOX", .UID = 1, .From = "x@y.z", .Subject = "hello"});
  EXPECT_EQ(find("hello"), (Set{"a/INBOX/1"}));
  EXPECT_EQ(find("from:x"), (Set{"a/INBOX/1"}));
}

TEST_F(IndexTest, FragmentsMarkEveryMatchedField) {
  addTable();
  ASSERT_TRUE(index_->Flush().ok());
  auto r = index_->Search("acc1", "INBOX", "voic", 10);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const Hit& h = r->front();
  EXPECT_GT(h.Score, 0);
  EXPECT_EQ(h.Fragments,
            (std::vector<std::string>{"Please pay the <mark>invoice</mark> soon.",
                                      "Your <mark>Invoice</mark> for March", "<mark>invoice</mark>-march.pdf"}));
  // Without words there is nothing to mark.
  auto all = index_->Search("", "", "is:read", 10);
  ASSERT_TRUE(all.ok());
  for (const Hit& x : *all) EXPECT_TRUE(x.Fragments.empty());
}

TEST_F(IndexTest, RelevanceOrderAndLimit) {
  for (uint32_t i = 1; i <= 150; ++i)
    add({.Account = "a", .Folder = "F", .UID = i, .Subject = "report", .Body = "filler text", .Date = at(kJan5 + i)});
  add({.Account = "a", .Folder = "F", .UID = 500, .Subject = "report report", .Body = "report"});
  ASSERT_TRUE(index_->Flush().ok());
  auto r = index_->Search("", "", "report", 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 100u);  // 0 means 100
  EXPECT_EQ(r->front().UID, 500u);
  for (size_t i = 1; i < r->size(); ++i) EXPECT_GE((*r)[i - 1].Score, (*r)[i].Score);
  EXPECT_EQ(ids(index_->Search("", "", "report", 3)).size(), 3u);
  EXPECT_EQ(ids(index_->Search("", "", "report", -5)).size(), 100u);
  // Equal scores (no words) come newest first.
  auto newest = index_->Search("", "", "", 2);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].UID, 150u);
  EXPECT_EQ((*newest)[1].UID, 149u);
}

TEST_F(IndexTest, CloseCommitsAndReopenFindsEverything) {
  addTable();
  ASSERT_TRUE(index_->Close().ok());
  EXPECT_FALSE(index_->IndexDoc({.Account = "a"}).ok());
  auto s = index_->Search("", "", "", 10);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("search: ", 0), 0u);
  index_.reset();
  index_ = openOrDie(path_);
  ASSERT_TRUE(index_);
  EXPECT_EQ(find("voic"), (Set{kA, kE}));  // the substring lists are rebuilt from the index
  EXPECT_EQ(find("", "acc2", "Work|Projects"), (Set{kD}));
}

TEST_F(IndexTest, ChangesBecomeVisibleWithoutFlush) {
  add({.Account = "a", .Folder = "F", .UID = 1, .Subject = "eventually"});
  for (int i = 0; i < 100; ++i) {
    auto r = index_->Search("", "", "eventually", 10);
    ASSERT_TRUE(r.ok());
    if (r->size() == 1) return;
    usleep(50 * 1000);
  }
  FAIL() << "an indexed document never became visible";
}

TEST(IndexOpen, SecondOpenOfTheSamePathFails) {
  TempDir dir;
  std::string path = (dir.path() / "idx").string();
  auto first = Index::Open(path);
  ASSERT_TRUE(first.ok());
  auto second = Index::Open(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("open index: ", 0), 0u) << second.error().message();
}

TEST(IndexOpen, MissingParentFailsToCreate) {
  TempDir dir;
  auto r = Index::Open((dir.path() / "no" / "such" / "idx").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("create index: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

// Reads every file of a directory, to show that a failed open left it untouched.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = testing::readFile(e.path());
  return out;
}

TEST(IndexOpen, DamagedOrForeignDirectoriesFailAndAreKept) {
  TempDir dir;
  // An empty directory, one with unrelated files, a damaged index, another program's index.
  fs::path empty = dir.path() / "empty", other = dir.path() / "other", damaged = dir.path() / "damaged",
           foreign = dir.path() / "foreign";
  fs::create_directory(empty);
  fs::create_directory(other);
  std::ofstream(other / "notes.txt") << "keep me";
  {
    auto idx = Index::Open(damaged.string());
    ASSERT_TRUE(idx.ok());
    for (uint32_t i = 1; i <= 50; ++i) ASSERT_TRUE((*idx)->IndexDoc({.Account = "a", .UID = i, .Body = "text"}).ok());
    ASSERT_TRUE((*idx)->Close().ok());
  }
  for (const auto& e : fs::directory_iterator(damaged)) {
    if (e.path().extension() != ".glass" && e.path().filename() != "iamglass") continue;
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << std::string(100, '\x5a');
  }
  {
    Xapian::WritableDatabase db(foreign.string(), Xapian::DB_CREATE);
    db.add_document(Xapian::Document());
    db.commit();
  }
  for (const fs::path& p : {empty, other, damaged, foreign}) {
    auto before = snapshot(p);
    auto r = Index::Open(p.string());
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message().rfind("open index: ", 0), 0u) << r.error().message();
    EXPECT_EQ(snapshot(p), before) << p;
  }
}

TEST(IndexOpen, KilledProcessKeepsCommittedDocuments) {
  TempDir dir;
  std::string path = (dir.path() / "idx").string();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto idx = Index::Open(path);
    if (!idx.ok()) _exit(2);
    for (uint32_t i = 1; i <= 20; ++i)
      if (!(*idx)->IndexDoc({.Account = "a", .Folder = "F", .UID = i, .Subject = "early"}).ok()) _exit(3);
    usleep(1500 * 1000);  // longer than the commit delay
    for (uint32_t i = 21; i <= 25; ++i) (void)(*idx)->IndexDoc({.Account = "a", .Folder = "F", .UID = i});
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  auto idx = Index::Open(path);
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  auto r = (*idx)->Search("", "", "early", 100);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 20u);
}

}  // namespace
}  // namespace kestro::search

namespace kestro::search {
namespace {

// Pages of one search: together every match once, each page in the order asked, the count
// exact whatever the page.
TEST(IndexPages, PagesCoverEveryMatchOnceWithTheExactCount) {
  kestro::testing::TempDir dir;
  auto idx = Index::Open((dir.path() / "index").string());
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  // 450 matches in INBOX (dates in an order of their own), 30 elsewhere, 20 without the word.
  for (uint32_t i = 1; i <= 450; ++i) {
    const int64_t day = (i * 7919) % 450;  // every date once, not in UID order
    ASSERT_TRUE((*idx)
                    ->IndexDoc({.Account = "a",
                                .Folder = "INBOX",
                                .UID = i,
                                .Subject = i % 3 ? "pagedword" : "pagedword pagedword pagedword",
                                .Date = model::Instant::fromUnix(1700000000 + day * 86400)})
                    .ok());
  }
  for (uint32_t i = 1; i <= 30; ++i)
    ASSERT_TRUE((*idx)->IndexDoc({.Account = "a", .Folder = "Other", .UID = i, .Subject = "pagedword"}).ok());
  for (uint32_t i = 451; i <= 470; ++i)
    ASSERT_TRUE((*idx)->IndexDoc({.Account = "a", .Folder = "INBOX", .UID = i, .Subject = "else"}).ok());
  ASSERT_TRUE((*idx)->Flush().ok());

  for (const bool byDate : {true, false}) {
    std::vector<Hit> all;
    for (uint64_t offset = 0; offset < 600; offset += 200) {
      auto page = (*idx)->SearchPage("a", "INBOX", "pagedword", offset, 200, byDate);
      ASSERT_TRUE(page.ok()) << page.error().message();
      EXPECT_EQ(page->Total, 450u) << offset;
      EXPECT_EQ(page->Hits.size(), offset < 400 ? 200u : 50u) << offset;
      all.insert(all.end(), page->Hits.begin(), page->Hits.end());
    }
    std::set<uint32_t> uids;
    for (const Hit& h : all) {
      EXPECT_EQ(h.Folder, "INBOX");
      uids.insert(h.UID);
    }
    EXPECT_EQ(uids.size(), 450u) << byDate;
    if (byDate) {
      // Newest first across the pages: the dates were (i * 7919) % 450 days after the start.
      for (size_t k = 1; k < all.size(); ++k) EXPECT_GT((all[k - 1].UID * 7919) % 450, (all[k].UID * 7919) % 450) << k;
    } else {
      for (size_t k = 1; k < all.size(); ++k) EXPECT_GE(all[k - 1].Score, all[k].Score) << k;
    }
  }
  // Past the end: no hits, still the count; nothing matched: zero.
  auto past = (*idx)->SearchPage("a", "INBOX", "pagedword", 5000, 200);
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->Hits.empty());
  EXPECT_EQ(past->Total, 450u);
  auto none = (*idx)->SearchPage("a", "INBOX", "nowherezz", 0, 200);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Total, 0u);
  // The old call keeps its answer: the best 100 by default.
  auto old = (*idx)->Search("a", "INBOX", "pagedword", 0);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->size(), 100u);
}

}  // namespace
}  // namespace kestro::search
