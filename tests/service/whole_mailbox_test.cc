// The background download of whole mailboxes, against the test Dovecot: every folder ends equal
// to the server's, a stop in the middle is taken up without fetching anything twice, and the
// account's "keep on this computer" setting bounds what is fetched.
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "dovecot_log.h"
#include "search/index.h"
#include "service/background.h"
#include "service/keep_mail.h"
#include "service/synchronisation.h"
#include "service/whole_mailbox.h"
#include "service_env.h"

namespace kestro::service {
namespace {

using namespace std::chrono_literals;
using testenv::account;
using testenv::bodiesSent;
using testenv::creds;
using testenv::Env;
using testenv::waitFor;

// A message of its own word ("w" + tag + "q": no other message's word holds it), dated days
// before now.
std::string dated(const std::string& tag, int64_t daysAgo) {
  const std::time_t t = std::time(nullptr) - daysAgo * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Ana Pop <ana@example.org>\r\nTo: bob@example.org\r\nSubject: Note " + tag + "\r\nDate: " + date +
         "\r\nMessage-ID: <" + tag + "@example.org>\r\n\r\nThe word of this one is w" + tag + "q.\r\n";
}

// Appends the messages, the i-th seen when i % 3 == 0 and flagged when i % 7 == 0.
void fill(const std::string& user, const std::string& folder, const std::vector<std::string>& messages, bool create) {
  auto c = mail::imap::Dial(account(user), creds(user));
  ASSERT_TRUE(c.ok()) << c.error().message();
  if (create) {
    ASSERT_TRUE(c->CreateFolder(folder).ok());
  }
  for (size_t i = 0; i < messages.size(); ++i)
    ASSERT_TRUE(c->AppendRaw(folder, messages[i], i % 3 == 0, i % 7 == 0).ok());
  c->Close();
}

struct Row {
  bool seen = false, flagged = false;
  int64_t size = 0;
  bool operator==(const Row&) const = default;
};

std::map<uint32_t, Row> serverRows(const std::string& user, const std::string& folder) {
  std::map<uint32_t, Row> out;
  auto c = mail::imap::Dial(account(user), creds(user));
  EXPECT_TRUE(c.ok());
  if (!c) return out;
  EXPECT_TRUE(c->session().select(folder).ok());
  auto f = c->session().fetch("1:*", "(UID FLAGS RFC822.SIZE)", true);
  EXPECT_TRUE(f.ok());
  if (f)
    for (const auto& d : *f) {
      Row r;
      for (const auto& flag : d.flags.value_or(std::vector<std::string>{})) {
        r.seen |= flag == "\\Seen";
        r.flagged |= flag == "\\Flagged";
      }
      r.size = d.size.value_or(0);
      out[d.uid.value_or(0)] = r;
    }
  c->Close();
  return out;
}

std::map<uint32_t, Row> localRows(Service& svc, const std::string& id, const std::string& folder) {
  std::map<uint32_t, Row> out;
  auto metas = svc.ListMessages(id, folder);
  EXPECT_TRUE(metas.ok());
  if (metas)
    for (const auto& m : *metas) out[m.UID] = Row{m.Seen, m.Flagged, m.Size};
  return out;
}

std::vector<std::string> words(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + "q");
  return out;
}

// The held/wanted counts of the last "download" event of a folder ("" for the account).
std::string lastDownload(const std::vector<model::SyncEvent>& events, const std::string& folder) {
  std::string out;
  for (const auto& e : events)
    if (e.Phase == "download" && e.Folder == folder) out = e.Detail;
  return out;
}

// The folders of the "download" events from `from` on, in order, each run of one folder once.
std::vector<std::string> downloadRuns(const std::vector<model::SyncEvent>& events, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < events.size(); ++i)
    if (events[i].Phase == "download" && !events[i].Folder.empty() && (out.empty() || out.back() != events[i].Folder))
      out.push_back(events[i].Folder);
  return out;
}

size_t eventCount(Env& env) {
  std::lock_guard lock(env.mu);
  return env.events.size();
}

