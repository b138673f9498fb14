// links: kestro_mail_imap kestro_storage kestro_service
// The IMAP engine against the Dovecot of scripts/testenv, on the real corpus delivered to the
// mailbox "Bench" of u40 (loaded once, kept between runs):
//   BareFetch        FETCH 1:* BODY.PEEK[] alone: the ceiling of what the server can serve
//   FullWalk/fsync   syncWindow from the newest end to message 1 in windows of 100, no pauses,
//                    into an empty local store (raw files synced to disk or not)
//   MetadataWalk     per window of 100, what a walk asks besides the bodies (SELECT and the
//                    metadata FETCH with ENVELOPE and BODYSTRUCTURE), nothing stored
//   NoChangeSync80   SyncFolder of 80 on the fully stored folder: p50 of the call
//   WindowMemory     peak resident memory added by one window of 100 into an empty store: the
//                    newest window, and the heaviest window of the walk
// bench/imap_vs_mbsync.sh runs these beside mbsync on the same mailbox.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include <benchmark/benchmark.h>

#include "mail/imap/client.h"
#include "service/store_sink.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace imap = kestro::mail::imap;
namespace fs = std::filesystem;

namespace {

const char* kUser = "u40";
const char* kMailbox = "Bench";

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

kestro::model::Account account() {
  kestro::model::Account a;
  a.ID = "bench";
  a.Email = std::string(kUser) + "@kestro.test";
  a.IMAPHost = env("KESTRO_IMAP_HOST", "127.0.0.1");
  a.IMAPPort = std::stoll(env("KESTRO_IMAPS_PORT", "0"));
  return a;
}

imap::Creds creds() {
  return {std::string(kUser) + "@kestro.test", std::string(kUser) + "-pw", ""};
}

std::vector<fs::path> corpusFiles() {
  fs::path root = env("KESTRO_CORPUS", KESTRO_SOURCE_DIR "/../shared/corpus");
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / "mail" / "real", ec); it != fs::recursive_directory_iterator();
       ++it)
    if (it->is_regular_file() && it->path().extension() == ".eml") out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes sure the bench mailbox holds the corpus; gives its message count and total bytes.
struct Loaded {
  uint32_t count = 0;
  int64_t bytes = 0;
  std::vector<int64_t> sizes;  // by sequence number - 1
  bool ok = false;
};

Loaded ensureCorpus() {
  static Loaded loaded = [] {
    Loaded l;
    auto files = corpusFiles();
    auto c = imap::Dial(account(), creds());
    if (!c || files.empty()) return l;
    auto st = c->session().status(kMailbox);
    int64_t have = st && st->messages ? *st->messages : -1;
    if (have < static_cast<int64_t>(files.size()) * 9 / 10) {
      if (have >= 0) (void)c->session().run(imap::Command("DELETE").mailbox(kMailbox));
      (void)c->CreateFolder(kMailbox);
      for (size_t i = 0; i < files.size(); i += 50) {
        std::vector<std::string> batch;
        for (size_t j = i; j < std::min(files.size(), i + 50); ++j) batch.push_back(readAll(files[j]));
        imap::Command cmd("APPEND");
        cmd.mailbox(kMailbox);
        for (const auto& m : batch) cmd.atom("()").literal(m);
        if (!c->session().run(cmd)) {
          for (const auto& m : batch) (void)c->appendFlags(kMailbox, m, {});  // skips what the server refuses
        }
      }
    }
    if (!c->session().select(kMailbox)) return l;
    auto sizes = c->session().fetch("1:*", "(RFC822.SIZE)", false);
    if (!sizes) return l;
    for (const auto& f : *sizes) {
      l.bytes += f.size.value_or(0);
      l.sizes.push_back(f.size.value_or(0));
    }
    l.count = static_cast<uint32_t>(sizes->size());
    l.ok = l.count > 0;
    c->Close();
    return l;
  }();
  return loaded;
}

