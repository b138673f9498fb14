// Conversations of real mail, stored through the synchronisation from the test Dovecot: each
// message must end in the conversation its headers place it in, whatever folder holds it and
// whatever order it arrived in.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "mail/imap/client.h"
#include "mail/mime/thread_ids.h"
#include "service/service.h"
#include "service_env.h"
#include "storage/eml_store.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

using testenv::account;
using testenv::creds;
using testenv::Env;
using testenv::fillMailbox;
using testenv::waitFor;

// Real threads of a mailing list archive, by file of the corpus's "notmuch-default" set.
const std::map<std::string, std::vector<std::string>> kThreads = {
    // References chains several levels deep.
    {"close message file", {"000001", "000002", "000048", "000042", "000027"}},
    {"maildir storage", {"000050", "000053", "000049", "000051", "000043", "000015", "000028"}},
    {"darwin", {"000018", "000021", "000022", "000023"}},
    // Two copies of one message (same Message-ID) count once.
    {"archive", {"000004", "000038", "000016", "000030"}},
    // Replies naming their parent by In-Reply-To only.
    {"new to the list", {"000003", "000010", "000033"}},
    {"introducing myself", {"000013", "000011", "000034"}},
    // A broken chain: the parent it answers is in no folder.
    {"aur guidelines", {"000039"}},
    {"typos", {"000012", "000035"}},
};
// Sent holds the user's own replies; the root of "maildir storage" arrives after its replies.
const std::set<std::string> kInSent = {"000034", "000035"};
const std::string kLateRoot = "000050";

std::string corpusMessage(const std::filesystem::path& corpus, const std::string& name) {
  return kestro::testing::readFile(corpus / "mail/real/notmuch-default" / (name + ".eml"));
}

// The Message-ID of a stored message, read back from its raw file.
std::string storedID(const model::MessageMeta& m) {
  auto head = storage::EMLStore::ReadHead(m.Path);
  EXPECT_TRUE(head.ok()) << m.Path;
  return head ? mail::mime::ReadThreadIDs(*head).MessageID : "";
}

void emptyFolder(const std::string& user, const std::string& folder) {
  auto c = mail::imap::Dial(account(user), creds(user));
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->EmptyFolder(folder).ok());
  c->Close();
}

TEST(ServiceThreads, RealThreadsGroupAcrossInboxAndSentInAnyOrder) {
  KESTRO_REQUIRE_SERVERS();
  KESTRO_REQUIRE_CORPUS(corpus);
  const std::string user = "thr01";
  for (const char* f : {"INBOX", "Sent"}) emptyFolder(user, f);

  std::map<std::string, std::string> idOf;  // corpus file -> Message-ID
  std::vector<std::string> inbox, sent;
  for (const auto& [name, files] : kThreads)
    for (const auto& f : files) {
      const std::string raw = corpusMessage(corpus, f);
      idOf[f] = mail::mime::ReadThreadIDs(raw).MessageID;
      ASSERT_FALSE(idOf[f].empty()) << f;
      if (f == kLateRoot) continue;
      (kInSent.count(f) ? sent : inbox).push_back(raw);
    }
  // Newest replies first: parents reach the store after their children.
  std::reverse(inbox.begin(), inbox.end());
  fillMailbox(user, "INBOX", inbox);
  fillMailbox(user, "Sent", sent);

  Env env;
  auto a = env.svc->AddAccount(account(user));
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "INBOX").ok());
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "Sent").ok());
  fillMailbox(user, "INBOX", {corpusMessage(corpus, kLateRoot)});
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "INBOX").ok());

  // The inbox lists every thread once (the one living in Sent alone too: its root is here).
  auto page = env.svc->ListConversations(a->ID, "INBOX", 0, 0);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->Total, static_cast<int64_t>(kThreads.size()));
  ASSERT_EQ(page->Items.size(), kThreads.size());
  for (size_t i = 1; i < page->Items.size(); ++i)
    EXPECT_GE(page->Items[i - 1].Latest.Date.unixMillis(), page->Items[i].Latest.Date.unixMillis());

  for (const auto& [name, files] : kThreads) {
    SCOPED_TRACE(name);
    std::set<std::string> want;
    for (const auto& f : files) want.insert(idOf[f]);
    // Opened from any of its messages (in either folder), the conversation is the same.
    for (const auto& head : page->Items) {
      if (!want.count(storedID(head.Latest))) continue;
      EXPECT_EQ(head.Count, static_cast<int64_t>(want.size()));
      auto msgs = env.svc->GetConversation(a->ID, head.Latest.Folder, head.Latest.UID);
      ASSERT_TRUE(msgs.ok()) << msgs.error().message();
      std::set<std::string> got;
      for (const auto& m : *msgs) got.insert(storedID(m));
      EXPECT_EQ(got, want);
      EXPECT_EQ(msgs->size(), want.size());  // the copy shows once
      for (size_t i = 1; i < msgs->size(); ++i)
        EXPECT_LE((*msgs)[i - 1].Date.unixMillis(), (*msgs)[i].Date.unixMillis()) << "oldest first";
      for (const auto& m : *msgs) {
        const bool fromSent =
            std::any_of(kInSent.begin(), kInSent.end(), [&](const std::string& f) { return idOf[f] == storedID(m); });
        EXPECT_EQ(m.Folder, fromSent ? "Sent" : "INBOX");
      }
      want.clear();  // checked once
    }
    EXPECT_TRUE(want.empty()) << "no conversation of the inbox holds it";
  }

  // Paging: two pages hold what one holds, in the same order.
  auto first = env.svc->ListConversations(a->ID, "INBOX", 0, 3);
  auto rest = env.svc->ListConversations(a->ID, "INBOX", 3, 100);
  ASSERT_TRUE(first.ok() && rest.ok());
  ASSERT_EQ(first->Items.size() + rest->Items.size(), page->Items.size());
  for (size_t i = 0; i < page->Items.size(); ++i) {
    const auto& m = i < 3 ? first->Items[i].Latest : rest->Items[i - 3].Latest;
    EXPECT_EQ(m.UID, page->Items[i].Latest.UID);
  }
  // Sent lists its two replies' conversations.
  auto inSent = env.svc->ListConversations(a->ID, "Sent", 0, 0);
  ASSERT_TRUE(inSent.ok());
  EXPECT_EQ(inSent->Total, 2);
  // A reply thrown away leaves the conversation opened from the inbox (it still lives in Trash).
  std::optional<model::MessageMeta> typos, typosReply;
  for (const auto& head : inSent->Items)
    if (storedID(head.Latest) == idOf["000035"]) typosReply = head.Latest;
  for (const auto& head : page->Items)
    if (storedID(head.Latest) == idOf["000012"]) typos = head.Latest;
  ASSERT_TRUE(typos && typosReply);
  ASSERT_TRUE(env.svc->DeleteMessage(a->ID, "Sent", typosReply->UID).ok());
  auto left = env.svc->GetConversation(a->ID, "INBOX", typos->UID);
  ASSERT_TRUE(left.ok()) << left.error().message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].UID, typos->UID);

  // A message that is not stored is an error.
  auto missing = env.svc->GetConversation(a->ID, "INBOX", 999999);
  ASSERT_FALSE(missing.ok());
}