TEST(WholeMailbox, DownloadOrderIsInboxSentThenSmallestFirst) {
  const auto folder = [](std::string name, std::string special, int64_t total, bool noSelect = false) {
    model::Folder f;
    f.Name = std::move(name);
    f.Special = std::move(special);
    f.Total = total;
    f.NoSelect = noSelect;
    return f;
  };
  struct Case {
    std::vector<model::Folder> folders;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{folder("Archive", "archive", 900), folder("Sent", "sent", 40), folder("Lists", "", 3),
        folder("INBOX", "inbox", 3000), folder("Parent", "", 0, true), folder("B", "", 3)},
       {"INBOX", "Sent", "B", "Lists", "Archive"}},
      {{folder("Trash", "trash", 1), folder("Sent Items", "sent", 9000)}, {"Sent Items", "Trash"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadOrder(c.folders), c.want);
}

TEST(WholeMailbox, KeepSettingReadsOnlyItsThreeForms) {
  struct Case {
    std::string text;
    bool ok;
    std::string back;
  };
  const std::vector<Case> cases = {
      {"all", true, "all"},
      {"months:12", true, "months:12"},
      {"newest:500", true, "newest:500"},
      {"newest:0", false, ""},
      {"newest:-4", false, ""},
      {"newest:12x", false, ""},
      {"months:6", false, ""},
      {"", false, ""},
      {"newest:99999999999", false, ""},
      {"ALL", false, ""},
  };
  for (const auto& c : cases) {
    auto k = KeepMail::parse(c.text);
    ASSERT_EQ(k.ok(), c.ok) << c.text;
    if (k)
      EXPECT_EQ(k->text(), c.back);
    else
      EXPECT_FALSE(k.error().message().empty());
  }
  Env env;
  EXPECT_FALSE(env.svc->SetKeepMail("no-such-account", "all").ok());
  EXPECT_FALSE(env.svc->GetKeepMail("no-such-account").ok());
}

TEST(WholeMailbox, AnAddedAccountEndsWithEveryFolderAsOnTheServer) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "bg01";
  const std::map<std::string, int> sizes = {{"INBOX", 230}, {"Sent", 25}, {"Lists/Devel", 140}, {"Small", 4}};
  // Each folder's words of its own: its first and last letters and the message's number.
  const auto tag = [](const std::string& folder) {
    return "b1" + folder.substr(0, 1) + folder.substr(folder.size() - 1) + "x";
  };
  for (const auto& [folder, n] : sizes) {
    std::vector<std::string> msgs;
    for (int i = 0; i < n; ++i) msgs.push_back(dated(tag(folder) + std::to_string(i), n - i));
    fill(user, folder, msgs, folder != "INBOX" && folder != "Sent");
  }
  Env env;
  env.svc->synchronisation().setDownloadPause(20ms);
  auto a = env.svc->AddAccount(account(user));
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The folder the user opened goes first; the others follow in their order.
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "Lists/Devel").ok());
  env.svc->StartWatchers();
  ASSERT_TRUE(waitFor([&] { return env.svc->background().wholeMailbox().passesDone() >= 1; }, 180s));

  for (const auto& [folder, n] : sizes) {
    const auto server = serverRows(user, folder);
    ASSERT_EQ(server.size(), static_cast<size_t>(n)) << folder;
    EXPECT_EQ(localRows(*env.svc, a->ID, folder), server) << folder;
  }
  ASSERT_TRUE(env.svc->context().index.Flush().ok());
  for (const auto& [folder, n] : sizes)
    for (const auto& w : words("w" + tag(folder), n)) {
      auto hits = env.svc->Search(a->ID, w);
      ASSERT_TRUE(hits.ok()) << hits.error().message();
      ASSERT_EQ(hits->size(), 1u) << w;
      EXPECT_EQ((*hits)[0].Meta.Folder, folder) << w;
    }

  // The folders in their order, each reported until whole, and the account's total.
  const auto events = env.takeEvents();
  std::vector<std::string> firstSeen;
  for (const auto& e : events)
    if (e.Phase == "download" && sizes.count(e.Folder) &&
        std::find(firstSeen.begin(), firstSeen.end(), e.Folder) == firstSeen.end())
      firstSeen.push_back(e.Folder);
  EXPECT_EQ(firstSeen, (std::vector<std::string>{"Lists/Devel", "INBOX", "Sent", "Small"}));
  for (const auto& [folder, n] : sizes)
    EXPECT_EQ(lastDownload(events, folder), std::to_string(n) + "/" + std::to_string(n)) << folder;
  EXPECT_EQ(lastDownload(events, ""), "399/399");
  for (const auto& e : events) EXPECT_FALSE(e.IsError) << e.Folder << ": " << e.Detail;
}

