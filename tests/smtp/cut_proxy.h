// A loopback relay in front of a real server that breaks the connection at a chosen point, for
// the faults a real server does not produce on demand. It counts the client's bytes (TLS or not)
// and, once they reach `threshold`, either cuts at once (DuringUpload) or cuts at the server's
// next answer without passing it on (BeforeAnswer). One connection; runs on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kestro::testing {

class CutProxy {
 public:
  enum class Cut { DuringUpload, BeforeAnswer };

  CutProxy(int upstreamPort, size_t threshold, Cut cut) : threshold_(threshold), cut_(cut) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, upstreamPort] { run(upstreamPort); });
  }
  ~CutProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  bool cut() const { return cut_done_; }

 private:
  void run(int upstreamPort) {
    pollfd lp{listener_, POLLIN, 0};
    // Every wait has a deadline: a minute for the client to come.
    if (::poll(&lp, 1, 60000) <= 0 || stop_) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstreamPort));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, server);
    ::close(client);
    ::close(server);
  }
  void relay(int client, int server) {
    size_t up = 0;
    char buf[16384];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 60000) <= 0) return;
      if (fds[0].revents) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) return;
        up += static_cast<size_t>(n);
        if (::write(server, buf, static_cast<size_t>(n)) != n) return;
        if (cut_ == Cut::DuringUpload && up >= threshold_) return cutNow();
      }
      if (fds[1].revents) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) return;
        if (cut_ == Cut::BeforeAnswer && up >= threshold_) return cutNow();
        if (::write(client, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }
  void cutNow() { cut_done_ = true; }

  int listener_ = -1;
  int port_ = 0;
  size_t threshold_;
  Cut cut_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_done_{false};
  std::thread thread_;
};

}  // namespace kestro::testing
