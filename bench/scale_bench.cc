// links: kestro_service
// One million messages: what a user with a very large mail store waits for. A plain program,
// not a Google Benchmark one, because the store takes a quarter of an hour to build and the
// figures at rest must come from a process that did not build it.
//
//   scale_bench [DIR [MESSAGES]]
//
// Builds DIR (default $KESTRO_BENCH_DIR_1M or /tmp/kestro-bench-1m) once with MESSAGES
// (default 1,000,000) rows in messages.db and documents in the search index, made from the
// real messages of $KESTRO_CORPUS (default ../shared/corpus): their subjects, senders and
// first 4,000 bytes of text, cycled, with UIDs, dates and folders of their own. Account "work"
// has INBOX (70 %) and Archive (20 %), account "home" has INBOX (10 %). Then it runs itself
// again on the finished store and prints, one per line:
//   start_to_ready_ms  NewAt plus the first page of the largest INBOX
//   rss_at_rest_mb     resident memory after that
//   terms_ready_ms     from the start until a first substring search has answered (it waits for
//                      the term lists, which load in the background)
//   list_offset_500k   p50/p95 ms of ListMessagesRange(work, INBOX, 500000, 100)
//   search <name>      p50/p95 ms of Search over all accounts (top hits with fragments)
//   index_check_ms     the search-index check that runs in the background at start
//   rss_after_mb       resident memory after all of the above
// With KESTRO_BENCH_HITS=FILE the hits of every search (identity and score) are written to
// FILE, so that two builds can be compared for identical results.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mime/parse.h"
#include "search/doc.h"
#include "search/index.h"
#include "service/service.h"
#include "storage/msg_index.h"

namespace fs = std::filesystem;
using namespace kestro;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

double rssMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Sample {
  std::string subject, from, fromName, text, snippet;
};

