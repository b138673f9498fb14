// Searching what a folder does not yet hold here on the test Dovecot, and opening what it finds;
// search results a page at a time with the count of all.
#include <set>

#include <gtest/gtest.h>

#include "model/search_error_codes.h"
#include "search/index.h"
#include "service/server_search.h"
#include "service_env.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

using testenv::account;
using testenv::creds;
using testenv::Env;

// The i-th message: every one holds "commonq"; the oldest 30 also "zanzibarq"; each its own
// "own<i>q"; every fourth is from Ana, the others from Bob.
std::string numbered(int i) {
  const std::string from = i % 4 == 0 ? "Ana Pop <ana@example.org>" : "Bob Ionescu <bob@example.org>";
  char date[64];
  std::snprintf(date, sizeof date, "Mon, %d Jan 2024 10:00:00 +0000", 1 + i % 28);
  return "From: " + from + "\r\nTo: me@example.org\r\nSubject: Number " + std::to_string(i) + "\r\nDate: " + date +
         "\r\nMessage-ID: <n" + std::to_string(i) + "@example.org>\r\n\r\nBody commonq own" + std::to_string(i) + "q" +
         (i < 30 ? " zanzibarq" : "") + ".\r\n";
}

void fill(const std::string& user, int n) {
  auto c = mail::imap::Dial(account(user), creds(user));
  ASSERT_TRUE(c.ok()) << c.error().message();
  for (int i = 0; i < n; ++i) ASSERT_TRUE(c->AppendRaw("INBOX", numbered(i), false, i % 5 == 0).ok());
  c->Close();
}

// The server's UID of the i-th message (by its own word).
uint32_t serverUID(const std::string& user, int i) {
  auto c = mail::imap::Dial(account(user), creds(user));
  EXPECT_TRUE(c.ok());
  if (!c) return 0;
  EXPECT_TRUE(c->session().select("INBOX").ok());
  mail::imap::Command cmd("UID SEARCH");
  cmd.atom("BODY").string("own" + std::to_string(i) + "q");
  auto r = c->session().run(cmd);
  c->Close();
  if (!r) return 0;
  for (const auto& u : r->untagged)
    if (const auto* s = std::get_if<mail::imap::SearchData>(&u))
      if (s->nums.size() == 1) return s->nums[0];
  return 0;
}