// Folders the user turns to while the inbox is being downloaded: the background download gives
// way at its next window, and nothing is fetched twice (Dovecot's own count of bodies sent).
TEST(WholeMailbox, WhatTheUserOpensOrDownloadsGoesNext) {
  KESTRO_REQUIRE_SERVERS();
  struct Case {
    std::string user;
    bool downloadAll;  // the user's "Download all" rather than opening the folder
  };
  for (const Case& c : {Case{"bg08", false}, Case{"bg09", true}}) {
    SCOPED_TRACE(c.downloadAll ? "Download all" : "opened");
    // "Late" is the largest of the other folders: the last in the order.
    const std::map<std::string, int> sizes = {{"INBOX", 480}, {"Sent", 12}, {"A", 30}, {"Late", 260}};
    for (const auto& [folder, n] : sizes) {
      std::vector<std::string> msgs;
      for (int i = 0; i < n; ++i) msgs.push_back(dated(c.user + folder + std::to_string(i), n - i));
      fill(c.user, folder, msgs, folder == "A" || folder == "Late");
    }
    Env env;
    env.svc->synchronisation().setDownloadPause(250ms);
    auto a = env.svc->AddAccount(account(c.user));
    ASSERT_TRUE(a.ok()) << a.error().message();
    env.svc->StartWatchers();
    // The inbox's first window of the background download is in.
    ASSERT_TRUE(waitFor([&] { return env.svc->FolderCount(a->ID, "INBOX").valueOr(0) >= 180; }, 60s));
    const size_t mark = eventCount(env);
    if (c.downloadAll) {
      env.svc->DownloadAllFolder(a->ID, "Late");
      // The user's download ran alone: the background one reported at most the window it had
      // under way, then nothing until the user's had ended.
      const auto events = env.takeEvents();
      ptrdiff_t start = -1, done = -1;
      for (size_t i = mark; i < events.size(); ++i) {
        if (events[i].Folder != "Late") continue;
        if (events[i].Phase == "start" && start < 0) start = static_cast<ptrdiff_t>(i);
        if (events[i].Phase == "done") done = static_cast<ptrdiff_t>(i);
      }
      ASSERT_GE(start, 0);
      ASSERT_GT(done, start);
      EXPECT_EQ(events[done].Detail, "all");
      int background = 0;
      for (ptrdiff_t i = start; i < done; ++i)
        if (events[i].Phase == "download" && !events[i].Folder.empty()) ++background;
      EXPECT_LE(background, 1);
      EXPECT_EQ(env.svc->FolderCount(a->ID, "Late").valueOr(0), 260);
      EXPECT_LT(env.svc->FolderCount(a->ID, "INBOX").valueOr(0), 480) << "the inbox was whole before the user's";
      ASSERT_TRUE(waitFor([&] { return env.svc->background().wholeMailbox().passesDone() >= 1; }, 180s));
      // Whole when the background download came to it.
      std::string lateFirst;
      for (const auto& e : env.takeEvents())
        if (e.Phase == "download" && e.Folder == "Late" && lateFirst.empty()) lateFirst = e.Detail;
      EXPECT_EQ(lateFirst, "260/260");
    } else {
      ASSERT_TRUE(env.svc->SyncFolder(a->ID, "Late").ok());
      ASSERT_TRUE(waitFor([&] { return env.svc->background().wholeMailbox().passesDone() >= 1; }, 180s));
      const auto events = env.takeEvents();
      auto runs = downloadRuns(events, mark);
      // At most the inbox's window under way, then the opened folder whole, then the inbox again
      // (the empty special folders aside).
      runs.erase(std::remove_if(runs.begin(), runs.end(), [&](const std::string& f) { return !sizes.count(f); }),
                 runs.end());
      if (!runs.empty() && runs.front() == "INBOX") runs.erase(runs.begin());
      EXPECT_EQ(runs, (std::vector<std::string>{"Late", "INBOX", "Sent", "A"}));
      int inboxBefore = 0;
      for (size_t i = mark; i < events.size() && events[i].Folder != "Late"; ++i)
        if (events[i].Phase == "download" && events[i].Folder == "INBOX") ++inboxBefore;
      EXPECT_LE(inboxBefore, 1);
      std::string lateLast;
      for (size_t i = mark; i < events.size(); ++i) {
        if (events[i].Phase != "download" || events[i].Folder.empty()) continue;
        if (events[i].Folder != "Late") {
          if (!lateLast.empty()) break;
          continue;
        }
        lateLast = events[i].Detail;
      }
      EXPECT_EQ(lateLast, "260/260") << "the opened folder was left before it was whole";
    }
    for (const auto& [folder, n] : sizes) EXPECT_EQ(localRows(*env.svc, a->ID, folder), serverRows(c.user, folder));
    env.svc->Close();
    env.svc.reset();
    EXPECT_EQ(bodiesSent(c.user), 480 + 12 + 30 + 260);
  }
}

