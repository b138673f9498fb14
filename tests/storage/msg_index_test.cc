/*
 * Checks a SQLite-backed message index by comparing its answers with plain queries run on the same
 * file. Tests write through the index, and helpers then open raw connections and compare pages and
 * counts with LIMIT/OFFSET results, so the index's writes must be committed before a check reads
 * the file. Some tests also change the file through a raw connection or a second index object,
 * which the cached key lists and counts have to notice. The rest compare the ordered key container
 * with a sorted vector and hand the index files that it must refuse or survive.
 */
#include "storage/msg_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "sqlite_script.h"
#include "storage/ordered_keys.h"
#include "support/testing.h"

namespace kestro::storage {
namespace {

using model::Instant;
using model::MessageMeta;

// Derives the subject and size from uid so that tests can predict them: uid 42 gives "s42" and
// 420. Snippet, Path and the flags keep their defaults, which the merge tests rely on.
MessageMeta meta(std::string folder, uint32_t uid, int64_t dateMs, std::string account = "acme") {
  MessageMeta m;
  m.AccountID = std::move(account);
  m.Folder = std::move(folder);
  m.UID = uid;
  // Zero leaves Date default-constructed, so a caller passes 0 to get the empty instant.
  if (dateMs != 0) m.Date = Instant::fromUnixMillisLocal(dateMs);
  m.From = "a@x.test";
  m.FromName = "A";
  m.To = "b@x.test, c@x.test";
  m.Subject = "s" + std::to_string(uid);
  m.Size = uid * 10;
  return m;
}

// Keeps the order of the rows, so comparing the result checks order as well as membership. Account
// and folder are lost, so it suits lists from a single folder.
std::vector<uint32_t> uids(const std::vector<MessageMeta>& v) {
  std::vector<uint32_t> out;
  for (const auto& m : v) out.push_back(m.UID);
  return out;
}

// Gives each test an open index plus the path of its file, so that helpers can reach the same data
// through connections of their own.
class MsgIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "messages.db").string();
    auto ix = MsgIndex::OpenMsgIndex(path_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can dereference ix_
    // without checking it.
    ASSERT_TRUE(ix.ok()) << ix.error().message();
    ix_ = std::move(*ix);
  }
  // The plain definition of an offset page, straight from the file.
  std::vector<uint32_t> offsetQuery(const std::string& folder, int64_t offset, int64_t limit) {
    // A separate connection goes around whatever ix_ has cached and sees committed rows only,
    // which makes this an independent reference.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Within one account and folder the uid is unique, so ordering by date and then uid leaves no
    // ties and the expected page is fully determined.
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT uid FROM messages WHERE account = 'acme' AND folder = ?1 "
                                 "ORDER BY date DESC, uid DESC LIMIT ?2 OFFSET ?3",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
    // SQLite takes a negative LIMIT as no limit, so callers pass -1 to read the whole folder. The
    // SQL names the limit before the offset, the reverse of this function's arguments.
    sqlite3_bind_int64(st, 2, limit);
    sqlite3_bind_int64(st, 3, offset);
    std::vector<uint32_t> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(static_cast<uint32_t>(sqlite3_column_int64(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Plays the part of another process writing to the file. sqlite3_exec runs several statements
  // split by semicolons, so one call can make a mixed change.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Waits up to five seconds for a lock held by another connection instead of failing at once
    // with a busy error.
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // A failed call is recorded as a test failure and becomes an empty list, so the caller's
  // comparison never dereferences an error result.
  std::vector<uint32_t> range(const std::string& folder, int64_t offset, int64_t limit) {
    auto r = ix_->Range("acme", folder, offset, limit);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? uids(*r) : std::vector<uint32_t>{};
  }
  // Range at many offsets equals LIMIT/OFFSET, and Count equals the row count.
  void expectRangeMatchesOffset(const std::string& folder) {
    // A limit of -1 fetches everything, so the size is the true row count that Count has to match.
    const auto total = offsetQuery(folder, 0, -1).size();
    auto count = ix_->Count("acme", folder);
    ASSERT_TRUE(count.ok());
    ASSERT_EQ(static_cast<size_t>(*count), total);
    // The offsets cover the start, middle, end and beyond. In a folder with one row, total - 3 is
    // -2. The query side clamps it to 0, so this also requires Range to treat a negative offset as
    // 0.
    for (int64_t off : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t(total / 2), int64_t(total) - 3, int64_t(total) - 1,
                        int64_t(total), int64_t(total) + 5})
      for (int64_t lim : {1, 5, 50})
        ASSERT_EQ(range(folder, off, lim), offsetQuery(folder, std::max<int64_t>(off, 0), lim))
            << "offset " << off << " limit " << lim;
  }

  // Members are destroyed in reverse order, so ix_ goes away before the directory that holds its
  // file.
  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<MsgIndex> ix_;
};

TEST_F(MsgIndexTest, SchemaAndConnectionSettings) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // Joins the first column of all result rows with "|", so a multi-row answer can be compared as
  // one string. The column must not be NULL, because its text pointer is appended unchecked.
  auto one = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += "|";
      out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  };
  // WAL mode is stored in the database file, so a plain connection reports what the index set up.
  EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
  // Concatenating NULL gives NULL in SQL, hence the coalesce around the default value. The last
  // number is the 1-based place in the primary key: account, folder and uid are 1, 2 and 3, and 0
  // means not part of it.
  EXPECT_EQ(one("SELECT name || ':' || type || ':' || \"notnull\" || ':' || coalesce(dflt_value, '-') || ':' || pk "
                "FROM pragma_table_info('messages') ORDER BY cid"),
            "account:TEXT:1:-:1|folder:TEXT:1:-:2|uid:INTEGER:1:-:3|date:INTEGER:1:-:0|from_addr:TEXT:1:'':0|"
            "from_name:TEXT:1:'':0|to_addr:TEXT:1:'':0|subject:TEXT:1:'':0|seen:INTEGER:1:0:0|flagged:INTEGER:1:0:0|"
            "has_attach:INTEGER:1:0:0|snippet:TEXT:1:'':0|size:INTEGER:1:0:0|path:TEXT:1:'':0|"
            "msgid:TEXT:1:'':0|thread:TEXT:0:-:0");
  // The filter on key leaves out the extra columns that SQLite appends to an index. Date and uid
  // are descending, matching the list order, so a folder's page can be read from the index without
  // a sort.
  EXPECT_EQ(one("SELECT name || ':' || \"desc\" FROM pragma_index_xinfo('idx_msg_list') WHERE key = 1"),
            "account:0|folder:0|date:1|uid:1");
  EXPECT_EQ(one("SELECT name FROM pragma_index_xinfo('idx_msg_seen') WHERE key = 1"), "account|folder|seen");
  EXPECT_EQ(one("SELECT name FROM pragma_index_xinfo('idx_msg_thread') WHERE key = 1"), "account|thread|date");
  EXPECT_EQ(one("PRAGMA user_version"), "1");
  sqlite3_close(db);
}

TEST_F(MsgIndexTest, RoundTripOfEveryField) {
  MessageMeta m = meta("INBOX", 42, 1700000000123);
  m.Seen = true;
  m.HasAttach = true;
  m.Snippet = "hello";
  m.Path = "/x/42.eml";
  m.Subject = "Ünïcödé ✓";
  ASSERT_TRUE(ix_->Upsert(m).ok());
  auto got = ix_->Get("acme", "INBOX", 42);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, m);
  // The table stores the date as a single integer, so the offset of a row read back has to be
  // worked out from local time at that moment.
  EXPECT_EQ(got->Date.offset, model::localOffsetAt(got->Date.unix));
  EXPECT_EQ(got->Date.unixMillis(), 1700000000123);
}

