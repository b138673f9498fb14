// links: kestro_app
// The browser front under load: 10,000 calls sent back to back on one WebSocket, then ten 20 MB
// messages answered with as much. Reports the most threads seen while the calls ran and the
// resident memory before, at the largest and after (run a Release build: the sanitizers' own
// memory hides the figures).
#include <utility>  // before asio

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/serve.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Each entry of /proc/self/task is one thread of this process, so the main thread and the watcher
// below count too. Names that start with a dot are skipped, and the result is 0 when the directory
// cannot be opened.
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
  // A line such as "VmRSS:   204800 kB" gives 200: stod skips the blanks and stops at the unit.
  // Without such a line the result is 0.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_ServeLoad(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestro-load-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  kestro::app::AppOptions o;
  o.dataDir = [dir]() -> kestro::Result<std::string> { return dir.string(); };
  o.newService = [dir] { return kestro::service::Service::NewAt(dir.string()); };
  o.startWatchers = false;
  kestro::app::App app(o);
  auto front = kestro::app::ServeFront::start(app, {});
  app.startup(front->get());
  (void)app.WaitReady();
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>((*front)->port())});
  ws.handshake("127.0.0.1:" + std::to_string((*front)->port()), "/ws?token=" + (*front)->token());
  ws.text(true);
  // Beast refuses messages over 16 MB by default, which the 20 MB replies would exceed.
  ws.read_message_max(64 * 1024 * 1024);
  const double before = rssMB();
  double largest = 0;
  int most = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    // Only this thread writes the plain int `most`; the main thread reads it after the join.
    std::thread watcher([&] {
      while (!done) {
        most = std::max(most, threadCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    constexpr int kCalls = 10000;
    for (int i = 1; i <= kCalls; ++i)
      ws.write(asio::buffer(R"({"id":)" + std::to_string(i) + R"(,"method":"IsOffline"})"));
    beast::flat_buffer buf;
    // Replies are counted by their "id", in whatever order they come; messages without one are
    // read and passed over.
    for (int got = 0; got < kCalls;) {
      ws.read(buf);
      if (beast::buffers_to_string(buf.data()).find("\"id\"") != std::string::npos) ++got;
      // read appends to the buffer, so a message left in it would be counted again with the next.
      buf.consume(buf.size());
    }
    done = true;
    watcher.join();
    for (int i = 0; i < 10; ++i) {
      ws.write(asio::buffer(R"({"id":1,"method":"GuessSettings","args":[")" + std::string(20 << 20, 'x') +
                            "@example.org\"]}"));
      ws.read(buf);
      buf.consume(buf.size());
      // Client and server share this process, so the figure includes the client's receive buffer.
      largest = std::max(largest, rssMB());
    }
    // consume keeps the capacity; giving it back here keeps the client's buffer out of the last
    // figure.
    buf.shrink_to_fit();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["threads_most"] = most;
  state.counters["rss_before_mb"] = before;
  state.counters["rss_largest_mb"] = largest;
  state.counters["rss_after_mb"] = rssMB();
  // The directory goes last, once the app is idle.
  ws.close(websocket::close_code::normal);
  (*front)->stop();
  app.shutdown();
  app.waitIdle();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServeLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
