// links: kestro_search
// Search index on real mail: indexing rate, index size, query latency with fragments, memory.
//
//   search_bench                       build an index of 100,000 documents (the corpus
//                                      replicated with other accounts, folders, UIDs and dates)
//                                      in a temporary folder, then time the queries
//   KESTRO_BENCH_DOCS=N                index N documents instead (N <= corpus: no replication,
//                                      all unread, one account: the notmuch side-by-side)
//   KESTRO_BENCH_INDEX=DIR             keep the index in DIR; when DIR holds one, only search
//                                      (then the peak memory is that of searching alone)
//   KESTRO_BENCH_QUERIES="q1;q2;..."   time these queries (no account filter) instead
//   KESTRO_BENCH_HITS=FILE             write the hits of every query (identity and score) to
//                                      FILE, to compare two builds for identical results
//
// Reported counters: docs_per_s, bytes_per_doc (index on disk), peak_rss_mb (getrusage),
// p50_ms / p95_ms per query (top 200 hits with fragments).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/search/mail_docs.h"
#include "search/index.h"

namespace fs = std::filesystem;
using kestro::search::Doc;
using kestro::search::Index;

namespace {

std::string env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

double peakRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Resident memory now, from /proc.
double rssMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// User and system time of the whole process (all threads).
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time of the calling thread: latency without the waits a busy machine adds.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

uint64_t dirBytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

fs::path corpusDir() {
  std::string c = env("KESTRO_CORPUS", std::string(KESTRO_SOURCE_DIR) + "/../shared/corpus");
  return fs::path(c) / "mail" / "real";
}

struct State {
  fs::path indexDir;
  bool tempIndex = false;
  bool built = false;
  size_t docs = 0;
  std::unique_ptr<Index> index;
  ~State() {
    if (index) (void)index->Close();
    index.reset();
    if (tempIndex) {
      std::error_code ec;
      fs::remove_all(indexDir.parent_path(), ec);
    }
  }
};
State* g = nullptr;

// The documents to index: the corpus once, or replicated up to n with fresh identities.
std::vector<Doc> loadDocs(size_t n, bool replicate) {
  auto files = kestro::search::testdocs::messageFiles(corpusDir());
  std::vector<Doc> base;
  base.reserve(files.size());
  for (size_t i = 0; i < files.size() && (replicate || base.size() < n); ++i)
    base.push_back(kestro::search::testdocs::docFromMessage(kestro::search::testdocs::readAll(files[i]), "work",
                                                            "INBOX", static_cast<uint32_t>(i + 1)));
  if (!replicate) return base;
  static const char* kAccounts[] = {"work", "home", "lists"};
  static const char* kFolders[] = {"INBOX", "Archive", "Sent", "Lists|Linux", "Projects/2024"};
  std::mt19937 rng(42);
  std::vector<Doc> out;
  out.reserve(n);
  for (size_t i = 0; out.size() < n; ++i) {
    Doc d = base[i % base.size()];
    size_t round = i / base.size();
    d.Account = kAccounts[rng() % 3];
    d.Folder = kFolders[rng() % 5];
    d.UID = static_cast<uint32_t>(i + 1);
    d.Seen = rng() % 10 < 6;
    d.Date = kestro::model::Instant::fromUnix(d.Date.unix + static_cast<int64_t>(round) * 2 * 365 * 86400);
    out.push_back(std::move(d));
  }
  return out;
}

void BM_Index(benchmark::State& state) {
  for (auto _ : state) {
    if (g->built) {
      state.SkipWithError("index exists: search only");
      return;
    }
    size_t n = g->docs;
    std::vector<Doc> docs = loadDocs(n, n > 11509 || env("KESTRO_BENCH_DOCS").empty());
    double rssLoaded = rssMB();
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto idx = Index::Open(g->indexDir.string());
    if (!idx.ok()) {
      state.SkipWithError(idx.error().message().c_str());
      return;
    }
    for (const Doc& d : docs)
      if (auto s = (*idx)->IndexDoc(d); !s.ok()) {
        state.SkipWithError(s.error().message().c_str());
        return;
      }
    (void)(*idx)->Close();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    state.counters["cpu_docs_per_s"] = static_cast<double>(docs.size()) / cpu;
    state.SetIterationTime(secs);
    state.counters["docs"] = static_cast<double>(docs.size());
    state.counters["docs_per_s"] = static_cast<double>(docs.size()) / secs;
    state.counters["bytes_per_doc"] = static_cast<double>(dirBytes(g->indexDir)) / static_cast<double>(docs.size());
    state.counters["index_mb"] = static_cast<double>(dirBytes(g->indexDir)) / 1e6;
    state.counters["peak_rss_mb"] = peakRssMB();
    state.counters["rss_growth_mb"] = rssMB() - rssLoaded;  // what indexing kept
    g->built = true;
  }
}

void BM_Query(benchmark::State& state, std::string account, std::string query) {
  if (!g->index) {
    auto t0 = std::chrono::steady_clock::now();
    auto idx = Index::Open(g->indexDir.string());
    if (!idx.ok()) {
      state.SkipWithError(idx.error().message().c_str());
      return;
    }
    g->index = std::move(idx).value();
    std::cerr << "open: " << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()
              << " ms\n";
    // The term lists load in the background; the first search with a word waits for them.
    (void)g->index->Search("", "", "zq", 1);
    std::cerr << "open and first word search (term lists loaded): "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() << " ms\n";
  }
  std::vector<double> ms, cpuMs;
  size_t hits = 0, frags = 0;
  std::vector<kestro::search::Hit> last;
  for (auto _ : state) {
    double c0 = threadCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    auto r = g->index->Search(account, "", query, 200);
    double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    cpuMs.push_back(threadCpuMs() - c0);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    state.SetIterationTime(t / 1000);
    ms.push_back(t);
    hits = r->size();
    frags = 0;
    for (const auto& h : *r) frags += h.Fragments.size();
    last = std::move(*r);
  }
  if (std::string file = env("KESTRO_BENCH_HITS"); !file.empty()) {
    std::ofstream out(file, std::ios::app);
    char score[64];
    for (const auto& h : last) {
      std::snprintf(score, sizeof score, "%.17g", h.Score);
      out << account << '\t' << query << '\t' << h.Account << '\t' << h.Folder << '\t' << h.UID << '\t' << score << '\t'
          << h.Fragments.size() << '\n';
    }
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpuMs.begin(), cpuMs.end());
  state.counters["p50_cpu_ms"] = cpuMs[cpuMs.size() / 2];
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["fragments"] = static_cast<double>(frags);
  state.counters["peak_rss_mb"] = peakRssMB();
}

}  // namespace

