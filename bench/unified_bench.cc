// links: kestro_service
// The list of all inboxes over 3 accounts × 100,000 messages, through the Service as the page
// calls it, side by side with one folder of the same store: the first rows after opening (key
// lists still to read), and pages at random offsets of the whole list. A plain program.
//
//   unified_bench [MESSAGES_PER_ACCOUNT [PAGES]]
//
// Prints one line per measure: name, then milliseconds (p50/p95/max for the paging ones).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "service/service.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace fs = std::filesystem;
using namespace kestro;

namespace {

constexpr int64_t kBaseDate = 1600000000000;
const char* kAccounts[] = {"work", "home", "lists"};

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of this process: on a machine shared with other work the wall clock also counts
// the waits for a core.
double cpuMs() {
  return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool seed(const std::string& dir, int perAccount) {
  auto svc = service::Service::NewAt(dir);
  if (!svc) {
    std::fprintf(stderr, "open: %s\n", svc.error().message().c_str());
    return false;
  }
  auto& ctx = (*svc)->context();
  std::mt19937 rng(42);
  for (const char* id : kAccounts) {
    model::Account a;
    a.ID = id;
    a.Name = a.Email = std::string(id) + "@kestro.test";
    a.Username = a.Email;
    a.IMAPHost = a.SMTPHost = "127.0.0.1";
    a.IMAPPort = a.SMTPPort = 1;
    a.Color = "#0F6CBD";
    if (!ctx.kv.SaveAccount(a)) return false;
    for (auto [name, special] : {std::pair{"INBOX", "inbox"}, std::pair{"Sent", "sent"}}) {
      model::Folder f;
      f.Name = f.Display = name;
      f.Special = special;
      f.Delim = "/";
      if (!ctx.kv.SaveFolder(id, f)) return false;
    }
    std::vector<model::MessageMeta> batch;
    // The accounts' messages interleave in time, each a little differently.
    int64_t date = kBaseDate;
    for (int i = 1; i <= perAccount + perAccount / 10; ++i) {
      model::MessageMeta m;
      m.AccountID = id;
      m.Folder = i <= perAccount ? "INBOX" : "Sent";
      m.UID = static_cast<uint32_t>(i);
      date += 20000 + static_cast<int64_t>(rng() % 600000);
      m.Date = model::Instant::fromUnixMillisLocal(date);
      m.From = "someone" + std::to_string(rng() % 500) + "@example.org";
      m.FromName = "Someone " + std::to_string(rng() % 500);
      m.To = std::string(id) + "@kestro.test";
      m.Subject = "Message " + std::to_string(i) + " about the quarterly numbers";
      m.Snippet = "Hello, here is what we talked about on the phone earlier today, with the figures.";
      m.Seen = rng() % 10 != 0;
      m.Flagged = rng() % 50 == 0;
      m.Size = 4000 + static_cast<int64_t>(rng() % 50000);
      batch.push_back(std::move(m));
      if (batch.size() == 10000) {
        if (!ctx.mi.UpsertMetas(batch)) return false;
        batch.clear();
      }
    }
    if (!batch.empty() && !ctx.mi.UpsertMetas(batch)) return false;
  }
  (*svc)->Close();
  return true;
}

void paging(const char* name, int pages, int64_t total, int64_t size,
            const std::function<Result<model::MessagePage>(int64_t, int64_t)>& page) {
  std::mt19937 rng(7);
  std::vector<double> ms;
  for (int i = 0; i < pages; ++i) {
    const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(std::max<int64_t>(1, total - size)));
    const auto t0 = std::chrono::steady_clock::now();
    auto p = page(off, size);
    ms.push_back(msSince(t0));
    if (!p || static_cast<int64_t>(p->Items.size()) != std::min(size, total - off)) {
      std::fprintf(stderr, "%s: page at %lld failed\n", name, static_cast<long long>(off));
      std::exit(1);
    }
  }
  std::printf("%-34s p50 %7.2f  p95 %7.2f  max %7.2f ms  (%d pages of %lld)\n", name, pct(ms, 0.5), pct(ms, 0.95),
              pct(ms, 1.0), pages, static_cast<long long>(size));
}

}  // namespace

int main(int argc, char** argv) {
  const int perAccount = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int pages = argc > 2 ? std::atoi(argv[2]) : 300;
  if (perAccount <= 0 || pages <= 0) {
    std::fprintf(stderr, "usage: unified_bench [MESSAGES_PER_ACCOUNT [PAGES]]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("kestro-unified-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto t0 = std::chrono::steady_clock::now();
  if (!seed(dir.string(), perAccount)) return 1;
  std::printf("%-34s %9.0f ms  (3 accounts x %d in INBOX, %d in Sent)\n", "seed", msSince(t0), perAccount,
              perAccount / 10);

  auto svc = service::Service::NewAt(dir.string());
  if (!svc) return 1;
  auto& s = **svc;
  // The page's first request: 600 rows and the total, with nothing read yet.
  t0 = std::chrono::steady_clock::now();
  double c0 = cpuMs();
  auto first = s.ListUnifiedRange("inboxes", 0, 600);
  const double firstMs = msSince(t0), firstCpu = cpuMs() - c0;
  if (!first || first->Total != 3LL * perAccount) {
    std::fprintf(stderr, "first page: %s\n", first ? "wrong total" : first.error().message().c_str());
    return 1;
  }
  std::printf("%-34s %9.2f ms  (cpu %.2f ms; 600 rows of %lld)\n", "all inboxes: first rows (cold)", firstMs, firstCpu,
              static_cast<long long>(first->Total));
  // The first page deep in the list reads the three key lists (the page asks for one such row
  // right after its first rows, so that the user's first scroll finds them read).
  t0 = std::chrono::steady_clock::now();
  c0 = cpuMs();
  auto deep = s.ListUnifiedRange("inboxes", first->Total / 2, 100);
  if (!deep || deep->Items.size() != 100) return 1;
  std::printf("%-34s %9.2f ms  (cpu %.2f ms; 100 rows at %lld)\n", "all inboxes: first deep page (cold)", msSince(t0),
              cpuMs() - c0, static_cast<long long>(first->Total / 2));
  t0 = std::chrono::steady_clock::now();
  auto one = s.ListMessagesRange("work", "INBOX", 0, 600);
  std::printf("%-34s %9.2f ms  (600 rows)\n", "one inbox: first rows (cold)", msSince(t0));
  if (!one) return 1;

  const int64_t total = first->Total;
  for (int64_t size : {int64_t{100}, int64_t{1000}}) {
    paging(size == 100 ? "all inboxes: page at random offset" : "all inboxes: window at random offset", pages, total,
           size, [&](int64_t off, int64_t n) { return s.ListUnifiedRange("inboxes", off, n); });
    paging(size == 100 ? "one inbox: page at random offset" : "one inbox: window at random offset", pages, perAccount,
           size, [&](int64_t off, int64_t n) { return s.ListMessagesRange("work", "INBOX", off, n); });
  }
  for (const char* kind : {"unread", "flagged"}) {
    t0 = std::chrono::steady_clock::now();
    auto head = s.ListUnifiedRange(kind, 0, 600);
    if (!head) return 1;
    std::printf("%-34s %9.2f ms  (600 rows of %lld)\n", (std::string("all ") + kind + ": first rows").c_str(),
                msSince(t0), static_cast<long long>(head->Total));
    paging((std::string("all ") + kind + ": page at random offset").c_str(), std::max(1, pages / 10), head->Total, 100,
           [&](int64_t off, int64_t n) { return s.ListUnifiedRange(kind, off, n); });
  }
  s.Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