TEST_F(MsgIndexTest, DatesAreMillisecondsAndTheEpochIsTheEmptyInstant) {
  MessageMeta sub = meta("INBOX", 1, 0);
  sub.Date = Instant::fromUnix(1700000000, 123456789, 7200);  // sub-millisecond part dropped
  MessageMeta epoch = meta("INBOX", 2, 0);
  epoch.Date = Instant::fromUnix(0);
  MessageMeta empty = meta("INBOX", 3, 0);
  ASSERT_TRUE(ix_->UpsertMetas({sub, epoch, empty}).ok());
  auto a = ix_->Get("acme", "INBOX", 1);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Date.unix, 1700000000);
  // 123456789 ns is cut to whole milliseconds, 123, and comes back as 123000000 ns.
  EXPECT_EQ(a->Date.nanos, 123000000);
  for (uint32_t uid : {2u, 3u}) {
    auto b = ix_->Get("acme", "INBOX", uid);
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->Date.isZero()) << uid;
  }
  // Rows 2 and 3 tie on their stored date, so the higher uid comes first. An index that stored the
  // epoch and the empty instant as different values could break this order.
  EXPECT_EQ(offsetQuery("INBOX", 0, -1), (std::vector<uint32_t>{1, 3, 2}));
}

TEST_F(MsgIndexTest, MergeRuleKeepsSnippetAndPathWhenEmpty) {
  MessageMeta m = meta("INBOX", 7, 1000);
  m.Snippet = "first";
  m.Path = "/p/7.eml";
  ASSERT_TRUE(ix_->Upsert(m).ok());
  // This second version has an empty Snippet and Path, which must not wipe the stored ones. Its
  // other changed fields replace the old values.
  MessageMeta upd = meta("INBOX", 7, 2000);
  upd.Seen = true;
  upd.Subject = "changed";
  upd.Size = 1;
  ASSERT_TRUE(ix_->Upsert(upd).ok());
  auto got = ix_->Get("acme", "INBOX", 7);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Snippet, "first");
  EXPECT_EQ(got->Path, "/p/7.eml");
  EXPECT_EQ(got->Subject, "changed");
  EXPECT_TRUE(got->Seen);
  EXPECT_EQ(got->Size, 1);
  EXPECT_EQ(got->Date.unixMillis(), 2000);
  // Non-empty texts do replace the stored ones, and Seen can go back to false, so flags are
  // overwritten rather than accumulated. Going through UpsertMetas shows that the batch call
  // follows the same rule as Upsert.
  upd.Snippet = "second";
  upd.Path = "/q/7.eml";
  upd.Seen = false;
  ASSERT_TRUE(ix_->UpsertMetas({upd}).ok());
  got = ix_->Get("acme", "INBOX", 7);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Snippet, "second");
  EXPECT_EQ(got->Path, "/q/7.eml");
  EXPECT_FALSE(got->Seen);
}

// What the indexer learns from the raw file lands in the row, while flags the user changed
// meanwhile stay, and a row removed meanwhile is not brought back.
TEST_F(MsgIndexTest, UpdateTextsKeepsFlagsAndNeverAddsRows) {
  MessageMeta stored = meta("INBOX", 7, 1000);
  stored.Path = "/p/7.eml";
  ASSERT_TRUE(ix_->Upsert(stored).ok());
  // Stands for a user who reads and flags the message after the copy used for learnt was taken.
  MessageMeta seenMeanwhile = stored;
  seenMeanwhile.Seen = true;
  seenMeanwhile.Flagged = true;
  ASSERT_TRUE(ix_->Upsert(seenMeanwhile).ok());

  MessageMeta learnt = stored;  // as the synchronisation saw it: unread, unflagged
  learnt.Snippet = "Hello there";
  learnt.Subject = "Décidé";
  learnt.HasAttach = true;
  MessageMeta gone = meta("INBOX", 8, 1000);
  gone.Snippet = "never stored";
  // A row that is missing from the table is passed over without an error, so the call succeeds
  // although uid 8 does not exist.
  ASSERT_TRUE(ix_->UpdateTexts({learnt, gone}).ok());

  auto got = ix_->Get("acme", "INBOX", 7);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Snippet, "Hello there");
  EXPECT_EQ(got->Subject, "Décidé");
  EXPECT_TRUE(got->HasAttach);
  EXPECT_TRUE(got->Seen);
  EXPECT_TRUE(got->Flagged);
  EXPECT_EQ(got->Path, "/p/7.eml");
  EXPECT_FALSE(ix_->Get("acme", "INBOX", 8).ok());
  EXPECT_EQ(*ix_->Count("acme", "INBOX"), 1);

  learnt.Snippet.clear();  // an empty snippet keeps the stored one
  ASSERT_TRUE(ix_->UpdateTexts({learnt}).ok());
  EXPECT_EQ(ix_->Get("acme", "INBOX", 7)->Snippet, "Hello there");
}

