// The term lists load in the background after Open: searches that start at once still see
// every term, documents indexed meanwhile are found, and Close during the load is clean.
#include <thread>

#include <gtest/gtest.h>

#include "search/index.h"
#include "support/testing.h"

namespace kestro::search {
namespace {

constexpr uint32_t kDocs = 1500;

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

}  // namespace
}  // namespace kestro::search
