/*
 * Checks the key-value store that keeps accounts, folders, rules, settings and sync marks in one
 * SQLite file. Data sits in hashes: rkey has a row for each key with its version and field count,
 * rhash a row for each field. The tests go through the typed calls, look at the tables through a
 * second connection, and plant damaged values with raw writes beneath the typed layer. The first
 * fixture opens a fresh store before each test; the second prepares the file itself, since its
 * tests are about which files OpenKV refuses and which it accepts.
 */
#include "storage/kv.h"

#include <sqlite3.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sqlite_script.h"
#include "storage/quote.h"
#include "support/testing.h"

namespace kestro::storage {
namespace {

using model::Account;
using model::CalendarAccount;
using model::Folder;
using model::Rule;

Account account(std::string id, std::string name, std::string email = "", std::string password = "") {
  Account a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.Email = std::move(email);
  a.Password = std::move(password);
  return a;
}
Folder folder(std::string name, std::string display, std::string special = "", int64_t total = 0) {
  Folder f;
  f.Name = std::move(name);
  f.Display = std::move(display);
  f.Special = std::move(special);
  f.Total = total;
  return f;
}
Rule rule(std::string id, std::string name) {
  Rule r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  return r;
}

class KVTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so the tests can use kv_
  // without checking it for null. path_ has to be set first because query opens the same file.
  void SetUp() override {
    path_ = (dir_.path() / "kv.db").string();
    auto kv = KV::OpenKV(path_);
    ASSERT_TRUE(kv.ok()) << kv.error().message();
    kv_ = std::move(*kv);
  }
  // Runs one SQL query on the file through a second connection and returns the first column of
  // each row as text.
  std::vector<std::string> query(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      // SQLite returns a null pointer for an SQL NULL, and a std::string must not be built from
      // that, so the word NULL stands in. The text is copied because the next step invalidates the
      // pointer.
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    // The order matters: sqlite3_close refuses to close a connection that still has an unfinalized
    // statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Writes a raw value under a key/field, bypassing the typed layer.
  void putRaw(const std::string& key, const std::string& field, const std::string& value) {
    // The value goes in as given, with no JSON encoding. A failed ASSERT leaves just this helper,
    // not the test that called it.
    ASSERT_TRUE(kv_->HSet(key, field, value).ok());
  }

  // Declared before kv_ so that it is destroyed after it: the store lets go of its file before the
  // directory object ends.
  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<KV> kv_;
};

TEST(QuoteTest, GoStyleEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"acme", "\"acme\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"ăîșț €", "\"ăîșț €\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\x7f", "\"\\x7f\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST_F(KVTest, PhysicalLayoutOfAFreshFile) {
  EXPECT_EQ(query("PRAGMA user_version"), std::vector<std::string>{"1"});
  // Ordering by cid gives the columns as they were declared, so a swapped pair fails here as well
  // as a missing or extra one.
  EXPECT_EQ(query("SELECT name FROM pragma_table_info('rkey') ORDER BY cid"),
            (std::vector<std::string>{"id", "key", "type", "version", "etime", "mtime", "len"}));
  EXPECT_EQ(query("SELECT name FROM pragma_table_info('rhash') ORDER BY cid"),
            (std::vector<std::string>{"kid", "field", "value"}));
}

TEST_F(KVTest, VersionLenAndMtimeFollowWrites) {
  ASSERT_TRUE(kv_->SetSetting("a", "1").ok());
  // Joining with NULL gives NULL in SQL, so without coalesce an unset etime would wipe out the
  // whole row text.
  EXPECT_EQ(query("SELECT type || ',' || version || ',' || len || ',' || coalesce(etime, 'null') FROM rkey "
                  "WHERE key = 'settings'"),
            std::vector<std::string>{"4,1,1,null"});
  // The bound tells the units apart: a current time in seconds is about 1.7 billion and would
  // fail.
  const auto mtime1 = std::stoll(query("SELECT mtime FROM rkey WHERE key = 'settings'")[0]);
  EXPECT_GT(mtime1, 1600000000000LL);  // milliseconds
  ASSERT_TRUE(kv_->SetSetting("b", "2").ok());
  ASSERT_TRUE(kv_->SetSetting("a", "3").ok());  // replaces, len unchanged
  // Three writes so far (a, b, a again) make version 3, while the two distinct fields make len 2.
  // The HDel below moves this to 4 and 1, so a removal counts as a write too.
  EXPECT_EQ(query("SELECT version || ',' || len FROM rkey WHERE key = 'settings'"), std::vector<std::string>{"3,2"});
  EXPECT_EQ(query("SELECT count(*) FROM rhash"), std::vector<std::string>{"2"});
  auto n = kv_->HDel("settings", "a");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(query("SELECT version || ',' || len FROM rkey WHERE key = 'settings'"), std::vector<std::string>{"4,1"});
  // Deleting a missing field changes nothing.
  ASSERT_TRUE(kv_->HDel("settings", "zzz").ok());
  EXPECT_EQ(query("SELECT version || ',' || len FROM rkey WHERE key = 'settings'"), std::vector<std::string>{"4,1"});
  // The last field gone: the hash reads like an absent one.
  ASSERT_TRUE(kv_->HDel("settings", "b").ok());
  auto all = kv_->HGetAll("settings");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  // Absence shows in two ways: a whole hash reads as an empty map without error, a single field as
  // kNotFound.
  EXPECT_TRUE(kv_->HGet("settings", "b").error().is(errc::kNotFound));
}

TEST_F(KVTest, ValuesAreStoredAsBlobsOfTheJsonForm) {
  Account a;
  a.ID = "acme";
  a.Name = "Acme";
  a.Email = "a@acme.test";
  ASSERT_TRUE(kv_->SaveAccount(a).ok());
  EXPECT_EQ(query("SELECT typeof(value) FROM rhash"), std::vector<std::string>{"blob"});
  EXPECT_EQ(query("SELECT CAST(value AS TEXT) FROM rhash"), std::vector<std::string>{model::encode(a)});
}

TEST_F(KVTest, ReopenKeepsData) {
  ASSERT_TRUE(kv_->SetSyncIntervalMin(7).ok());
  ASSERT_TRUE(kv_->Close().ok());
  auto again = KV::OpenKV(path_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->GetSyncIntervalMin(), 7);
}

TEST_F(KVTest, Accounts) {
  // The quote inside the id shows that the message is built with quoting: no"pe appears as
  // "no\"pe".
  auto missing = kv_->GetAccount("no\"pe");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "account \"no\\\"pe\" not found");

