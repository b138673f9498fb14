// Words found with or without their diacritics: the folding table, the index finding both forms
// with the form as typed first, short substrings, and the excerpt marking the whole word.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "search/analysis.h"
#include "search/highlight.h"
#include "search/index.h"
#include "support/testing.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro::search {
namespace {

struct Pair {
  const char* written;  // as the message has it (lower case)
  const char* plain;    // as typed without accents
};

// Romanian, French, German, Polish, Vietnamese, Turkish, and the letters NFKD leaves whole.
const Pair kWords[] = {
    {"ședința", "sedinta"}, {"şedinţa", "sedinta"}, {"învățământ", "invatamant"}, {"été", "ete"},
    {"cœur", "coeur"},      {"garçon", "garcon"},   {"straße", "strasse"},        {"größe", "grosse"},
    {"łódź", "lodz"},       {"żółć", "zolc"},       {"tiếng", "tieng"},           {"đường", "duong"},
    {"ığdır", "igdir"},     {"şişli", "sisli"},     {"çağrı", "cagri"},           {"ærø", "aero"},
    {"ﬁnal", "final"},      {"invoice", "invoice"},
};

TEST(Folding, Table) {
  for (const auto& p : kWords) EXPECT_EQ(foldDiacritics(p.written), p.plain) << p.written;
  // Already decomposed text folds the same; scripts without diacritics stay as they are.
  EXPECT_EQ(foldDiacritics("s\xCC\xA6"
                           "edint\xCC\xA6"
                           "a"),
            "sedinta");
  EXPECT_EQ(foldDiacritics("会議"), "会議");
  EXPECT_EQ(foldDiacritics("зустріч"), "зустріч");
  EXPECT_EQ(foldDiacritics("a\xFF"
                           "b"),
            "a\xFF"
            "b");  // a bad byte is kept
}

class FoldingIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Index::Open(dir_.str() + "/index");
    ASSERT_TRUE(r.ok()) << r.error().message();
    index_ = std::move(r).value();
    uint32_t uid = 1;
    for (const auto& p : kWords) {
      // Each word once as written and once typed plainly, in otherwise equal messages.
      for (const char* w : {p.written, p.plain}) {
        Doc d{.Account = "a", .Folder = "F", .UID = uid++, .Subject = "minutes", .Body = std::string("about the ") + w};
        ASSERT_TRUE(index_->IndexDoc(d).ok());
      }
    }
    ASSERT_TRUE(index_->Flush().ok());
  }

  std::vector<uint32_t> uids(std::string_view q) {
    auto r = index_->Search("", "", q, 100);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    std::vector<uint32_t> out;
    if (r.ok())
      for (const Hit& h : *r) out.push_back(h.UID);
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<Index> index_;
};

TEST_F(FoldingIndex, BothFormsFoundAndTheTypedOneFirst) {
  uint32_t uid = 1;
  for (const auto& p : kWords) {
    const uint32_t written = uid++, plain = uid++;
    if (std::string(p.written) == p.plain) continue;
    auto byPlain = uids(p.plain), byWritten = uids(p.written);
    auto pos = [](const std::vector<uint32_t>& v, uint32_t u) { return std::find(v.begin(), v.end(), u) - v.begin(); };
    // Both found, the form as typed first.
    ASSERT_LT(pos(byPlain, written), static_cast<long>(byPlain.size())) << p.plain;
    EXPECT_LT(pos(byPlain, plain), pos(byPlain, written)) << p.plain;
    ASSERT_LT(pos(byWritten, plain), static_cast<long>(byWritten.size())) << p.written;
    EXPECT_EQ(byWritten[0], written) << p.written;
  }
}

TEST_F(FoldingIndex, ShortSubstringsFoldTheSameWay) {
  // 2 and 3 letters inside the words, typed with or without their accents.
  struct {
    const char* needle;
    std::vector<uint32_t> within;  // uids that must be found
  } cases[] = {
      {"ed", {1, 2, 3, 4}}, {"șed", {1, 2, 3, 4}},    {"dz", {17, 18}}, {"ół", {19, 20}},
      {"olc", {19, 20}},    {"ss", {13, 14, 15, 16}}, {"gd", {25, 26}},
  };
  for (const auto& c : cases) {
    auto got = uids(c.needle);
    for (uint32_t u : c.within) EXPECT_NE(std::find(got.begin(), got.end(), u), got.end()) << c.needle << " " << u;
  }
}

TEST_F(FoldingIndex, TheExcerptMarksTheWholeWordAsWritten) {
  auto r = index_->Search("", "", "sedinta", 10);
  ASSERT_TRUE(r.ok());
  bool marked = false;
  for (const Hit& h : *r)
    for (const auto& f : h.Fragments) marked = marked || f == "about the <mark>ședința</mark>";
  EXPECT_TRUE(marked);
  EXPECT_EQ(highlight("Ședința de mâine", {"sedint"}), "<mark>Ședința</mark> de mâine");
  EXPECT_EQ(highlight("Die Straße ist lang", {"strasse"}), "Die <mark>Straße</mark> ist lang");
}

}  // namespace
}  // namespace kestro::search
