// links: kestro_storage
// The local stores on a generated folder of 1,000,000 messages: batch upserts, offset pages at
// the top, middle and bottom of the folder (against the plain OFFSET query), counts, folder
// lists and raw message writes. Run: storage_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace {

namespace fs = std::filesystem;
using kestro::model::Instant;
using kestro::model::MessageMeta;
using kestro::storage::EMLStore;
using kestro::storage::KV;
using kestro::storage::MsgIndex;

constexpr int kRows = 1000000;
constexpr int64_t kBaseDate = 1600000000000;

struct Fixture {
  fs::path dir;
  std::unique_ptr<MsgIndex> ix;
  std::unique_ptr<KV> kv;
  uint32_t nextUID = kRows + 1;

  Fixture() {
    dir = fs::temp_directory_path() / ("kestro-storage-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ix = std::move(*MsgIndex::OpenMsgIndex((dir / "messages.db").string()));
    kv = std::move(*KV::OpenKV((dir / "kv.db").string()));
  }
  ~Fixture() {
    ix.reset();
    kv.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

MessageMeta makeMeta(const char* folder, uint32_t uid, std::mt19937& rng) {
  MessageMeta m;
  m.AccountID = "acme";
  m.Folder = folder;
  m.UID = uid;
  // Mostly in arrival order, with jitter so that dates and UIDs do not agree exactly.
  m.Date = Instant::fromUnixMillisLocal(kBaseDate + int64_t{uid} * 60000 + static_cast<int64_t>(rng() % 600000));
  m.From = "sender" + std::to_string(uid % 977) + "@example.test";
  m.FromName = "Sender " + std::to_string(uid % 977);
  m.To = "me@example.test";
  m.Subject = "Message number " + std::to_string(uid) + " about something";
  m.Seen = uid % 3 != 0;
  m.Size = 2000 + uid % 50000;
  m.Path = "/data/accounts/acme/INBOX/" + std::to_string(uid) + ".eml";
  return m;
}

// Generates the 1,000,000-row folder in batches of 100; the other benchmarks use it.
void BM_UpsertMetas_Generate1M(benchmark::State& state) {
  auto& f = fixture();
  std::mt19937 rng(1);
  for (auto _ : state) {
    // Only the UpsertMetas calls are timed; records are built 10,000 at a time outside the clock.
    double s = 0;
    std::vector<std::vector<MessageMeta>> batches(100);
    for (uint32_t uid = 1; uid <= kRows; uid += 10000) {
      state.PauseTiming();
      for (uint32_t b = 0; b < 100; ++b) {
        batches[b].clear();
        for (uint32_t i = 0; i < 100; ++i) batches[b].push_back(makeMeta("INBOX", uid + b * 100 + i, rng));
      }
      state.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& batch : batches)
        if (auto st = f.ix->UpsertMetas(batch); !st) state.SkipWithError(st.error().message().c_str());
      s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    std::printf("generated %d rows in batches of 100: %.2f s in UpsertMetas, %.0f rows/s\n", kRows, s, kRows / s);
  }
  state.SetItemsProcessed(int64_t{kRows} * state.iterations());
}
BENCHMARK(BM_UpsertMetas_Generate1M)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Range600(benchmark::State& state) {
  auto& f = fixture();
  static bool loaded = false;
  if (!loaded) {
    loaded = true;
    using Ms = std::chrono::duration<double, std::milli>;
    auto t0 = std::chrono::steady_clock::now();
    (void)f.ix->Count("acme", "INBOX");
    auto t1 = std::chrono::steady_clock::now();
    (void)f.ix->Range("acme", "INBOX", 0, 1);
    auto t2 = std::chrono::steady_clock::now();
    std::printf("first Count of the 1M folder (count(*)): %.1f ms; first Range (loads the key list): %.1f ms\n",
                Ms(t1 - t0).count(), Ms(t2 - t1).count());
  }
  const int64_t offset = state.range(0);
  for (auto _ : state) {
    auto r = f.ix->Range("acme", "INBOX", offset, 600);
    if (!r || r->size() != 600) state.SkipWithError("short page");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Range600)
    ->Arg(0)
    ->Arg(500000)
    ->Arg(999400)
    ->Repetitions(9)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

// The plain definition for comparison: LIMIT 600 OFFSET n on the index.
void BM_PlainOffset600(benchmark::State& state) {
  auto& f = fixture();
  sqlite3* db = nullptr;
  sqlite3_open((f.dir / "messages.db").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT account, folder, uid, date, from_addr, from_name, to_addr, subject, seen, flagged, "
                     "has_attach, snippet, size, path FROM messages WHERE account = 'acme' AND folder = 'INBOX' "
                     "ORDER BY date DESC, uid DESC LIMIT 600 OFFSET ?1",
                     -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, state.range(0));
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_reset(st);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_PlainOffset600)
    ->Arg(0)
    ->Arg(500000)
    ->Arg(999400)
    ->Repetitions(3)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

void BM_Page600(benchmark::State& state) {
  auto& f = fixture();
  auto mid = f.ix->Range("acme", "INBOX", state.range(0), 1);
  const int64_t d = mid->front().Date.unixMillis(), u = mid->front().UID;
  for (auto _ : state) {
    auto r = f.ix->Page("acme", "INBOX", d, u, 600);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Page600)->Arg(0)->Arg(500000)->Repetitions(5)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);

void BM_Count(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto n = f.ix->Count("acme", "INBOX");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Count)->Repetitions(9)->ReportAggregatesOnly()->Unit(benchmark::kMicrosecond);

void BM_ListFolders500(benchmark::State& state) {
  auto& f = fixture();
  static const char* kSpecial[] = {"inbox", "drafts", "sent", "archive", "junk", "trash"};
  static bool seeded = false;
  for (int i = 0; !seeded && i < 500; ++i) {
    kestro::model::Folder folder;
    folder.Name = "Folder/" + std::to_string(i);
    folder.Display = "Folder " + std::to_string(i * 7919 % 500);
    folder.Total = i * 13;
    folder.Unread = i % 17;
    folder.Special = i < 6 ? kSpecial[i] : "";
    (void)f.kv->SaveFolder("acme", folder);
  }
  seeded = true;
  // Arg 1: every call decodes and sorts (a folder was saved just before); arg 0: repeated calls.
  const bool afterWrite = state.range(0) != 0;
  kestro::model::Folder touched;
  touched.Name = "Folder/1";
  touched.Display = "Folder 7919";
  for (auto _ : state) {
    if (afterWrite) {
      state.PauseTiming();
      ++touched.Total;
      (void)f.kv->SaveFolder("acme", touched);
      state.ResumeTiming();
    }
    auto r = f.kv->ListFolders("acme");
    if (!r || r->size() != 500) state.SkipWithError("wrong folder count");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListFolders500)->Arg(0)->Arg(1)->Repetitions(9)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);

// More batches of 100 into the 1M folder: without and with its key list loaded (run last, so that
// the page benchmarks see exactly 1,000,000 rows).
void BM_UpsertMetas_Batch100(benchmark::State& state) {
  auto& f = fixture();
  const bool cached = state.range(0) != 0;
  // A second index object on the file has no key list loaded; the main one has.
  std::unique_ptr<MsgIndex> cold;
  if (!cached) cold = std::move(*MsgIndex::OpenMsgIndex((f.dir / "messages.db").string()));
  MsgIndex& ix = cached ? *f.ix : *cold;
  if (cached) (void)ix.Count("acme", "INBOX");
  std::mt19937 rng(2);
  std::vector<MessageMeta> batch;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < 100; ++i) batch.push_back(makeMeta("INBOX", f.nextUID++, rng));
    state.ResumeTiming();
    if (auto st = ix.UpsertMetas(batch); !st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(100 * state.iterations());
}
BENCHMARK(BM_UpsertMetas_Batch100)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// Raw message writes (temporary file and rename), without and with fsync before the rename.
void BM_EMLWrite(benchmark::State& state) {
  auto& f = fixture();
  EMLStore store((f.dir / "eml").string(), state.range(0) != 0);
  const std::string bytes(20000, 'm');
  uint32_t uid = 0;
  for (auto _ : state) {
    auto p = store.Write("acme", "INBOX", ++uid, bytes);
    if (!p) state.SkipWithError(p.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EMLWrite)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