TEST_F(MsgIndexTest, GetOfAMissingRowIsNoRows) {
  auto r = ix_->Get("acme", "INBOX", 1);
  ASSERT_FALSE(r.ok());
  // Absence has its own error code, so callers can tell it from a real failure. The readers in the
  // thread test depend on that.
  EXPECT_TRUE(r.error().is(errc::kNoRows));
}

TEST_F(MsgIndexTest, PageIsKeysetPaging) {
  // Three rows dated D (uids 8, 9, 10, 11), two older, one newer.
  const int64_t D = 1700000000000;
  ASSERT_TRUE(ix_->UpsertMetas({meta("INBOX", 8, D), meta("INBOX", 9, D), meta("INBOX", 10, D), meta("INBOX", 11, D),
                                meta("INBOX", 20, D - 5), meta("INBOX", 1, D - 10), meta("INBOX", 30, D + 1)})
                  .ok());
  // The cursor is exclusive: Page returns rows that come after date D, uid 10 in list order. That
  // leaves out 30, 11 and 10 itself, then gives 9 and 8 by uid, 20 at D - 5 and 1 at D - 10. A
  // limit of 0 does not mean an empty page.
  auto p = ix_->Page("acme", "INBOX", D, 10, 0);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(uids(*p), (std::vector<uint32_t>{9, 8, 20, 1}));
  p = ix_->Page("acme", "INBOX", D, 10, 2);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(uids(*p), (std::vector<uint32_t>{9, 8}));
  // Walking the whole list page by page gives the list order.
  std::vector<uint32_t> walked;
  // The largest possible date lies ahead of all rows here, so the first page starts at the top of
  // the list.
  int64_t bd = std::numeric_limits<int64_t>::max(), bu = 0;
  for (;;) {
    auto page = ix_->Page("acme", "INBOX", bd, bu, 3);
    ASSERT_TRUE(page.ok());
    if (page->empty()) break;
    for (const auto& m : *page) walked.push_back(m.UID);
    // The last row of a page becomes the next cursor. An empty instant is turned into 0, the date
    // it is stored under. Seven rows come in pages of 3, 3 and 1, and the empty fourth page ends
    // the loop.
    bd = page->back().Date.isZero() ? 0 : page->back().Date.unixMillis();
    bu = page->back().UID;
  }
  EXPECT_EQ(walked, offsetQuery("INBOX", 0, -1));
}

