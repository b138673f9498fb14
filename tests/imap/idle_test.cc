// The IDLE watcher against the real Dovecot. User u22: only DeliveryOverLmtp (its INBOX receives
// LMTP deliveries); user u25: the other tests, each in a mailbox of its own.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "imap_env.h"

namespace kestro::mail::imap {
namespace {

using namespace testenv;
using namespace std::chrono_literals;

// Counts callbacks and IDLE starts; waits for them with a limit instead of fixed sleeps.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  int idles = 0;
  bool block = false;  // hold the callback until released

  void onChange() {
    std::unique_lock<std::mutex> l(mu);
    ++changes;
    cv.notify_all();
    cv.wait(l, [&] { return !block; });
  }
  void onIdling() {
    std::lock_guard<std::mutex> l(mu);
    ++idles;
    cv.notify_all();
  }
  bool waitFor(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, pred);
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    block = false;
    cv.notify_all();
  }
};

struct Watcher {
  StopSignal stop;
  Probe probe;
  std::thread thread;
  IdleTimings timings;

  void start(const model::Account& acct, const std::string& user, const std::string& mailbox) {
    timings.onIdling = [this] { probe.onIdling(); };
    thread = std::thread([this, acct, user, mailbox] {
      WatchIdle(
          acct, [user]() -> Result<Creds> { return creds(user); }, mailbox, [this] { probe.onChange(); }, stop,
          timings);
    });
  }
  // Closes the stop signal and gives how long the watcher took to end.
  std::chrono::milliseconds stopAndJoin() {
    auto t0 = std::chrono::steady_clock::now();
    stop.close();
    probe.release();
    if (thread.joinable()) thread.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  ~Watcher() { stopAndJoin(); }
};

TEST(Idle, DeliveryOverLmtp) {
  KESTRO_REQUIRE_SERVERS();
  auto acct = account("u22");
  Watcher w;
  w.start(acct, "u22", "INBOX");
  ASSERT_TRUE(w.probe.waitFor([&] { return w.probe.idles >= 1; }));
  ASSERT_TRUE(lmtpDeliver("u22", message("pushed")));
  EXPECT_TRUE(w.probe.waitFor([&] { return w.probe.changes >= 1; }));
  // Back in IDLE after the callback, and no second callback for the one delivery.
  ASSERT_TRUE(w.probe.waitFor([&] { return w.probe.idles >= 2; }));
  EXPECT_FALSE(w.probe.waitFor([&] { return w.probe.changes >= 2; }, 1500ms));
  // Stop while idling ends the watcher at once.
  EXPECT_LT(w.stopAndJoin(), 1000ms);
}

class IdleMailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kestro::testing::testenvVar("KESTRO_TESTENV")) GTEST_SKIP() << "test servers not running";
    acct = account("u25");
    auto c = Dial(acct, creds("u25"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    other = std::make_unique<IMAPClient>(std::move(*c));
    mailbox = uniqueName("Ki");
    ASSERT_TRUE(other->CreateFolder(mailbox).ok());
  }
  void TearDown() override {
    if (other) other->Close();
  }
  void append(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(other->AppendRaw(mailbox, message("x"), false, false).ok());
  }

  model::Account acct;
  std::unique_ptr<IMAPClient> other;
  std::string mailbox;
};

TEST_F(IdleMailbox, BurstDuringCallbackGivesExactlyOneMore) {
  Watcher w;
  w.probe.block = true;
  w.start(acct, "u25", mailbox);
  ASSERT_TRUE(w.probe.waitFor([&] { return w.probe.idles >= 1; }));
  append(1);
  ASSERT_TRUE(w.probe.waitFor([&] { return w.probe.changes >= 1; }));
  append(10);  // while the first callback is held
  w.probe.release();
  EXPECT_TRUE(w.probe.waitFor([&] { return w.probe.changes >= 2; }));
  EXPECT_FALSE(w.probe.waitFor([&] { return w.probe.changes >= 3; }, 2s));
}

TEST_F(IdleMailbox, ExpungeCallsBackFlagChangeDoesNot) {
  append(2);
  Watcher w;
  w.start(acct, "u25", mailbox);
  ASSERT_TRUE(w.probe.waitFor([&] { return w.probe.idles >= 1; }));
  ASSERT_TRUE(other->storeFlag(mailbox, 1, "\\Seen", true).ok());
  EXPECT_FALSE(w.probe.waitFor([&] { return w.probe.changes >= 1; }, 2s));
  ASSERT_TRUE(other->DeleteMessagesPermanent(mailbox, {2}).ok());
  EXPECT_TRUE(w.probe.waitFor([&] { return w.probe.changes >= 1; }));
}

TEST_F(IdleMailbox, RenewsIdleAndKeepsWatching) {
  Watcher w;
  w.timings.renew = 300ms;
  w.start(acct, "u25", mailbox);
  ASSERT_TRUE(w.probe.waitFor([&] { return w.probe.idles >= 4; }));
  EXPECT_EQ(w.probe.changes, 0);
  append(1);
  EXPECT_TRUE(w.probe.waitFor([&] { return w.probe.changes >= 1; }));
}

TEST(IdleRetry, FailuresRetryAndStopEndsTheWaitAtOnce) {
  // Credentials that cannot be had: every attempt fails before connecting.
  StopSignal stop;
  std::atomic<int> attempts{0};
  IdleTimings t;
  t.retry = 100ms;
  model::Account acct;
  acct.IMAPHost = "127.0.0.1";
  acct.IMAPPort = 1;
  const auto begun = std::chrono::steady_clock::now();
  std::thread th([&] {
    WatchIdle(
        acct,
        [&]() -> Result<Creds> {
          ++attempts;
          return Error("no secret");
        },
        "INBOX", [] {}, stop, t);
  });
  // Four attempts need at least the three pauses between them: it retries, but never in a
  // tight loop.
  const auto limit = begun + 10s;
  while (attempts.load() < 4 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  const auto took = std::chrono::steady_clock::now() - begun;
  stop.close();
  th.join();
  ASSERT_GE(attempts.load(), 4) << "the watcher stopped retrying";
  EXPECT_GE(took, 300ms);

  // With the default 30 s pause, closing the signal ends the wait without another attempt.
  StopSignal stop2;
  attempts = 0;
  std::thread th2([&] {
    WatchIdle(
        acct,
        [&]() -> Result<Creds> {
          ++attempts;
          return Error("no secret");
        },
        "INBOX", [] {}, stop2);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (attempts.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(attempts.load(), 1) << "the watcher made no attempt within the deadline";
  auto t0 = std::chrono::steady_clock::now();
  stop2.close();
  th2.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(attempts.load(), 1);

  // A closed signal: no attempt at all.
  attempts = 0;
  WatchIdle(
      acct,
      [&]() -> Result<Creds> {
        ++attempts;
        return Creds{};
      },
      "INBOX", [] {}, stop2);
  EXPECT_EQ(attempts.load(), 0);
}

TEST(IdleRetry, ConnectionRefusedIsReturnedUnwrapped) {
  StopSignal stop;
  model::Account acct;
  acct.IMAPHost = "127.0.0.1";
  acct.IMAPPort = 1;
  auto s = idleOnce(
      acct,
      []() -> Result<Creds> {
        return Creds{"u", "p", ""};
      },
      "INBOX", [] {}, stop);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Connection refused");
}

}  // namespace
}  // namespace kestro::mail::imap