  Account b = account("b", "beta", "b@x.test");
  Account a = account("a", "Zeta", "a@x.test", "pw");
  Account c = account("c", "Alpha", "c@x.test");
  // Saved in an order that matches neither the ids nor the names, so the list below has to be
  // sorted by Name to pass. By bytes 'Z' (0x5A) comes before 'b' (0x62), which puts Zeta ahead of
  // beta.
  for (const auto& x : {b, a, c}) ASSERT_TRUE(kv_->SaveAccount(x).ok());
  auto got = kv_->GetAccount("a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, a);  // saved unchanged, password included
  auto list = kv_->ListAccounts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // Byte order: upper case before lower case.
  EXPECT_EQ((*list)[0].Name, "Alpha");
  EXPECT_EQ((*list)[1].Name, "Zeta");
  EXPECT_EQ((*list)[2].Name, "beta");

  ASSERT_TRUE(kv_->DeleteAccount("a").ok());
  EXPECT_FALSE(kv_->GetAccount("a").ok());
  EXPECT_TRUE(kv_->DeleteAccount("never").ok());
}

TEST_F(KVTest, EmptyAccountValueReadsAsNotFound) {
  // An empty value counts as no record at all. Text that cannot be decoded is treated differently,
  // as an error of its own, in the next test.
  putRaw("accounts", "e", "");
  auto r = kv_->GetAccount("e");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "account \"e\" not found");
}

TEST_F(KVTest, DamagedValuesAreSkippedByListsAndReportedByGetters) {
  ASSERT_TRUE(kv_->SaveAccount(account("ok", "Ok")).ok());
  putRaw("accounts", "bad", "{not json");
  putRaw("accounts", "wrongtype", "{\"name\": 5}");
  auto list = kv_->ListAccounts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "ok");
  auto bad = kv_->GetAccount("bad");
  ASSERT_FALSE(bad.ok());
  // The caller must be able to tell a damaged record from a missing one, so this error may not
  // read like the one for an unknown id.
  EXPECT_EQ(bad.error().message().find("not found"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(kv_->GetAccount("wrongtype").ok());

  putRaw("calaccounts", "bad", "[1,2");
  EXPECT_FALSE(kv_->GetCalendarAccount("bad").ok());
  auto cals = kv_->ListCalendarAccounts();
  ASSERT_TRUE(cals.ok());
  EXPECT_TRUE(cals->empty());

  putRaw("folders:acme", "X", "\"str\"");
  ASSERT_TRUE(kv_->SaveFolder("acme", folder("INBOX", "Inbox", "inbox")).ok());
  auto folders = kv_->ListFolders("acme");
  ASSERT_TRUE(folders.ok());
  ASSERT_EQ(folders->size(), 1u);

  putRaw("rules:acme", "r1", "nope");
  auto rules = kv_->ListRules("acme");
  ASSERT_TRUE(rules.ok());
  EXPECT_TRUE(rules->empty());

  // A state that is missing reads as the defaults without error, but a damaged one is reported, so
  // the two cannot be confused.
  putRaw("syncstate:acme", "INBOX", "{\"uidValidity\": \"x\"}");
  EXPECT_FALSE(kv_->GetSyncState("acme", "INBOX").ok());
  putRaw("signatures", "acme", "{");
  EXPECT_FALSE(kv_->GetSignature("acme").ok());
  // GetContacts has no way to return an error, so damage ends up as an empty list.
  putRaw("contacts_cache", "all", "{\"name\":1}");
  EXPECT_TRUE(kv_->GetContacts().empty());
  putRaw("meta:acme:INBOX", "1", "garbage");
  auto metas = kv_->ListMessageMetas("acme", "INBOX");
  ASSERT_TRUE(metas.ok());
  EXPECT_TRUE(metas->empty());
}

TEST_F(KVTest, CalendarAccountsNeverStoreThePassword) {
  CalendarAccount c;
  c.ID = "cal-x";
  c.Name = "X";
  c.URL = "https://dav.test/";
  c.Username = "u";
  c.Password = "secret";
  ASSERT_TRUE(kv_->SaveCalendarAccount(c).ok());
  // Searches the values of all hashes, not just the calendar one, so a copy of the password stored
  // under another key would be found too.
  EXPECT_EQ(query("SELECT count(*) FROM rhash WHERE CAST(value AS TEXT) LIKE '%secret%'"),
            std::vector<std::string>{"0"});
  auto got = kv_->GetCalendarAccount("cal-x");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Password, "");
  EXPECT_EQ(got->URL, "https://dav.test/");
  auto missing = kv_->GetCalendarAccount("cal-none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(errc::kNotFound));
  auto list = kv_->ListCalendarAccounts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE(kv_->DeleteCalendarAccount("cal-x").ok());
  EXPECT_FALSE(kv_->GetCalendarAccount("cal-x").ok());
}

TEST_F(KVTest, FolderOrder) {
  // The expected order has two parts. Folders with a known role come first in a fixed sequence:
  // inbox, drafts, sent, archive, junk, trash. The others follow by display name in byte order, so
  // Beta and Work precede alpha and zeta; the unknown role "weird" puts Work among them. The names
  // b, w, a, z differ from that order on purpose: sorting by Name would give a, b, w, z.
  const std::vector<Folder> in = {
      folder("z", "zeta"),
      folder("T", "Trash", "trash"),
      folder("J", "Spam", "junk"),
      folder("A", "Archive", "archive"),
      folder("S", "Sent", "sent"),
      folder("D", "Drafts", "drafts"),
      folder("INBOX", "Inbox", "inbox"),
      folder("b", "Beta"),
      folder("w", "Work", "weird"),
      folder("a", "alpha"),
  };
  for (const auto& f : in) ASSERT_TRUE(kv_->SaveFolder("acme", f).ok());
  ASSERT_TRUE(kv_->SaveFolder("other", folder("x", "x")).ok());
  auto list = kv_->ListFolders("acme");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& f : *list) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "D", "S", "A", "J", "T", "b", "w", "a", "z"}));
  // Saving again replaces the record under its name.
  ASSERT_TRUE(kv_->SaveFolder("acme", folder("INBOX", "Inbox", "inbox", 9)).ok());
  list = kv_->ListFolders("acme");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), in.size());
  EXPECT_EQ((*list)[0].Total, 9);
  auto none = kv_->ListFolders("nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(KVTest, FolderListFollowsWritesFromHereAndElsewhere) {
  ASSERT_TRUE(kv_->SaveFolder("acme", folder("INBOX", "Inbox", "inbox")).ok());
  ASSERT_EQ(kv_->ListFolders("acme")->size(), 1u);
  ASSERT_TRUE(kv_->SaveFolder("acme", folder("B", "B")).ok());
  ASSERT_EQ(kv_->ListFolders("acme")->size(), 2u);
  // Removes the field beneath the folder calls, so a list remembered from the call above must
  // notice this path as well.
  ASSERT_TRUE(kv_->HDel("folders:acme", "B").ok());
  ASSERT_EQ(kv_->ListFolders("acme")->size(), 1u);
  // Another store object on the same file (as another process would be).
  auto other = KV::OpenKV(path_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->SaveFolder("acme", folder("C", "C", "", 5)).ok());
  auto list = kv_->ListFolders("acme");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Total, 5);
  // Replacing C leaves the number of folders at 2, so a stale list shows up just in Total, not in
  // the size.
  ASSERT_TRUE((*other)->SaveFolder("acme", folder("C", "C", "", 6)).ok());
  EXPECT_EQ((*kv_->ListFolders("acme"))[1].Total, 6);
}