TEST(WholeMailbox, AStopInTheMiddleIsTakenUpWithoutFetchingTwice) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "bg02";
  std::vector<std::string> msgs;
  for (int i = 0; i < 600; ++i) msgs.push_back(dated("b2x" + std::to_string(i), 600 - i));
  fill(user, "INBOX", msgs, false);

  Env env;
  env.svc->synchronisation().setDownloadPause(150ms);
  auto a = env.svc->AddAccount(account(user));
  ASSERT_TRUE(a.ok()) << a.error().message();
  env.svc->StartWatchers();
  ASSERT_TRUE(waitFor([&] { return env.svc->FolderCount(a->ID, "INBOX").valueOr(0) >= 280; }, 120s));
  env.svc->Close();
  env.svc.reset();
  env.takeEvents();

  // The stopped run's stores, opened again without starting anything.
  auto again = Service::NewAt(env.dataDir());
  ASSERT_TRUE(again.ok()) << again.error().message();
  env.svc = std::move(*again);
  const int64_t atStop = *env.svc->FolderCount(a->ID, "INBOX");
  ASSERT_LT(atStop, 600) << "the download ended before the stop";
  // Each file written before the stop, by inode and modification time: none is written again.
  std::map<uint32_t, std::tuple<ino_t, int64_t, int64_t>> files;
  auto stopped = env.svc->ListMessages(a->ID, "INBOX");
  ASSERT_TRUE(stopped.ok());
  for (const auto& m : *stopped) {
    struct stat st {};
    ASSERT_EQ(::stat(m.Path.c_str(), &st), 0) << m.Path;
    files[m.UID] = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  ASSERT_EQ(files.size(), static_cast<size_t>(atStop));
  env.svc->OnSyncEvent = [&](const model::SyncEvent& e) {
    std::lock_guard lock(env.mu);
    env.events.push_back(e);
  };
  std::atomic<int64_t> fetched{0};
  env.svc->synchronisation().setDownloadPause(0ms);
  env.svc->StartWatchers();
  ASSERT_TRUE(waitFor([&] { return env.svc->background().wholeMailbox().passesDone() >= 1; }, 120s));
  EXPECT_EQ(localRows(*env.svc, a->ID, "INBOX"), serverRows(user, "INBOX"));
  const auto events = env.takeEvents();
  // The first report of the folder starts from what the stopped run held; the last is whole.
  std::string first;
  for (const auto& e : events)
    if (e.Phase == "download" && e.Folder == "INBOX" && first.empty()) first = e.Detail;
  EXPECT_EQ(first, std::to_string(atStop) + "/600");
  EXPECT_EQ(lastDownload(events, "INBOX"), "600/600");
  auto whole = env.svc->ListMessages(a->ID, "INBOX");
  ASSERT_TRUE(whole.ok());
  for (const auto& m : *whole) {
    auto it = files.find(m.UID);
    if (it == files.end()) {
      fetched++;
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(m.Path.c_str(), &st), 0);
    EXPECT_EQ(std::tuple(st.st_ino, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)), it->second) << m.UID;
  }
  EXPECT_EQ(fetched.load(), 600 - atStop);
}

