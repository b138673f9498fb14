// `kestro serve`: the App behind the browser front until SIGINT or SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <thread>

#include "app/data_dir_lock.h"
#include "app/fronts.h"
#include "app/instance.h"
#include "app/printable.h"
#include "app/serve.h"
#include "platform/open_file.h"

namespace kestro::app {

namespace {

// A stop signal may land on any thread, including ones libraries started before this function
// could mask it: a handler (not a mask) turns it into a byte this thread waits for.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(stopPipe[1], &byte, 1);
}

void catchStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void waitForStopSignal() {
  char byte;
  while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int runServe(const ServeOptions& opts) {
  catchStopSignals();
  auto lock = DataDirLock::takeCurrent();
  if (!lock.ok()) {
    // The one already running may be a server: its address is what the user came for, and
    // nothing failed.
    if (auto reply = askCurrentInstance(Json{{"op", "raise"}});
        reply && reply->ok() && (*reply)->contains("url") && (**reply)["url"].is_string()) {
      std::cout << "Kestro is already serving this data directory on " << (**reply)["url"].get<std::string>()
                << std::endl;
      return 0;
    }
    std::cerr << "Error: " << lock.error().message() << std::endl;
    return 1;
  }

  App app;
  ServeConfig cfg;
  cfg.port = opts.port;
  auto front = ServeFront::start(app, cfg);
  if (!front.ok()) {
    std::cerr << "Error: " << front.error().message() << std::endl;
    return 1;
  }
  app.startup(front->get());
  const std::string url = (*front)->url();
  auto others = listenForOthers({&app, front->get(), [url] { return Json{{"url", url}}; }});
  // A core that failed to start (its stores unusable) ends the server: a page without it could
  // only show errors.
  std::atomic<bool> coreFailed{false};
  std::thread coreWatch([&] {
    if (auto st = app.WaitReady(); !st.ok()) {
      std::cerr << "Error: " << st.error().message() << std::endl;
      coreFailed = true;
      onStopSignal(0);
    }
  });
  std::cout << "Kestro is serving on " << (*front)->url() << std::endl
            << "Open that address in a browser on this computer; press Ctrl+C to stop." << std::endl;
  if (opts.open) {
    std::string output;
    if (auto st = platform::runOpener({app.options().opener, (*front)->url()}, output); !st.ok())
      std::cerr << "could not open a browser: " << st.error().message() << std::endl;
  }
  waitForStopSignal();
  others.reset();
  (*front)->stop();
  coreWatch.join();
  app.shutdown();
  app.waitIdle();
  return coreFailed ? 1 : 0;
}

}  // namespace kestro::app
