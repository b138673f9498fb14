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

// Port 143 (IMAP's own) and 1143 (a local bridge's, as Proton's) start in plain text and upgrade
// with STARTTLS; every other port speaks TLS from the first byte.
bool startTLSPort(uint16_t port);

class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // TCP within connectTimeout, then a TLS handshake verified against the system's trusted roots
  // (OpenSSL's default paths, so SSL_CERT_FILE is honoured) and the host name or IP address,
  // offering the application protocol "imap". With startTLS the plain-text greeting is read and
  // STARTTLS asked for first (the greeting is then consumed). Each step is bounded by stallLimit.
  // Failures in words with codes: no-starttls, tls-expected (no plain-text greeting in time),
  // not-tls (plain text where TLS was expected), cert-untrusted (the detail is the host), timeout.
  Status connect(const std::string& host, uint16_t port, std::chrono::milliseconds connectTimeout,
                 std::chrono::milliseconds stallLimit, bool startTLS = false);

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
