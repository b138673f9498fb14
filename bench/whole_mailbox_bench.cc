// links: kestro_service
// The background download of a whole mailbox against the Dovecot of scripts/testenv, on the
// real corpus delivered to the inbox of bg07 (loaded once, kept between runs), side by side:
//   Floor       the bare full download of the inbox (windows of 100 without pauses) into an empty
//               data directory, plus the pauses the background download takes between its
//               windows: what the background download cannot beat.
//   Background  an account left to the background download (with its pauses) from an empty data
//               directory until every folder is whole: total time and its ratio to the floor,
//               CPU use (user + system over wall time), peak resident memory, and the p50/p99
//               of list paging (100 rows at a random offset every 20 ms) while it runs, against
//               the same paging once it has ended.
// Run under scripts/testenv: build-rel/bench/whole_mailbox_bench
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "mail/imap/client.h"
#include "search/index.h"
#include "service/background.h"
#include "service/service.h"
#include "service/synchronisation.h"
#include "service/whole_mailbox.h"
#include "storage/kv.h"

namespace fs = std::filesystem;
using namespace kestro;
using Clock = std::chrono::steady_clock;

namespace {

const char* kUser = "bg07";
constexpr auto kPause = std::chrono::milliseconds(300);  // the pause the background download uses
constexpr uint32_t kWindow = 100;

std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

model::Account account() {
  model::Account a;
  a.ID = "bench";
  a.Email = std::string(kUser) + "@kestro.test";
  a.Username = a.Email;
  a.Password = std::string(kUser) + "-pw";  // read from the record when the keyring holds none
  a.IMAPHost = env("KESTRO_IMAP_HOST", "127.0.0.1");
  a.IMAPPort = std::stoll(env("KESTRO_IMAPS_PORT", "0"));
  return a;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inbox of bg07 holding the corpus; its message count (0 when it cannot be had).
int64_t ensureCorpus() {
  const fs::path root = env("KESTRO_CORPUS", KESTRO_SOURCE_DIR "/../shared/corpus");
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / "mail" / "real", ec); it != fs::recursive_directory_iterator();
       ++it)
    if (it->is_regular_file() && it->path().extension() == ".eml") files.push_back(it->path());
  std::sort(files.begin(), files.end());
  const model::Account a = account();
  auto c = mail::imap::Dial(a, {a.Username, a.Password, ""});
  if (!c || files.empty()) return 0;
  auto st = c->session().status("INBOX");
  const int64_t have = st && st->messages ? *st->messages : 0;
  if (have < static_cast<int64_t>(files.size()) * 9 / 10) {
    for (size_t i = 0; i < files.size(); i += 50) {
      mail::imap::Command cmd("APPEND");
      cmd.mailbox("INBOX");
      std::vector<std::string> batch;
      for (size_t j = i; j < std::min(files.size(), i + 50); ++j) batch.push_back(readAll(files[j]));
      for (const auto& m : batch) cmd.atom("()").literal(m);
      if (!c->session().run(cmd))
        for (const auto& m : batch) (void)c->appendFlags("INBOX", m, {});  // skips what the server refuses
    }
  }
  st = c->session().status("INBOX");
  c->Close();
  return st && st->messages ? *st->messages : 0;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peakRSSMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Fresh {
  fs::path dir;
  std::unique_ptr<service::Service> svc;
  Fresh() {
    dir = fs::temp_directory_path() / ("kestro-whole-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    auto s = service::Service::NewAt(dir.string());
    if (s) svc = std::move(*s);
    if (svc) (void)svc->context().kv.SaveAccount(account());
  }
  ~Fresh() {
    if (svc) svc->Close();
    svc.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Pages the inbox's list until stop: the milliseconds of each page.
std::vector<double> pageUntil(service::Service& svc, const std::atomic<bool>& stop) {
  std::vector<double> ms;
  std::mt19937 rng(11);
  while (!stop.load()) {
    const int64_t n = svc.FolderCount("bench", "INBOX").valueOr(0);
    const int64_t offset = n > 100 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(n - 100)) : 0;
    const auto t0 = Clock::now();
    auto page = svc.ListMessagesRange("bench", "INBOX", offset, 100);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(page);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ms;
}

void WholeMailbox(benchmark::State& state) {
  if (env("KESTRO_IMAPS_PORT").empty()) {
    state.SkipWithError("run under scripts/testenv");
    return;
  }
  const int64_t count = ensureCorpus();
  if (count == 0) {
    state.SkipWithError("the corpus could not be delivered to bg07's inbox");
    return;
  }
  for (auto _ : state) {
    // The background download first, so that its peak memory is its own.
    double bgSecs = 0, cpu = 0;
    std::vector<double> during, after;
    int64_t held = 0;
    {
      Fresh f;
      if (!f.svc) {
        state.SkipWithError("no service");
        return;
      }
      f.svc->synchronisation().setDownloadPause(kPause);
      std::atomic<bool> stop{false};
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      f.svc->StartWatchers();
      std::thread pager([&] { during = pageUntil(*f.svc, stop); });
      while (f.svc->background().wholeMailbox().passesDone() < 1 && Clock::now() - t0 < std::chrono::minutes(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)f.svc->context().index.Flush();
      bgSecs = std::chrono::duration<double>(Clock::now() - t0).count();
      cpu = cpuSeconds() - cpu0;
      stop = true;
      pager.join();
      held = f.svc->FolderCount("bench", "INBOX").valueOr(0);
      std::atomic<bool> stopAfter{false};
      std::thread again([&] { after = pageUntil(*f.svc, stopAfter); });
      std::this_thread::sleep_for(std::chrono::seconds(3));
      stopAfter = true;
      again.join();
    }
    state.counters["peak_RSS_MB"] = static_cast<double>(peakRSSMB());

    double bareSecs = 0;
    {
      Fresh f;
      f.svc->synchronisation().setDownloadPause(std::chrono::milliseconds(0));
      const auto t0 = Clock::now();
      f.svc->DownloadAllFolder("bench", "INBOX");
      (void)f.svc->context().index.Flush();
      bareSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const int64_t windows = (count + kWindow - 1) / kWindow;
    const double floorSecs =
        bareSecs + static_cast<double>(windows - 1) * std::chrono::duration<double>(kPause).count();

    state.counters["messages"] = static_cast<double>(count);
    state.counters["held"] = static_cast<double>(held);
    state.counters["bare_s"] = bareSecs;
    state.counters["floor_s"] = floorSecs;
    state.counters["background_s"] = bgSecs;
    state.counters["vs_floor"] = bgSecs / floorSecs;
    state.counters["cpu_pct"] = 100 * cpu / bgSecs;
    state.counters["page_p50_ms_during"] = percentile(during, 0.5);
    state.counters["page_p99_ms_during"] = percentile(during, 0.99);
    state.counters["page_p50_ms_after"] = percentile(after, 0.5);
    state.counters["page_p99_ms_after"] = percentile(after, 0.99);
  }
}
BENCHMARK(WholeMailbox)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