int main(int argc, char** argv) {
  State st;
  g = &st;
  st.docs = static_cast<size_t>(std::stoul(env("KESTRO_BENCH_DOCS", "100000")));
  std::string dir = env("KESTRO_BENCH_INDEX");
  if (dir.empty()) {
    fs::path tmp = fs::temp_directory_path() / ("kestro-search-bench-" + std::to_string(getpid()));
    fs::create_directories(tmp);
    st.indexDir = tmp / "index";
    st.tempIndex = true;
  } else {
    st.indexDir = dir;
    st.built = fs::exists(st.indexDir);
  }
  if (!st.built && !fs::exists(corpusDir())) {
    std::cerr << "corpus not found at " << corpusDir() << "\n";
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  if (!st.built)
    benchmark::RegisterBenchmark("index", BM_Index)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> queries;
  std::string custom = env("KESTRO_BENCH_QUERIES");
  if (!custom.empty()) {
    size_t at = 0;
    while (at <= custom.size()) {
      size_t end = custom.find(';', at);
      if (end == std::string::npos) end = custom.size();
      std::string q = custom.substr(at, end - at);
      if (!q.empty()) queries.push_back({q, {"", q}});
      at = end + 1;
    }
  } else {
    queries = {
        {"common+account", {"work", "linux"}},
        {"rare", {"", "thinkpad"}},
        {"substring", {"", "voic"}},
        {"worked-example", {"", "from:Ana invoice is:unread after:2024-01-01"}},
        {"from+body+unread+date", {"", "from:matthias body:kernel is:unread after:2002-01-01"}},
        {"account-only", {"work", ""}},
        {"two-words", {"", "mailing list"}},
        {"short-substring", {"", "ab"}},
        {"short-substring-common", {"", "er"}},
        {"three-letters", {"", "ing"}},
    };
  }
  for (const auto& [name, aq] : queries) {
    benchmark::RegisterBenchmark(("query/" + name).c_str(), BM_Query, aq.first, aq.second)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