TEST_F(MsgIndexTest, RangeLimitsAndOffsets) {
  std::vector<MessageMeta> batch;
  // Dates rise with the uid, so list order is simply 150 down to 1 and the expected pages can be
  // read off.
  for (uint32_t i = 1; i <= 150; ++i) batch.push_back(meta("INBOX", i, 1000 + i));
  ASSERT_TRUE(ix_->UpsertMetas(batch).ok());
  // A limit of 0 selects the default page size, which the next checks show to be 100.
  auto r = ix_->Range("acme", "INBOX", 0, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 100u);
  EXPECT_EQ(r->front().UID, 150u);
  // A negative offset counts as 0, so the page starts at the newest row.
  r = ix_->Range("acme", "INBOX", -5, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(uids(*r), (std::vector<uint32_t>{150, 149, 148}));
  // A negative limit also falls back to the default, but only 150 - 148 = 2 rows remain after the
  // offset.
  r = ix_->Range("acme", "INBOX", 148, -1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(uids(*r), (std::vector<uint32_t>{2, 1}));
  // An offset equal to the row count lies just past the end and gives an empty page, not an error.
  // An unknown folder behaves the same way.
  r = ix_->Range("acme", "INBOX", 150, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  r = ix_->Range("acme", "Empty", 0, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// The cached key lists must give exactly the LIMIT/OFFSET answer through every kind of change.
TEST_F(MsgIndexTest, RangeEqualsOffsetQueryThroughChanges) {
  // A fixed seed repeats the same sequence of changes on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> date(0, 40);  // few distinct dates: many ties on date
  std::vector<MessageMeta> batch;
  for (uint32_t i = 1; i <= 300; ++i) batch.push_back(meta("INBOX", i, date(rng) * 1000));
  ASSERT_TRUE(ix_->UpsertMetas(batch).ok());
  // These rows share uid 1 with an INBOX row but differ in folder or account. They would appear in
  // the page or the count if a key list mixed the two up.
  ASSERT_TRUE(ix_->UpsertMetas({meta("Other", 1, 5), meta("INBOX", 1, 5, "other-account")}).ok());
  expectRangeMatchesOffset("INBOX");  // builds the key list

  for (int round = 0; round < 30; ++round) {
    switch (round % 5) {
      case 0:  // single insert, possibly a new date
        ASSERT_TRUE(ix_->Upsert(meta("INBOX", 1000 + static_cast<uint32_t>(round), date(rng) * 1000)).ok());
        break;
      case 1: {  // date changes of existing rows, in a batch with a new row and a repeated row
        std::vector<MessageMeta> b;
        for (int k = 0; k < 10; ++k)
          b.push_back(meta("INBOX", static_cast<uint32_t>(rng() % 300 + 1), date(rng) * 1000));
        b.push_back(meta("INBOX", 2000 + static_cast<uint32_t>(round), date(rng) * 1000));
        // The first row of the batch comes again with another date, and the later copy must win.
        // The extra millisecond gives it a date no multiple of 1000 can equal, so a key left over
        // from the first copy would show as a surplus entry.
        b.push_back(b.front());
        b.back().Date = Instant::fromUnixMillisLocal(date(rng) * 1000 + 1);
        ASSERT_TRUE(ix_->UpsertMetas(b).ok());
        break;
      }
      // The uids drawn run from 0 to 399 while the first batch filled 1 to 300, so some deletes
      // find nothing and must leave list and count alone.
      case 2:  // deletes, some of missing rows
        for (int k = 0; k < 5; ++k) ASSERT_TRUE(ix_->Delete("acme", "INBOX", static_cast<uint32_t>(rng() % 400)).ok());
        break;
      case 3:  // a flag change alone keeps the order
        ASSERT_TRUE(ix_->Upsert(meta("INBOX", static_cast<uint32_t>(rng() % 300 + 1), 1000)).ok());
        break;
      case 4:  // a date set to the empty instant
        ASSERT_TRUE(ix_->Upsert(meta("INBOX", static_cast<uint32_t>(rng() % 300 + 1), 0)).ok());
        break;
    }
    // Checking after each round makes the next change meet a key list that is already loaded,
    // instead of one built fresh from the file.
    expectRangeMatchesOffset("INBOX");
  }
  expectRangeMatchesOffset("Other");
}

// Count alone (no offset page asked yet) keeps an exact count through every kind of write.
TEST_F(MsgIndexTest, CountStaysExactWithoutAnOffsetPage) {
  // Compares Count with the file itself and deliberately avoids Range, so the key list is not
  // loaded by the check.
  auto expectCount = [&](const char* what) {
    auto n = ix_->Count("acme", "INBOX");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(static_cast<size_t>(*n), offsetQuery("INBOX", 0, -1).size()) << what;
  };
  expectCount("empty");
  // Three entries but two distinct rows: the repeated uid 2 must count once, giving 2.
  ASSERT_TRUE(ix_->UpsertMetas({meta("INBOX", 1, 10), meta("INBOX", 2, 20), meta("INBOX", 2, 25)}).ok());
  expectCount("batch with a repeated row");
  ASSERT_TRUE(ix_->Upsert(meta("INBOX", 1, 99)).ok());
  expectCount("update");
  // The second delete finds no row and must not lower the count again.
  ASSERT_TRUE(ix_->Delete("acme", "INBOX", 1).ok());
  ASSERT_TRUE(ix_->Delete("acme", "INBOX", 1).ok());
  expectCount("delete twice");
  ASSERT_TRUE(ix_->Upsert(meta("Sent", 1, 99)).ok());
  expectCount("another folder");
  // Date has no default in the schema and must be given, while the columns left out here have one
  // or accept NULL.
  exec("INSERT INTO messages (account, folder, uid, date) VALUES ('acme', 'INBOX', 50, 1)");
  expectCount("another connection");
  // The key list loaded later agrees with the count kept so far.
  expectRangeMatchesOffset("INBOX");
}

TEST_F(MsgIndexTest, RangeSeesChangesMadeByAnotherConnection) {
  std::vector<MessageMeta> batch;
  for (uint32_t i = 1; i <= 50; ++i) batch.push_back(meta("INBOX", i, i * 10));
  ASSERT_TRUE(ix_->UpsertMetas(batch).ok());
  // Loads the key list first, so that the outside change below leaves it out of date.
  expectRangeMatchesOffset("INBOX");
  // Another process (here: a plain connection) changes the file behind our back.
  exec(
      "DELETE FROM messages WHERE uid % 3 = 0; UPDATE messages SET date = 5 WHERE uid = 49;"
      "INSERT INTO messages (account, folder, uid, date) VALUES ('acme', 'INBOX', 900, 255)");
  // Of 50 rows, the 16 with a uid divisible by 3 are gone and one is new, which leaves 35. Uid 900
  // at date 255 belongs between uid 26 (260) and uid 25 (250), and uid 49 moves to the end.
  expectRangeMatchesOffset("INBOX");
  // And a second index object on the same file.
  auto other = MsgIndex::OpenMsgIndex(path_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->Upsert(meta("INBOX", 901, 999999)).ok());
  ASSERT_TRUE((*other)->Delete("acme", "INBOX", 1).ok());
  // The other object updated its own cached state, so ix_ has to learn of both changes from the
  // file.
  expectRangeMatchesOffset("INBOX");
}

TEST_F(MsgIndexTest, AllMetasCountDeleteStats) {
  ASSERT_TRUE(ix_->UpsertMetas({meta("INBOX", 1, 10), meta("INBOX", 2, 30), meta("INBOX", 3, 20), meta("Sent", 1, 5),
                                meta("INBOX", 1, 10, "other")})
                  .ok());
  auto all = ix_->AllMetas("acme", "INBOX");
  ASSERT_TRUE(all.ok());
  // The order follows the dates 30, 20 and 10, not the uids.
  EXPECT_EQ(uids(*all), (std::vector<uint32_t>{2, 3, 1}));
  auto n = ix_->Count("acme", "INBOX");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  // Stats covers all folders of one account: the three INBOX rows and the Sent row count, while
  // the row of account "other" does not.
  auto st = ix_->Stats("acme");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Count, 4);
  // meta sets the size to ten times the uid, so uids 1, 2, 3 and the Sent row with uid 1 add up to
  // 70.
  EXPECT_EQ(st->Bytes, 10 + 20 + 30 + 10);
  ASSERT_TRUE(ix_->Delete("acme", "INBOX", 3).ok());
  ASSERT_TRUE(ix_->Delete("acme", "INBOX", 3).ok());  // already gone: no error
  n = ix_->Count("acme", "INBOX");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  // An account without rows gives zero totals instead of an error, and an empty batch below
  // succeeds as well.
  auto none = ix_->Stats("nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Count, 0);
  EXPECT_EQ(none->Bytes, 0);
  ASSERT_TRUE(ix_->UpsertMetas({}).ok());
}

TEST_F(MsgIndexTest, AFailingBatchStoresNothing) {
  ASSERT_TRUE(ix_->Count("acme", "INBOX").ok());  // key list cached: it must not change either
  // A trigger stands in for any failure in the middle of a batch.
  exec("CREATE TRIGGER fail BEFORE INSERT ON messages WHEN NEW.uid = 3 BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // Rows 1 and 2 are inserted before the trigger stops row 3, so the whole batch has to be rolled
  // back for the table to end up empty.
  auto st = ix_->UpsertMetas({meta("INBOX", 1, 10), meta("INBOX", 2, 20), meta("INBOX", 3, 30), meta("INBOX", 4, 40)});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("boom"), std::string::npos);
  EXPECT_TRUE(offsetQuery("INBOX", 0, -1).empty());
  // The count must not keep the two inserts that were undone.
  auto n = ix_->Count("acme", "INBOX");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  // The index stays usable.
  ASSERT_TRUE(ix_->UpsertMetas({meta("INBOX", 1, 10), meta("INBOX", 2, 20)}).ok());
  // The trigger is still in the file, which is why the batch above leaves out uid 3.
  expectRangeMatchesOffset("INBOX");
}

TEST_F(MsgIndexTest, UndecodableRowFailsTheCall) {
  ASSERT_TRUE(ix_->Upsert(meta("INBOX", 1, 10)).ok());
  // A uid of -4 does not fit the unsigned UID field. Calls that read the row must fail as a whole
  // instead of skipping it or returning a wrapped number.
  exec("INSERT INTO messages (account, folder, uid, date) VALUES ('acme', 'INBOX', -4, 5)");
  EXPECT_FALSE(ix_->AllMetas("acme", "INBOX").ok());
  EXPECT_FALSE(ix_->Range("acme", "INBOX", 0, 10).ok());
  // Get looks up one key, so a bad row elsewhere in the folder does not affect it.
  EXPECT_TRUE(ix_->Get("acme", "INBOX", 1).ok());
}

TEST_F(MsgIndexTest, ManyThreadsAtOnce) {
  constexpr int kWriters = 4, kReaders = 8, kBatches = 20, kBatch = 25;
  // Worker threads only count failures, and the main thread checks the total once after joining
  // them.
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        // Each writer has its own uid block. Within it b * 25 + i runs from 0 to 499, well below
        // the 100000 step between writers, so no row is written twice and the final count is
        // exact.
        std::vector<MessageMeta> batch;
        for (int i = 0; i < kBatch; ++i)
          batch.push_back(
              meta("INBOX", static_cast<uint32_t>(w * 100000 + b * kBatch + i), (b * kBatch + i) * 7 % 1000));
        if (!ix_->UpsertMetas(batch).ok()) ++failures;
        if (!ix_->Upsert(meta("Sent", static_cast<uint32_t>(w * 1000 + b), b)).ok()) ++failures;
        // Deletes the Sent row just added when b is 0, 3, up to 18. That is 7 of 20, so each
        // writer leaves 13 rows.
        if (b % 3 == 0 && !ix_->Delete("acme", "Sent", static_cast<uint32_t>(w * 1000 + b)).ok()) ++failures;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (!done) {
        auto page = ix_->Range("acme", r % 2 ? "INBOX" : "Sent", r * 3, 20);
        if (!page.ok()) ++failures;
        // A batch is atomic: a reader sees whole batches only.
        if (auto n = ix_->Count("acme", "INBOX"); !n.ok() || *n % kBatch != 0) ++failures;
        if (!ix_->Page("acme", "INBOX", 500, 0, 10).ok()) ++failures;
        if (!ix_->Stats("acme").ok()) ++failures;
        // Uid 0 arrives with the first batch of writer 0, so a reader may look before it exists.
        // Only errors other than a missing row count as failures.
        if (auto g = ix_->Get("acme", "INBOX", 0); !g.ok() && !g.error().is(errc::kNoRows)) ++failures;
      }
    });
  }
  // Writers must be joined before done is set, so that readers overlap with all the writes.
  // Joining a reader earlier would hang, because its loop ends only when done is true.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0);
  auto n = ix_->Count("acme", "INBOX");
  ASSERT_TRUE(n.ok());
  // 4 writers with 20 batches of 25 rows make 2000.
  EXPECT_EQ(*n, kWriters * kBatches * kBatch);
  expectRangeMatchesOffset("INBOX");
  expectRangeMatchesOffset("Sent");
}

TEST_F(MsgIndexTest, ClosedIndexFailsCleanly) {
  ix_->Close();
  EXPECT_FALSE(ix_->Upsert(meta("INBOX", 1, 1)).ok());
  EXPECT_FALSE(ix_->Range("acme", "INBOX", 0, 1).ok());
  EXPECT_FALSE(ix_->Get("acme", "INBOX", 1).ok());
  // A second Close is allowed and has no result to check.
  ix_->Close();
}

// --- several folders listed as one

class MergedListTest : public MsgIndexTest {
 protected:
  // The position in this list breaks ties between rows of equal date. Two accounts share the
  // folder name INBOX, so a merge that compared folder names alone would mix them up.
  const std::vector<FolderRef> folders_ = {{"acme", "INBOX"}, {"zeta", "INBOX"}, {"acme", "Work"}};

  // The plain definition: the rows of the folders in merged order, with LIMIT/OFFSET.
  std::vector<std::string> offsetQuery(const std::string& where, int64_t offset, int64_t limit) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // The inner table repeats the order of folders_ as place 0, 1 and 2, and the two must be
    // changed together. On equal dates place decides before uid, so acme/INBOX/1 comes ahead of
    // zeta/INBOX/900. The condition is spliced in as SQL text, not bound.
    const std::string sql =
        "SELECT account || '/' || folder || '/' || uid FROM messages, "
        "(SELECT 'acme' AS a, 'INBOX' AS f, 0 AS place UNION ALL SELECT 'zeta', 'INBOX', 1 "
        "UNION ALL SELECT 'acme', 'Work', 2) ON account = a AND folder = f WHERE " +
        where + " ORDER BY date DESC, place, uid DESC LIMIT ?1 OFFSET ?2";
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_bind_int64(st, 1, limit);
    sqlite3_bind_int64(st, 2, offset);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Writes rows in the same account/folder/uid form as the query above, since a uid alone is not
  // unique across folders.
  std::vector<std::string> merged(ListFilter filter, int64_t offset, int64_t limit) {
    auto r = ix_->RangeMerged(folders_, filter, offset, limit);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& m : *r) out.push_back(m.AccountID + "/" + m.Folder + "/" + std::to_string(m.UID));
    return out;
  }
  void expectMergedMatchesOffset() {
    // Pairs each filter with its SQL condition; "1" is true for all rows.
    const std::pair<ListFilter, std::string> cases[] = {
        {ListFilter::All, "1"}, {ListFilter::Unread, "seen = 0"}, {ListFilter::Flagged, "flagged = 1"}};
    for (const auto& [filter, where] : cases) {
      const auto whole = offsetQuery(where, 0, -1);
      const int64_t total = static_cast<int64_t>(whole.size());
      auto count = ix_->CountMerged(folders_, filter);
      ASSERT_TRUE(count.ok()) << count.error().message();
      ASSERT_EQ(*count, total) << where;
      // Clamping keeps both iterators inside the list. With total 30, offset 33 and limit 7, from
      // and to are both 30 and the slice is empty.
      auto slice = [&](int64_t off, int64_t lim) {
        const int64_t from = std::clamp<int64_t>(off, 0, total), to = std::min(total, from + lim);
        return std::vector<std::string>(whole.begin() + from, whole.begin() + to);
      };
      // A few windows straight from the query; the rest are slices of the whole list.
      for (int64_t off : {int64_t{0}, total / 2, total - 1}) ASSERT_EQ(offsetQuery(where, off, 7), slice(off, 7));
      // With fewer than four matching rows total - 4 is negative, so RangeMerged has to treat that
      // as 0, just as slice does.
      for (int64_t off :
           {int64_t{0}, int64_t{1}, int64_t{9}, total / 3, total / 2, total - 4, total - 1, total, total + 3})
        for (int64_t lim : {1, 7, 100})
          ASSERT_EQ(merged(filter, off, lim), slice(off, lim)) << where << " offset " << off << " limit " << lim;
    }
  }
  // Rows with few distinct dates, so that many ties fall across folders and accounts.
  std::vector<MessageMeta> fill(std::mt19937& rng, const std::string& account, const std::string& folder, uint32_t n,
                                uint32_t firstUID = 1) {
    // The dates take 400 values from 1000 to 400000, so 1500 rows average almost four per date.
    // About one row in three is unread and one in seven flagged. The generator is passed by
    // reference, so successive calls continue one sequence.
    std::vector<MessageMeta> out;
    for (uint32_t i = 0; i < n; ++i) {
      auto m = meta(folder, firstUID + i, static_cast<int64_t>(rng() % 400 + 1) * 1000, account);
      m.Seen = rng() % 3 != 0;
      m.Flagged = rng() % 7 == 0;
      out.push_back(m);
    }
    return out;
  }
};

TEST_F(MergedListTest, EqualsLimitOffsetOverTheFoldersInOrder) {
  std::mt19937 rng(11);
  ASSERT_TRUE(ix_->UpsertMetas(fill(rng, "acme", "INBOX", 1500)).ok());
  ASSERT_TRUE(ix_->UpsertMetas(fill(rng, "zeta", "INBOX", 900)).ok());
  ASSERT_TRUE(ix_->UpsertMetas(fill(rng, "acme", "Work", 2600)).ok());
  ASSERT_TRUE(ix_->UpsertMetas(fill(rng, "acme", "Other", 300)).ok());  // not in the list
  expectMergedMatchesOffset();

  // The key lists follow this process's own writes: new rows, moved dates, flags, deletions.
  ASSERT_TRUE(ix_->UpsertMetas(fill(rng, "zeta", "INBOX", 200, 5000)).ok());
  // Uids 100 to 149 already exist, so this rewrites rows with new dates and flags. The index must
  // move their keys rather than add second ones.
  auto moved = fill(rng, "acme", "INBOX", 50, 100);
  ASSERT_TRUE(ix_->UpsertMetas(moved).ok());
  // The values after the uid are seen, then flagged.
  ASSERT_TRUE(ix_->SetFlags("acme", "Work", {{3, false, true}, {4, false, false}, {5, true, true}}).ok());
  ASSERT_TRUE(ix_->Delete("acme", "Work", 10).ok());
  ASSERT_TRUE(ix_->DeleteMany("zeta", "INBOX", {1, 2, 3, 5000}).ok());
  expectMergedMatchesOffset();

  // And another process's writes.
  exec("DELETE FROM messages WHERE account = 'acme' AND folder = 'INBOX' AND uid % 5 = 0");
  exec("UPDATE messages SET date = 200000 WHERE account = 'acme' AND folder = 'Work' AND uid < 40");
  // The second statement put the 38 remaining Work rows below uid 40 on one date, also used by
  // other rows, so their order now rests on place and uid.
  expectMergedMatchesOffset();
}

TEST_F(MergedListTest, DeepUnreadAndFlaggedPagesFollowFlagChangesArrivalsAndDeletions) {
  // Enough unread and flagged rows that deep pages come from their key lists, not the folders' heads.
  std::mt19937 rng(5);
  for (const auto& f : folders_) {
    auto rows = fill(rng, f.Account, f.Folder, 2000);
    // Replaces the flags from fill: about three quarters of the rows become unread and two thirds
    // flagged, roughly 1500 and 1333 of the 2000 in each folder.
    for (auto& m : rows) {
      m.Seen = rng() % 4 == 0;
      m.Flagged = rng() % 3 != 0;
    }
    ASSERT_TRUE(ix_->UpsertMetas(rows).ok());
  }
  expectMergedMatchesOffset();

  // Flags set here, rows written again with other flags (a synchronisation), new rows, deletions.
  std::vector<MsgIndex::FlagUpdate> flips;
  // Touches uids 1, 4, 7 and so on up to 1999, 667 rows. The new flags are random, so some updates
  // change nothing and others move a row into or out of a filtered list.
  for (uint32_t uid = 1; uid <= 2000; uid += 3) flips.push_back({uid, rng() % 2 == 0, rng() % 2 == 0});
  ASSERT_TRUE(ix_->SetFlags("acme", "Work", flips).ok());
  // Uids 700 to 1099 exist already, so dates and flags change together through the ordinary write
  // path, not through SetFlags.
  auto again = fill(rng, "zeta", "INBOX", 400, 700);
  ASSERT_TRUE(ix_->UpsertMetas(again).ok());
  ASSERT_TRUE(ix_->UpsertMetas(fill(rng, "acme", "INBOX", 300, 9000)).ok());
  ASSERT_TRUE(ix_->Delete("acme", "INBOX", 9001).ok());
  ASSERT_TRUE(ix_->Delete("acme", "Work", 4).ok());
  ASSERT_TRUE(ix_->DeleteMany("zeta", "INBOX", {5, 6, 7}).ok());
  expectMergedMatchesOffset();

  // Another process's changes.
  exec("UPDATE messages SET seen = 1 - seen, flagged = 1 - flagged WHERE uid % 7 = 0");
  // Swapping 0 and 1 puts a row into one filtered list and takes it out of another without
  // touching its date or the row count, so a check on the number of rows alone would miss it.
  expectMergedMatchesOffset();
}

TEST_F(MergedListTest, EmptyFoldersAndMissingOnes) {
  for (ListFilter f : {ListFilter::All, ListFilter::Unread, ListFilter::Flagged}) {
    auto r = ix_->RangeMerged(folders_, f, 0, 10);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    // A list of no folders is valid input: it gives an empty page and a count of 0 for each
    // filter.
    auto none = ix_->RangeMerged({}, f, 0, 10);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(*ix_->CountMerged({}, f), 0);
  }
  std::mt19937 rng(3);
  // Only the middle folder has rows, so the merge has to cope with empty folders on both sides of
  // it.
  ASSERT_TRUE(ix_->UpsertMetas(fill(rng, "zeta", "INBOX", 30)).ok());
  expectMergedMatchesOffset();
}

TEST_F(MergedListTest, TooManyFoldersIsAClearError) {
  std::vector<FolderRef> many;
  for (int i = 0; i < 40; ++i) many.push_back({"acme", "F" + std::to_string(i)});
  // Too many folders must give an error that states the number asked for, instead of a list that
  // silently leaves some out.
  auto r = ix_->RangeMerged(many, ListFilter::All, 0, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("40 folders"), std::string::npos) << r.error().message();
  // The filtered lists read no key lists and take any number.
  EXPECT_TRUE(ix_->RangeMerged(many, ListFilter::Unread, 0, 10).ok());
}

TEST_F(MergedListTest, ClosedIndexFailsCleanly) {
  ix_->Close();
  EXPECT_FALSE(ix_->RangeMerged(folders_, ListFilter::All, 0, 1).ok());
  EXPECT_FALSE(ix_->RangeMerged(folders_, ListFilter::Flagged, 0, 1).ok());
  EXPECT_FALSE(ix_->CountMerged(folders_, ListFilter::Unread).ok());
}

TEST(OrderedKeysTest, MatchesASortedVector) {
  std::mt19937 rng(7);
  OrderedKeys keys;
  std::vector<ListKey> ref;
  for (int i = 0; i < 20000; ++i) {
    ListKey k{static_cast<int64_t>(rng() % 500), static_cast<int64_t>(rng() % 5000)};
    // The first element not before k serves both as the lookup for an erase and as the place where
    // an insert keeps ref sorted.
    auto pos = std::lower_bound(ref.begin(), ref.end(), k, listBefore);
    if (rng() % 3 == 0) {
      const bool present = pos != ref.end() && *pos == k;
      // The return value of erase must tell whether the key was there.
      EXPECT_EQ(keys.erase(k), present);
      if (present) ref.erase(pos);
    } else {
      // The container holds each key once. Inserting a key again must change nothing, which is why
      // ref takes it only when absent.
      keys.insert(k);
      if (pos == ref.end() || !(*pos == k)) ref.insert(pos, k);
    }
  }
  ASSERT_EQ(keys.size(), ref.size());
  EXPECT_EQ(keys.all(), ref);
  for (size_t i = 0; i < ref.size(); i += 97) EXPECT_EQ(keys.at(i), ref[i]);
  for (int i = 0; i < 300; ++i) {
    // First values from 500 to 519 were never inserted, so some of these keys lie outside the
    // stored range. The rank of an absent key is the number of keys before it.
    ListKey k{static_cast<int64_t>(rng() % 520), static_cast<int64_t>(rng() % 5000)};
    EXPECT_EQ(keys.rank(k), static_cast<size_t>(std::lower_bound(ref.begin(), ref.end(), k, listBefore) - ref.begin()));
  }
  // Near the end a slice is cut short: from size - 5 it holds 5 keys. At or past the end it is
  // empty, not an error.
  for (size_t pos : {size_t{0}, size_t{1000}, size_t{1023}, ref.size() - 5, ref.size(), ref.size() + 9}) {
    const size_t from = std::min(pos, ref.size());
    const std::vector<ListKey> want(ref.begin() + static_cast<ptrdiff_t>(from),
                                    ref.begin() + static_cast<ptrdiff_t>(std::min(ref.size(), from + 2500)));
    EXPECT_EQ(keys.slice(pos, 2500), want) << pos;
  }
}

// --- files that are not a message index

class MsgIndexBadFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // The initializer reads dir_, so dir_ has to stay declared first. No index is opened here, which
  // lets a test put its own file at this path beforehand.
  std::string path_ = (dir_.path() / "messages.db").string();
  void sqlite(const std::string& script) { runSQL(path_, script); }
  // The error has to name the file, so that whoever sees it knows which one was refused.
  void expectRefused() {
    auto ix = MsgIndex::OpenMsgIndex(path_);
    ASSERT_FALSE(ix.ok());
    EXPECT_NE(ix.error().message().find(path_), std::string::npos) << ix.error().message();
  }
};