// The folder's conversations as the reader groups them: each stored message's conversation
// opened, standing at its newest message in the folder, counted as the reader shows it. Each as
// "uid:count:unread", in list order.
std::vector<std::string> regrouped(Service& svc, const std::string& account, const std::string& folder) {
  auto rows = svc.context().mi.AllMetas(account, folder);
  EXPECT_TRUE(rows.ok());
  std::map<std::pair<int64_t, uint32_t>, std::string, std::greater<>> heads;
  for (const auto& m : rows ? *rows : std::vector<model::MessageMeta>{}) {
    auto conv = svc.GetConversation(account, folder, m.UID);
    EXPECT_TRUE(conv.ok()) << conv.error().message();
    if (!conv) continue;
    std::optional<model::MessageMeta> newest;
    int64_t unread = 0;
    for (const auto& c : *conv) {
      unread += c.Seen ? 0 : 1;
      if (c.Folder != folder) continue;
      if (!newest || std::pair{c.Date.unixMillis(), c.UID} > std::pair{newest->Date.unixMillis(), newest->UID})
        newest = c;
    }
    if (newest)
      heads[{newest->Date.unixMillis(), newest->UID}] =
          std::to_string(newest->UID) + ":" + std::to_string(conv->size()) + ":" + std::to_string(unread);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : heads) out.push_back(v);
  return out;
}

std::vector<std::string> listed(Service& svc, const std::string& account, const std::string& folder) {
  std::vector<std::string> out;
  auto first = svc.ListConversations(account, folder, 0, 2);
  EXPECT_TRUE(first.ok()) << first.error().message();
  if (!first) return out;
  for (int64_t off = 0; off < first->Total; off += 2) {
    auto page = svc.ListConversations(account, folder, off, 2);
    EXPECT_TRUE(page.ok()) << page.error().message();
    if (!page) break;
    for (const auto& h : page->Items)
      out.push_back(std::to_string(h.Latest.UID) + ":" + std::to_string(h.Count) + ":" + std::to_string(h.Unread));
  }
  EXPECT_EQ(static_cast<int64_t>(out.size()), first->Total);
  return out;
}

