/*
 * Checks how parseQuery turns typed text into Conditions: words with the fields they apply to,
 * flags for read, unread and attachment, and date ranges. The tests are mostly tables of query
 * text and expected result, with the text printed on failure. Between them they fix which prefixes
 * count as operators, what happens to those that don't, and how days become bounds in Unix
 * seconds.
 */
#include "search/query.h"

#include <gtest/gtest.h>

namespace kestro::search {
namespace {

// A day that parseDay refuses fails the test with its text, so a typo in a table can't pass
// unnoticed as 0.
int64_t day(const char* s) {
  int64_t t = 0;
  EXPECT_TRUE(parseDay(s, t)) << s;
  return t;
}

TEST(Query, WorkedExample) {
  Conditions c = parseQuery("from:Ana invoice is:unread after:2024-01-01");
  // The word after from: is matched against both address and name, and is lower-cased.
  EXPECT_EQ(c.words, (std::vector<WordCond>{{kFrom | kFromName, "ana"}, {kDefaultFields, "invoice"}}));
  EXPECT_TRUE(c.unread);
  EXPECT_FALSE(c.read);
  EXPECT_EQ(c.dates, (std::vector<DateCond>{{1704067200, kMaxDate}}));
}

TEST(Query, Tokens) {
  struct Case {
    const char* text;
    std::vector<WordCond> words;
  };
  const Case cases[] = {
      {"cc:bob", {{kDefaultFields, "cc"}, {kDefaultFields, "bob"}}},
      {"is:starred", {{kDefaultFields, "is"}, {kDefaultFields, "starred"}}},
      {"from:", {{kDefaultFields, "from"}}},
      {":foo", {{kDefaultFields, "foo"}}},
      {"FROM:Bob", {{kFrom | kFromName, "bob"}}},
      {"To:x@y.org", {{kTo, "x"}, {kTo, "y"}, {kTo, "org"}}},
      {"subject:Re:Hi", {{kSubject, "re"}, {kSubject, "hi"}}},
      {"body:café", {{kBody, "café"}}},
      {"unknown:word", {{kDefaultFields, "unknown"}, {kDefaultFields, "word"}}},
      {"attachnames:x", {{kDefaultFields, "attachnames"}, {kDefaultFields, "x"}}},
      {"  Hello\tWORLD\u00a0again ", {{kDefaultFields, "hello"}, {kDefaultFields, "world"}, {kDefaultFields, "again"}}},
      {"--- ... !!!", {}},
      {"subject:---", {}},
      {"is:read:x", {{kDefaultFields, "is"}, {kDefaultFields, "read"}, {kDefaultFields, "x"}}},
      {"", {}},
  };
  for (const Case& k : cases) EXPECT_EQ(parseQuery(k.text).words, k.words) << k.text;
}

TEST(Query, OperatorsInAnyCase) {
  for (const char* t : {"is:read", "IS:READ", "Is:Read"}) EXPECT_TRUE(parseQuery(t).read) << t;
  for (const char* t : {"is:unread", "IS:UNREAD"}) EXPECT_TRUE(parseQuery(t).unread) << t;
  for (const char* t : {"has:attachment", "HAS:Attachments"}) EXPECT_TRUE(parseQuery(t).attach) << t;
  // A recognised operator must not also be searched for as text, unlike is:starred above.
  for (const char* t : {"is:read", "IS:UNREAD", "has:attachments"}) EXPECT_TRUE(parseQuery(t).words.empty()) << t;
}

TEST(Query, DateBounds) {
  struct Case {
    const char* text;
    std::vector<DateCond> dates;
  };
  const int64_t jan5 = day("2024-01-05");
  // before: includes the day it names, so its bound is the next midnight, jan5 + 86400. Days
  // outside the supported range are clamped to its ends, and two operators stay two conditions.
  const Case cases[] = {
      {"after:2024-01-05", {{jan5, kMaxDate}}},
      {"AFTER:2024-01-05", {{jan5, kMaxDate}}},
      {"before:2024-01-05", {{kMinDate, jan5 + 86400}}},
      {"after:1800-01-01", {{kMinDate, kMaxDate}}},
      {"before:2300-01-01", {{kMinDate, kMaxDate}}},
      {"after:2300-01-01", {{kMaxDate, kMaxDate}}},
      {"before:1850-06-01", {{kMinDate, kMinDate}}},
      {"after:2024-01-01 before:2024-12-31", {{day("2024-01-01"), kMaxDate}, {kMinDate, day("2025-01-01")}}},
      {"after:2024-1-5", {}},
      {"after:2024-02-30", {}},
      {"after:2023-02-29", {}},
      {"after:2024-13-01", {}},
      {"after:", {}},
      {"before:yesterday", {}},
  };
  for (const Case& k : cases) {
    Conditions c = parseQuery(k.text);
    EXPECT_EQ(c.dates, k.dates) << k.text;
    EXPECT_TRUE(c.words.empty()) << k.text;  // an unreadable date adds nothing
  }
  EXPECT_EQ(day("2024-02-29"), day("2024-03-01") - 86400);
  EXPECT_EQ(day("1970-01-01"), 0);
  // The limits are themselves readable days, which is why 1800 and 2300 above clamp to them.
  EXPECT_EQ(day("1900-01-01"), kMinDate);
  EXPECT_EQ(day("2200-01-01"), kMaxDate);
}

}  // namespace
}  // namespace kestro::search
