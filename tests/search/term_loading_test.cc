// The term lists load in the background after Open: searches that start at once still see
// every term, documents indexed meanwhile are found, and Close during the load is clean. Only
// searches with a word of two or more characters wait for them; the lists saved by Close are
// read back only while the index is at the revision they were saved with.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <tuple>

#include <xapian.h>

#include <gtest/gtest.h>

#include "search/index.h"
#include "support/testing.h"

namespace kestro::search {
namespace {

constexpr uint32_t kDocs = 1500;
// How long a test waits for anything before it fails instead of hanging.
constexpr auto kDeadline = std::chrono::seconds(60);

// Every document has words of its own, so that the lists are long enough to take a while.
Doc numbered(uint32_t uid) {
  Doc d;
  d.Account = "a";
  d.Folder = "INBOX";
  d.UID = uid;
  d.Subject = "subj" + std::to_string(uid) + "q";
  for (int k = 0; k < 12; ++k) d.Body += "w" + std::to_string(uid) + "x" + std::to_string(k) + " ";
  d.Date = model::Instant::fromUnix(1700000000 + uid);
  return d;
}

class TermLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.str() + "/index";
    auto idx = Index::Open(path_);
    ASSERT_TRUE(idx.ok()) << idx.error().message();
    for (uint32_t uid = 1; uid <= kDocs; ++uid) ASSERT_TRUE((*idx)->IndexDoc(numbered(uid)).ok());
    ASSERT_TRUE((*idx)->Close().ok());
  }

  std::unique_ptr<Index> open() {
    auto idx = Index::Open(path_);
    EXPECT_TRUE(idx.ok()) << idx.error().message();
    return idx.ok() ? std::move(idx).value() : nullptr;
  }

  // Hits in order, with their scores.
  static std::vector<std::tuple<uint32_t, double>> hits(Index& idx, std::string_view query) {
    auto r = idx.Search("", "", query, 5000);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<std::tuple<uint32_t, double>> out;
    if (r.ok())
      for (const Hit& h : *r) out.emplace_back(h.UID, h.Score);
    return out;
  }

  std::string savedTerms() const { return path_ + "/kestro-terms"; }

  static size_t count(Index& idx, std::string_view query) {
    auto r = idx.Search("", "", query, 5000);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->size() : 0;
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(TermLoading, SearchesRightAfterOpenSeeEveryTerm) {
  auto idx = open();
  ASSERT_TRUE(idx);
  // Substrings of terms only on disk: "1499x" is in w1499x0..11 of one document; "ubj14"
  // in the subjects of 14, 140..149 and 1400..1499.
  std::thread other([&] { EXPECT_EQ(count(*idx, "1499x"), 1u); });
  EXPECT_EQ(count(*idx, "ubj14"), 111u);
  other.join();
  ASSERT_TRUE(idx->Close().ok());
}

TEST_F(TermLoading, DocumentsIndexedDuringTheLoadAreFound) {
  auto idx = open();
  ASSERT_TRUE(idx);
  Doc fresh = numbered(kDocs + 1);
  fresh.Body = "zebracorn";
  ASSERT_TRUE(idx->IndexDoc(fresh).ok());
  Doc changed = numbered(3);
  changed.Body = "platypusing";
  ASSERT_TRUE(idx->IndexDoc(changed).ok());
  ASSERT_TRUE(idx->Flush().ok());
  EXPECT_EQ(count(*idx, "bracor"), 1u);
  EXPECT_EQ(count(*idx, "atypus"), 1u);
  EXPECT_EQ(count(*idx, "w3x"), 0u);         // the old body of 3 is gone
  EXPECT_EQ(count(*idx, "ubj"), kDocs + 1);  // and the old terms of everything else are there
  ASSERT_TRUE(idx->Close().ok());
}

TEST_F(TermLoading, CloseDuringTheLoadStopsItAndKeepsTheIndex) {
  for (int round = 0; round < 3; ++round) {
    auto idx = open();
    ASSERT_TRUE(idx);
    ASSERT_TRUE(idx->IndexDoc(numbered(kDocs + 1 + static_cast<uint32_t>(round))).ok());
    ASSERT_TRUE(idx->Close().ok());
    EXPECT_FALSE(idx->Search("", "", "ubj", 10).ok());
  }
  {
    // Dropping an open index without Close stops the load as well.
    auto dropped = open();
    ASSERT_TRUE(dropped);
  }
  auto idx = open();
  ASSERT_TRUE(idx);
  EXPECT_EQ(count(*idx, "ubj"), kDocs + 3);
  ASSERT_TRUE(idx->Close().ok());
}

TEST_F(TermLoading, OnlySearchesWithLongerWordsWaitForTheLists) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> waiting;
  std::atomic<bool> waitingSaid{false};
  Index::LoadHooks hooks;
  hooks.beforeLoad = [released] { (void)released.wait_for(kDeadline); };
  hooks.waiting = [&] {
    if (!waitingSaid.exchange(true)) waiting.set_value();
  };
  std::filesystem::remove(savedTerms());  // the lists come from the index itself
  auto opened = Index::Open(path_, hooks);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Index& idx = **opened;
  EXPECT_FALSE(idx.TermsLoaded());

  // One character, filters, nothing: answered while the load is held.
  struct Case {
    std::string query;
    size_t hits;
  };
  const Case answered[] = {
      {"q", kDocs},  // every subject ends with it
      {"9", kDocs},  // every body has a word ending "x9"
      {"is:unread", kDocs}, {"after:2020-01-01", kDocs}, {"before:2000-01-01", 0}, {"", kDocs},
  };
  for (const Case& c : answered) {
    auto f = std::async(std::launch::async, [&] { return count(idx, c.query); });
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready) << c.query;
    EXPECT_EQ(f.get(), c.hits) << c.query;
  }
  EXPECT_FALSE(idx.TermsLoaded());