TEST_F(KVTest, SyncStateAndSignatureDefaults) {
  auto s = kv_->GetSyncState("acme", "INBOX");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, model::SyncState{});
  // 4000000000 is above the signed 32-bit limit of 2147483647, so a detour through int would
  // change it.
  ASSERT_TRUE(kv_->SetSyncState("acme", "INBOX", model::SyncState{4000000000u, 77}).ok());
  s = kv_->GetSyncState("acme", "INBOX");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->UIDValidity, 4000000000u);
  EXPECT_EQ(s->MaxUID, 77u);
  putRaw("syncstate:acme", "Empty", "");
  EXPECT_TRUE(kv_->GetSyncState("acme", "Empty").ok());

  auto sig = kv_->GetSignature("acme");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->HTML, "");
  EXPECT_FALSE(sig->Enabled);
  ASSERT_TRUE(kv_->SetSignature("acme", model::Signature{"<b>x</b>", true}).ok());
  sig = kv_->GetSignature("acme");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->HTML, "<b>x</b>");
  EXPECT_TRUE(sig->Enabled);
}

TEST_F(KVTest, RulesSortedByName) {
  ASSERT_TRUE(kv_->SaveRule("acme", rule("r1", "b")).ok());
  ASSERT_TRUE(kv_->SaveRule("acme", rule("r2", "C")).ok());
  ASSERT_TRUE(kv_->SaveRule("acme", rule("r3", "a")).ok());
  auto list = kv_->ListRules("acme");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // Byte order again: "C" sorts before "a" and "b", which gives r2, r3, r1.
  EXPECT_EQ((*list)[0].ID, "r2");
  EXPECT_EQ((*list)[1].ID, "r3");
  EXPECT_EQ((*list)[2].ID, "r1");
  ASSERT_TRUE(kv_->DeleteRule("acme", "r3").ok());
  list = kv_->ListRules("acme");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(KVTest, SettingsAndSyncInterval) {
  EXPECT_EQ(kv_->GetSyncIntervalMin(), -1);
  ASSERT_TRUE(kv_->SetSyncIntervalMin(15).ok());
  EXPECT_EQ(kv_->GetSyncIntervalMin(), 15);
  EXPECT_EQ(kv_->GetSetting("syncIntervalMin"), "15");
  // Surrounding whitespace and a sign are accepted, but the whole rest must be a number: "5m" is
  // not read as 5. The last value has 20 digits and overflows int64_t, which ends in -1 like an
  // unset interval, not in a clipped number.
  struct Case {
    std::string stored;
    int64_t want;
  } cases[] = {{" 20 \n", 20}, {"+3", 3}, {"-4", -4}, {"abc", -1}, {"5m", -1}, {"", -1}, {"99999999999999999999", -1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(kv_->SetSetting("syncIntervalMin", c.stored).ok());
    EXPECT_EQ(kv_->GetSyncIntervalMin(), c.want) << c.stored;
  }
  EXPECT_EQ(kv_->GetSetting("missing"), "");
  ASSERT_TRUE(kv_->SetSetting("compose_tabs", "  [{\"x\":1}]\t").ok());
  EXPECT_EQ(kv_->GetSetting("compose_tabs"), "[{\"x\":1}]");
}

// Marks of messages to fetch again: per folder (a name holding spaces or '|' included), sorted,
// cleared by an empty list and with the folder, damaged numbers ending the list.
TEST_F(KVTest, RawlessMarks) {
  EXPECT_TRUE(kv_->Rawless("acme", "INBOX").empty());
  // Unsorted and with 3 given twice: the marks come back as 3, 9, 70000, each once.
  ASSERT_TRUE(kv_->SetRawless("acme", "INBOX", {9, 3, 70000, 3}).ok());
  ASSERT_TRUE(kv_->SetRawless("acme", "Old mail|2019", {5}).ok());
  EXPECT_EQ(kv_->Rawless("acme", "INBOX"), (std::vector<uint32_t>{3, 9, 70000}));
  EXPECT_EQ(kv_->Rawless("acme", "Old mail|2019"), std::vector<uint32_t>{5});
  EXPECT_TRUE(kv_->Rawless("other", "INBOX").empty());
  ASSERT_TRUE(kv_->SetRawless("acme", "INBOX", {}).ok());
  EXPECT_TRUE(kv_->Rawless("acme", "INBOX").empty());
  ASSERT_TRUE(kv_->DeleteFolder("acme", "Old mail|2019").ok());
  EXPECT_TRUE(kv_->Rawless("acme", "Old mail|2019").empty());
  // Marks are stored as numbers separated by spaces, under the folder name as field. Reading stops
  // at "x", so 4 is kept and the 6 behind it is dropped.
  putRaw("rawless:acme", "Sent", "4 x 6");
  EXPECT_EQ(kv_->Rawless("acme", "Sent"), std::vector<uint32_t>{4});
}

TEST_F(KVTest, TrashSeen) {
  EXPECT_FALSE(kv_->TrashSeenAt("acme", 5).has_value());
  ASSERT_TRUE(kv_->SetTrashSeen("acme", 5, 1700000000).ok());
  EXPECT_EQ(kv_->TrashSeenAt("acme", 5), 1700000000);
  // Account and uid share one field name, so a single hash serves all accounts.
  EXPECT_EQ(query("SELECT field FROM rhash"), std::vector<std::string>{"acme|5"});
  EXPECT_FALSE(kv_->TrashSeenAt("acme", 6).has_value());
  putRaw("trashseen", "acme|7", " 12 ");
  EXPECT_EQ(kv_->TrashSeenAt("acme", 7), 12);
  // Text that is not a number reads like a mark that was not set, since the result has no room for
  // an error.
  putRaw("trashseen", "acme|8", "soon");
  EXPECT_FALSE(kv_->TrashSeenAt("acme", 8).has_value());
  kv_->ClearTrashSeen("acme", 5);
  EXPECT_FALSE(kv_->TrashSeenAt("acme", 5).has_value());
  kv_->ClearTrashSeen("acme", 5);  // again: nothing to do, no error to report
}

TEST_F(KVTest, Contacts) {
  EXPECT_TRUE(kv_->GetContacts().empty());
  std::vector<model::Contact> list = {{"Ana", "ana@x.test"}, {"Bob", "bob@x.test"}};
  ASSERT_TRUE(kv_->SaveContacts(list).ok());
  EXPECT_EQ(kv_->GetContacts(), list);
  ASSERT_TRUE(kv_->SaveContacts({}).ok());
  EXPECT_TRUE(kv_->GetContacts().empty());
  // A JSON null is a valid value and means an empty list here.
  putRaw("contacts_cache", "all", "null");
  EXPECT_TRUE(kv_->GetContacts().empty());
}

TEST_F(KVTest, LegacyMetasNewestFirst) {
  for (int i = 0; i < 3; ++i) {
    model::MessageMeta m;
    m.AccountID = "acme";
    m.Folder = "INBOX";
    m.UID = static_cast<uint32_t>(10 + i);
    // The offsets are 0, 1000 and 2 seconds for uids 10, 11 and 12. Newest first is then 11, 12,
    // 10, which no sorting by uid would give.
    m.Date = model::Instant::fromUnix(1700000000 + (i == 1 ? 1000 : i));
    putRaw("meta:acme:INBOX", std::to_string(m.UID), model::encode(m));
  }
  auto list = kv_->ListMessageMetas("acme", "INBOX");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].UID, 11u);
  EXPECT_EQ((*list)[1].UID, 12u);
  EXPECT_EQ((*list)[2].UID, 10u);
}

