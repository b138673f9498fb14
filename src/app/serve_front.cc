// `kestro serve`: the App behind the browser front until SIGINT or SIGTERM.
#include <csignal>
#include <iostream>

#include "app/fronts.h"
#include "app/printable.h"
#include "app/serve.h"

namespace kestro::app {

int runServe(const ServeOptions& opts) {
  // Block the stop signals in every thread; this one waits for them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  App app;
  ServeConfig cfg;
  cfg.port = opts.port;
  auto front = ServeFront::start(app, cfg);
  if (!front.ok()) {
    std::cerr << "Error: " << front.error().message() << std::endl;
    return 1;
  }
  app.startup(front->get());
  std::cout << "Kestro is serving on " << (*front)->url() << std::endl
            << "Open that address in a browser on this computer; press Ctrl+C to stop." << std::endl;
  if (opts.open) {
    std::string output;
    if (auto st = runOpener({app.options().opener, (*front)->url()}, output); !st.ok())
      std::cerr << "could not open a browser: " << st.error().message() << std::endl;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*front)->stop();
  app.shutdown();
  app.waitIdle();
  return 0;
}

}  // namespace kestro::app
