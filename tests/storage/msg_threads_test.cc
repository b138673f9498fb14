// Conversation keys in the message index: linking by IDs, merging, the subject fallback, the
// lists, and a store of the version before keys opened and migrated in place.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "sqlite_script.h"
#include "storage/msg_index.h"
#include "support/testing.h"

namespace kestro::storage {
namespace {

using model::Instant;
using model::MessageMeta;

MessageMeta row(std::string folder, uint32_t uid, int64_t dateMs, std::string subject = "", bool seen = true) {
  MessageMeta m;
  m.AccountID = "acme";
  m.Folder = std::move(folder);
  m.UID = uid;
  m.Date = Instant::fromUnixMillisLocal(dateMs);
  m.Subject = subject.empty() ? "s" + std::to_string(uid) : std::move(subject);
  m.Seen = seen;
  m.Path = "/nowhere/" + std::to_string(uid);
  return m;
}

ThreadHeads heads(const MessageMeta& m, std::string id, std::vector<std::string> parents = {}) {
  return {m.AccountID, m.Folder, m.UID, std::move(id), std::move(parents), m.Subject};
}

std::vector<std::string> keysOf(const std::vector<MessageMeta>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.Folder + "/" + std::to_string(m.UID));
  return out;
}

class MsgThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "messages.db").string();
    auto ix = MsgIndex::OpenMsgIndex(path_);
    ASSERT_TRUE(ix.ok()) << ix.error().message();
    ix_ = std::move(*ix);
  }
  // Stores the rows, then keys them in the order given (one SetThreads call per message, as
  // messages arriving one by one).
  void store(const std::vector<std::pair<MessageMeta, ThreadHeads>>& msgs, bool oneBatch = false) {
    std::vector<MessageMeta> rows;
    std::vector<ThreadHeads> hs;
    for (const auto& [m, h] : msgs) {
      rows.push_back(m);
      hs.push_back(h);
    }
    ASSERT_TRUE(ix_->UpsertMetas(rows).ok());
    if (oneBatch) {
      ASSERT_TRUE(ix_->SetThreads(hs).ok());
      return;
    }
    for (const auto& h : hs) ASSERT_TRUE(ix_->SetThreads({h}).ok());
  }
  std::vector<std::string> conversation(const std::string& folder, uint32_t uid) {
    auto c = ix_->Conversation("acme", folder, uid);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c ? keysOf(*c) : std::vector<std::string>{};
  }
  kestro::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<MsgIndex> ix_;
};

