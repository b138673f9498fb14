// The search index mended from the stored messages: entries a crash lost come back, entries of
// messages that are gone leave, at start in the background and on demand (test user svc26).
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "search/index.h"
#include "service/index_repair.h"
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

std::set<uint32_t> found(Service& svc, const std::string& account, const std::string& query) {
  auto hits = svc.Search(account, query);
  EXPECT_TRUE(hits.ok()) << hits.error().message();
  std::set<uint32_t> out;
  if (hits)
    for (const auto& h : *hits) out.insert(h.Meta.UID);
  return out;
}

TEST(ServiceIndexRepair, LostAndStaleEntriesAreMended) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  std::vector<std::string> msgs;
  for (int i = 0; i < 6; ++i) msgs.push_back(message(i, "Zebrafinch report " + std::to_string(i)));
  fillMailbox("svc26", "INBOX", msgs);
  auto a = env.svc->AddAccount(account("svc26"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  auto rows = env.svc->context().mi.AllMetas(a->ID, "INBOX");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 6u);
  std::set<uint32_t> all;
  for (const auto& m : *rows) all.insert(m.UID);
  env.svc->Close();

  // What a kill before the index's commit leaves: two messages stored but not indexed, and an
  // entry whose message was deleted.
  {
    auto index = search::Index::Open(env.dataDir() + "/index");
    ASSERT_TRUE(index.ok()) << index.error().message();
    ASSERT_TRUE((*index)->Delete(a->ID, "INBOX", rows->at(0).UID).ok());
    ASSERT_TRUE((*index)->Delete(a->ID, "INBOX", rows->at(1).UID).ok());
    search::Doc ghost;
    ghost.Account = a->ID;
    ghost.Folder = "INBOX";
    ghost.UID = 999999;
    ghost.Subject = "Zebrafinch ghost";
    ASSERT_TRUE((*index)->IndexDoc(ghost).ok());
    ASSERT_TRUE((*index)->Close().ok());
  }
  auto s = Service::NewAt(env.dataDir());
  ASSERT_TRUE(s.ok()) << s.error().message();
  env.svc = std::move(*s);
  EXPECT_EQ(found(*env.svc, a->ID, "zebrafinch").size(), 4u);

  // At start the check runs in the background: the Service is usable at once, and the search
  // becomes whole within a deadline.
  env.svc->StartWatchers();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (found(*env.svc, a->ID, "zebrafinch") != all && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(found(*env.svc, a->ID, "zebrafinch"), all);
  // The first start of this version indexed every message again, once.
  while (env.svc->context().kv.GetSetting("search_indexed_by").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(env.svc->context().kv.GetSetting("search_indexed_by"), "3");

  // Nothing left to mend; a full rebuild indexes every message again and reports its progress.
  auto again = env.svc->RepairSearchIndex();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Indexed, 0u);
  EXPECT_EQ(again->Removed, 0u);
  std::vector<size_t> progress;
  auto rebuilt = env.svc->RepairSearchIndex(true, [&](size_t done, size_t total) {
    EXPECT_EQ(total, 6u);
    progress.push_back(done);
  });
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
  EXPECT_EQ(rebuilt->Indexed, 6u);
  EXPECT_EQ(progress, (std::vector<size_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(found(*env.svc, a->ID, "zebrafinch"), all);
}

// A subject sent as raw Latin-1 bytes arrives decoded; a row stored before such bytes were
// decoded is mended from its raw file by a full repair, and the search finds the decoded text
// (test user svc27).
TEST(ServiceIndexRepair, RawHeaderBytesAreDecodedAndOldRowsMended) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  fillMailbox("svc27", "INBOX",
              {"From: Andr\xE9 <andre@example.org>\r\nTo: me@example.org\r\nSubject: Caf\xE9 costs \xA3"
               "3\r\n"
               "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
               "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nQuetzalcoatl.\r\n"});
  auto a = env.svc->AddAccount(account("svc27"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  auto rows = env.svc->context().mi.AllMetas(a->ID, "INBOX");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  model::MessageMeta m = rows->front();
  EXPECT_EQ(m.Subject, "Café costs £3");
  EXPECT_EQ(m.FromName, "André");

  m.Subject =
      "Caf\xE9 costs \xA3"
      "3";  // as rows were stored before
  m.FromName = "Andr\xE9";
  ASSERT_TRUE(env.svc->context().mi.Upsert(m).ok());
  auto rebuilt = env.svc->RepairSearchIndex(true);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
  auto mended = env.svc->context().mi.Get(a->ID, "INBOX", m.UID);
  ASSERT_TRUE(mended.ok());
  EXPECT_EQ(mended->Subject, "Café costs £3");
  EXPECT_EQ(mended->FromName, "André");
  EXPECT_EQ(found(*env.svc, a->ID, "café"), std::set<uint32_t>{m.UID});
}

// A word of its own for each message, all of one length so that none holds another.
std::string ownWord(int n) {
  return std::string("quokka") + char('a' + n / 26) + char('a' + n % 26);
}

// The start's check, which logs its report before it records that it ran: what it wrote to
// the standard error (the version mark is cleared first, so that its end can be seen).
std::string checkAtStart(Env& env) {
  env.svc->Close();
  {
    auto kv = storage::KV::OpenKV(env.dataDir() + "/kv.db");
    EXPECT_TRUE(kv.ok());
    if (kv) {
      EXPECT_TRUE((*kv)->SetSetting("search_indexed_by", "").ok());
    }
  }
  auto s = Service::NewAt(env.dataDir());
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return "";
  }
  env.svc = std::move(*s);
  ::testing::internal::CaptureStderr();
  env.svc->StartWatchers();
  EXPECT_TRUE(waitFor([&] { return env.svc->context().kv.GetSetting("search_indexed_by") == "3"; }));
  return ::testing::internal::GetCapturedStderr();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ServiceIndexRepair, RawlessReportCountsWithSeparators) {
  EXPECT_EQ(rawlessReport(1), "1 message has no raw file; it will be downloaded again");
  EXPECT_EQ(rawlessReport(2), "2 messages have no raw file; they will be downloaded again");
  EXPECT_EQ(rawlessReport(999), "999 messages have no raw file; they will be downloaded again");
  EXPECT_EQ(rawlessReport(50000), "50,000 messages have no raw file; they will be downloaded again");
  EXPECT_EQ(rawlessReport(1234567), "1,234,567 messages have no raw file; they will be downloaded again");
}

// Rows whose raw files are gone: reported once per start in one line, still listed, their
// bodies fetched again by the folder's next synchronisation (those inside its window and those
// older), one that another client deleted meanwhile dropped, and nothing left to report after
// (test user rg01).
TEST(ServiceIndexRepair, RowsWithoutRawFilesAreDownloadedAgain) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  constexpr int kCount = 90;  // the newest 80 are the synchronisation's window
  std::vector<std::string> msgs;
  for (int i = 0; i < kCount; ++i) msgs.push_back(message(i, "Lost file " + std::to_string(i), ownWord(i) + ".\r\n"));
  fillMailbox("rg01", "INBOX", msgs);
  auto a = env.svc->AddAccount(account("rg01"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  const std::string id = a->ID;
  env.svc->DownloadAllFolder(id, "INBOX");
  ASSERT_TRUE(waitFor([&] { return env.svc->context().mi.Count(id, "INBOX").valueOr(0) == kCount; }));
  env.svc->WaitBackground();
  auto rows = env.svc->context().mi.AllMetas(id, "INBOX");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), size_t{kCount});
  std::map<uint32_t, std::string> paths;
  for (const auto& m : *rows) paths[m.UID] = m.Path;
  const uint32_t oldest = paths.begin()->first, newest = paths.rbegin()->first;
  // Two older than the window, one inside it, and one the server loses.
  const std::vector<uint32_t> lost = {oldest, oldest + 1, oldest + 4, newest};
  const uint32_t deleted = oldest + 4;
  std::map<uint32_t, std::filesystem::file_time_type> kept;
  for (const auto& [uid, path] : paths) {
    if (std::find(lost.begin(), lost.end(), uid) != lost.end()) {
      ASSERT_TRUE(std::filesystem::remove(path));
    } else {
      kept[uid] = std::filesystem::last_write_time(path);
    }
  }

  const std::string log = checkAtStart(env);
  EXPECT_EQ(countOf(log, "kestro: 4 messages have no raw file; they will be downloaded again\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "no raw file"), 1u) << log;
  EXPECT_EQ(countOf(log, "reading the raw file"), 0u) << log;
  EXPECT_EQ(env.svc->context().mi.Count(id, "INBOX").valueOr(0), kCount);
  EXPECT_EQ(env.svc->context().kv.Rawless(id, "INBOX"),
            (std::vector<uint32_t>{oldest, oldest + 1, oldest + 4, newest}));

  {
    auto c = mail::imap::Dial(account("rg01"), testenv::creds("rg01"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE(c->DeleteMessagesPermanent("INBOX", {deleted}).ok());
    c->Close();
  }
  // Read before the synchronisation: a clear error for the one the server lost.
  auto gone = env.svc->GetMessage(id, "INBOX", deleted);
  EXPECT_FALSE(gone.ok());

  ASSERT_TRUE(env.svc->SyncFolder(id, "INBOX").ok());
  // A synchronisation the watcher started on the deletion may be the one that ran.
  env.svc->WaitBackground();
  for (uint32_t uid : {oldest, oldest + 1, newest}) {
    EXPECT_TRUE(std::filesystem::exists(paths[uid])) << uid;
    EXPECT_EQ(found(*env.svc, id, ownWord(static_cast<int>(uid - oldest))), std::set<uint32_t>{uid}) << uid;
  }
  EXPECT_FALSE(env.svc->context().mi.Get(id, "INBOX", deleted).ok());
  EXPECT_FALSE(std::filesystem::exists(paths[deleted]));
  EXPECT_TRUE(found(*env.svc, id, ownWord(4)).empty());
  EXPECT_EQ(env.svc->context().mi.Count(id, "INBOX").valueOr(0), kCount - 1);
  EXPECT_TRUE(env.svc->context().kv.Rawless(id, "INBOX").empty());
  // Only those bodies came again: the other files were not written anew.
  for (const auto& [uid, when] : kept) EXPECT_EQ(std::filesystem::last_write_time(paths[uid]), when) << uid;
  auto body = env.svc->GetMessage(id, "INBOX", oldest + 1);
  ASSERT_TRUE(body.ok()) << body.error().message();

  const std::string quiet = checkAtStart(env);
  EXPECT_EQ(countOf(quiet, "no raw file"), 0u) << quiet;
  EXPECT_EQ(countOf(quiet, "reading the raw file"), 0u) << quiet;
}

}  // namespace
}  // namespace kestro::service
