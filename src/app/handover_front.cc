// A second start on a data directory hands its work to the Kestro already running there.
#include <iostream>

#include "app/fronts.h"
#include "app/instance.h"
#include "app/mailto.h"

namespace kestro::app {

namespace {

// The running Kestro's answer to request as an exit status; nullopt when none runs.
std::optional<int> handOver(const Json& request) {
  auto reply = askCurrentInstance(request);
  if (!reply) return std::nullopt;
  if (!reply->ok()) {
    std::cerr << "kestro: " << reply->error().message() << std::endl;
    return 1;
  }
  const Json& r = **reply;
  if (r.contains("error")) {
    std::cerr << "kestro: " << r["error"].value("error", std::string("failed")) << std::endl;
    return 1;
  }
  if (r.contains("url") && r["url"].is_string())
    std::cout << "Kestro is already serving this data directory on " << r["url"].get<std::string>() << std::endl;
  return 0;
}

}  // namespace

int runMailto(const std::string& uri, int argc, char** argv) {
  // Checked here too, so that a bad link is reported by the start that received it.
  if (auto fields = parseMailto(uri); !fields) {
    std::cerr << "kestro: " << fields.error().message() << std::endl;
    return 2;
  }
  if (auto done = handOver(Json{{"op", "mailto"}, {"uri", uri}})) return *done;
  return runDesktop(argc, argv);
}

int runDesktopOnce(int argc, char** argv) {
  if (auto done = handOver(Json{{"op", "raise"}})) return *done;
  return runDesktop(argc, argv);
}

}  // namespace kestro::app
