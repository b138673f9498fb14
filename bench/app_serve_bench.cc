// links: kestro_app
// Round trip of a trivial bound call (IsOffline) through the browser front: a WebSocket client in
// this process, the server on its own thread, the call on a task of its own. Reports p50/p99.
#include <utility>  // before asio

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>

#include "app/app.h"
#include "app/serve.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

void BM_ServeRoundTrip(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestro-bench-" + std::to_string(::getpid()));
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
  const std::string msg = R"({"id":1,"method":"IsOffline","args":[]})";
  std::vector<double> us;
  beast::flat_buffer buf;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ws.write(asio::buffer(msg));
    ws.read(buf);
    buf.consume(buf.size());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  ws.close(websocket::close_code::normal);
  (*front)->stop();
  app.shutdown();
  app.waitIdle();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServeRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
