// Background work with an injected clock: the 30-day trash purge, the polling interval, and new
// mail pushed through IDLE after a delivery through Postfix. Users: svc20 (purge), svc21 (polling),
// svc22 (IDLE).
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "mail/smtp/send.h"
#include "service/background.h"
#include "storage/kv.h"
#include "storage/msg_index.h"
#include "service_env.h"

namespace kestro::service {
namespace {

using namespace std::chrono_literals;
using testenv::account;
using testenv::Env;
using testenv::fillMailbox;
using testenv::message;
using testenv::serverCount;
using testenv::waitFor;
using Clock = std::chrono::system_clock;

Clock::time_point localTime(int year, int month, int day, int hour) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&t));
}

TEST(ServiceBackground, CutoffIsTheSameTimeOfDayThirtyCalendarDaysBefore) {
  ::setenv("TZ", "Europe/Bucharest", 1);
  ::tzset();
  // Across the spring change to summer time the 30 days are one hour shorter than 720 hours.
  const auto now = localTime(2026, 4, 15, 12);
  EXPECT_EQ(trashCutoff(now), localTime(2026, 3, 16, 12));
  EXPECT_EQ(now - trashCutoff(now), 720h - 1h);
  EXPECT_EQ(trashCutoff(localTime(2026, 3, 1, 9)), localTime(2026, 1, 30, 9));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto utc = localTime(2026, 4, 15, 12) + 250ms;
  EXPECT_EQ(utc - trashCutoff(utc), 720h);
}

TEST(ServiceBackground, TrashPurgeAcrossTheThirtyDayEdge) {
  KESTRO_REQUIRE_SERVERS();
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Env env;
  fillMailbox("svc20", "Trash", {message(1, "Old junk"), message(2, "Rescued")});
  auto a = env.svc->AddAccount(account("svc20"));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  ASSERT_TRUE(env.svc->SyncFolder(a->ID, "Trash").ok());
  auto trash = *env.svc->ListMessages(a->ID, "Trash");
  ASSERT_EQ(trash.size(), 2u);
  const auto& junk = trash[0].Subject == "Old junk" ? trash[0] : trash[1];
  const auto& rescued = trash[0].Subject == "Old junk" ? trash[1] : trash[0];
  std::atomic<int> newMail{0};
  env.svc->OnNewMail = [&](const std::string&) { newMail++; };

  const auto t0 = localTime(2026, 1, 10, 8);
  auto now = t0;
  env.svc->context().clock.set([&now] { return now; });
  env.svc->background().purgeOldTrash();
  const int64_t t0s = std::chrono::duration_cast<std::chrono::seconds>(t0.time_since_epoch()).count();
  EXPECT_EQ(env.svc->context().kv.TrashSeenAt(a->ID, junk.UID), t0s);
  EXPECT_EQ(env.svc->context().kv.TrashSeenAt(a->ID, rescued.UID), t0s);

  // The rescued message leaves Trash; the next run clears its record.
  ASSERT_TRUE(env.svc->MoveMessage(a->ID, "Trash", "INBOX", rescued.UID).ok());
  now = t0 + 24h;
  env.svc->background().purgeOldTrash();
  EXPECT_FALSE(env.svc->context().kv.TrashSeenAt(a->ID, rescued.UID).has_value());

  // A second short of 30 days: nothing happens. Offline at 30 days: nothing either.
  now = t0 + 720h - 1s;
  env.svc->background().purgeOldTrash();
  env.svc->SetOffline(true);
  now = t0 + 720h;
  env.svc->background().purgeOldTrash();
  EXPECT_EQ(serverCount("svc20", "Trash"), 1);
  EXPECT_EQ(env.svc->ListMessages(a->ID, "Trash")->size(), 1u);
  EXPECT_EQ(newMail.load(), 0);

  // Back online (which also starts the purge loop, running at once): gone on both sides.
  env.svc->SetOffline(false);
  env.svc->background().purgeOldTrash();
  EXPECT_TRUE(waitFor([&] { return env.svc->ListMessages(a->ID, "Trash")->empty() && newMail.load() >= 1; }));
  EXPECT_EQ(serverCount("svc20", "Trash"), 0);
  EXPECT_FALSE(std::filesystem::exists(junk.Path));
  env.svc->background().purgeOldTrash();
  EXPECT_FALSE(env.svc->context().kv.TrashSeenAt(a->ID, junk.UID).has_value());
}

TEST(ServiceBackground, PollingFollowsTheInterval) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto a = env.svc->AddAccount(account("svc21"));
  ASSERT_TRUE(a.ok());
  std::atomic<int> polls{0};
  env.svc->OnNewMail = [&](const std::string&) { polls++; };
  env.svc->context().clock.setMinute(1ms);
  EXPECT_TRUE(env.svc->SetSyncInterval(-3).ok());
  EXPECT_EQ(env.svc->GetSyncInterval(), 0);
  env.svc->StartWatchers();
  env.svc->StartWatchers();
  EXPECT_EQ(env.svc->background().watcherCount(), 1u);
  // Interval 0: several hour-long periods pass without a single poll.
  EXPECT_TRUE(waitFor([&] { return env.svc->background().pollPeriodsElapsed() >= 5; }, 20s));
  EXPECT_EQ(polls.load(), 0);

  env.svc->context().clock.setMinute(40ms);

  ASSERT_TRUE(env.svc->SetSyncInterval(2).ok());
  ASSERT_TRUE(env.svc->SetSyncInterval(1).ok());
  EXPECT_EQ(env.svc->context().kv.GetSyncIntervalMin(), 1);
  EXPECT_TRUE(waitFor([&] { return polls.load() >= 3; }, 20s));
  ASSERT_TRUE(env.svc->SetSyncInterval(0).ok());

  env.svc->SetOffline(true);
  EXPECT_EQ(env.svc->background().watcherCount(), 0u);
  env.svc->SetOffline(false);
  env.svc->SetOffline(false);
  EXPECT_EQ(env.svc->background().watcherCount(), 1u);
}

TEST(ServiceBackground, DeliveryThroughPostfixReachesOnNewMailByIdle) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto a = env.svc->AddAccount(account("svc22"));
  ASSERT_TRUE(a.ok());
  std::atomic<int> calls{0};
  env.svc->OnNewMail = [&](const std::string& id) {
    if (id == a->ID) calls++;
  };
  env.svc->StartWatchers();

  // Mail delivered before the watcher has selected the inbox is part of what it finds there, not
  // news: deliver again until one delivery is announced (the watcher's start has no signal).
  model::ComposeMessage msg;
  msg.To = "svc22@kestro.test";
  const auto end = std::chrono::steady_clock::now() + 30s;
  int sent = 0;
  while (calls.load() == 0 && std::chrono::steady_clock::now() < end) {
    const std::string raw =
        "From: svc22@kestro.test\r\nTo: svc22@kestro.test\r\nSubject: Pushed\r\nDate: Tue, 3 Jan 2023 10:00:00 "
        "+0000\r\nMessage-ID: <pushed" +
        std::to_string(++sent) + "@kestro.test>\r\n\r\nHello.\r\n";
    auto st = mail::smtp::Send("svc22@kestro.test", "svc22-pw", "", raw, account("svc22"), msg);
    ASSERT_TRUE(st.ok()) << st.error().message();
    waitFor([&] { return calls.load() >= 1; }, 3s);
  }
  ASSERT_GE(calls.load(), 1) << "no delivery was announced within the deadline";
  auto inbox = *env.svc->ListMessages(a->ID, "INBOX");
  ASSERT_GE(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].Subject, "Pushed");
}

}  // namespace
}  // namespace kestro::service