TEST(WholeMailbox, TheKeepSettingBoundsWhatIsFetched) {
  KESTRO_REQUIRE_SERVERS();
  struct Case {
    std::string user, keep;
    int old, recent;
    int64_t want;
  };
  // Old mail is three years old, recent mail at most 100 days; the newest window of the
  // synchronisation (80) holds recent mail only.
  const std::vector<Case> cases = {
      {"bg03", "months:12", 120, 100, 100},
      {"bg04", "newest:90", 60, 100, 90},
      {"bg05", "all", 30, 90, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    std::vector<std::string> msgs;
    for (int i = 0; i < c.old; ++i) msgs.push_back(dated(c.user + "o" + std::to_string(i), 1100 + c.old - i));
    for (int i = 0; i < c.recent; ++i) msgs.push_back(dated(c.user + "r" + std::to_string(i), c.recent - i));
    fill(c.user, "INBOX", msgs, false);
    Env env;
    auto a = env.svc->AddAccount(account(c.user));
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(env.svc->SetKeepMail(a->ID, c.keep).ok());
    EXPECT_EQ(*env.svc->GetKeepMail(a->ID), c.keep);
    env.svc->synchronisation().setDownloadPause(0ms);
    env.svc->StartWatchers();
    ASSERT_TRUE(waitFor([&] { return env.svc->background().wholeMailbox().passesDone() >= 1; }, 120s));
    auto metas = env.svc->ListMessages(a->ID, "INBOX");
    ASSERT_TRUE(metas.ok());
    EXPECT_EQ(static_cast<int64_t>(metas->size()), c.want);
    // What is kept is the newest: no kept message is older than one left on the server.
    const auto server = serverRows(c.user, "INBOX");
    std::set<uint32_t> kept;
    for (const auto& m : *metas) kept.insert(m.UID);
    EXPECT_EQ(*kept.begin(), std::prev(server.end(), c.want)->first);
    if (c.keep == "months:12") {
      for (const auto& m : *metas) EXPECT_NE(m.Subject.find(c.user + "r"), std::string::npos) << m.Subject;
    }
    EXPECT_EQ(lastDownload(env.takeEvents(), "INBOX"), std::to_string(c.want) + "/" + std::to_string(c.want));
    ASSERT_TRUE(env.svc->DeleteAccount(a->ID).ok());
  }
}

TEST(WholeMailbox, NothingIsFetchedOfflineAndAllOnceBackOnline) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "bg06";
  std::vector<std::string> msgs;
  for (int i = 0; i < 150; ++i) msgs.push_back(dated("b6x" + std::to_string(i), 150 - i));
  fill(user, "INBOX", msgs, false);
  Env env;
  auto a = env.svc->AddAccount(account(user));
  ASSERT_TRUE(a.ok()) << a.error().message();
  env.svc->SetOffline(true);
  env.svc->synchronisation().setDownloadPause(0ms);
  env.svc->StartWatchers();
  // The loop turns (each wake while offline ends at once) without fetching anything.
  env.svc->background().wholeMailbox().wake();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(env.svc->background().wholeMailbox().passesDone(), 0u);
  EXPECT_EQ(env.svc->FolderCount(a->ID, "INBOX").valueOr(-1), 0);
  env.svc->SetOffline(false);
  ASSERT_TRUE(waitFor([&] { return env.svc->background().wholeMailbox().passesDone() >= 1; }, 120s));
  EXPECT_EQ(localRows(*env.svc, a->ID, "INBOX"), serverRows(user, "INBOX"));
}

