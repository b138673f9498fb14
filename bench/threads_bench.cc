// links: kestro_service
// Conversations on 100,000 messages of one account (INBOX and Sent), stored as raw files and
// rows without conversation keys, as an older store after its migration holds them:
//   BuildKeys        — keying every message from its raw headers (what the background pass and
//                      a list of conversations run): messages per second, goal >= 20,000.
//   OpenConversation — GetConversation of a 200-message conversation (the reader's request when a
//                      conversation opens): p50 and max, goal <= 100 ms.
//   ListConversations — the first page (100) and a page deep in the inbox's conversations.
// The data directory is built once per run under $TMPDIR.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "service/service.h"
#include "service/threading.h"
#include "storage/eml_store.h"
#include "storage/msg_index.h"

namespace fs = std::filesystem;
using namespace kestro;

namespace {

constexpr int kMessages = 100000;
constexpr int kBigThread = 200;
constexpr int64_t kBaseDate = 1600000000000;

struct Store {
  fs::path dir;
  std::unique_ptr<service::Service> svc;
  uint32_t bigUID = 0;  // the newest message of the 200-message conversation, in INBOX

  Store() {
    dir = fs::temp_directory_path() / ("kestro-threads-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto s = service::Service::NewAt(dir.string());
    if (!s) {
      fprintf(stderr, "%s\n", s.error().message().c_str());
      std::abort();
    }
    svc = std::move(*s);
    fill();
  }
  ~Store() {
    svc->Close();
    svc.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static std::string id(int n) { return "m" + std::to_string(n) + ".bench@kestro.test"; }

  // Threads of 1 to 12 messages (one of 200), each reply naming its whole chain (the last ten
  // ancestors, as mail programs cut long References), one message in ten a reply of ours in Sent.
  void fill() {
    const auto& ctx = svc->context();
    std::mt19937 rng(7);
    std::vector<model::MessageMeta> rows;
    int n = 0;
    uint32_t inboxUID = 0, sentUID = 0;
    bool bigDone = false;
    while (n < kMessages) {
      const int size = !bigDone ? kBigThread : std::uniform_int_distribution<int>(1, 12)(rng);
      std::vector<int> chain;
      for (int k = 0; k < size && n < kMessages; ++k, ++n) {
        const bool sent = k > 0 && rng() % 10 == 0;
        std::string raw = "From: " + std::string(sent ? "me" : "them") + "@kestro.test\r\nTo: list@kestro.test\r\n";
        raw += "Subject: " + std::string(k ? "Re: " : "") + "topic " + std::to_string(chain.empty() ? n : chain[0]) +
               "\r\n";
        raw += "Date: Mon, 7 Sep 2020 10:00:00 +0000\r\nMessage-ID: <" + id(n) + ">\r\n";
        if (!chain.empty()) {
          raw += "In-Reply-To: <" + id(chain.back()) + ">\r\nReferences:";
          for (size_t c = chain.size() > 10 ? chain.size() - 10 : 0; c < chain.size(); ++c)
            raw += "\r\n <" + id(chain[c]) + ">";
          raw += "\r\n";
        }
        raw += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nA line of text.\r\n";
        model::MessageMeta m;
        m.AccountID = "acct";
        m.Folder = sent ? "Sent" : "INBOX";
        m.UID = sent ? ++sentUID : ++inboxUID;
        m.Date = model::Instant::fromUnixMillisLocal(kBaseDate + int64_t{n} * 60000);
        m.Subject = "topic";
        m.Size = static_cast<int64_t>(raw.size());
        auto path = ctx.eml.Write(m.AccountID, m.Folder, m.UID, raw);
        if (!path) std::abort();
        m.Path = *path;
        if (!bigDone && !sent) bigUID = m.UID;
        rows.push_back(std::move(m));
        chain.push_back(n);
      }
      bigDone = true;
      if (rows.size() >= 5000 || n >= kMessages) {
        if (!ctx.mi.UpsertMetas(rows).ok()) std::abort();
        rows.clear();
      }
    }
  }
};

Store& store() {
  static Store s;
  return s;
}

void BuildKeys(benchmark::State& state) {
  auto& s = store();
  service::Threading threading(s.svc->context());
  size_t keyed = 0;
  for (auto _ : state) {
    auto n = threading.Fill();
    if (!n) state.SkipWithError(n.error().message().c_str());
    keyed = n ? *n : 0;
  }
  state.counters["messages"] = static_cast<double>(keyed);
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(keyed), benchmark::Counter::kIsRate);
}
BENCHMARK(BuildKeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenConversation(benchmark::State& state) {
  auto& s = store();
  std::vector<double> ms;
  size_t size = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = s.svc->GetConversation("acct", "INBOX", s.bigUID);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!c) state.SkipWithError(c.error().message().c_str());
    size = c ? c->size() : 0;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["messages"] = static_cast<double>(size);
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(OpenConversation)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void ListConversations(benchmark::State& state) {
  auto& s = store();
  const int64_t offset = state.range(0);
  size_t got = 0;
  for (auto _ : state) {
    auto p = s.svc->ListConversations("acct", "INBOX", offset, 100);
    if (!p) state.SkipWithError(p.error().message().c_str());
    got = p ? p->Items.size() : 0;
  }
  state.counters["rows"] = static_cast<double>(got);
}
BENCHMARK(ListConversations)->Arg(0)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
