// The search index mended from the stored messages: entries a crash lost come back, entries of
// messages that are gone leave, at start in the background and on demand (test user svc26).
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "search/index.h"
#include "service_env.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

using testenv::account;
using testenv::Env;
using testenv::fillMailbox;
using testenv::message;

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

}  // namespace
}  // namespace kestro::service
