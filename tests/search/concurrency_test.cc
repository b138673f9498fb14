// Indexing, deleting and searching from several threads at once: no errors, no crash, and
// no hit whose terms and stored text disagree (a torn document).
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "search/index.h"
#include "support/testing.h"

namespace kestro::search {
namespace {

constexpr uint32_t kItems = 60;  // per writer
constexpr int kGenerations = 6;  // each item is rewritten with every generation

Doc makeDoc(int writer, uint32_t uid, int gen) {
  Doc d;
  d.Account = "acc" + std::to_string(writer);
  d.Folder = writer == 0 ? "INBOX" : "Lists|Dev";
  d.UID = uid;
  std::string tag = "gen" + std::to_string(gen) + "x";
  d.Subject = tag + " item" + std::to_string(uid) + "y";
  d.Body = "body of " + tag + " for item" + std::to_string(uid) + "y";
  d.Seen = gen % 2 == 1;
  d.Date = model::Instant::fromUnix(1700000000 + gen);
  return d;
}

TEST(Concurrency, IndexingDeletingAndSearchingTogether) {
  testing::TempDir dir;
  auto opened = Index::Open((dir.path() / "index").string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Index& index = **opened;

  std::atomic<int> writersLeft{2};
  std::atomic<int> failures{0};
  std::atomic<long> searches{0}, hitsChecked{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int g = 0; g < kGenerations; ++g) {
        for (uint32_t u = 1; u <= kItems; ++u) {
          if (!index.IndexDoc(makeDoc(w, u, g)).ok()) ++failures;
          if (u % 7 == 0 && !index.Delete(makeDoc(w, u, g).Account, makeDoc(w, u, g).Folder, u).ok()) ++failures;
          // One writer commits often; the other leaves it to the background commits.
          if (w == 0 && u % 20 == 0 && !index.Flush().ok()) ++failures;
          if (w == 1 && u % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (writersLeft.load() > 0) {
        int g = static_cast<int>(rng() % kGenerations);
        std::string tag = "gen" + std::to_string(g) + "x";
        std::string query = r == 2 ? "item is:read" : tag;
        auto res = index.Search(r == 1 ? "acc1" : "", r == 1 ? "Lists|Dev" : "", query, 200);
        ++searches;
        if (!res.ok()) {
          ++failures;
          continue;
        }
        for (const Hit& h : *res) {
          ++hitsChecked;
          std::string item = "item" + std::to_string(h.UID) + "y";
          bool folderOk =
              (h.Account == "acc0" && h.Folder == "INBOX") || (h.Account == "acc1" && h.Folder == "Lists|Dev");
          if (!folderOk || h.UID < 1 || h.UID > kItems) ++failures;
          if (r == 2) {
            // is:read holds for odd generations: the stored subject must be of one.
            if (h.Fragments.size() != 2 || h.Fragments[1].find("gen") == std::string::npos) ++failures;
            continue;
          }
          // Both the body and the subject of the stored text carry the searched generation.
          if (h.Fragments.size() != 2) {
            ++failures;
            continue;
          }
          for (const std::string& f : h.Fragments)
            if (f.find("<mark>" + tag + "</mark>") == std::string::npos || f.find(item) == std::string::npos)
              ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(searches.load(), 0);
  EXPECT_GT(hitsChecked.load(), 0);

  ASSERT_TRUE(index.Flush().ok());
  // Every item ends at the last generation, except the ones deleted after it.
  auto last = index.Search("", "", "gen" + std::to_string(kGenerations - 1) + "x", 1000);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->size(), 2 * (kItems - kItems / 7));
  auto older = index.Search("", "", "gen0x", 1000);
  ASSERT_TRUE(older.ok());
  EXPECT_TRUE(older->empty());
  ASSERT_TRUE(index.Close().ok());
}

}  // namespace
}  // namespace kestro::search