struct Stores {
  fs::path dir;
  std::unique_ptr<kestro::storage::KV> kv;
  std::unique_ptr<kestro::storage::MsgIndex> index;
  std::unique_ptr<kestro::storage::EMLStore> emls;
  explicit Stores(bool fsyncFiles) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kestro-imap-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    kv = std::move(*kestro::storage::KV::OpenKV((dir / "kv.db").string()));
    index = std::move(*kestro::storage::MsgIndex::OpenMsgIndex((dir / "messages.db").string()));
    emls = std::make_unique<kestro::storage::EMLStore>(dir.string(), fsyncFiles);
    sink = std::make_unique<kestro::service::StoreSink>(*kv, *index, *emls);
  }
  std::unique_ptr<kestro::service::StoreSink> sink;
  ~Stores() {
    index.reset();
    kv.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

#define REQUIRE_CORPUS(state, l)                                       \
  auto l = ensureCorpus();                                             \
  if (!l.ok) {                                                         \
    state.SkipWithError("needs scripts/testenv and ../shared/corpus"); \
    return;                                                            \
  }

void BareFetch(benchmark::State& state) {
  REQUIRE_CORPUS(state, l);
  for (auto _ : state) {
    auto c = imap::Dial(account(), creds());
    if (!c || !c->session().select(kMailbox)) {
      state.SkipWithError("dial/select failed");
      return;
    }
    auto r = c->session().fetch("1:*", "(BODY.PEEK[])", false);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->size());
    c->Close();
  }
  state.SetItemsProcessed(state.iterations() * l.count);
  state.SetBytesProcessed(state.iterations() * l.bytes);
}
BENCHMARK(BareFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void FullWalk(benchmark::State& state) {
  REQUIRE_CORPUS(state, l);
  bool fsyncFiles = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Stores> stores;
    stores.emplace(fsyncFiles);
    Stores& st = *stores;
    state.ResumeTiming();
    auto c = imap::Dial(account(), creds());
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    uint32_t end = l.count;
    size_t fresh = 0;
    while (end >= 1) {
      auto w = c->syncWindow(*st.sink, kMailbox, end, 100);
      if (!w) {
        state.SkipWithError(w.error().message().c_str());
        return;
      }
      fresh += w->fresh.size();
      end = end > 100 ? end - 100 : 0;
    }
    c->Close();
    state.PauseTiming();
    if (fresh != l.count) state.SkipWithError("not every message was stored");
    stores.reset();  // removing the files is not part of the walk
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * l.count);
  state.SetBytesProcessed(state.iterations() * l.bytes);
}
BENCHMARK(FullWalk)->ArgName("fsync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void MetadataWalk(benchmark::State& state) {
  REQUIRE_CORPUS(state, l);
  for (auto _ : state) {
    auto c = imap::Dial(account(), creds());
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    size_t seen = 0;
    for (uint32_t end = l.count; end >= 1; end = end > 100 ? end - 100 : 0) {
      uint32_t first = end > 100 ? end - 99 : 1;
      if (!c->session().select(kMailbox)) {
        state.SkipWithError("select failed");
        return;
      }
      auto r = c->session().fetch(std::to_string(first) + ":" + std::to_string(end),
                                  "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)", false);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      seen += r->size();
    }
    c->Close();
    if (seen != l.count) state.SkipWithError("not every message was listed");
  }
  state.SetItemsProcessed(state.iterations() * l.count);
}
BENCHMARK(MetadataWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void NoChangeSync80(benchmark::State& state) {
  REQUIRE_CORPUS(state, l);
  Stores st(false);
  auto c = imap::Dial(account(), creds());
  if (!c || !c->SyncFolder(*st.sink, kMailbox, 80)) {
    state.SkipWithError("first sync failed");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c->SyncFolder(*st.sink, kMailbox, 80);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r || !r->empty()) state.SkipWithError("a no-change sync downloaded something");
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  c->Close();
}
BENCHMARK(NoChangeSync80)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long procStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return 0;
}

// The window of 100 (counted from the newest end, as the full walk does) with the most bytes.
uint32_t heaviestWindowEnd(const Loaded& l) {
  uint32_t best = l.count;
  int64_t bestBytes = -1;
  for (uint32_t end = l.count; end >= 1; end = end > 100 ? end - 100 : 0) {
    int64_t b = 0;
    for (uint32_t s = end > 100 ? end - 99 : 1; s <= end; ++s) b += l.sizes[s - 1];
    if (b > bestBytes) {
      bestBytes = b;
      best = end;
    }
  }
  return best;
}

void WindowMemory(benchmark::State& state) {
  REQUIRE_CORPUS(state, l);
  uint32_t end = state.range(0) == 0 ? l.count : heaviestWindowEnd(l);
  double addedMiB = 0, windowMiB = 0;
  for (auto _ : state) {
    Stores st(false);
    auto c = imap::Dial(account(), creds());
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    // Peak resident memory from here on: reset the high-water mark, then read it after the window.
    malloc_trim(0);  // what earlier work freed must not hide the window's own growth
    long rssBefore = procStatusKiB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    auto w = c->syncWindow(*st.sink, kMailbox, end, 100);
    long hwm = procStatusKiB("VmHWM:");
    if (!w) {
      state.SkipWithError(w.error().message().c_str());
      return;
    }
    int64_t bytes = 0;
    for (const auto& m : w->fresh) bytes += m.Size;
    addedMiB = static_cast<double>(hwm - rssBefore) / 1024.0;
    windowMiB = static_cast<double>(bytes) / (1024.0 * 1024.0);
    c->Close();
  }
  state.counters["peak_rss_added_MiB"] = addedMiB;
  state.counters["window_MiB"] = windowMiB;
}
BENCHMARK(WindowMemory)
    ->ArgName("heaviest")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
