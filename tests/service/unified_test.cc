// The lists of all accounts at once, against the real Dovecot with two accounts (users uni01 and
// uni02): they equal the merge of the folders' own lists, and actions on their rows reach the
// account and folder the row came from.
#include "service/unified.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "service/accounts.h"
#include "service_env.h"

namespace kestro::service {
namespace {

using testenv::account;
using testenv::Env;
using testenv::fillMailbox;
using testenv::message;

std::string key(const model::MessageMeta& m) {
  return m.AccountID + "/" + m.Folder + "/" + std::to_string(m.UID);
}

std::vector<std::string> keys(const std::vector<model::MessageMeta>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(key(m));
  return out;
}

// The folders' own lists merged: newest first, the earlier of the given folders on equal dates.
std::vector<std::string> mergeOf(Env& env, const std::vector<std::pair<std::string, std::string>>& folders,
                                 bool (*keep)(const model::MessageMeta&)) {
  std::vector<std::pair<size_t, model::MessageMeta>> all;
  for (size_t i = 0; i < folders.size(); ++i) {
    auto page = env.svc->ListMessagesRange(folders[i].first, folders[i].second, 0, 1000);
    EXPECT_TRUE(page.ok());
    if (page)
      for (auto& m : page->Items)
        if (keep(m)) all.emplace_back(i, m);
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    const int64_t da = a.second.Date.unixMillis(), db = b.second.Date.unixMillis();
    return da != db ? da > db : a.first < b.first;
  });
  std::vector<std::string> out;
  for (const auto& [i, m] : all) out.push_back(key(m));
  return out;
}

std::vector<model::MessageMeta> unified(Env& env, const std::string& kind, int64_t offset = 0, int64_t limit = 1000) {
  auto page = env.svc->ListUnifiedRange(kind, offset, limit);
  EXPECT_TRUE(page.ok()) << (page ? "" : page.error().message());
  return page ? page->Items : std::vector<model::MessageMeta>{};
}

TEST(Unified, ListsEqualTheMergedFoldersAndActionsReachTheRowsAccount) {
  KESTRO_REQUIRE_SERVERS();
  // Even numbers in uni01, odd ones in uni02, and one date in both: message n is dated by n % 28
  // and n % 60, so n = 424 has the date of n = 4.
  std::vector<std::string> first, second;
  for (int n : {0, 2, 4, 6, 8, 10}) first.push_back(message(n, "uni01 note " + std::to_string(n)));
  for (int n : {1, 3, 5, 7, 424}) second.push_back(message(n, "uni02 note " + std::to_string(n)));
  fillMailbox("uni01", "INBOX", first);
  fillMailbox("uni02", "INBOX", second);
  {
    // A flagged unread message outside the inbox, and one in the Trash that the lists leave out.
    auto c = mail::imap::Dial(account("uni01"), testenv::creds("uni01"));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->CreateFolder("Projects").ok());
    ASSERT_TRUE(c->AppendRaw("Projects", message(20, "uni01 project"), false, true).ok());
    ASSERT_TRUE(c->AppendRaw("Projects", message(21, "uni01 project read"), true, false).ok());
    ASSERT_TRUE(c->AppendRaw("Trash", message(22, "uni01 binned"), false, true).ok());
    c->Close();
  }

