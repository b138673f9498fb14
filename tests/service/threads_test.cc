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

}  // namespace
}  // namespace kestro::service
