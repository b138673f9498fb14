/*
 * Runs the service's synchronisation against the test IMAP server and checks what it leaves
 * behind: sync events, stored messages, the folder list and search hits. The tests that use the
 * server add an account and then empty the recorded events, so that only the call under test is
 * compared. Events arrive through Env's callback on the thread doing the sync, so a test that
 * looks at them during a run must hold env.mu. The last two cases need no server and write their
 * rows straight into storage.
 */
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "search/index.h"
#include "service/mailbox_ops.h"
#include "service/synchronisation.h"
#include "service_env.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

using testenv::account;
using testenv::Env;
using testenv::fillMailbox;
using testenv::message;
using testenv::waitFor;

// Reduces one folder's events to short strings in order of arrival: Phase "done" with Detail "6"
// becomes "done:6", and an event without Detail keeps its bare phase. Events of other folders are
// dropped, so an account-wide sync can be compared folder by folder.
std::vector<std::string> phases(const std::vector<model::SyncEvent>& events, const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.Folder == folder) out.push_back(e.Phase + (e.Detail.empty() ? "" : ":" + e.Detail));
  return out;
}

TEST(ServiceSync, AccountSyncStoresIndexesAndReports) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  std::vector<std::string> msgs;
  for (int i = 0; i < 5; ++i) msgs.push_back(message(i, "Quarterly invoice " + std::to_string(i)));
  msgs.push_back(testenv::withAttachment("Report", "report.pdf", "JVBERi0xLjQK"));
  fillMailbox("svc03", "INBOX", msgs);
  auto a = env.svc->AddAccount(account("svc03"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  // Drops whatever adding the account reported, since the list below must hold exactly the events
  // of SyncAccount.
  env.takeEvents();

  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  auto events = env.takeEvents();
  EXPECT_EQ(phases(events, "INBOX"), (std::vector<std::string>{"start", "done:6"}));
  for (const auto& e : events) {
    EXPECT_EQ(e.AccountID, a->ID);
    EXPECT_EQ(e.AccountEmail, "svc03@kestro.test");
    EXPECT_FALSE(e.Time.empty());
  }

  auto folders = env.svc->ListFolders(a->ID);
  ASSERT_TRUE(folders.ok());
  ASSERT_GE(folders->size(), 6u);
  EXPECT_EQ((*folders)[0].Special, "inbox");
  EXPECT_EQ((*folders)[5].Special, "trash");

  // The cursor date lies far beyond the messages' January 2023 dates, so it cuts nothing off, and
  // the limit of 0 still returns all six.
  auto page = env.svc->ListMessagesPage(a->ID, "INBOX", 9007199254740991, 0, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 6);
  ASSERT_EQ(page->Items.size(), 6u);
  for (const auto& m : page->Items) {
    EXPECT_FALSE(m.Snippet.empty()) << m.Subject;
    EXPECT_FALSE(m.Path.empty());
    EXPECT_EQ(m.HasAttach, m.Subject == "Report") << m.Subject;
  }
  // Continues from the first item's date and UID. Total is -1 here and in the range call at offset
  // 3, while the calls that start at the top give 6, so a caller has to keep the total from its
  // first page.
  auto later = env.svc->ListMessagesPage(a->ID, "INBOX", page->Items[0].Date.unixMillis(), page->Items[0].UID, 2);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->Total, -1);
  EXPECT_EQ(later->Items.size(), 2u);
  auto range = env.svc->ListMessagesRange(a->ID, "INBOX", 0, 3);
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(range->Total, 6);
  EXPECT_EQ(env.svc->ListMessagesRange(a->ID, "INBOX", 3, 3)->Total, -1);

  // Flushed first so that the hits do not depend on index writes still pending.
  ASSERT_TRUE(env.svc->context().index.Flush().ok());
  // "voic" lies inside "invoice", so five hits show that search matches within a word.
  auto hits = env.svc->Search(a->ID, "voic");
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  EXPECT_EQ(hits->size(), 5u);
  auto withAttach = env.svc->SearchAdvanced(a->ID, "INBOX", "has:attachment", "", 0, 0);
  ASSERT_TRUE(withAttach.ok());
  ASSERT_EQ(withAttach->size(), 1u);
  EXPECT_EQ((*withAttach)[0].Meta.Subject, "Report");
  EXPECT_TRUE(env.svc->SearchAdvanced(a->ID, "", "invoice", "flagged", 0, 0)->empty());

  // A second synchronisation finds nothing new.
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "INBOX").ok());
  EXPECT_EQ(phases(env.takeEvents(), "INBOX"), (std::vector<std::string>{"start", "done:0"}));
}

