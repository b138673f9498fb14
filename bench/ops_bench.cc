// links: kestro_service
// Message operations and push against the servers of scripts/testenv (run under
// `scripts/testenv run`):
//   IdlePush        — from handing a message to Postfix (submission) to the OnNewMail callback
//                     of the recipient's IDLE watcher; p50/p99 over 20 deliveries (user svc30).
//   DeleteThousand  — DeleteMessages of 1,000 stored INBOX messages in one call (to Trash: one
//                     UID MOVE), local clean-up included (user svc28); /1 times the server
//                     command and the local clean-up apart.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "mail/imap/client.h"
#include "mail/smtp/send.h"
#include "service/accounts.h"
#include "service/mailbox_ops.h"
#include "service/service.h"
#include "service/synchronisation.h"
#include "storage/msg_index.h"

namespace fs = std::filesystem;
using namespace kestro;
using Clock = std::chrono::steady_clock;

namespace {

// A variable set to an empty string counts as unset and gives the fallback.
std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The "0" fallbacks keep stoll from throwing on an unset port. Both benchmarks check
// KESTRO_IMAPS_PORT before they call this.
model::Account account(const std::string& user) {
  model::Account a;
  a.Email = user + "@kestro.test";
  a.Username = a.Email;
  a.Password = user + "-pw";
  a.IMAPHost = env("KESTRO_IMAP_HOST", "127.0.0.1");
  a.IMAPPort = std::stoll(env("KESTRO_IMAPS_PORT", "0"));
  a.SMTPHost = a.IMAPHost;
  a.SMTPPort = std::stoll(env("KESTRO_SUBMISSION_PORT", "0"));
  return a;
}

// Declare it before the service that uses the folder: locals are destroyed in reverse order, so
// the service goes before its files are removed. The name holds only the process id, so two of
// these must not be alive at once.
struct Dir {
  fs::path path = fs::temp_directory_path() / ("kestro-ops-bench-" + std::to_string(::getpid()));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

void BM_IdlePush(benchmark::State& state) {
  if (env("KESTRO_IMAPS_PORT").empty()) {
    state.SkipWithError("needs scripts/testenv");
    return;
  }
  Dir dir;
  auto svc = service::Service::NewAt(dir.path.string());
  if (!svc) {
    state.SkipWithError(svc.error().message().c_str());
    return;
  }
  auto a = (*svc)->AddAccount(account("svc30"));
  if (!a) {
    state.SkipWithError(a.error().message().c_str());
    return;
  }
  // Guards calls, which the callback raises and the loop below reads.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  (*svc)->OnNewMail = [&](const std::string&) {
    std::lock_guard lock(mu);
    calls++;
    cv.notify_all();
  };
  (*svc)->StartWatchers();
  // Gives the watchers a second to get going, so that their start does not weigh on the first
  // sample.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    // n runs on across iterations while i starts again, so each Subject and Message-ID stays
    // distinct within the run.
    for (int i = 0; i < 20; ++i, ++n) {
      model::ComposeMessage msg;
      msg.To = a->Email;
      const std::string raw = "From: " + a->Email + "\r\nTo: " + a->Email + "\r\nSubject: push " + std::to_string(n) +
                              "\r\nMessage-ID: <push" + std::to_string(n) + "@kestro.test>\r\n\r\nHello.\r\n";
      // Read before sending, so a callback that arrives while Send is still running is not missed:
      // if calls goes from 4 to 5 by then, the predicate 5 > 4 holds at once and there is no wait.
      int before;
      {
        std::lock_guard lock(mu);
        before = calls;
      }
      // Started before Send, so the submission to the mail server is part of the figure.
      const auto t0 = Clock::now();
      auto st = mail::smtp::Send(a->Email, "svc30-pw", "", raw, *a, msg);
      if (!st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls > before; })) {
        state.SkipWithError("no OnNewMail within 30 s");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // Released before the pause; otherwise a further callback would block on mu for the whole
      // 200 ms.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the synchronisation settle
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  (*svc)->Close();
}
// One iteration holds all 20 deliveries; the percentiles come from the samples taken inside it,
// not from the library's own time.
BENCHMARK(BM_IdlePush)->Iterations(1)->Unit(benchmark::kMillisecond);

// Argument 0 times DeleteMessages as a whole; argument 1 runs the server command and the local
// clean-up itself and reports each as a counter. The mailbox is filled and stored locally with the
// clock paused.
void BM_DeleteThousand(benchmark::State& state) {
  if (env("KESTRO_IMAPS_PORT").empty()) {
    state.SkipWithError("needs scripts/testenv");
    return;
  }
  const model::Account acc = account("svc28");
  for (auto _ : state) {
    state.PauseTiming();
    Dir dir;
    auto svc = service::Service::NewAt(dir.path.string());
    auto a = (*svc)->AddAccount(acc);
    if (!a) {
      state.SkipWithError(a.error().message().c_str());
      return;
    }
    {
      // The mailbox is prepared over a connection of its own, closed before the service
      // synchronises. Both folders are emptied first, so messages left by an earlier run do not
      // upset the count.
      auto c = mail::imap::Dial(acc, mail::imap::Creds{acc.Username, acc.Password, ""});
      if (!c) {
        state.SkipWithError(c.error().message().c_str());
        return;
      }
      (void)c->EmptyFolder("INBOX");
      (void)c->EmptyFolder("Trash");
      for (int i = 0; i < 1000; ++i) {
        const std::string raw = "From: a@example.org\r\nTo: " + acc.Email + "\r\nSubject: bulk " + std::to_string(i) +
                                "\r\nDate: Tue, 3 Jan 2023 10:00:00 +0000\r\n\r\nBody " + std::to_string(i) + "\r\n";
        (void)c->AppendRaw("INBOX", raw, false, false);
      }
      c->Close();
    }
    (void)(*svc)->SyncAccount(a->ID);
    (*svc)->synchronisation().setDownloadPause(std::chrono::milliseconds(0));
    (*svc)->DownloadAllFolder(a->ID, "INBOX");
    // The UIDs come from the service's own list, so the check below covers the download as well as
    // the filling.
    auto metas = (*svc)->ListMessages(a->ID, "INBOX");
    std::vector<uint32_t> uids;
    for (const auto& m : *metas) uids.push_back(m.UID);
    // Stops unless exactly 1000 are listed, since a figure for fewer or more could not be
    // compared.
    if (uids.size() != 1000) {
      state.SkipWithError(("stored " + std::to_string(uids.size()) + " of 1000").c_str());
      return;
    }
    state.ResumeTiming();
    Status st;
    // st keeps its default, which counts as success, unless the call fails; the check after the
    // timed part then serves both arguments.
    if (state.range(0) == 0) {
      if (auto moved = (*svc)->DeleteMessages(a->ID, "INBOX", uids); !moved) st = moved.error();
    } else {
      // The same two phases timed apart: the one server command, then the local clean-up.
      const auto t0 = Clock::now();
      st = (*svc)->accounts().withIMAP(
          a->ID, [&](mail::imap::IMAPClient& c) { return c.MoveMessages("INBOX", "Trash", uids); });
      const auto t1 = Clock::now();
      // Messages are dropped one by one, but the unread count is worked out once, after the last.
      for (uint32_t uid : uids) (*svc)->mailbox().dropLocal(a->ID, "INBOX", uid);
      (*svc)->mailbox().recountUnread(a->ID, "INBOX");
      const auto t2 = Clock::now();
      state.counters["server_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
      state.counters["local_ms"] = std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    // The error check, the final listing and Close stay out of the measured time.
    state.PauseTiming();
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    // Reaches 0 when the clean-up has removed every message from the local INBOX.
    state.counters["left_local"] = static_cast<double>((*svc)->ListMessages(a->ID, "INBOX")->size());
    (*svc)->Close();
    // Pairs with the pause above, so the clock is running again when the loop comes to its next
    // test.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteThousand)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
