// links: kestro_app
// The browser front: a WebSocket client in this process, the server on its own thread.
// ServeRoundTrip: round trip of a trivial bound call (IsOffline), p50/p99.
// ServeLoad: 10,000 calls sent back to back on one WebSocket, then ten 20 MB messages answered
// with as much; the most threads seen while the calls ran and the resident memory before, at the
// largest and after (run a Release build: the sanitizers' own memory hides the figures).
#include <utility>  // before asio

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/app.h"
#include "app/serve.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// An app on a fresh data folder, served, with one WebSocket connected to it.
struct Served {
  std::filesystem::path dir;
  std::unique_ptr<kestro::app::App> app;
  std::unique_ptr<kestro::app::ServeFront> front;
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  explicit Served(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir);
    kestro::app::AppOptions o;
    o.dataDir = [d = dir]() -> kestro::Result<std::string> { return d.string(); };
    o.newService = [d = dir] { return kestro::service::Service::NewAt(d.string()); };
    o.startWatchers = false;
    app = std::make_unique<kestro::app::App>(o);
    front = std::move(*kestro::app::ServeFront::start(*app, {}));
    app->startup(front.get());
    (void)app->WaitReady();
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(front->port())});
    ws.handshake("127.0.0.1:" + std::to_string(front->port()), "/ws?token=" + front->token());
    ws.text(true);
  }
  ~Served() {
    ws.close(websocket::close_code::normal);
    front->stop();
    app->shutdown();
    app->waitIdle();
    std::filesystem::remove_all(dir);
  }
};

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Resident memory in MB, from /proc/self/status.
double rssMB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_ServeRoundTrip(benchmark::State& state) {
  Served s("kestro-bench");
  const std::string msg = R"({"id":1,"method":"IsOffline","args":[]})";
  std::vector<double> us;
  beast::flat_buffer buf;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    s.ws.write(asio::buffer(msg));
    s.ws.read(buf);
    buf.consume(buf.size());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_ServeRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_ServeLoad(benchmark::State& state) {
  Served s("kestro-load-bench");
  s.ws.read_message_max(64 * 1024 * 1024);
  const double before = rssMB();
  double largest = 0;
  int most = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) {
        most = std::max(most, threadCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    constexpr int kCalls = 10000;
    for (int i = 1; i <= kCalls; ++i)
      s.ws.write(asio::buffer(R"({"id":)" + std::to_string(i) + R"(,"method":"IsOffline"})"));
    beast::flat_buffer buf;
    for (int got = 0; got < kCalls;) {
      s.ws.read(buf);
      if (beast::buffers_to_string(buf.data()).find("\"id\"") != std::string::npos) ++got;
      buf.consume(buf.size());
    }
    done = true;
    watcher.join();
    for (int i = 0; i < 10; ++i) {
      s.ws.write(asio::buffer(R"({"id":1,"method":"GuessSettings","args":[")" + std::string(20 << 20, 'x') +
                            "@example.org\"]}"));
      s.ws.read(buf);
      buf.consume(buf.size());
      largest = std::max(largest, rssMB());
    }
    buf.shrink_to_fit();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["threads_most"] = most;
  state.counters["rss_before_mb"] = before;
  state.counters["rss_largest_mb"] = largest;
  state.counters["rss_after_mb"] = rssMB();
}
BENCHMARK(BM_ServeLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