TEST(ServiceThreads, KeptListFollowsASecondClientAndTheBackgroundKeyingTellsThePage) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "thr02";
  for (const char* f : {"INBOX", "Sent", "Trash"}) emptyFolder(user, f);
  const std::string a = testenv::message(1, "alpha"),
                    b = testenv::message(2, "Re:alpha", "Yes.\r\n", "In-Reply-To: <m1-alpha@example.org>\r\n");
  const std::string c = testenv::message(3, "gamma");
  fillMailbox(user, "INBOX", {a, b, c});

  Env env;
  auto acct = env.svc->AddAccount(account(user));
  ASSERT_TRUE(acct.ok()) << acct.error().message();
  ASSERT_TRUE(env.svc->SyncFolder(acct->ID, "INBOX").ok());
  storage::MsgIndex& mi = env.svc->context().mi;
  auto waiting = mi.Unthreaded(10);
  ASSERT_TRUE(waiting.ok());
  ASSERT_EQ(waiting->size(), 3u) << "stored without the background work: not keyed yet";

  // The background pass keys them and says so once it ends.
  env.takeEvents();
  env.svc->StartWatchers();
  std::optional<model::SyncEvent> told;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& e : env.takeEvents())
      if (e.Phase == "threads") told = e;
    return told.has_value();
  })) << "no event after the background keying";
  EXPECT_GE(std::stoll(told->Detail), 3);
  EXPECT_TRUE(mi.Unthreaded(10)->empty());
  EXPECT_EQ(listed(*env.svc, acct->ID, "INBOX"), regrouped(*env.svc, acct->ID, "INBOX"));
  EXPECT_EQ(env.svc->ListConversations(acct->ID, "INBOX", 0, 0)->Total, 2);

  // A second client adds a reply to gamma and a new message: keyed as they are stored, before any
  // list asks.
  fillMailbox(user, "INBOX",
              {testenv::message(4, "Re:gamma", "Indeed.\r\n", "References: <m3-gamma@example.org>\r\n"),
               testenv::message(5, "delta")});
  ASSERT_TRUE(env.svc->SyncFolder(acct->ID, "INBOX").ok());
  EXPECT_TRUE(mi.Unthreaded(10)->empty()) << "new mail waits for a list to be keyed";
  auto three = listed(*env.svc, acct->ID, "INBOX");
  EXPECT_EQ(three.size(), 3u);
  EXPECT_EQ(three, regrouped(*env.svc, acct->ID, "INBOX"));

  // The second client reads everything: the unread counts follow.
  {
    auto cl = mail::imap::Dial(account(user), creds(user));
    ASSERT_TRUE(cl.ok()) << cl.error().message();
    auto held = mi.AllMetas(acct->ID, "INBOX");
    ASSERT_TRUE(held.ok());
    std::vector<uint32_t> uids;  // the server's own UIDs: they go on growing across runs
    for (const auto& m : *held) uids.push_back(m.UID);
    ASSERT_EQ(uids.size(), 5u);
    ASSERT_TRUE(cl->storeFlags("INBOX", uids, "\\Seen", true).ok());
    cl->Close();
  }
  ASSERT_TRUE(env.svc->SyncFolder(acct->ID, "INBOX").ok());
  auto read = listed(*env.svc, acct->ID, "INBOX");
  EXPECT_EQ(read, regrouped(*env.svc, acct->ID, "INBOX"));
  for (const auto& h : read) EXPECT_EQ(h.substr(h.rfind(':')), ":0") << h;

  // The reply thrown away: the inbox counts alpha as the reader shows it (without the copy in
  // Trash); Trash lists it with its whole conversation.
  auto inbox = mi.AllMetas(acct->ID, "INBOX");
  ASSERT_TRUE(inbox.ok());
  auto reply = std::find_if(inbox->begin(), inbox->end(), [](const auto& m) { return m.Subject == "Re:alpha"; });
  ASSERT_NE(reply, inbox->end());
  ASSERT_TRUE(env.svc->SyncAccount(acct->ID).ok());  // the folder list: which one is Trash
  auto moved = env.svc->DeleteMessage(acct->ID, "INBOX", reply->UID);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  ASSERT_EQ(moved->size(), 1u) << "moved to Trash";
  ASSERT_TRUE(env.svc->SyncFolder(acct->ID, "Trash").ok());
  ASSERT_TRUE(env.svc->SyncFolder(acct->ID, "INBOX").ok());
  auto after = listed(*env.svc, acct->ID, "INBOX");
  EXPECT_EQ(after, regrouped(*env.svc, acct->ID, "INBOX"));
  auto trash = listed(*env.svc, acct->ID, "Trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash, regrouped(*env.svc, acct->ID, "Trash"));
  EXPECT_EQ(trash[0].substr(trash[0].find(':')), ":2:0");
  // alpha now counts one message (its reply in Trash left out), gamma still two, delta one.
  std::multiset<std::string> counts;
  for (const auto& h : after) counts.insert(h.substr(h.find(':'), 2));
  EXPECT_EQ(counts, (std::multiset<std::string>{":1", ":1", ":2"}));
}

}  // namespace
}  // namespace kestro::service