// A second client renumbers a folder (deleted and made again) after it was downloaded whole: the
// next pass synchronises it first and then downloads the rest, without an error on the way.
TEST(WholeMailbox, AFolderRenumberedOnTheServerIsSynchronisedAndDownloadedAgain) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "bg12";
  const std::string folder = "Renum";
  const auto remake = [&](const std::string& tag) {
    {
      auto c = mail::imap::Dial(account(user), creds(user));
      ASSERT_TRUE(c.ok()) << c.error().message();
      (void)c->DeleteFolder(folder);  // left by an earlier run of this test
      c->Close();
    }
    std::vector<std::string> msgs;
    for (int i = 0; i < 130; ++i) msgs.push_back(dated(tag + std::to_string(i), 130 - i));
    fill(user, folder, msgs, true);
  };
  remake("b12a");
  Env env;
  env.svc->synchronisation().setDownloadPause(0ms);
  auto a = env.svc->AddAccount(account(user));
  ASSERT_TRUE(a.ok()) << a.error().message();
  env.svc->StartWatchers();
  ASSERT_TRUE(waitFor([&] { return env.svc->background().wholeMailbox().passesDone() >= 1; }, 120s));
  ASSERT_EQ(localRows(*env.svc, a->ID, folder), serverRows(user, folder));

  remake("b12b");
  const size_t from = eventCount(env);
  env.svc->background().wholeMailbox().wake();
  ASSERT_TRUE(waitFor([&] { return env.svc->background().wholeMailbox().passesDone() >= 2; }, 120s));
  EXPECT_EQ(localRows(*env.svc, a->ID, folder), serverRows(user, folder));
  ASSERT_TRUE(env.svc->context().index.Flush().ok());
  for (const std::string w : {"wb12b0q", "wb12b129q"}) {
    auto hits = env.svc->Search(a->ID, w);
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    EXPECT_EQ(hits->size(), 1u) << w;
  }
  auto old = env.svc->Search(a->ID, "wb12a0q");
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(old->empty());
  const auto events = env.takeEvents();
  for (size_t i = from; i < events.size(); ++i)
    EXPECT_FALSE(events[i].IsError) << events[i].Folder << ": " << events[i].Detail;
}

TEST(WholeMailbox, GoingOfflineMidwayStopsAtTheNextWindowAndOnlineEndsIt) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "bg11";
  std::vector<std::string> msgs;
  for (int i = 0; i < 520; ++i) msgs.push_back(dated("b11x" + std::to_string(i), 520 - i));
  fill(user, "INBOX", msgs, false);
  Env env;
  env.svc->synchronisation().setDownloadPause(200ms);
  auto a = env.svc->AddAccount(account(user));
  ASSERT_TRUE(a.ok()) << a.error().message();
  env.svc->StartWatchers();
  ASSERT_TRUE(waitFor([&] { return env.svc->FolderCount(a->ID, "INBOX").valueOr(0) >= 180; }, 60s));
  env.svc->SetOffline(true);
  const int64_t atOffline = *env.svc->FolderCount(a->ID, "INBOX");
  // At most the window under way is stored; then nothing while offline.
  std::this_thread::sleep_for(1500ms);
  const int64_t settled = *env.svc->FolderCount(a->ID, "INBOX");
  EXPECT_LE(settled - atOffline, 100);
  EXPECT_LT(settled, 520);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(*env.svc->FolderCount(a->ID, "INBOX"), settled);
  EXPECT_EQ(env.svc->background().wholeMailbox().passesDone(), 0u);
  env.svc->SetOffline(false);
  ASSERT_TRUE(waitFor([&] { return env.svc->background().wholeMailbox().passesDone() >= 1; }, 120s));
  EXPECT_EQ(localRows(*env.svc, a->ID, "INBOX"), serverRows(user, "INBOX"));
  EXPECT_EQ(lastDownload(env.takeEvents(), "INBOX"), "520/520");
  env.svc->Close();
  env.svc.reset();
  EXPECT_EQ(bodiesSent(user), 520);
}

}  // namespace
}  // namespace kestro::service