TEST(ServiceSync, OnlyNewestWaitingFolderSyncRuns) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  std::vector<std::string> msgs;
  // Sixty messages of about 4 kB give the account sync enough work for the folder requests below
  // to queue up behind it.
  for (int i = 0; i < 60; ++i) msgs.push_back(message(i, "bulk " + std::to_string(i), std::string(4000, 'x') + "\r\n"));
  fillMailbox("svc04", "INBOX", msgs);
  for (const char* f : {"F1", "F2", "F3"}) fillMailbox("svc04", f, {message(1, std::string("in ") + f)}, true);
  auto a = env.svc->AddAccount(account("svc04"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  env.takeEvents();

  std::thread whole([&] { EXPECT_TRUE(env.svc->SyncAccount(a->ID).ok()); });
  // The first event shows that the account sync has begun; requests made before that might not
  // have to wait.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(env.mu);
    return !env.events.empty();
  }));
  // F1 answers success although it never ran; the watcher's form says whether it ran.
  std::vector<std::thread> folders;
  std::map<std::string, bool> ran;
  std::mutex ranMu;
  // Each request is counted before the next is made, so F3 is the newest.
  const uint64_t asked = env.svc->synchronisation().folderSyncRequests();
  folders.emplace_back([&] { EXPECT_TRUE(env.svc->SyncFolder(a->ID, "F1").ok()); });
  // With made at 1, the wait before F2 ends once F1 is counted. It is then 2, so F3 is requested
  // only after F2 is counted.
  uint64_t made = 1;
  for (const char* f : {"F2", "F3"}) {
    EXPECT_TRUE(waitFor([&] { return env.svc->synchronisation().folderSyncRequests() == asked + made; }));
    ++made;
    // f is captured by value because the loop variable changes while the thread runs.
    folders.emplace_back([&, f] {
      auto r = env.svc->synchronisation().syncFolderIfNewest(a->ID, f);
      ASSERT_TRUE(r.ok()) << r.error().message();
      std::lock_guard lock(ranMu);
      ran[f] = *r;
    });
  }
  whole.join();
  for (auto& t : folders) t.join();
  // F3 replaced F2 while it waited, so F2 reports false. A request that failed would leave no
  // entry and also break this comparison.
  EXPECT_EQ(ran, (std::map<std::string, bool>{{"F2", false}, {"F3", true}}));
  auto events = env.takeEvents();
  EXPECT_TRUE(phases(events, "F1").empty());
  EXPECT_TRUE(phases(events, "F2").empty());
  EXPECT_EQ(phases(events, "F3"), (std::vector<std::string>{"start", "done:1"}));
  EXPECT_EQ(phases(events, "INBOX"), (std::vector<std::string>{"start", "done:60"}));
}

TEST(ServiceSync, FullDownloadWalksWindowsNewestFirst) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  std::vector<std::string> msgs;
  for (int i = 0; i < 250; ++i) msgs.push_back(message(i, "item " + std::to_string(i)));
  fillMailbox("svc05", "Big", msgs, true);
  auto a = env.svc->AddAccount(account("svc05"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  // Atomic because the callback can run on the downloading thread.
  std::atomic<int> newMail{0};
  env.svc->OnNewMail = [&](const std::string& id) {
    EXPECT_EQ(id, a->ID);
    newMail++;
  };
  env.takeEvents();

  std::thread first([&] { env.svc->DownloadAllFolder(a->ID, "Big"); });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(env.mu);
    return !env.events.empty();
  }));
  env.svc->DownloadAllFolder(a->ID, "Big");  // already running: returns at once
  first.join();
  // 250 messages in windows of 100 give 100, 200 and then the last 50. The single "start" shows
  // that the second call began no download of its own.
  EXPECT_EQ(phases(env.takeEvents(), "Big"), (std::vector<std::string>{"start", "progress:100/250", "progress:200/250",
                                                                       "progress:250/250", "done:all"}));
  // One call per window, not one per message.
  EXPECT_EQ(newMail.load(), 3);
  EXPECT_EQ(*env.svc->FolderCount(a->ID, "Big"), 250);
  auto all = env.svc->ListMessages(a->ID, "Big");
  ASSERT_TRUE(all.ok());
  for (const auto& m : *all) ASSERT_FALSE(m.Snippet.empty()) << m.UID;

  // With nothing to fetch there is no window, hence no progress event between start and done.
  env.svc->DownloadAllFolder(a->ID, "Trash");
  EXPECT_EQ(phases(env.takeEvents(), "Trash"), (std::vector<std::string>{"start", "done:all"}));
}

