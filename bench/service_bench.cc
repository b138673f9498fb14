// links: kestro_service
// The Service end to end.
//   SyncCorpus    — a full download of the mailbox "Bench" of u40 (the real corpus, loaded by
//                   imap_bench) into an empty data directory: raw files, message index and search
//                   index, windows without pauses. Needs scripts/testenv (bench/sync_vs_peers.sh).
//   GetMessage    — p50/p99 of GetMessage over corpus messages stored locally.
//   NewAtReady    — NewAt on a data directory holding 100,000 messages (built once under
//                   $KESTRO_BENCH_DIR, default /tmp/kestro-bench-100k).
//   IndexCheck    — the search index check that runs in the background at start, on the same
//                   100,000 messages with nothing to mend.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <benchmark/benchmark.h>

#include "search/doc.h"
#include "search/index.h"
#include "service/service.h"
#include "service/synchronisation.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace fs = std::filesystem;
using namespace kestro;

namespace {

// A variable that is set but empty counts as unset.
std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Sorted because directory iteration has no fixed order: callers that keep only the first files
// then get the same ones on each run. A missing corpus gives an empty list.
std::vector<fs::path> corpusFiles() {
  fs::path root = env("KESTRO_CORPUS", KESTRO_SOURCE_DIR "/../shared/corpus");
  std::vector<fs::path> out;
  if (!fs::is_directory(root / "mail" / "real")) return out;
  for (const auto& e : fs::recursive_directory_iterator(root / "mail" / "real"))
    if (e.is_regular_file() && e.path().extension() == ".eml") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Linux gives ru_maxrss in kilobytes. It is the high-water mark of the whole process and does not
// fall, so benchmarks run earlier in the same process count in it.
long peakRSSMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

void SyncCorpus(benchmark::State& state) {
  const std::string port = env("KESTRO_IMAPS_PORT");
  if (port.empty()) {
    state.SkipWithError("run under scripts/testenv (bench/sync_vs_peers.sh)");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh directory for each pass, since messages already stored would leave less to download.
    const fs::path dir = fs::temp_directory_path() / ("kestro-sync-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    auto svc = service::Service::NewAt(dir.string());
    if (!svc) {
      state.SkipWithError(svc.error().message().c_str());
      return;
    }
    model::Account a;
    a.ID = "bench";
    a.Email = "u40@kestro.test";
    a.Username = a.Email;
    a.Password = "u40-pw";  // read from the record when the keyring holds none
    a.IMAPHost = env("KESTRO_IMAP_HOST", "127.0.0.1");
    a.IMAPPort = std::stoll(port);
    (void)(*svc)->context().kv.SaveAccount(a);
    (*svc)->synchronisation().setDownloadPause(std::chrono::milliseconds(0));
    state.ResumeTiming();

    // The rates below use this clock, which covers the download and the index flush but neither
    // the setup nor the cleanup.
    const auto t0 = std::chrono::steady_clock::now();
    (*svc)->DownloadAllFolder("bench", "Bench");
    (void)(*svc)->context().index.Flush();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    state.PauseTiming();
    const int64_t n = (*svc)->FolderCount("bench", "Bench").valueOr(0);
    const auto stats = (*svc)->context().mi.Stats("bench");
    state.counters["messages"] = static_cast<double>(n);
    state.counters["msg_per_s"] = n / secs;
    // Decimal megabytes: 50,000,000 bytes in 10 s give 5.
    state.counters["MB_per_s"] = stats ? stats->Bytes / secs / 1e6 : 0;
    state.counters["peak_RSS_MB"] = static_cast<double>(peakRSSMB());
    (*svc)->Close();
    fs::remove_all(dir);
    // The benchmark loop stops the timer itself when it ends, so the timer has to be running again
    // here.
    state.ResumeTiming();
  }
}
BENCHMARK(SyncCorpus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void GetMessage(benchmark::State& state) {
  auto files = corpusFiles();
  if (files.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  if (files.size() > 2000) files.resize(2000);
  const fs::path dir = fs::temp_directory_path() / ("kestro-getmsg-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  auto svc = service::Service::NewAt(dir.string());
  if (!svc) {
    state.SkipWithError(svc.error().message().c_str());
    return;
  }
  // UIDs run from 1 without gaps, and uid ends one past the last: 2,001 after 2,000 files.
  uint32_t uid = 1;
  for (const auto& f : files) {
    auto path = (*svc)->context().eml.Write("acme", "INBOX", uid, slurp(f));
    model::MessageMeta m;
    m.AccountID = "acme";
    m.Folder = "INBOX";
    m.UID = uid++;
    m.Path = path.valueOr("");
    (void)(*svc)->context().mi.Upsert(m);
  }
  std::vector<double> ms;
  // The fixed seed repeats the same picks on each run over the same corpus.
  std::mt19937 rng(7);
  for (auto _ : state) {
    // With uid at 2,001 the remainder is 0 to 1,999 and the pick 1 to 2,000. The check for an
    // empty corpus above keeps the divisor from being zero.
    const uint32_t pick = 1 + rng() % (uid - 1);
    const auto t0 = std::chrono::steady_clock::now();
    auto b = (*svc)->GetMessage("acme", "INBOX", pick);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(b);
  }
  std::sort(ms.begin(), ms.end());
  // For the 2,000 iterations set below these are the sorted samples at index 1,000 and 1,980.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  (*svc)->Close();
  fs::remove_all(dir);
}
BENCHMARK(GetMessage)->Iterations(2000)->Unit(benchmark::kMillisecond);

// A data directory with 100,000 messages in messages.db and the search index, built once.
fs::path hundredK() {
  // The file "ready" is written last, so a directory without it is taken for a broken-off build,
  // deleted and built again. KESTRO_BENCH_DIR must therefore name a directory that holds nothing
  // else.
  const fs::path dir = env("KESTRO_BENCH_DIR", "/tmp/kestro-bench-100k");
  if (fs::exists(dir / "ready")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto files = corpusFiles();
  std::vector<std::string> bodies;
  // The start of each raw file, headers included, serves as body text; 3,000 pieces of 4,000 bytes
  // keep at most 12 MB in memory.
  for (size_t i = 0; i < files.size() && i < 3000; ++i) bodies.push_back(slurp(files[i]).substr(0, 4000));
  {
    auto svc = service::Service::NewAt(dir.string());
    // Callers recognise the failure by the empty path.
    if (!svc) return {};
    std::vector<model::MessageMeta> batch;
    for (uint32_t i = 1; i <= 100000; ++i) {
      model::MessageMeta m;
      // Message 7 goes to INBOX of "work", message 10 to Archive of "home". The UID is the running
      // number, so no two messages share one.
      m.AccountID = i % 2 ? "work" : "home";
      m.Folder = i % 5 ? "INBOX" : "Archive";
      m.UID = i;
      m.Subject = "message " + std::to_string(i);
      m.From = "sender" + std::to_string(i % 300) + "@example.org";
      m.Date = model::Instant::fromUnix(1600000000 + int64_t(i) * 600);
      batch.push_back(m);
      // The search document carries the same account, folder and UID as the row: IndexCheck stops
      // with an error if the check has anything to index or remove.
      search::Doc d;
      d.Account = m.AccountID;
      d.Folder = m.Folder;
      d.UID = m.UID;
      d.Subject = m.Subject;
      d.From = m.From;
      d.Date = m.Date;
      // The texts are reused in turn: with 3,000 of them, message 3,001 gets bodies[1] again.
      // Without a corpus the body is empty.
      d.Body = bodies.empty() ? "" : bodies[i % bodies.size()];
      (void)(*svc)->context().index.IndexDoc(d);
      // 100,000 is a multiple of 1,000, so the last batch is written inside the loop. Another
      // total or batch size could leave a remainder that needs a write after it.
      if (batch.size() == 1000) {
        (void)(*svc)->context().mi.UpsertMetas(batch);
        batch.clear();
      }
    }
    (*svc)->Close();
  }
  // Written after Close, so the marker stands for a finished build.
  std::ofstream(dir / "ready") << "1";
  return dir;
}

void NewAtReady(benchmark::State& state) {
  // The first call may build the directory, which happens before the timed loop.
  const fs::path dir = hundredK();
  if (dir.empty()) {
    state.SkipWithError("cannot build the 100k data directory");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto svc = service::Service::NewAt(dir.string());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!svc) {
      state.SkipWithError(svc.error().message().c_str());
      return;
    }
    // Closing stays off the clock, but each pass needs it before the next one opens the same
    // directory.
    state.PauseTiming();
    (*svc)->Close();
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  // Of ten samples this is the sixth smallest, the upper of the middle two.
  state.counters["p50_ms"] = ms[ms.size() / 2];
}
BENCHMARK(NewAtReady)->Iterations(10)->Unit(benchmark::kMillisecond);

void IndexCheck(benchmark::State& state) {
  const fs::path dir = hundredK();
  // An empty path becomes an error of the same Result type, so one test below handles both
  // failures.
  auto svc = dir.empty() ? Result<std::unique_ptr<service::Service>>(Error("no data directory"))
                         : service::Service::NewAt(dir.string());
  if (!svc) {
    state.SkipWithError(svc.error().message().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = (*svc)->RepairSearchIndex();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Any mending would add its own work to the measured time, so the run ends with an error
    // instead of reporting it.
    if (!r || r->Indexed || r->Removed) {
      state.SkipWithError(r ? "the check found something to mend" : r.error().message().c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // If this process also built the data directory, that build counts in the peak.
  state.counters["peak_rss_mb"] = static_cast<double>(peakRSSMB());
  (*svc)->Close();
}
BENCHMARK(IndexCheck)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
