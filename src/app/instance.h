// One running Kestro per data directory: the front that holds the directory's lock (the desktop
// window or `kestro serve`) listens on a private Unix socket, and later starts (a second window,
// a mailto: link, `kestro call`) hand their work to it instead of failing on the lock.
//
// The socket lives in an owner-only folder under $XDG_RUNTIME_DIR and is itself owner-only; both
// ends check the other's user id (SO_PEERCRED). One request per connection, one line of JSON each way:
//   {"op": "call", "method": M, "args": [...]} -> {"result": "JSON text"} | {"error": {...}}
//   {"op": "raise"}                           -> {} | {"url": U}   (U: the address of `kestro serve`)
//   {"op": "mailto", "uri": "mailto:..."}     -> the same as raise, once the compose tab is asked for
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/records.h"
#include "model/result.h"

namespace kestro::app {

using Json = nlohmann::ordered_json;

class App;
class Shell;

// The socket's path for a data directory: $XDG_RUNTIME_DIR/kestro/<digest of the path>.sock.
// Without $XDG_RUNTIME_DIR, /tmp/kestro-<uid>. The folder is made owner-only or refused.
Result<std::string> instanceSocketPath(const std::string& dataDir);

class InstanceServer {
 public:
  struct Handlers {
    App* app = nullptr;
    Shell* shell = nullptr;       // receives "compose:mailto" for a mailto: request
    std::function<Json()> raise;  // brings the front forward; its answer goes to the client
  };
  // Listens on path (a stale socket there is replaced: the caller holds the directory's lock).
  static Result<std::unique_ptr<InstanceServer>> start(const std::string& path, Handlers handlers);
  ~InstanceServer();
  // Stops listening and waits for the requests under way.
  void stop();

  struct Impl;

 private:
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends one request to the instance listening at path. nullopt when none listens there; an error
// when one does but the exchange fails or its owner is another user.
std::optional<Result<Json>> askInstance(const std::string& path, const Json& request);

// The same for the current data directory (storage::DataDir).
std::optional<Result<Json>> askCurrentInstance(const Json& request);

// Starts listening for the current data directory; errors are logged, the front runs on without it.
std::unique_ptr<InstanceServer> listenForOthers(InstanceServer::Handlers handlers);

}  // namespace kestro::app