TEST_F(MsgThreadsTest, MessagesLinkedByTheirIDsShareAConversationWhateverTheOrderTheyArrive) {
  // Each case: messages as (folder, uid, date, Message-ID, parents), in the order they arrive,
  // and the conversations expected, each as its messages oldest first.
  struct Msg {
    std::string folder;
    uint32_t uid;
    int64_t date;
    std::string id;
    std::vector<std::string> parents;
    std::string subject = "";
  };
  struct Case {
    std::string name;
    std::vector<Msg> msgs;
    std::vector<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"a chain by References",
       {{"INBOX", 1, 1000, "a@x", {}}, {"INBOX", 2, 2000, "b@x", {"a@x"}}, {"INBOX", 3, 3000, "c@x", {"a@x", "b@x"}}},
       {{"INBOX/1", "INBOX/2", "INBOX/3"}}},
      {"a parent arriving after its children",
       {{"INBOX", 3, 3000, "c@x", {"a@x", "b@x"}}, {"INBOX", 2, 2000, "b@x", {"a@x"}}, {"INBOX", 1, 1000, "a@x", {}}},
       {{"INBOX/1", "INBOX/2", "INBOX/3"}}},
      {"a broken chain mended by a later message",
       // 2 names only its parent, 3 only the root: two conversations until 4 names both.
       {{"INBOX", 2, 2000, "b@x", {"a@x"}},
        {"INBOX", 3, 3000, "c@x", {"z@x"}},
        {"INBOX", 4, 4000, "d@x", {"z@x", "a@x", "b@x"}}},
       {{"INBOX/2", "INBOX/3", "INBOX/4"}}},
      {"a reply in Sent joins the conversation of the inbox",
       {{"INBOX", 1, 1000, "a@x", {}}, {"Sent", 7, 1500, "me@x", {"a@x"}}, {"INBOX", 2, 2000, "b@x", {"a@x", "me@x"}}},
       {{"INBOX/1", "Sent/7", "INBOX/2"}}},
      {"unrelated messages stay apart, a copy in another folder counts once",
       {{"INBOX", 1, 1000, "a@x", {}}, {"INBOX", 2, 2000, "b@x", {}}, {"Archive", 9, 1000, "a@x", {}}},
       {{"INBOX/1"}, {"INBOX/2"}}},
      {"without IDs the subject groups, prefixes aside",
       {{"INBOX", 1, 1000, "", {}, "Offer"},
        {"INBOX", 2, 2000, "", {}, "RE: Fwd: R\xc4\x82SP: offer "},
        {"INBOX", 3, 3000, "", {}, "Offers"},
        {"INBOX", 4, 4000, "", {}, ""},
        {"INBOX", 5, 5000, "", {}, ""}},
       {{"INBOX/1", "INBOX/2"}, {"INBOX/3"}, {"INBOX/4"}, {"INBOX/5"}}},
  };
  for (bool oneBatch : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (oneBatch ? " (one batch)" : ""));
      ASSERT_TRUE(ix_->DeleteFolder("acme", "INBOX").ok());
      ASSERT_TRUE(ix_->DeleteFolder("acme", "Sent").ok());
      ASSERT_TRUE(ix_->DeleteFolder("acme", "Archive").ok());
      // IDs are scoped by case: those seen by earlier cases must not link.
      std::vector<std::pair<MessageMeta, ThreadHeads>> msgs;
      const std::string account = "acme";
      for (const auto& m : c.msgs) {
        auto r = row(m.folder, m.uid, m.date, m.subject);
        r.AccountID = account;
        const std::string scope = c.name + (oneBatch ? "/1/" : "/0/");
        msgs.emplace_back(r, heads(r, m.id.empty() ? "" : scope + m.id, {}));
        for (const auto& p : m.parents) msgs.back().second.Parents.push_back(scope + p);
      }
      store(msgs, oneBatch);
      for (const auto& want : c.want) {
        const auto slash = want.front().find('/');
        const std::string folder = want.front().substr(0, slash);
        const uint32_t uid = static_cast<uint32_t>(std::stoul(want.front().substr(slash + 1)));
        EXPECT_EQ(conversation(folder, uid), want);
      }
      // Every row got a key.
      auto left = ix_->Unthreaded(0);
      ASSERT_TRUE(left.ok());
      EXPECT_TRUE(left->empty());
    }
  }
}

TEST_F(MsgThreadsTest, TheFolderListsEachConversationOnceByItsNewestMessageThere) {
  std::vector<std::pair<MessageMeta, ThreadHeads>> msgs;
  // Conversation A: inbox 1 (unread), Sent 5, inbox 3; conversation B: inbox 2; C: inbox 4, not keyed.
  auto a1 = row("INBOX", 1, 1000, "", false), a5 = row("Sent", 5, 4500), a3 = row("INBOX", 3, 3000);
  auto b2 = row("INBOX", 2, 2000);
  msgs = {{a1, heads(a1, "a1@x")},
          {a5, heads(a5, "a5@x", {"a1@x"})},
          {a3, heads(a3, "a3@x", {"a1@x", "a5@x"})},
          {b2, heads(b2, "b2@x")}};
  store(msgs);
  ASSERT_TRUE(ix_->Upsert(row("INBOX", 4, 4000)).ok());

  auto total = ix_->ConversationCount("acme", "INBOX");
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 3);
  auto page = ix_->Conversations("acme", "INBOX", 0, 0);
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].Latest.UID, 4u);  // not keyed yet: alone
  EXPECT_EQ((*page)[0].Count, 1);
  EXPECT_EQ((*page)[1].Latest.UID, 3u);  // the newest of A in the inbox, not the newer reply in Sent
  EXPECT_EQ((*page)[1].Count, 3);
  EXPECT_EQ((*page)[1].Unread, 1);
  EXPECT_EQ((*page)[2].Latest.UID, 2u);
  EXPECT_EQ((*page)[2].Count, 1);
  // Paging: offsets past the first rows, and past the end.
  auto second = ix_->Conversations("acme", "INBOX", 1, 1);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].Latest.UID, 3u);
  auto beyond = ix_->Conversations("acme", "INBOX", 3, 10);
  ASSERT_TRUE(beyond.ok());
  EXPECT_TRUE(beyond->empty());
  // Sent lists A by its own message there.
  auto sent = ix_->Conversations("acme", "Sent", 0, 10);
  ASSERT_TRUE(sent.ok());
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ((*sent)[0].Latest.UID, 5u);
  EXPECT_EQ((*sent)[0].Count, 3);

  // A message not stored is an error, not an empty conversation.
  auto missing = ix_->Conversation("acme", "INBOX", 99);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(errc::kNoRows));
  EXPECT_EQ(conversation("INBOX", 4), (std::vector<std::string>{"INBOX/4"}));
}