TEST(ServerSearch, QueriesBecomeServerCriteria) {
  using C = mail::imap::IMAPClient::Criterion;
  const auto text = [](const std::vector<C>& cs) {
    std::string out;
    for (const auto& c : cs) {
      if (!out.empty()) out += " ";
      out += c.key;
      if (c.text) out += " \"" + *c.text + "\"";
      if (c.number) out += " " + std::to_string(*c.number);
    }
    return out;
  };
  struct Case {
    std::string query, flags;
    int64_t min, max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Invoice", "", 0, 0, "TEXT \"invoice\""},
      {"from:Ana to:bob subject:plan body:cake", "", 0, 0, "FROM \"ana\" TO \"bob\" SUBJECT \"plan\" BODY \"cake\""},
      {"is:unread is:read", "flagged", 0, 0, "SEEN UNSEEN FLAGGED"},
      {"after:2024-01-05 before:2024-01-06", "unflagged", 0, 0, "SENTSINCE 1704412800 SENTBEFORE 1704585600 UNFLAGGED"},
      {"after:1800-01-01", "", 1024, 2048, "LARGER 1023 SMALLER 2049"},
      {"has:attachment", "", 0, 0, ""},
      {"ședință", "", 0, 0, "TEXT \"ședință\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text(serverCriteria(c.query, c.flags, c.min, c.max)), c.want) << c.query;
}

TEST(ServerSearch, FindsWhatIsOnlyOnTheServerAndOpensTheRightMessage) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "ss01";
  fill(user, 120);
  Env env;
  auto a = env.svc->AddAccount(account(user));
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The window only: the newest 80 of 120.
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "INBOX").ok());
  ASSERT_EQ(*env.svc->FolderCount(a->ID, "INBOX"), 80);
  ASSERT_TRUE(env.svc->context().index.Flush().ok());
  EXPECT_TRUE(env.svc->Search(a->ID, "zanzibarq")->empty());

  auto found = env.svc->SearchServer(a->ID, "INBOX", "zanzibarq", "", 0, 0, 0);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->Total, 30);
  ASSERT_EQ(found->Items.size(), 30u);
  EXPECT_NE(found->UIDValidity, 0u);
  for (size_t k = 1; k < found->Items.size(); ++k) EXPECT_GT(found->Items[k - 1].Meta.UID, found->Items[k].Meta.UID);
  for (const auto& h : found->Items) {
    EXPECT_FALSE(env.svc->context().mi.Get(a->ID, "INBOX", h.Meta.UID).ok()) << h.Meta.UID;
    EXPECT_EQ(h.Meta.Subject.rfind("Number ", 0), 0u);
    EXPECT_TRUE(h.Meta.Path.empty());
  }

  // A word every message holds: only the 40 not here come back; with a limit, the newest of them.
  auto common = env.svc->SearchServer(a->ID, "INBOX", "commonq", "", 0, 0, 10);
  ASSERT_TRUE(common.ok()) << common.error().message();
  EXPECT_EQ(common->Total, 40);
  ASSERT_EQ(common->Items.size(), 10u);
  EXPECT_EQ(common->Items[0].Meta.Subject, "Number 39");
  // Prefixes and the flag filter reach the server: Ana's (every fourth) and flagged (every fifth).
  auto ana = env.svc->SearchServer(a->ID, "INBOX", "from:ana zanzibarq", "flagged", 0, 0, 0);
  ASSERT_TRUE(ana.ok()) << ana.error().message();
  std::set<std::string> subjects;
  for (const auto& h : ana->Items) subjects.insert(h.Meta.Subject);
  EXPECT_EQ(subjects, (std::set<std::string>{"Number 0", "Number 20"}));

  // Opening one downloads that very message; it is then found here too.
  const uint32_t uid7 = serverUID(user, 7);
  ASSERT_NE(uid7, 0u);
  auto body = env.svc->OpenServerHit(a->ID, "INBOX", uid7, found->UIDValidity);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->Meta.Subject, "Number 7");
  EXPECT_NE(body->Text.find("own7q"), std::string::npos) << body->Text;
  ASSERT_TRUE(env.svc->context().index.Flush().ok());
  auto here = env.svc->Search(a->ID, "own7q");
  ASSERT_TRUE(here.ok());
  ASSERT_EQ(here->size(), 1u);
  EXPECT_EQ((*here)[0].Meta.UID, uid7);
  // Opened again: read from here.
  EXPECT_EQ(env.svc->OpenServerHit(a->ID, "INBOX", uid7, found->UIDValidity)->Meta.Subject, "Number 7");
  auto again = env.svc->SearchServer(a->ID, "INBOX", "zanzibarq", "", 0, 0, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Total, 29);

  // A second client deletes a hit between the search and the opening: a clear error, nothing stored.
  const uint32_t uid3 = serverUID(user, 3);
  ASSERT_NE(uid3, 0u);
  {
    auto other = mail::imap::Dial(account(user), creds(user));
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->DeleteMessagesPermanent("INBOX", {uid3}).ok());
    other->Close();
  }
  auto gone = env.svc->OpenServerHit(a->ID, "INBOX", uid3, found->UIDValidity);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().is(errc::kGoneFromServer)) << gone.error().message();
  EXPECT_FALSE(env.svc->context().mi.Get(a->ID, "INBOX", uid3).ok());
  // UIDs of another validity are never taken for the same messages.
  auto renumbered = env.svc->OpenServerHit(a->ID, "INBOX", serverUID(user, 5), found->UIDValidity + 1);
  ASSERT_FALSE(renumbered.ok());
  EXPECT_NE(renumbered.error().message().find("renumbered"), std::string::npos) << renumbered.error().message();

  // Whole accounts or folders are no server search; unknown accounts fail.
  EXPECT_FALSE(env.svc->SearchServer(a->ID, "", "x", "", 0, 0, 0).ok());
  EXPECT_FALSE(env.svc->SearchServer("nobody", "INBOX", "x", "", 0, 0, 0).ok());
}

TEST(ServerSearch, LocalResultsComeAPageAtATimeWithTheirCount) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "ss02";
  fill(user, 120);
  Env env;
  auto a = env.svc->AddAccount(account(user));
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "INBOX").ok());
  ASSERT_TRUE(env.svc->context().index.Flush().ok());

  struct Case {
    std::string flags;
    size_t want;  // results over every page
  };
  // Of the 80 here (messages 40..119), those flagged are every fifth: 16.
  for (const Case& c : {Case{"", 80}, Case{"flagged", 16}}) {
    std::set<uint32_t> uids;
    int64_t offset = 0;
    int pages = 0;
    while (offset >= 0 && pages < 10) {
      auto page = env.svc->SearchPage(a->ID, "INBOX", "commonq", c.flags, 0, 0, "date", offset, 30);
      ASSERT_TRUE(page.ok()) << page.error().message();
      EXPECT_EQ(page->Total, 80) << c.flags;
      // A page is full unless it is the last: the filter reads on through the index.
      if (page->Next >= 0) {
        EXPECT_EQ(page->Items.size(), 30u) << c.flags;
      }
      for (const auto& h : page->Items) EXPECT_TRUE(uids.insert(h.Meta.UID).second) << h.Meta.UID;
      offset = page->Next;
      ++pages;
    }
    EXPECT_EQ(uids.size(), c.want) << c.flags;
  }
  // The old call still stops at its 200 best and is unchanged for its callers.
  auto old = env.svc->SearchAdvanced(a->ID, "INBOX", "commonq", "", 0, 0);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->size(), 80u);
}

