// The browser front: the embedded interface and the bound methods and events over HTTP and a
// WebSocket on 127.0.0.1 only. Every request carries the per-run token (query "token", header
// "X-Kestro-Token" or the cookie set when the page was opened with it); requests from another
// origin or for another host are refused.
//
// WebSocket protocol (text frames of JSON):
//   page -> {"id": N, "method": "Name", "args": [ ... ]}
//   core -> {"id": N, "result": VALUE} | {"id": N, "error": "text"}
//   core -> {"event": "name"} | {"event": "name", "payload": VALUE}
// Scripts may also POST a JSON array of arguments to /api/call/Name (200 with the result, 422
// with the error text). The token is checked from the request line and headers, before any body
// is read. Calls run on a fixed pool of workers, so one call waiting on a stalled server holds
// only its own connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/shell.h"

namespace kestro::app {

struct ServeConfig {
  int port = 0;                          // 0: any free port
  std::string token;                     // empty: a fresh random one
  size_t maxHeader = 16 * 1024;          // request line and headers
  size_t maxBody = 64 * 1024 * 1024;     // HTTP request body (a message with attachments)
  size_t maxMessage = 64 * 1024 * 1024;  // one WebSocket message
  size_t workers = 8;                    // threads that run calls; the I/O thread only reads and writes
};

class ServeFront : public Shell {
 public:
  // Binds 127.0.0.1:port and starts serving on a thread of its own.
  static Result<std::unique_ptr<ServeFront>> start(App& app, ServeConfig cfg);
  ~ServeFront() override;

  int port() const;
  const std::string& token() const;
  std::string url() const;  // http://127.0.0.1:PORT/?token=TOKEN
  // Stops accepting and closes every connection; idempotent.
  void stop();

  void sendEvent(const std::string& name, const Json* payload) override;
  Result<std::string> chooseFolder(const std::string& title) override;

  struct Impl;

 private:
  explicit ServeFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::app
