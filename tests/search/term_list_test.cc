/*
 * Checks that TermList keeps each term once, finds terms by exact match or by substring, and
 * returns views that stay valid as it grows. Small cases fix the edge rules, then large lists are
 * compared with plain searches over the same strings. The last test carries packed terms from one
 * list into another.
 */
#include "search/term_list.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::search {
namespace {

std::set<std::string> asSet(const std::vector<std::string_view>& v) {
  return {v.begin(), v.end()};
}

TEST(TermList, HoldsEachTermOnceAndFindsTermsContainingANeedle) {
  TermList list;
  // Repeats occur within one batch and again in the single add below, so both ways of adding must
  // drop them.
  list.add({"invoice", "voice", "invoice", "ședință", "voice"});
  list.add("invoice");
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(list.contains("voice"));
  EXPECT_TRUE(list.contains("ședință"));
  EXPECT_FALSE(list.contains("voic"));
  EXPECT_FALSE(list.contains("invoices"));
  EXPECT_FALSE(list.contains(""));
  EXPECT_EQ(asSet(list.containing("voic")), (std::set<std::string>{"invoice", "voice"}));
  EXPECT_EQ(asSet(list.containing("ință")), (std::set<std::string>{"ședință"}));
  EXPECT_TRUE(list.containing("zz").empty());
  // An empty needle finds nothing, rather than every term.
  EXPECT_TRUE(list.containing("").empty());
}

TEST(TermList, RefusesTermsItCannotPack) {
  TermList list;
  // A NUL ends each term in the packed form, so a term can't contain one. The empty term and one
  // of 131072 bytes are refused too, without an error.
  list.add({"", std::string_view("a\0b", 3), std::string(1 << 17, 'x')});
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(list.contains(std::string_view("a\0b", 3)));
}

TEST(TermList, ManyTermsStayFindableAndTheirViewsStayValid) {
  TermList list;
  std::vector<std::string> terms;
  // The largest product, 199999 * 7919, still fits an int, and the multiples are all different, so
  // no two terms coincide.
  for (int i = 0; i < 200000; ++i) terms.push_back("t" + std::to_string(i * 7919) + "x");
  std::vector<std::string_view> batch;
  for (size_t i = 0; i < terms.size(); ++i) {
    batch.push_back(terms[i]);
    // The second condition sends the last, shorter batch: 600 batches of 333 leave 200 terms over.
    if (batch.size() == 333 || i + 1 == terms.size()) {
      list.add(batch);
      list.add(batch);  // repeats change nothing
      batch.clear();
    }
  }
  EXPECT_EQ(list.size(), terms.size());
  for (const std::string& t : terms) ASSERT_TRUE(list.contains(t)) << t;
  // 1 isn't a multiple of 7919, so this term was never added.
  EXPECT_FALSE(list.contains("t1x"));
  auto hits = list.containing("7919");
  std::set<std::string> want;
  for (const std::string& t : terms)
    if (t.find("7919") != std::string::npos) want.insert(t);
  EXPECT_EQ(asSet(hits), want);
  // Views into the list outlive later additions.
  std::vector<std::string_view> before = list.containing("t0x");
  ASSERT_EQ(before.size(), 1u);
  for (int i = 0; i < 50000; ++i) list.add("later" + std::to_string(i));
  EXPECT_EQ(before[0], "t0x");
  EXPECT_EQ(list.size(), terms.size() + 50000);
}

// What a list packs is what another list, made room for first, holds after adding it back.
TEST(TermList, PackedTermsFillAnotherListAlike) {
  TermList list;
  std::vector<std::string> terms;
  for (int i = 0; i < 70000; ++i) terms.push_back("p" + std::to_string(i) + (i % 3 ? "ș" : ""));
  list.add(std::vector<std::string_view>(terms.begin(), terms.end()));
  const std::string packed = list.packed();
  EXPECT_EQ(static_cast<size_t>(std::count(packed.begin(), packed.end(), '\0')), terms.size());

  TermList copy;
  // This term is also in the packed list, so the final size shows that adding back drops it and
  // that reserve keeps what was there.
  copy.add("p1ș");
  copy.reserve(terms.size());
  std::vector<std::string_view> views;
  // Each term runs up to its NUL, and the views point into packed, which must live until they are
  // added.
  for (size_t at = 0; at < packed.size();) {
    size_t end = packed.find('\0', at);
    views.push_back(std::string_view(packed).substr(at, end - at));
    at = end + 1;
  }
  copy.add(views);
  EXPECT_EQ(copy.size(), terms.size());
  for (const std::string& t : terms) ASSERT_TRUE(copy.contains(t)) << t;
  EXPECT_EQ(asSet(copy.containing("9999")), asSet(list.containing("9999")));
  EXPECT_TRUE(TermList().packed().empty());
}

}  // namespace
}  // namespace kestro::search
