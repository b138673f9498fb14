// The loopback listener that receives the browser's redirect at the end of a sign-in. It binds
// 127.0.0.1 on a free port, answers one redirect (the one carrying the sign-in's result) with a
// short page and closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "model/result.h"

namespace kestro::auth {

class LoopbackListener {
 public:
  static Result<LoopbackListener> open();
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }

  // Waits until the deadline for the redirect and gives its authorization code. Requests that
  // carry no sign-in result (a favicon, a stray connection) are answered 404 and waiting goes
  // on. A reply whose state differs from `state` is refused; a reply with an error gives
  // "ERROR: DESCRIPTION". The listener is closed once a reply has been taken.
  Result<std::string> waitForCode(const std::string& state, std::chrono::steady_clock::time_point deadline);

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  void close();
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The value of one parameter of a URL query ("a=1&b=2"), percent-decoded; empty when absent.
std::string queryParam(std::string_view query, std::string_view name);
bool hasQueryParam(std::string_view query, std::string_view name);

}  // namespace kestro::auth