  // A substring waits for the lists, and then answers as any later search does.
  auto early = std::async(std::launch::async, [&] { return hits(idx, "ubj14"); });
  ASSERT_EQ(waiting.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(early.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(early.wait_for(kDeadline), std::future_status::ready);
  auto before = early.get();
  EXPECT_TRUE(idx.TermsLoaded());
  EXPECT_EQ(before.size(), 111u);
  EXPECT_EQ(before, hits(idx, "ubj14"));
  ASSERT_TRUE(idx.Close().ok());
}

// Opens, waits for the lists and closes, so that they are saved.
void openLoadAndClose(const std::string& path) {
  auto idx = Index::Open(path);
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  ASSERT_TRUE((*idx)->Search("", "", "zz", 1).ok());
  ASSERT_TRUE((*idx)->TermsLoaded());
  ASSERT_TRUE((*idx)->Close().ok());
}

TEST_F(TermLoading, SavedListsServeTheNextOpenWithTheSameResults) {
  auto walked = open();
  ASSERT_TRUE(walked);
  const auto want = hits(*walked, "ubj14");
  const auto wantWords = hits(*walked, "1499x");
  ASSERT_EQ(want.size(), 111u);
  ASSERT_TRUE(walked->Close().ok());
  ASSERT_TRUE(std::filesystem::exists(savedTerms()));

  auto idx = open();
  ASSERT_TRUE(idx);
  EXPECT_EQ(hits(*idx, "ubj14"), want);
  EXPECT_EQ(hits(*idx, "1499x"), wantWords);
  // Documents indexed after the lists were read are found, and saved with them.
  Doc fresh = numbered(kDocs + 1);
  fresh.Body = "zebracorn";
  ASSERT_TRUE(idx->IndexDoc(fresh).ok());
  ASSERT_TRUE(idx->Flush().ok());
  EXPECT_EQ(count(*idx, "bracor"), 1u);
  ASSERT_TRUE(idx->Close().ok());
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(count(*again, "bracor"), 1u);
  EXPECT_EQ(count(*again, "ubj14"), 111u);  // scores differ now: one document more
  ASSERT_TRUE(again->Close().ok());
}

// Saved lists that are not those of the index as it is now are never taken: the terms come
// from the index, whatever the file says.
TEST_F(TermLoading, SavedListsOfAnotherRevisionOrTornAreNotTaken) {
  const std::function<void(const std::string&)> spoil[] = {
      // Another writer (or a process killed after its commits) changed the index since.
      [](const std::string& path) {
        Xapian::WritableDatabase db(path, Xapian::DB_OPEN);
        Xapian::Document d;
        d.add_term("Bzebracorn");
        d.add_boolean_term("Qother");
        db.add_document(d);
        db.commit();
      },
      // A term changed in the file, the rest intact.
      [this](const std::string&) {
        std::ifstream in(savedTerms(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        auto at = data.find("w1499x0");
        ASSERT_NE(at, std::string::npos);
        data[at + 5] = 'y';
        std::ofstream(savedTerms(), std::ios::binary | std::ios::trunc) << data;
      },
      // Cut short.
      [this](const std::string&) {
        std::filesystem::resize_file(savedTerms(), std::filesystem::file_size(savedTerms()) / 2);
      },
  };
  for (size_t k = 0; k < std::size(spoil); ++k) {
    SCOPED_TRACE(k);
    openLoadAndClose(path_);
    ASSERT_TRUE(std::filesystem::exists(savedTerms()));
    spoil[k](path_);
    auto idx = open();
    ASSERT_TRUE(idx);
    EXPECT_EQ(count(*idx, "1499x0"), 1u);
    EXPECT_EQ(count(*idx, "bracor"), k == 0 ? 1u : 0u);
    EXPECT_EQ(count(*idx, "ubj14"), 111u);
    ASSERT_TRUE(idx->Close().ok());
    if (k == 0) {
      Xapian::WritableDatabase db(path_, Xapian::DB_OPEN);
      db.delete_document("Qother");
      db.commit();
    }
  }
}

}  // namespace
}  // namespace kestro::search
