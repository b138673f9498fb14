// A scripted plain-text server on loopback for connection faults real servers do not produce: it
// greets (or stays silent), answers each client line by the first rule whose prefix it starts
// with (case-insensitive), and stays silent on a line no rule answers, keeping the connection open
// until it is destroyed. Serves connections one after another on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestro::testing {

class LineServer {
 public:
  using Rules = std::vector<std::pair<std::string, std::string>>;  // prefix -> reply (with CR LF)

  LineServer(std::string greeting, Rules rules) : greeting_(std::move(greeting)), rules_(std::move(rules)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LineServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Every line the clients sent, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < count_.load(); ++i) out.push_back(seen_[i]);
    return out;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }
  void serve(int fd) {
    if (!greeting_.empty()) (void)::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    std::string buf;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (count_ < seen_.size()) seen_[count_++] = line;
        for (const auto& [prefix, reply] : rules_) {
          if (!startsWith(line, prefix)) continue;
          (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          break;
        }
      }
    }
  }
  static bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
             return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           });
  }

  std::string greeting_;
  Rules rules_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::string> seen_ = std::vector<std::string>(64);
  std::atomic<size_t> count_{0};
};

}  // namespace kestro::testing