// The folder's conversations as a regroup of all its rows straight from the file gives them:
// each conversation at its newest row in the folder (then the highest UID), with its count of
// messages outside Trash (copies once). Each as "uid:count".
std::vector<std::string> regrouped(const std::string& path, const std::string& folder) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string group = "coalesce(%1.thread, char(1) || %1.uid)";
  auto g = [&](const std::string& t) {
    std::string out = group;
    for (size_t at; (at = out.find("%1")) != std::string::npos;) out.replace(at, 2, t);
    return out;
  };
  const std::string sql =
      "SELECT m.uid, CASE WHEN m.thread IS NULL THEN 1 ELSE (SELECT count(DISTINCT CASE WHEN c.msgid <> '' THEN "
      "c.msgid ELSE c.folder || char(1) || c.uid END) FROM messages c WHERE c.account = m.account AND c.thread = "
      "m.thread AND (c.folder <> 'Trash' OR c.folder = ?1)) END FROM messages m WHERE m.account = 'acme' AND "
      "m.folder = ?1 AND NOT EXISTS (SELECT 1 FROM messages o WHERE o.account = m.account AND o.folder = m.folder "
      "AND " +
      g("o") + " = " + g("m") +
      " AND (o.date > m.date OR (o.date = m.date AND o.uid > m.uid))) ORDER BY m.date DESC, m.uid DESC";
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_bind_text(st, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW)
    out.push_back(std::to_string(sqlite3_column_int64(st, 0)) + ":" + std::to_string(sqlite3_column_int64(st, 1)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST_F(MsgThreadsTest, KeptConversationOrderEqualsAFullRegroupThroughEveryChange) {
  std::mt19937 rng(17);
  const std::vector<std::string> folders = {"INBOX", "Sent", "Trash"};
  std::map<std::string, uint32_t> nextUID;
  std::vector<std::string> ids;  // every Message-ID given so far
  // One message in a random folder, answering a random earlier one (or none), maybe a copy of one.
  auto one = [&](int n) {
    const std::string folder = folders[rng() % 3];
    auto m = row(folder, ++nextUID[folder], static_cast<int64_t>(rng() % 300) * 1000, "", rng() % 2 == 0);
    std::vector<std::string> parents;
    if (!ids.empty() && rng() % 3 != 0) parents.push_back(ids[rng() % ids.size()]);
    std::string id = !ids.empty() && rng() % 10 == 0 ? ids[rng() % ids.size()] : "m" + std::to_string(n) + "@x";
    ids.push_back(id);
    return std::pair{m, heads(m, id, parents)};
  };
  const auto expectSame = [&](const std::string& when) {
    for (const auto& f : folders) {
      const auto want = regrouped(path_, f);
      auto total = ix_->ConversationCount("acme", f);
      ASSERT_TRUE(total.ok()) << total.error().message();
      ASSERT_EQ(*total, static_cast<int64_t>(want.size())) << when << " " << f;
      std::vector<std::string> got;
      for (int64_t off = 0; off < *total; off += 7) {
        auto page = ix_->Conversations("acme", f, off, 7, {"Trash"});
        ASSERT_TRUE(page.ok()) << page.error().message();
        for (const auto& h : *page) got.push_back(std::to_string(h.Latest.UID) + ":" + std::to_string(h.Count));
      }
      ASSERT_EQ(got, want) << when << " " << f;
    }
  };

  std::vector<std::pair<MessageMeta, ThreadHeads>> msgs;
  for (int n = 0; n < 300; ++n) msgs.push_back(one(n));
  store(msgs, true);
  expectSame("first keys");

  // Arrivals: rows stored (alone until keyed), then keyed one by one, some linking conversations.
  std::vector<std::pair<MessageMeta, ThreadHeads>> more;
  for (int n = 300; n < 360; ++n) more.push_back(one(n));
  std::vector<MessageMeta> rows;
  for (const auto& [m, h] : more) rows.push_back(m);
  ASSERT_TRUE(ix_->UpsertMetas(rows).ok());
  expectSame("arrived, not keyed");
  for (const auto& [m, h] : more) ASSERT_TRUE(ix_->SetThreads({h}).ok());
  expectSame("arrivals keyed");
  // A root that many answer arrives last and joins their conversations.
  auto root = row("INBOX", ++nextUID["INBOX"], 1);
  ASSERT_TRUE(ix_->Upsert(root).ok());
  std::vector<std::string> some(ids.begin(), ids.begin() + 40);
  ASSERT_TRUE(ix_->SetThreads({heads(root, "root@x", some)}).ok());
  expectSame("conversations merged");

  // Dates moved, flags changed, rows deleted one by one and many at once.
  for (int k = 0; k < 30; ++k) {
    auto m = msgs[rng() % msgs.size()].first;
    m.Date = Instant::fromUnixMillisLocal(static_cast<int64_t>(rng() % 400) * 1000);
    ASSERT_TRUE(ix_->Upsert(m).ok());
  }
  ASSERT_TRUE(ix_->SetFlags("acme", "INBOX", {{1, false, true}, {2, true, false}}).ok());
  for (uint32_t uid = 1; uid < 20; uid += 2) ASSERT_TRUE(ix_->Delete("acme", "INBOX", uid).ok());
  ASSERT_TRUE(ix_->DeleteMany("acme", "Sent", {1, 2, 3, 4, 5}).ok());
  expectSame("moved and deleted");

  // Another process's changes drop what was kept.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE messages SET thread = NULL WHERE uid % 4 = 0", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  expectSame("another process");
}

TEST_F(MsgThreadsTest, KeysOfMessagesThatAreGoneAreSkipped) {
  auto m = row("INBOX", 1, 1000);
  ASSERT_TRUE(ix_->Upsert(m).ok());
  auto gone = row("INBOX", 2, 2000);
  ASSERT_TRUE(ix_->SetThreads({heads(gone, "g@x"), heads(m, "m@x", {"g@x"})}).ok());
  EXPECT_EQ(conversation("INBOX", 1), (std::vector<std::string>{"INBOX/1"}));
  auto n = ix_->Count("acme", "INBOX");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
}

// The file as the version before conversation keys wrote it.
constexpr const char* kOldStore = R"sql(
CREATE TABLE messages (
  account    TEXT    NOT NULL,
  folder     TEXT    NOT NULL,
  uid        INTEGER NOT NULL,
  date       INTEGER NOT NULL,
  from_addr  TEXT    NOT NULL DEFAULT '',
  from_name  TEXT    NOT NULL DEFAULT '',
  to_addr    TEXT    NOT NULL DEFAULT '',
  subject    TEXT    NOT NULL DEFAULT '',
  seen       INTEGER NOT NULL DEFAULT 0,
  flagged    INTEGER NOT NULL DEFAULT 0,
  has_attach INTEGER NOT NULL DEFAULT 0,
  snippet    TEXT    NOT NULL DEFAULT '',
  size       INTEGER NOT NULL DEFAULT 0,
  path       TEXT    NOT NULL DEFAULT '',
  PRIMARY KEY (account, folder, uid)
);
CREATE INDEX idx_msg_list ON messages (account, folder, date DESC, uid DESC);
CREATE INDEX idx_msg_seen ON messages (account, folder, seen);
INSERT INTO messages VALUES ('acme', 'INBOX', 1, 1000, 'a@x.test', 'A', 'b@x.test', 'Hello', 1, 0, 0, 'hi', 10, '/p/1');
INSERT INTO messages VALUES ('acme', 'INBOX', 2, 2000, 'b@x.test', 'B', 'a@x.test', 'Re: Hello', 0, 1, 1, 'yo', 20, '/p/2');
INSERT INTO messages VALUES ('acme', 'Sent', 3, 1500, 'a@x.test', 'A', 'b@x.test', 'Re: Hello', 1, 0, 0, '', 30, '/p/3');
)sql";

TEST(MsgIndexMigration, AnOldStoreOpensMigratedWithEveryRowAndItsRowsAwaitKeys) {
  kestro::testing::TempDir dir;
  const std::string path = (dir.path() / "messages.db").string();
  runSQL(path, kOldStore);
  std::vector<MessageMeta> before;
  {
    auto ix = MsgIndex::OpenMsgIndex(path);
    ASSERT_TRUE(ix.ok()) << ix.error().message();
    for (const char* folder : {"INBOX", "Sent"}) {
      auto all = (*ix)->AllMetas("acme", folder);
      ASSERT_TRUE(all.ok());
      before.insert(before.end(), all->begin(), all->end());
    }
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].Subject, "Re: Hello");
    EXPECT_TRUE(before[0].Flagged);
    EXPECT_EQ(before[0].Path, "/p/2");
    auto waiting = (*ix)->Unthreaded(0);
    ASSERT_TRUE(waiting.ok());
    EXPECT_EQ(waiting->size(), 3u);
    // Keyed from what their raw files say, they form one conversation.
    std::vector<ThreadHeads> hs = {{"acme", "INBOX", 1, "h@x", {}, "Hello"},
                                   {"acme", "INBOX", 2, "r@x", {"h@x"}, "Re: Hello"},
                                   {"acme", "Sent", 3, "s@x", {"h@x"}, "Re: Hello"}};
    ASSERT_TRUE((*ix)->SetThreads(hs).ok());
    (*ix)->Close();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 1);
  sqlite3_finalize(st);
  // The list of conversations is served by an index of its own.
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_msg_thread'", -1, &st, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);

  // Opened again (now current): nothing is migrated twice, the rows and keys stay.
  auto ix = MsgIndex::OpenMsgIndex(path);
  ASSERT_TRUE(ix.ok()) << ix.error().message();
  auto all = (*ix)->AllMetas("acme", "INBOX");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], before[0]);
  auto conv = (*ix)->Conversation("acme", "INBOX", 2);
  ASSERT_TRUE(conv.ok());
  EXPECT_EQ(keysOf(*conv), (std::vector<std::string>{"INBOX/1", "Sent/3", "INBOX/2"}));
}

TEST(MsgIndexMigration, AStoreOfANewerVersionIsRefusedWithItsName) {
  kestro::testing::TempDir dir;
  const std::string path = (dir.path() / "messages.db").string();
  {
    auto ix = MsgIndex::OpenMsgIndex(path);
    ASSERT_TRUE(ix.ok());
    (*ix)->Close();
  }
  runSQL(path, "PRAGMA user_version = 7");
  auto ix = MsgIndex::OpenMsgIndex(path);
  ASSERT_FALSE(ix.ok());
  EXPECT_NE(ix.error().message().find(path), std::string::npos) << ix.error().message();
  EXPECT_NE(ix.error().message().find("newer version"), std::string::npos) << ix.error().message();
}

}  // namespace
}  // namespace kestro::storage