TEST_F(KVTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 6, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "f" + std::to_string(t) + "-" + std::to_string(i);
        if (!kv_->SaveFolder("acme", folder(name, name)).ok()) ++failures;
        if (!kv_->SetTrashSeen("acme", static_cast<uint32_t>(t * 1000 + i), i).ok()) ++failures;
        // Only success is checked here; the size depends on how far the other threads have got.
        if (!kv_->ListFolders("acme").ok()) ++failures;
        kv_->GetSetting("x");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = kv_->ListFolders("acme");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kEach));
  // Six threads with 25 names each give 150 fields under one key. Two writers that read the same
  // old len and both stored it plus one would leave the count below the number of folders.
  EXPECT_EQ(query("SELECT len FROM rkey WHERE key = 'folders:acme'"),
            std::vector<std::string>{std::to_string(kThreads * kEach)});
}

TEST_F(KVTest, ClosedStoreFailsCleanly) {
  ASSERT_TRUE(kv_->Close().ok());
  EXPECT_FALSE(kv_->SaveAccount(account("x", "")).ok());
  EXPECT_FALSE(kv_->ListFolders("x").ok());
  // This getter has no error to return, so a closed store looks like an unset interval.
  EXPECT_EQ(kv_->GetSyncIntervalMin(), -1);
  EXPECT_TRUE(kv_->Close().ok());
}

