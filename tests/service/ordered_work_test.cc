// Work spread over threads and taken back in the order of its inputs: the order never depends on
// which worker finishes first, no more results wait than allowed, and a stop stops the work.
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/ordered_work.h"

namespace kestro::service {
namespace {

// Uneven work so that later inputs often finish first.
void jitter(size_t i) {
  thread_local std::mt19937 rng(static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
}

TEST(OrderedWork, ResultsAreTakenInInputOrderWithBoundedLead) {
  struct Case {
    size_t count, workers, ahead;
  };
  for (const Case c :
       {Case{0, 2, 4}, Case{1, 2, 4}, Case{500, 1, 1}, Case{500, 2, 3}, Case{2000, 4, 8}, Case{300, 3, 0}}) {
    SCOPED_TRACE(std::to_string(c.count) + " inputs, " + std::to_string(c.workers) + " workers, ahead " +
                 std::to_string(c.ahead));
    std::atomic<size_t> made{0}, takenSoFar{0}, mostAhead{0};
    std::vector<std::string> got;
    const size_t n = orderedWork<std::string>(
        c.count, c.workers, c.ahead,
        [&](size_t i) {
          const size_t lead = ++made - takenSoFar.load();
          for (size_t m = mostAhead.load(); lead > m && !mostAhead.compare_exchange_weak(m, lead);) {
          }
          jitter(i);
          return "r" + std::to_string(i);
        },
        [&](size_t i, std::string& r) {
          EXPECT_EQ(i, got.size());
          got.push_back(std::move(r));
          ++takenSoFar;
          return true;
        });
    EXPECT_EQ(n, c.count);
    ASSERT_EQ(got.size(), c.count);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], "r" + std::to_string(i));
    // A worker starts an input only while fewer than `ahead` results (at least one per worker) wait.
    EXPECT_LE(mostAhead.load(), std::max(c.ahead, c.workers));
  }
}

TEST(OrderedWork, AStopEndsTheTakingAndTheWork) {
  std::atomic<size_t> made{0};
  std::vector<size_t> taken;
  const size_t n = orderedWork<size_t>(
      100000, 2, 4,
      [&](size_t i) {
        ++made;
        jitter(i);
        return i;
      },
      [&](size_t i, size_t& r) {
        EXPECT_EQ(r, i);
        taken.push_back(r);
        return taken.size() < 10;
      });
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(taken.size(), 10u);
  // Nothing starts once the taker has stopped: what was made is what was within reach.
  EXPECT_LE(made.load(), 10u + 4u);
}

}  // namespace
}  // namespace kestro::service
