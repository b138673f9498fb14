/*
 * Checks that docID joins account, folder and UID with bars, and that parseDocID takes such a
 * string apart again, with fixed results for malformed ones.
 */
#include "search/doc.h"

#include <gtest/gtest.h>

namespace kestro::search {
namespace {

TEST(DocID, JoinsWithBars) {
  EXPECT_EQ(docID("acc1", "INBOX", 4711), "acc1|INBOX|4711");
}

TEST(DocID, ParsesBack) {
  struct Case {
    const char* id;
    const char* account;
    const char* folder;
    uint32_t uid;
  };
  // With fewer than three parts everything stays empty or 0. With three, account and folder are
  // kept even if the number is bad, and the UID becomes 0: 4294967296 is one above the largest
  // uint32_t.
  const Case cases[] = {
      {"acc1|INBOX|4711", "acc1", "INBOX", 4711},
      {"a|b", "", "", 0},
      {"abc", "", "", 0},
      {"a|INBOX|x", "a", "INBOX", 0},
      {"a|INBOX|", "a", "INBOX", 0},
      {"a|INBOX|4294967295", "a", "INBOX", 4294967295u},
      {"a|INBOX|4294967296", "a", "INBOX", 0},
      {"a|INBOX|-1", "a", "INBOX", 0},
      {"a|INBOX|007", "a", "INBOX", 7},
      // The third part keeps further bars: a folder with "|" can't be told apart here.
      {"a|Work|Projects|4", "a", "Work", 0},
      {"||5", "", "", 5},
  };
  for (const Case& k : cases) {
    ParsedDocID p = parseDocID(k.id);
    EXPECT_EQ(p.Account, k.account) << k.id;
    EXPECT_EQ(p.Folder, k.folder) << k.id;
    EXPECT_EQ(p.UID, k.uid) << k.id;
  }
}

}  // namespace
}  // namespace kestro::search