std::vector<Sample> corpusSamples(size_t most) {
  const fs::path root = fs::path(env("KESTRO_CORPUS", KESTRO_SOURCE_DIR "/../shared/corpus")) / "mail" / "real";
  std::vector<fs::path> files;
  if (fs::is_directory(root))
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && e.path().extension() == ".eml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<Sample> out;
  for (const auto& f : files) {
    if (out.size() == most) break;
    std::ifstream in(f, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    auto p = mail::mime::ParseRaw(ss.str());
    if (!p) continue;
    std::string text = p->Text.substr(0, 4000);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    out.push_back({p->Subject, p->From, p->FromName, std::move(text), p->Snippet});
  }
  return out;
}

bool build(const fs::path& dir, uint32_t total) {
  auto samples = corpusSamples(5000);
  if (samples.empty()) {
    std::fprintf(stderr, "scale_bench: no corpus messages under $KESTRO_CORPUS/mail/real\n");
    return false;
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto svc = service::Service::NewAt(dir.string());
  if (!svc) {
    std::fprintf(stderr, "scale_bench: %s\n", svc.error().message().c_str());
    return false;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<model::MessageMeta> batch;
  for (uint32_t i = 1; i <= total; ++i) {
    const Sample& s = samples[i % samples.size()];
    const uint32_t tenth = i % 10;
    model::MessageMeta m;
    m.AccountID = tenth == 0 ? "home" : "work";
    m.Folder = tenth == 0 || tenth > 2 ? "INBOX" : "Archive";
    m.UID = i;
    m.Subject = s.subject;
    m.From = s.from;
    m.FromName = s.fromName;
    m.Snippet = s.snippet;
    m.Seen = i % 7 != 0;
    m.Size = static_cast<int64_t>(s.text.size()) + 2000;
    m.Date = model::Instant::fromUnix(1300000000 + int64_t(i) * 400);
    search::Doc d;
    d.Account = m.AccountID;
    d.Folder = m.Folder;
    d.UID = m.UID;
    d.Subject = m.Subject;
    d.From = m.From;
    d.FromName = m.FromName;
    d.Body = s.text;
    d.Date = m.Date;
    d.Seen = m.Seen;
    batch.push_back(std::move(m));
    if (auto st = (*svc)->context().index.IndexDoc(d); !st.ok()) {
      std::fprintf(stderr, "scale_bench: index: %s\n", st.error().message().c_str());
      return false;
    }
    if (batch.size() == 2000 || i == total) {
      if (auto st = (*svc)->context().mi.UpsertMetas(batch); !st.ok()) {
        std::fprintf(stderr, "scale_bench: messages.db: %s\n", st.error().message().c_str());
        return false;
      }
      batch.clear();
    }
    if (i % 100000 == 0)
      std::fprintf(stderr, "scale_bench: %u messages, %.0f s\n", i,
                   Ms(std::chrono::steady_clock::now() - t0).count() / 1000);
  }
  (*svc)->Close();
  std::fprintf(stderr, "scale_bench: built %u messages in %.0f s\n", total,
               Ms(std::chrono::steady_clock::now() - t0).count() / 1000);
  std::ofstream(dir / "ready") << total;
  return true;
}

// p50 and p95 of n runs of f, in milliseconds.
std::pair<double, double> timed(int n, const std::function<bool()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!f()) return {-1, -1};
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

int measure(const fs::path& dir) {
  const auto t0 = std::chrono::steady_clock::now();
  auto svc = service::Service::NewAt(dir.string());
  if (!svc) {
    std::fprintf(stderr, "scale_bench: %s\n", svc.error().message().c_str());
    return 1;
  }
  auto first = (*svc)->ListMessagesRange("work", "INBOX", 0, 100);
  if (!first) {
    std::fprintf(stderr, "scale_bench: %s\n", first.error().message().c_str());
    return 1;
  }
  std::printf("start_to_ready_ms %.1f (INBOX of work: %lld messages)\n",
              Ms(std::chrono::steady_clock::now() - t0).count(), static_cast<long long>(first->Total));
  std::printf("rss_at_rest_mb %.0f\n", rssMB());
  std::fflush(stdout);
  if (auto h = (*svc)->Search("", "ernel"); !h) {
    std::fprintf(stderr, "scale_bench: %s\n", h.error().message().c_str());
    return 1;
  }
  std::printf("terms_ready_ms %.1f\n", Ms(std::chrono::steady_clock::now() - t0).count());

  auto list = timed(20, [&] {
    auto p = (*svc)->ListMessagesRange("work", "INBOX", 500000, 100);
    return p.ok() && p->Items.size() == 100;
  });
  std::printf("list_offset_500k p50 %.1f ms p95 %.1f ms\n", list.first, list.second);

  const std::pair<const char*, const char*> queries[] = {{"common-word", "the"},        {"word", "kernel"},
                                                         {"substring", "voic"},         {"short-substring", "ab"},
                                                         {"two-words", "mailing list"}, {"from", "from:linus"}};
  const std::string hitsFile = env("KESTRO_BENCH_HITS", "");
  std::ofstream hitsOut;
  if (!hitsFile.empty()) hitsOut.open(hitsFile);
  for (const auto& [name, q] : queries) {
    size_t hits = 0;
    std::vector<model::SearchHit> last;
    auto r = timed(7, [&] {
      auto h = (*svc)->Search("", q);
      if (h) hits = h->size();
      if (h) last = std::move(*h);
      return h.ok();
    });
    std::printf("search %-16s p50 %.1f ms p95 %.1f ms (%zu hits)\n", name, r.first, r.second, hits);
    std::fflush(stdout);
    if (hitsOut) {
      char score[64];
      for (const auto& h : last) {
        std::snprintf(score, sizeof score, "%.17g", h.Score);
        hitsOut << q << '\t' << h.Meta.AccountID << '\t' << h.Meta.Folder << '\t' << h.Meta.UID << '\t' << score << '\t'
                << h.Fragments.size() << '\n';
      }
    }
  }

  const auto c0 = std::chrono::steady_clock::now();
  auto check = (*svc)->RepairSearchIndex();
  if (!check) {
    std::fprintf(stderr, "scale_bench: check: %s\n", check.error().message().c_str());
    return 1;
  }
  std::printf("index_check_ms %.0f (indexed %lld, removed %lld)\n", Ms(std::chrono::steady_clock::now() - c0).count(),
              static_cast<long long>(check->Indexed), static_cast<long long>(check->Removed));
  std::printf("rss_after_mb %.0f\n", rssMB());
  (*svc)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 && std::string(argv[1]) != "--measure"
                           ? fs::path(argv[1])
                           : fs::path(env("KESTRO_BENCH_DIR_1M", "/tmp/kestro-bench-1m"));
  if (argc > 2 && std::string(argv[2]) == "--measure") return measure(dir);
  const uint32_t total = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 1000000;
  if (!fs::exists(dir / "ready") && !build(dir, total)) return 1;
  // A fresh process, so that memory at rest is not the builder's.
  std::fflush(nullptr);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string d = dir.string();
  execl(self.c_str(), self.c_str(), d.c_str(), "--measure", static_cast<char*>(nullptr));
  std::perror("scale_bench: exec");
  return 1;
}