  Env env;
  // Identifiers whose palette colour is the same: the second account gets the next one.
  auto withID = [](model::Account acc, std::string id) {
    acc.ID = std::move(id);
    return acc;
  };
  ASSERT_EQ(accountColor("uni-a"), accountColor("uni-h"));
  auto a = env.svc->AddAccount(withID(account("uni01"), "uni-a"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = env.svc->AddAccount(withID(account("uni02"), "uni-h"));
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(a->Color, accountColor("uni-a"));
  EXPECT_NE(a->Color, b->Color);
  EXPECT_EQ(b->Color, distinctAccountColor("uni-h", {a->Color}));
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  ASSERT_TRUE(env.svc->SyncAccount(b->ID).ok());
  for (const auto& f : {"Projects", "Trash"}) ASSERT_TRUE(env.svc->SyncFolder(a->ID, f).ok());

  // The accounts in their listed order break date ties.
  auto accounts = env.svc->ListAccounts();
  ASSERT_TRUE(accounts.ok());
  ASSERT_EQ(accounts->size(), 2u);
  const std::string p = (*accounts)[0].ID, q = (*accounts)[1].ID;
  const auto all = [](const model::MessageMeta&) { return true; };
  const auto unread = [](const model::MessageMeta& m) { return !m.Seen; };
  const auto flagged = [](const model::MessageMeta& m) { return m.Flagged; };

  auto checkAll = [&] {
    const auto inboxes = mergeOf(env, {{p, "INBOX"}, {q, "INBOX"}}, all);
    EXPECT_EQ(keys(unified(env, "inboxes")), inboxes);
    auto page = env.svc->ListUnifiedRange("inboxes", 0, 3);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->Total, static_cast<int64_t>(inboxes.size()));
    EXPECT_EQ(*env.svc->UnifiedCount("inboxes"), static_cast<int64_t>(inboxes.size()));
    // Every window of the list is the same slice of it.
    for (int64_t off = 0; off <= static_cast<int64_t>(inboxes.size()); ++off) {
      const auto want =
          std::vector<std::string>(inboxes.begin() + off, inboxes.begin() + std::min<int64_t>(off + 3, inboxes.size()));
      EXPECT_EQ(keys(unified(env, "inboxes", off, 3)), want) << off;
    }
    // Unread and flagged cover every folder but Trash and Junk.
    std::vector<std::pair<std::string, std::string>> folders;
    for (const auto& acc : {p, q}) {
      const auto listed = env.svc->ListFolders(acc);
      ASSERT_TRUE(listed.ok());
      for (const auto& f : *listed)
        if (f.Special != "trash" && f.Special != "junk" && !f.NoSelect) folders.emplace_back(acc, f.Name);
    }
    EXPECT_EQ(keys(unified(env, "unread")), mergeOf(env, folders, unread));
    EXPECT_EQ(keys(unified(env, "flagged")), mergeOf(env, folders, flagged));
    EXPECT_EQ(*env.svc->UnifiedCount("flagged"), static_cast<int64_t>(mergeOf(env, folders, flagged).size()));
  };
  checkAll();
  const auto inboxes = unified(env, "inboxes");
  ASSERT_EQ(inboxes.size(), 11u);
  // The two messages of the very same date: the earlier account's comes first.
  const auto tie = std::adjacent_find(inboxes.begin(), inboxes.end(), [](const auto& x, const auto& y) {
    return x.Date.unixMillis() == y.Date.unixMillis();
  });
  ASSERT_NE(tie, inboxes.end());
  EXPECT_EQ(tie->AccountID, p);
  EXPECT_EQ((tie + 1)->AccountID, q);
  const auto flaggedRows = unified(env, "flagged");
  ASSERT_EQ(flaggedRows.size(), 1u);
  EXPECT_EQ(flaggedRows[0].Folder, "Projects");

  // Actions on a row of the second account change that account only.
  const auto row = *std::find_if(inboxes.begin(), inboxes.end(), [&](const auto& m) { return m.AccountID == b->ID; });
  ASSERT_EQ(testenv::serverCount("uni02", "INBOX", true), 5);
  ASSERT_TRUE(env.svc->MarkSeen(row.AccountID, row.Folder, row.UID, true).ok());
  ASSERT_TRUE(env.svc->SetFlagged(row.AccountID, row.Folder, row.UID, true).ok());
  EXPECT_EQ(testenv::serverCount("uni02", "INBOX", true), 4);
  EXPECT_EQ(testenv::serverCount("uni01", "INBOX", true), 6);
  checkAll();
  EXPECT_EQ(unified(env, "flagged").size(), 2u);

  // Another client flags a message of the first account; the next synchronisation shows it.
  {
    auto c = mail::imap::Dial(account("uni01"), testenv::creds("uni01"));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->AppendRaw("INBOX", message(40, "uni01 from elsewhere"), false, true).ok());
    c->Close();
  }
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "INBOX").ok());
  checkAll();
  EXPECT_EQ(unified(env, "inboxes").size(), 12u);
  EXPECT_EQ(unified(env, "flagged").size(), 3u);

  // A delete from the list takes the message out of its own account's inbox, on the server too.
  ASSERT_TRUE(env.svc->DeleteMessage(row.AccountID, row.Folder, row.UID).ok());
  EXPECT_EQ(testenv::serverCount("uni02", "INBOX"), 4);
  EXPECT_EQ(testenv::serverCount("uni01", "INBOX"), 7);
  checkAll();
  EXPECT_EQ(unified(env, "inboxes").size(), 11u);
}

TEST(Unified, UnknownKindAndNoAccounts) {
  Env env;
  auto bad = env.svc->ListUnifiedRange("sent", 0, 10);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("\"sent\""), std::string::npos) << bad.error().message();
  EXPECT_FALSE(env.svc->UnifiedCount("").ok());
  for (const auto& kind : {"inboxes", "unread", "flagged"}) {
    auto page = env.svc->ListUnifiedRange(kind, 0, 10);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_TRUE(page->Items.empty());
    EXPECT_EQ(page->Total, 0);
  }
}

TEST(Unified, NewAccountsGetColoursNoOtherAccountHas) {
  const auto& palette = colorPalette();
  struct Case {
    std::string id;
    std::vector<std::string> taken;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", {}, accountColor("abc")},                       // free: its own palette colour
      {"abc", {"#0f6cbd"}, "#107C10"},                        // taken (any case): the next one
      {"abc", {"#0F6CBD", "#107C10", "#A4262C"}, "#8764B8"},  // and the next
      {"abd", {"#107C10", "#A4262C", "#8764B8", "#C19C00", "#038387", "#CA5010"}, "#0F6CBD"},  // wraps
  };
  for (const auto& c : cases) EXPECT_EQ(distinctAccountColor(c.id, c.taken), c.want) << c.id;
  // Past the palette, made-up colours that differ from all before them.
  std::vector<std::string> taken(palette.begin(), palette.end());
  for (int i = 0; i < 40; ++i) {
    const std::string c = distinctAccountColor("x" + std::to_string(i), taken);
    ASSERT_EQ(c.size(), 7u);
    ASSERT_EQ(c[0], '#');
    EXPECT_EQ(std::count(taken.begin(), taken.end(), c), 0) << c;
    taken.push_back(c);
  }
}

}  // namespace
}  // namespace kestro::service
