/*
 * Checks that TermCounts counts equal terms together, hands them out in byte order and can be
 * cleared and filled again. One test uses a small hand-made set of awkward terms, the other
 * compares random rounds with a std::map.
 */
#include "search/term_counts.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::search {
namespace {

std::vector<std::pair<std::string, uint32_t>> counted(TermCounts& c) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& e : c.sorted()) out.emplace_back(std::string(e.term), e.count);
  return out;
}

TEST(TermCounts, CountsEachDistinctTermInByteOrder) {
  TermCounts c;
  EXPECT_TRUE(c.empty());
  // Thirteen adds, ten distinct terms. Lengths around eight bytes, a shared prefix and an embedded
  // NUL try the comparison; the explicit length 3 keeps the NUL in the term.
  for (std::string_view t : std::initializer_list<std::string_view>{"pay", "abcdefgh", "Ωmega", "abcdefghi", "pay", "abcdefgg", "école", "ab", "pay",
                             std::string_view("ab\0", 3), "zeta", "\xff", "ab"})
    c.add(t);
  EXPECT_EQ(c.size(), 10u);
  using V = std::vector<std::pair<std::string, uint32_t>>;
  // Bytes compare as unsigned, so the accented and Greek terms follow "zeta" and \xff is last.
  EXPECT_EQ(counted(c), (V{{"ab", 2},
                           {std::string("ab\0", 3), 1},
                           {"abcdefgg", 1},
                           {"abcdefgh", 1},
                           {"abcdefghi", 1},
                           {"pay", 3},
                           {"zeta", 1},
                           {"école", 1},
                           {"Ωmega", 1},
                           {"\xff", 1}}));
}

TEST(TermCounts, ClearForgetsEverythingAndTheTableIsReused) {
  TermCounts c;
  // A fixed seed repeats the same terms on each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    c.clear();
    EXPECT_TRUE(c.empty());
    // Rounds of very different sizes, so that the table grows and later serves small texts.
    int distinct = round % 2 ? 20 : 5000;
    // std::string also orders by unsigned bytes, so the map's order is the one expected.
    std::map<std::string, uint32_t> want;
    for (int i = 0; i < distinct * 3; ++i) {
      std::string t = "w" + std::to_string(rng() % distinct) + (i % 5 ? "" : "ß");
      c.add(t);
      ++want[t];
    }
    auto got = counted(c);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
        << "round " << round;
  }
}

}  // namespace
}  // namespace kestro::search