TEST(ServiceSync, SyncErrorsAreReported) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto a = env.svc->AddAccount(account("svc06"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  env.takeEvents();
  auto st = env.svc->SyncFolder(a->ID, "No/Such/Folder");
  ASSERT_FALSE(st.ok());
  auto events = env.takeEvents();
  ASSERT_EQ(phases(events, "No/Such/Folder").size(), 2u);
  EXPECT_EQ(events.back().Phase, "error");
  EXPECT_TRUE(events.back().IsError);
  EXPECT_EQ(events.back().Detail, st.error().message());
  // rfind from position 0 can match only at the start, so the text must begin with the failed step
  // and the folder.
  EXPECT_EQ(st.error().message().rfind("select No/Such/Folder: ", 0), 0u) << st.error().message();
  // An unknown account fails without any event, whereas the missing folder above reported two.
  EXPECT_FALSE(env.svc->SyncAccount("unknown-account").ok());
  EXPECT_TRUE(env.takeEvents().empty());
}

TEST(ServiceSync, IndexMetaNeedsTheRawFile) {
  Env env;
  model::MessageMeta m;
  m.AccountID = "acme";
  m.Folder = "INBOX";
  m.UID = 7;
  m.Subject = "kept as it was";
  // This file is never created, so indexMeta has no raw message to read and must leave both the
  // stored row and the search index alone.
  m.Path = env.dir.str() + "/missing.eml";
  ASSERT_TRUE(env.svc->context().mi.Upsert(m).ok());
  m.Subject = "changed";
  env.svc->synchronisation().indexMeta(m);
  auto got = env.svc->context().mi.Get("acme", "INBOX", 7);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Subject, "kept as it was");
  EXPECT_EQ(got->Snippet, "");
  // Without the flush, an entry added by mistake could still be pending and the empty result would
  // prove nothing.
  ASSERT_TRUE(env.svc->context().index.Flush().ok());
  EXPECT_TRUE(env.svc->Search("acme", "changed")->empty());
}

TEST(ServiceSync, RecountUnreadOnlyTouchesListedFolders) {
  Env env;
  ASSERT_TRUE(
      env.svc->context().kv.SaveFolder("acme", model::Folder{"INBOX", "Inbox", 3, 0, "inbox", "/", false}).ok());
  // UID 1 is read and UID 2 unread, both in INBOX; UID 3 is unread in Other. INBOX therefore has
  // one unread message.
  for (uint32_t uid = 1; uid <= 3; ++uid) {
    model::MessageMeta m;
    m.AccountID = "acme";
    m.Folder = uid == 3 ? "Other" : "INBOX";
    m.UID = uid;
    m.Seen = uid == 1;
    ASSERT_TRUE(env.svc->context().mi.Upsert(m).ok());
  }
  env.svc->mailbox().recountUnread("acme", "INBOX");
  env.svc->mailbox().recountUnread("acme", "Other");
  auto folders = env.svc->ListFolders("acme");
  ASSERT_TRUE(folders.ok());
  // Other holds a message but has no saved folder record, and the recount must not create one.
  // INBOX keeps its saved Total of 3 although only two rows are stored there: only Unread is
  // recomputed.
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].Unread, 1);
  EXPECT_EQ((*folders)[0].Total, 3);
}

}  // namespace
}  // namespace kestro::service