// --- files that are not a key-value store

class KVBadFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = (dir_.path() / "kv.db").string();

  void sqlite(const std::string& script) { runSQL(path_, script); }
  // Refusing means more than failing: the message has to start with "open kv: " and name the file,
  // so that the user can tell which one is meant.
  void expectRefused() {
    auto kv = KV::OpenKV(path_);
    ASSERT_FALSE(kv.ok());
    const std::string& msg = kv.error().message();
    EXPECT_EQ(msg.rfind("open kv: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(path_), std::string::npos) << msg;
  }
};

TEST_F(KVBadFileTest, TextFile) {
  // SQLite does not read a file until it is first used, so a plain sqlite3_open would succeed on
  // this text; refusing it takes a real access.
  std::ofstream(path_) << "this is not a database, just some text that is long enough to look like a header\n";
  expectRefused();
  // Nothing was written over it.
  EXPECT_EQ(testing::readFile(path_).rfind("this is not", 0), 0u);
}

TEST_F(KVBadFileTest, ForeignSQLiteDatabase) {
  // A sound SQLite file with somebody else's table. It must not be taken for a new store and given
  // the missing tables.
  sqlite("CREATE TABLE people (name TEXT); INSERT INTO people VALUES ('x');");
  expectRefused();
}

TEST_F(KVBadFileTest, WrongColumns) {
  // The table names are right but columns are missing, so a check of the names alone would let
  // this file through.
  sqlite("CREATE TABLE rkey (id INTEGER PRIMARY KEY, key TEXT); CREATE TABLE rhash (kid INTEGER);");
  expectRefused();
}

TEST_F(KVBadFileTest, NewerVersion) {
  {
    // The inner scope destroys the store before the version is changed from outside.
    auto kv = KV::OpenKV(path_);
    ASSERT_TRUE(kv.ok());
  }
  sqlite("PRAGMA user_version = 9;");
  expectRefused();
}

TEST_F(KVBadFileTest, TruncatedDatabase) {
  {
    auto kv = KV::OpenKV(path_);
    ASSERT_TRUE(kv.ok());
    for (int i = 0; i < 300; ++i) ASSERT_TRUE((*kv)->SetSetting("k" + std::to_string(i), std::string(200, 'x')).ok());
    ASSERT_TRUE((*kv)->Close().ok());
  }
  const std::string data = testing::readFile(path_);
  ASSERT_GT(data.size(), 8192u);
  // Keeps the first 100 bytes, the SQLite header, so the file still passes for a database. The
  // next 4096 bytes are overwritten and the rest is appended from offset 4196, which leaves the
  // size as it was; what is damaged is the structure behind the header, not the length.
  std::string damaged = data.substr(0, 100) + std::string(4096, '\xAB') + data.substr(4196);
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << damaged;
  expectRefused();
}

TEST_F(KVBadFileTest, ExistingStoreWithOtherValueKindsOpens) {
  // A store written by the original engine has tables for other value kinds too.
  sqlite(R"(CREATE TABLE rkey (id integer primary key, key text not null, type integer not null,
              version integer not null, etime integer, mtime integer not null, len integer);
            CREATE UNIQUE INDEX rkey_key_idx ON rkey (key);
            CREATE TABLE rhash (kid integer not null, field text not null, value blob not null,
              foreign key (kid) references rkey (id) on delete cascade);
            CREATE UNIQUE INDEX rhash_pk_idx ON rhash (kid, field);
            CREATE TABLE rstring (kid integer not null, value blob not null);
            INSERT INTO rkey VALUES (1, 'settings', 4, 3, NULL, 1700000000000, 1);
            INSERT INTO rhash VALUES (1, 'syncIntervalMin', CAST('12' AS BLOB));
            CREATE TRIGGER rhash_len AFTER INSERT ON rhash BEGIN
              UPDATE rkey SET len = len + 1 WHERE id = new.kid; END;
            PRAGMA user_version = 1;)");
  auto kv = KV::OpenKV(path_);
  ASSERT_TRUE(kv.ok()) << kv.error().message();
  EXPECT_EQ((*kv)->GetSyncIntervalMin(), 12);
  ASSERT_TRUE((*kv)->SetSyncIntervalMin(13).ok());
  EXPECT_EQ((*kv)->GetSyncIntervalMin(), 13);
  // A field added next to it: len counts the fields, even with the file's own trigger on rhash.
  ASSERT_TRUE((*kv)->SetSetting("compose_tabs", "[]").ok());
  // This fixture has no query helper, so the row is read by hand. The file starts with len 1 and
  // version 3. Replacing the interval makes it 1 and 4, adding compose_tabs 2 and 5. The trigger
  // already adds one on an insert into rhash, so a store that simply added its own would end at 3.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT len || ',' || version FROM rkey WHERE key = 'settings'", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "2,5");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(KVBadFileTest, UnopenablePath) {
  // SQLite creates a missing file but not missing directories. Setting path_ anew also makes
  // expectRefused look for this path in the message.
  path_ = (dir_.path() / "no" / "such" / "kv.db").string();
  expectRefused();
}

}  // namespace
}  // namespace kestro::storage
