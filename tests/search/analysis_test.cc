/*
 * Checks how text is cut into search terms. Analyzer gives lower-case terms without stop words or
 * overlong words, isStopWord decides on a single word, and splitWords and splitFields cut text
 * without changing its letters. Odd input such as broken UTF-8 or punctuation alone must give a
 * result too, if only an empty one.
 */
#include "search/analysis.h"

#include <gtest/gtest.h>

namespace kestro::search {
namespace {

TEST(Analysis, WordsAreLowerCasedWithoutStopWords) {
  Analyzer an;
  EXPECT_EQ(an.terms("The Invoice for MARCH is ready"), (std::vector<std::string>{"invoice", "march", "ready"}));
  // A capital sigma at the end of a word becomes σ, not the final form ς, so a word's ending does
  // not depend on its position.
  EXPECT_EQ(an.terms("Ünïcode ΣΟΦΟΣ"), (std::vector<std::string>{"ünïcode", "σοφοσ"}));
  EXPECT_TRUE(an.terms("").empty());
  EXPECT_TRUE(an.terms(" -- !! ").empty());
}

TEST(Analysis, StopWordsAreExactlyTheListedLowerCaseWords) {
  for (const char* w : {"i", "a", "the", "and", "it's", "don't", "shouldn't", "ourselves", "themselves",
                        "yourselves", "cannot", "very", "against", "between"})
    EXPECT_TRUE(isStopWord(w)) << w;
  for (const char* w : {"", "b", "x", "thee", "th", "The", "THE", "ourselve", "themselvess", "yourselvesx",
                        "don\u2019t", "dont", "i'", "'s", "can", "will", "just", "é", "1", "the\n", "invoice"})
    EXPECT_FALSE(isStopWord(w)) << w;
  // The explicit length keeps the NUL in the view: the whole view must be compared, not just the
  // text up to the NUL.
  EXPECT_FALSE(isStopWord(std::string_view("the\0", 4)));
}

TEST(Analysis, AddressesAndNumbersFollowWordBoundaries) {
  Analyzer an;
  auto terms = an.terms("ana.pop@example.com 2024-01-05 3.14 don't");
  for (const auto& t : terms) EXPECT_EQ(t.find(' '), std::string::npos);
  // Every letter and digit of the input ends up in some term.
  std::string joined;
  // Joining the terms makes the check independent of where they were cut: 3.14 may be one term or
  // two.
  for (const auto& t : terms) joined += t;
  for (const char* part : {"ana", "pop", "example", "com", "2024", "05", "14"})
    EXPECT_NE(joined.find(part), std::string::npos) << part;
}

TEST(Analysis, OverlongWordsAreDropped) {
  Analyzer an;
  EXPECT_TRUE(an.terms(std::string(kMaxTermBytes + 1, 'x')).empty());
  // The limit is inclusive and counts bytes; here each x is one byte.
  EXPECT_EQ(an.terms(std::string(kMaxTermBytes, 'x')).size(), 1u);
}

TEST(Analysis, InvalidUtf8NeverBreaksAnalysis) {
  Analyzer an;
  // The ten bytes include two that never occur in UTF-8 and end in a lead byte whose second byte
  // is absent. Only some surviving term is required.
  auto terms = an.terms(std::string("abc\xff\xfe def\xc3", 10));
  EXPECT_FALSE(terms.empty());
}

TEST(Analysis, SplitWordsKeepsLettersAndDigitsOnly) {
  EXPECT_EQ(splitWords("cc:bob"), (std::vector<std::string_view>{"cc", "bob"}));
  EXPECT_EQ(splitWords("a1_b2-ć3"), (std::vector<std::string_view>{"a1", "b2", "ć3"}));
  EXPECT_TRUE(splitWords("--//::").empty());
}

TEST(Analysis, SplitFieldsAtUnicodeWhiteSpace) {
  // The no-break space separates as well, and runs of white space or blanks at either end give no
  // empty fields.
  EXPECT_EQ(splitFields(" a\tb\u00a0c\n d "), (std::vector<std::string_view>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace kestro::search
