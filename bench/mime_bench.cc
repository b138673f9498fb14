// links: kestro_mail_mime
// ParseRaw over every real message of ../shared/corpus/mail/real (single thread), and
// BuildMIME of a message with a 5 MB attachment (time and peak heap).
//   build-rel/bench/mime_bench --benchmark_filter=ParseRawCorpus
//   build-rel/bench/mime_bench --benchmark_filter=BuildMIME5MB
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mime/compose.h"
#include "mail/mime/parse.h"

namespace fs = std::filesystem;

// Live and peak bytes allocated through operator new (every std::string and vector of the
// composition path goes through it).
static std::atomic<size_t> gLive{0}, gPeak{0};

// Replaces the global allocator of the whole program. The default new[] forwards here too, while
// direct malloc calls go uncounted.
void* operator new(size_t n) {
  // malloc(0) may return null, which would look like a failure, so an empty request takes one
  // byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the usable size of the block, not n, because the unsized delete can ask for that same
  // figure again and subtract exactly what was added.
  size_t live = gLive += malloc_usable_size(p);
  size_t peak = gPeak.load();
  // A failed exchange reloads peak. With live 120 and peak 100, if another thread stores 130
  // first, the test becomes 120 > 130 and the loop ends without lowering the peak.
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size must be read before free, while the block is still valid.
  gLive -= malloc_usable_size(p);
  std::free(p);
}
// The size passed in is ignored so that both forms subtract what operator new added.
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

namespace {

struct Message {
  std::string path, raw;
};

// Read once, on the first call, and shared by both corpus benchmarks. A missing folder gives an
// empty list, which the caller reports as an error.
const std::vector<Message>& realCorpus() {
  static std::vector<Message> msgs = [] {
    std::vector<Message> v;
    fs::path dir = fs::path(KESTRO_SOURCE_DIR) / ".." / "shared" / "corpus" / "mail" / "real";
    if (const char* env = std::getenv("KESTRO_CORPUS")) dir = fs::path(env) / "mail" / "real";
    if (!fs::is_directory(dir)) return v;
    // Linked directories are followed, which this iterator does not do by default.
    for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink)) {
      if (!e.is_regular_file() || e.path().extension() != ".eml") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      v.push_back({e.path().string(), ss.str()});
    }
    return v;
  }();
  return msgs;
}

// The parser is a template argument, so both parsers run through the same loop; its result must
// offer ok().
template <auto Parse>
void ParseCorpus(benchmark::State& state) {
  // Fetched before the loop, so reading the files is not timed.
  const auto& msgs = realCorpus();
  if (msgs.empty()) {
    state.SkipWithError("corpus missing");
    return;
  }
  size_t bytes = 0, failed = 0;
  double slowest = 0;
  std::string slowestPath;
  for (auto _ : state) {
    for (const Message& m : msgs) {
      // The library times whole passes only; the slowest message needs a clock around each parse.
      auto t0 = std::chrono::steady_clock::now();
      auto r = Parse(m.raw);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!r.ok()) ++failed;
      benchmark::DoNotOptimize(r);
      if (s > slowest) {
        slowest = s;
        slowestPath = m.path;
      }
      bytes += m.raw.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // bytes already grew with every pass, but the message count is for one pass and has to be
  // multiplied.
  state.SetItemsProcessed(static_cast<int64_t>(msgs.size() * state.iterations()));
  state.counters["messages"] = static_cast<double>(msgs.size());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["slowest_ms"] = slowest * 1000;
  std::cerr << "slowest message: " << slowestPath << " (" << slowest * 1000 << " ms)\n";
}
// The reader's whole parse (sanitised HTML, decoded attachments) and the search index's.
BENCHMARK(ParseCorpus<kestro::mail::mime::ParseRaw>)->Name("ParseRawCorpus")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ParseCorpus<kestro::mail::mime::ParseForIndex>)
    ->Name("ParseForIndexCorpus")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Three bytes become four characters: "Man" is 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 give
// "TWFu". A lone "M" gives "TQ==".
std::string base64Of(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the unsigned char casts a byte above 127 could be sign-extended, and the index v >>
    // 18 would run past the table.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

void BuildMIME5MB(benchmark::State& state) {
  constexpr size_t kSize = 5 * 1024 * 1024;
  std::string bytes(kSize, '\0');
  // A fixed seed gives the same attachment on every run.
  std::mt19937 rng(42);
  for (char& c : bytes) c = static_cast<char>(rng());
  kestro::model::Account acc;
  acc.Name = "Ana";
  acc.Email = "ana@example.ro";
  kestro::model::ComposeMessage m;
  m.To = "bob@example.com";
  m.Subject = "report";
  m.HTML = "<p>The report is attached.</p>";
  m.Attachments = {{"report.bin", "application/octet-stream", base64Of(bytes)}};
  // Swapping with an empty string releases the 5 MB buffer, where clear() would keep its capacity.
  // It must go before the baseline is read.
  std::string().swap(bytes);
  size_t before = gLive.load();
  // Lowers the peak to the present level, so earlier benchmarks do not count. The message with its
  // base64 text is already live and so belongs to the baseline.
  gPeak = before;
  size_t outSize = 0;
  for (auto _ : state) {
    auto r = kestro::mail::mime::BuildMIME(acc, m);
    // The result is freed at the end of each iteration, so the peak does not add up over
    // iterations.
    outSize = r->size();
    benchmark::DoNotOptimize(r);
  }
  double mb = 1024.0 * 1024.0;
  state.counters["attachment_MB"] = kSize / mb;
  state.counters["input_base64_MB"] = static_cast<double>(m.Attachments[0].Content.size()) / mb;
  state.counters["output_MB"] = static_cast<double>(outSize) / mb;
  state.counters["peak_heap_above_input_MB"] = static_cast<double>(gPeak.load() - before) / mb;
}
BENCHMARK(BuildMIME5MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