TEST_F(MsgIndexBadFileTest, TextFile) {
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before the index opens it.
  std::ofstream(path_) << std::string(5000, 'z');
  expectRefused();
  // Refusing must leave the file byte for byte as it was.
  EXPECT_EQ(testing::readFile(path_), std::string(5000, 'z'));
}

TEST_F(MsgIndexBadFileTest, ForeignDatabase) {
  // This is a valid SQLite file without a messages table, so being a readable database is not
  // enough to be accepted.
  sqlite("CREATE TABLE people (name TEXT)");
  expectRefused();
}

TEST_F(MsgIndexBadFileTest, MessagesTableOfAnotherShape) {
  // The table name is right but the columns are not, so the check at opening has to look at the
  // table's shape.
  sqlite("CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT)");
  expectRefused();
}

TEST_F(MsgIndexBadFileTest, DamagedPagesGiveErrorsNotCrashes) {
  {
    // The inner scope ends the index before the file is read. SQLite normally copies the
    // write-ahead log into the main file when the last connection closes, so the rows are then in
    // the file being damaged.
    auto ix = MsgIndex::OpenMsgIndex(path_);
    ASSERT_TRUE(ix.ok());
    std::vector<MessageMeta> batch;
    for (uint32_t i = 1; i <= 2000; ++i) batch.push_back(meta("INBOX", i, i));
    ASSERT_TRUE((*ix)->UpsertMetas(batch).ok());
    (*ix)->Close();
  }
  std::string data = testing::readFile(path_);
  // Makes sure that there is plenty of data beyond byte 8192, where the damage starts.
  ASSERT_GT(data.size(), 40000u);
  // XOR with a non-zero value changes each byte it touches. The untouched beginning keeps the file
  // recognisable as SQLite, so opening may succeed and leave the damage to be met by later calls.
  for (size_t i = 8192; i < data.size(); i += 3) data[i] = static_cast<char>(data[i] ^ 0x5A);
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << data;
  auto ix = MsgIndex::OpenMsgIndex(path_);
  // The calls below drop their results because success and error are both acceptable there; what
  // counts is that they return.
  if (!ix.ok()) return;  // refused at open: fine
  (void)(*ix)->Range("acme", "INBOX", 0, 50);
  (void)(*ix)->AllMetas("acme", "INBOX");
  (void)(*ix)->Count("acme", "INBOX");
  (void)(*ix)->Stats("acme");
  (void)(*ix)->Upsert(meta("INBOX", 5000, 1));
}

