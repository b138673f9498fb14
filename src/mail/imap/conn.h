// One TLS connection with time limits on every read and write. Only this file pair knows the
// network library; the protocol layers above see bytes, errors and deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::mail::imap {

using Clock = std::chrono::steady_clock;

// Error codes of a read or write that ran past its deadline (kestro::errc::kTimeout), of one
// ended by interrupt() and of a closed connection.
inline constexpr std::string_view kInterrupted = errc::kInterrupted;
inline constexpr std::string_view kConnClosed = errc::kConnClosed;

class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // TCP within connectTimeout, then a TLS handshake verified against the system's trusted roots
  // (OpenSSL's default paths, so SSL_CERT_FILE is honoured) and the host name or IP address,
  // offering the application protocol "imap". The handshake is bounded by stallLimit.
  Status connect(const std::string& host, uint16_t port, std::chrono::milliseconds connectTimeout,
                 std::chrono::milliseconds stallLimit);

  // Reads what is available (at least one byte). A deadline of nullopt waits for ever (until
  // interrupt()). End of stream and resets are errors with code kConnClosed. A read that runs
  // past its deadline closes the connection, unless keepOnTimeout: then it is only cancelled.
  Result<size_t> readSome(char* buf, size_t size, std::optional<Clock::time_point> deadline,
                          bool keepOnTimeout = false);
  Status write(std::string_view data, std::optional<Clock::time_point> deadline);

  // From any thread: the current and every later read or write ends with code kInterrupted.
  void interrupt();
  // Closes the socket without a TLS goodbye.
  void close();
  bool isOpen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::mail::imap