TEST(ServerSearch, ServerHitsComeAPageAtATimeWhileASecondClientChangesTheFolder) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "ss03";
  fill(user, 300);
  Env env;
  auto a = env.svc->AddAccount(account(user));
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The window only: the newest 80 here, 220 on the server alone; pages of 100.
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "INBOX").ok());
  ASSERT_EQ(*env.svc->FolderCount(a->ID, "INBOX"), 80);

  auto first = env.svc->SearchServer(a->ID, "INBOX", "commonq", "", 0, 0, 100);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Total, 220);
  ASSERT_EQ(first->Items.size(), 100u);
  EXPECT_EQ(first->Items.front().Meta.Subject, "Number 219");
  EXPECT_EQ(first->Items.back().Meta.Subject, "Number 120");
  EXPECT_EQ(first->Next, first->Items.back().Meta.UID);

  // Before the next page: a second client deletes one of its hits, and one is opened (downloaded).
  const uint32_t deleted = serverUID(user, 110), opened = serverUID(user, 105);
  ASSERT_NE(deleted, 0u);
  ASSERT_NE(opened, 0u);
  {
    auto other = mail::imap::Dial(account(user), creds(user));
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->DeleteMessagesPermanent("INBOX", {deleted}).ok());
    other->Close();
  }
  ASSERT_TRUE(env.svc->OpenServerHit(a->ID, "INBOX", opened, first->UIDValidity).ok());

  std::vector<std::string> subjects;
  for (const auto& h : first->Items) subjects.push_back(h.Meta.Subject);
  uint32_t next = first->Next;
  int64_t total = first->Total;
  int pages = 1;
  while (next > 0 && pages < 10) {
    auto page = env.svc->SearchServer(a->ID, "INBOX", "commonq", "", 0, 0, 100, next);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->UIDValidity, first->UIDValidity);
    for (const auto& h : page->Items) {
      EXPECT_LT(h.Meta.UID, next);
      subjects.push_back(h.Meta.Subject);
    }
    // Full pages unless it is the last.
    if (page->Next > 0) {
      EXPECT_EQ(page->Items.size(), 100u);
    }
    next = page->Next;
    total = page->Total;
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  // Neither the deleted nor the downloaded one; nothing twice, newest first, down to the oldest.
  EXPECT_EQ(total, 218);
  ASSERT_EQ(subjects.size(), 218u);
  std::vector<std::string> want;
  for (int i = 219; i >= 0; --i)
    if (i != 110 && i != 105) want.push_back("Number " + std::to_string(i));
  EXPECT_EQ(subjects, want);

  // A hit of a later page opens as the first page's do.
  auto last = env.svc->OpenServerHit(a->ID, "INBOX", serverUID(user, 2), first->UIDValidity);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->Meta.Subject, "Number 2");
  // Past the oldest: an empty page, not an error.
  auto none = env.svc->SearchServer(a->ID, "INBOX", "commonq", "", 0, 0, 100, 1);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->Items.empty());
  EXPECT_EQ(none->Next, 0u);
}

TEST(ServerSearch, PagesOfHitsWithAnAttachmentReadOnUntilFull) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "ss04";
  // 250 messages holding "commonq"; every tenth carries a file.
  {
    auto c = mail::imap::Dial(account(user), creds(user));
    ASSERT_TRUE(c.ok()) << c.error().message();
    for (int i = 0; i < 250; ++i) {
      std::string raw = numbered(i);
      if (i % 10 == 0) {
        const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
        raw = head +
              "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
              "Content-Type: text/plain\r\n\r\nBody commonq.\r\n--b\r\nContent-Type: application/pdf\r\n"
              "Content-Disposition: attachment; filename=\"f.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
              "JVBERi0xLjQK\r\n--b--\r\n";
      }
      ASSERT_TRUE(c->AppendRaw("INBOX", raw, false, false).ok());
    }
    c->Close();
  }
  Env env;
  auto a = env.svc->AddAccount(account(user));
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "INBOX").ok());
  ASSERT_EQ(*env.svc->FolderCount(a->ID, "INBOX"), 80);

  // Of the 170 on the server alone (0..169), 17 carry a file: pages of 5 are full but the last.
  std::vector<std::string> subjects;
  uint32_t next = 0;
  int pages = 0;
  do {
    auto page = env.svc->SearchServer(a->ID, "INBOX", "has:attachment commonq", "", 0, 0, 5, next);
    ASSERT_TRUE(page.ok()) << page.error().message();
    if (page->Next > 0) {
      EXPECT_EQ(page->Items.size(), 5u);
    }
    for (const auto& h : page->Items) {
      EXPECT_TRUE(h.Meta.HasAttach) << h.Meta.Subject;
      subjects.push_back(h.Meta.Subject);
    }
    // The count leaves out those without a file among what was looked at.
    EXPECT_LE(page->Total, 170);
    next = page->Next;
    ++pages;
  } while (next > 0 && pages < 20);
  EXPECT_EQ(pages, 4);
  std::vector<std::string> want;
  for (int i = 160; i >= 0; i -= 10) want.push_back("Number " + std::to_string(i));
  EXPECT_EQ(subjects, want);
}

}  // namespace
}  // namespace kestro::service