TEST_F(MsgIndexBadFileTest, ExistingIndexReopens) {
  {
    // There is no Close here, so leaving the scope has to release the file and keep the row.
    auto ix = MsgIndex::OpenMsgIndex(path_);
    ASSERT_TRUE(ix.ok());
    ASSERT_TRUE((*ix)->Upsert(meta("INBOX", 1, 1)).ok());
  }
  // Opening now meets an existing file, and the checks that refuse foreign ones must accept the
  // index's own schema.
  auto ix = MsgIndex::OpenMsgIndex(path_);
  ASSERT_TRUE(ix.ok()) << ix.error().message();
  auto n = (*ix)->Count("acme", "INBOX");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
}

TEST_F(MsgIndexTest, RemovalsAndFlagsOfManyRowsKeepPagingExact) {
  std::vector<MessageMeta> rows;
  // The remainder by 7 gives seven distinct dates for 40 rows, so five or six rows share each date
  // and the uid order matters.
  for (uint32_t uid = 1; uid <= 40; ++uid) rows.push_back(meta("INBOX", uid, 1'700'000'000'000 + (uid % 7) * 1000));
  rows.push_back(meta("Other", 3, 5));
  ASSERT_TRUE(ix_->UpsertMetas(rows).ok());
  ASSERT_EQ(range("INBOX", 0, 100).size(), 40u);  // the key list is cached from here on

  // Uid 999 does not exist and is ignored, so four rows go and 36 stay, with 4 as the lowest uid.
  ASSERT_TRUE(ix_->DeleteMany("acme", "INBOX", {1, 2, 3, 39, 999}).ok());
  auto left = ix_->UIDs("acme", "INBOX");
  ASSERT_TRUE(left.ok());
  // Sorted here so that the test does not depend on the order in which UIDs returns them.
  std::sort(left->begin(), left->end());
  EXPECT_EQ(left->size(), 36u);
  EXPECT_EQ(left->front(), 4u);
  EXPECT_EQ(*ix_->Count("acme", "INBOX"), 36);
  expectRangeMatchesOffset("INBOX");
  EXPECT_EQ(*ix_->Count("acme", "Other"), 1) << "another folder's row of the same UID stays";

  auto changed =
      ix_->SetFlags("acme", "INBOX", {{4, true, false}, {5, false, false}, {6, true, true}, {999, true, true}});
  ASSERT_TRUE(changed.ok());
  // Uid 5 already had both flags off and 999 has no row, so neither is reported.
  EXPECT_EQ(*changed, (std::vector<uint32_t>{4, 6})) << "only rows that exist and differ";
  EXPECT_TRUE(ix_->Get("acme", "INBOX", 6)->Flagged);
  EXPECT_TRUE(ix_->Get("acme", "INBOX", 4)->Seen);
  // Setting flags must leave the other columns alone.
  EXPECT_EQ(ix_->Get("acme", "INBOX", 4)->Subject, "s4");

  // Removing a folder must also empty the count and key list cached for it, while the Other folder
  // keeps its row.
  ASSERT_TRUE(ix_->DeleteFolder("acme", "INBOX").ok());
  EXPECT_EQ(*ix_->Count("acme", "INBOX"), 0);
  EXPECT_TRUE(range("INBOX", 0, 100).empty());
  EXPECT_TRUE(ix_->UIDs("acme", "INBOX")->empty());
  EXPECT_EQ(*ix_->Count("acme", "Other"), 1);
}

}  // namespace
}  // namespace kestro::storage
