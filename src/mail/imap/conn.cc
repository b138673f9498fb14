/*
 * Puts blocking calls with time limits on top of Boost.Asio's asynchronous operations. connect,
 * readSome and write start one operation at a time and give it to Impl::run, which drives the
 * io_context on the calling thread until the handler fires, the deadline passes or interrupt() is
 * called. connect has to succeed first; it resolves, opens TCP, optionally upgrades with STARTTLS,
 * then does the TLS handshake. The open flag and the stream belong to the thread doing the I/O,
 * and only the atomic interrupted flag is shared with others.
 */
#include "mail/imap/conn.h"

#include <utility>  // before asio: awaitable.hpp uses std::exchange

#include <atomic>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "model/connect_error_codes.h"

namespace kestro::mail::imap {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The order of the members matters: stream refers to ioc and ctx, and being declared after them it
// is destroyed before them.
struct Conn::Impl {
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::unique_ptr<ssl::stream<tcp::socket>> stream;
  // Nothing sets this back to false, so an interrupted Conn is finished for good, connect
  // included.
  std::atomic<bool> interrupted{false};
  bool open = false;

  enum class Outcome { Done, Timeout, Interrupted };

  // Runs one started operation until it completes, the deadline passes or interrupt() is called;
  // an unfinished operation is cancelled by closing the socket and drained before returning.
  template <typename Start>
  Outcome run(Start start, std::optional<Clock::time_point> deadline, bool keepOnTimeout = false) {
    bool done = false;
    // An io_context that ran out of work or was stopped stays stopped, and its run calls return at
    // once until it is restarted.
    ioc.restart();
    start([&done] { done = true; });
    Outcome out = Outcome::Done;
    while (!done) {
      // Tested before each turn, so an interrupt() that came before run started still ends the
      // operation, although the restart above wiped out its stop().
      if (interrupted.load()) {
        out = Outcome::Interrupted;
        break;
      }
      if (deadline && Clock::now() >= *deadline) {
        out = Outcome::Timeout;
        break;
      }
      if (deadline)
        ioc.run_one_until(*deadline);
      else
        ioc.run_one();
      // Reached after a stop() or when no work was left. Restarting leads back to the flag and
      // deadline tests at the top of the loop.
      if (ioc.stopped() && !done) ioc.restart();
    }
    // The handler writes through references to done and to the caller's locals, and a read fills
    // the caller's buffer. Returning before it has run would leave it writing to a dead stack
    // frame, so the operation is cancelled and then waited for.
    if (!done) {
      error_code ignored;
      if (out == Outcome::Timeout && keepOnTimeout) {
        // cancel ends the pending operation but leaves the socket connected, and open stays true.
        if (stream) stream->lowest_layer().cancel(ignored);
      } else {
        if (stream) stream->lowest_layer().close(ignored);
        open = false;
      }
      ioc.restart();
      while (!done) ioc.run_one();
    }
    return out;
  }
};

Conn::Conn() : impl_(std::make_unique<Impl>()) {}
Conn::~Conn() {
  close();
}

namespace {

// Four ways of losing the peer share one text; stream_truncated is a TCP close without the TLS
// closing message. For TLS errors OpenSSL's short reason is used, and connect passes that text on
// to plainTextAnswer, so changing the wording here can break the match there.
std::string describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe)
    return "connection closed by the server";
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    std::string reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))
                             ? ERR_reason_error_string(static_cast<unsigned long>(ec.value()))
                             : buf;
    return "tls: " + reason;
  }
  return ec.message();
}

// OpenSSL reads a plain-text reply as a TLS record header and complains about its fields. With "*
// OK", for instance, the space and the "O" land where the version number belongs.
bool plainTextAnswer(const std::string& why) {
  return why.find("wrong version number") != std::string::npos ||
         why.find("packet length too long") != std::string::npos ||
         why.find("record layer failure") != std::string::npos;
}

// Rounds up, so a short limit isn't shown as zero: 1500 ms gives (1500 + 999) / 1000 = "2 s", and
// 1 ms gives "1 s".
std::string seconds(std::chrono::milliseconds d) {
  return std::to_string((d.count() + 999) / 1000) + " s";
}

// words is the message, detail (the server or host) becomes the cause, and code is what callers
// test.
Error inWords(const std::string& words, const std::string& detail, std::string_view code) {
  return Error::withCause(words, Error(detail), code);
}

}  // namespace

bool startTLSPort(uint16_t port) {
  return port == 143 || port == 1143;
}

Status Conn::connect(const std::string& host, uint16_t port, std::chrono::milliseconds connectTimeout,
                     std::chrono::milliseconds stallLimit, bool startTLS) {
  Impl& m = *impl_;
  error_code ec;
  m.ctx.set_verify_mode(ssl::verify_peer, ec);
  m.ctx.set_default_verify_paths(ec);
  if (ec) return Error("tls: cannot load the trusted roots: " + ec.message());
  SSL_CTX_set_min_proto_version(m.ctx.native_handle(), TLS1_2_VERSION);
  // The SSL object copies its settings from ctx when it is created, so the verify mode and the
  // minimum version have to be set before this line.
  m.stream = std::make_unique<ssl::stream<tcp::socket>>(m.ioc, m.ctx);
  SSL* ssl = m.stream->native_handle();

  // Host name or IP address checked by OpenSSL during the handshake.
  error_code aec;
  (void)asio::ip::make_address(host, aec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // No error from make_address means host is a literal IP address. It is then compared with the
  // certificate's address entries, and no server name is sent, since that TLS extension carries
  // host names only. For names, wildcards covering just part of a label, such as "im*", are not
  // accepted.
  if (!aec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Error("tls: cannot set the address to verify");
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) return Error("tls: cannot set the host name to verify");
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  // ALPN wire format: a length byte, 4, then the four letters. The server's choice isn't checked,
  // so one that ignores ALPN still connects.
  static const unsigned char alpn[] = {4, 'i', 'm', 'a', 'p'};
  SSL_set_alpn_protos(ssl, alpn, sizeof alpn);

  // One deadline covers both lookup and TCP: with a 10 s limit, a lookup taking 4 s leaves 6 s for
  // connecting.
  auto connectDeadline = Clock::now() + connectTimeout;
  tcp::resolver resolver(m.ioc);
  tcp::resolver::results_type endpoints;
  error_code rec;
  auto out = m.run(
      [&](auto done) {
        resolver.async_resolve(host, std::to_string(port),
                               [&, done](const error_code& e, tcp::resolver::results_type r) {
                                 rec = e;
                                 endpoints = std::move(r);
                                 done();
                               });
      },
      connectDeadline);
  if (out == Impl::Outcome::Interrupted) return Error("interrupted", std::string(kInterrupted));
  if (out == Impl::Outcome::Timeout) {
    resolver.cancel();
    return Error("looking up " + host + ": no answer within " + seconds(connectTimeout), std::string(errc::kTimeout));
  }
  if (rec) return Error("lookup " + host + ": " + rec.message());

  // Tries the resolved addresses in turn until one accepts, all within what is left of the
  // deadline.
  out = m.run(
      [&](auto done) {
        asio::async_connect(m.stream->lowest_layer(), endpoints, [&, done](const error_code& e, const tcp::endpoint&) {
          rec = e;
          done();
        });
      },
      connectDeadline);
  if (out == Impl::Outcome::Interrupted) return Error("interrupted", std::string(kInterrupted));
  if (out == Impl::Outcome::Timeout)
    return Error("could not connect within " + seconds(connectTimeout), std::string(errc::kTimeout));
  if (rec) return Error(rec.message());
  // Set once TCP is up, before any encryption. readSome and write go through the TLS layer, so
  // they are of use only after connect has returned success.
  m.open = true;
  error_code nd;
  // Sends short command lines without waiting to fill a packet. A failure costs only speed and is
  // ignored.
  m.stream->lowest_layer().set_option(tcp::no_delay(true), nd);
  const std::string server = host + ":" + std::to_string(port);

  if (startTLS) {
    // Plain text until the upgrade: the greeting, then STARTTLS and its tagged answer.
    std::string pending;
    // Returns one line without its CRLF and keeps the rest in pending for the next call: "* OK
    // hi\r\nK0" gives "* OK hi" and leaves "K0". It reads from next_layer(), the bare socket,
    // because TLS has not begun. The deadline is for the whole line, not for each read.
    const auto line = [&](Clock::time_point deadline) -> Result<std::string> {
      while (pending.find("\r\n") == std::string::npos) {
        if (pending.size() > 64 * 1024) return Error("the server's line is too long");
        char buf[4096];
        size_t n = 0;
        auto o = m.run(
            [&](auto done) {
              m.stream->next_layer().async_read_some(asio::buffer(buf), [&, done](const error_code& e, size_t k) {
                rec = e;
                n = k;
                done();
              });
            },
            deadline);
        if (o == Impl::Outcome::Interrupted) return Error("interrupted", std::string(kInterrupted));
        if (o == Impl::Outcome::Timeout) return Error("i/o timeout", std::string(errc::kTimeout));
        if (rec) return Error(describe(rec), std::string(kConnClosed));
        pending.append(buf, n);
      }
      const size_t end = pending.find("\r\n");
      std::string l = pending.substr(0, end);
      pending.erase(0, end + 2);
      return l;
    };
    auto greeting = line(Clock::now() + stallLimit);
    if (!greeting) {
      close();
      // A server that speaks TLS from the start waits silently for the client's first message, so
      // silence here gets its own code instead of a plain timeout.
      if (greeting.error().is(errc::kTimeout))
        return inWords("the server sent no greeting within " + seconds(stallLimit) +
                           "; it may expect TLS from the first byte (port 993)",
                       server, errc::kTLSExpected);
      return Error::wrap("reading the greeting", greeting.error());
    }
    // rfind with position 0 tests for a prefix. "* PREAUTH" is refused too: STARTTLS is only valid
    // before authentication.
    if (greeting->rfind("* OK", 0) != 0) {
      close();
      if (greeting->rfind("* BYE", 0) == 0) return Error("server refused the connection: " + *greeting);
      return Error("unexpected greeting from the server: " + greeting->substr(0, 200));
    }
    static const std::string ask = "K0 STARTTLS\r\n";
    auto o = m.run(
        [&](auto done) {
          asio::async_write(m.stream->next_layer(), asio::buffer(ask), [&, done](const error_code& e, size_t) {
            rec = e;
            done();
          });
        },
        Clock::now() + stallLimit);
    if (o == Impl::Outcome::Interrupted) return Error("interrupted", std::string(kInterrupted));
    if (o == Impl::Outcome::Timeout || rec) {
      close();
      return o == Impl::Outcome::Timeout ? Error("i/o timeout", std::string(errc::kTimeout)) : Error(describe(rec));
    }
    // Fixed once for all lines, so a stream of untagged lines cannot extend the wait.
    const auto answerBy = Clock::now() + stallLimit;
    while (true) {
      auto l = line(answerBy);
      if (!l) {
        close();
        if (l.error().is(errc::kTimeout))
          return inWords("no answer to STARTTLS within " + seconds(stallLimit), server, errc::kTimeout);
        return Error::wrap("STARTTLS", l.error());
      }
      if (l->rfind("K0 ", 0) != 0) continue;  // untagged lines before the answer
      if (l->rfind("K0 OK", 0) == 0) break;
      close();
      // Any tagged answer but OK ends up here. substr(3) drops the tag, so "K0 NO disabled" is
      // shown as "NO disabled".
      return inWords("the server offers no STARTTLS, so the connection cannot be encrypted (it answered: " +
                         l->substr(3, 200) + ")",
                     server, errc::kNoStartTLS);
    }
    // Bytes after the answer would be injected ahead of TLS: refused.
    if (!pending.empty()) {
      close();
      return Error("the server sent data after its STARTTLS answer");
    }
  }

  out = m.run(
      [&](auto done) {
        m.stream->async_handshake(ssl::stream_base::client, [&, done](const error_code& e) {
          rec = e;
          done();
        });
      },
      Clock::now() + stallLimit);
  if (out == Impl::Outcome::Interrupted) return Error("interrupted", std::string(kInterrupted));
  if (out == Impl::Outcome::Timeout)
    return inWords("no answer to the TLS handshake within " + seconds(stallLimit), server, errc::kTimeout);
  if (rec) {
    // Looked at before the error text because it names the exact certificate problem, such as an
    // expired one. X509_V_OK means the handshake failed for some other reason.
    long vr = SSL_get_verify_result(ssl);
    close();
    if (vr != X509_V_OK)
      return inWords("the certificate of " + host +
                         " is not trusted (tls: certificate verify failed: " + X509_verify_cert_error_string(vr) + ")",
                     host, errc::kCertUntrusted);
    const std::string why = describe(rec);
    if (plainTextAnswer(why))
      return inWords("the server does not speak TLS on this port (it answered in plain text); it may need STARTTLS",
                     server, errc::kNotTLS);
    return Error(why);
  }
  return {};
}

Result<size_t> Conn::readSome(char* buf, size_t size, std::optional<Clock::time_point> deadline, bool keepOnTimeout) {
  Impl& m = *impl_;
  if (!m.open || !m.stream) return Error("connection closed", std::string(kConnClosed));
  error_code ec;
  size_t n = 0;
  auto out = m.run(
      [&](auto done) {
        m.stream->async_read_some(asio::buffer(buf, size), [&, done](const error_code& e, size_t k) {
          ec = e;
          n = k;
          done();
        });
      },
      deadline, keepOnTimeout);
  // run has already closed the socket after an interrupt, and after a timeout unless keepOnTimeout
  // was set, so neither return calls close().
  if (out == Impl::Outcome::Interrupted) return Error("interrupted", std::string(kInterrupted));
  if (out == Impl::Outcome::Timeout) return Error("i/o timeout", std::string(errc::kTimeout));
  if (ec && !(keepOnTimeout && ec == asio::error::operation_aborted && m.open)) {
    close();
    return Error(describe(ec), std::string(kConnClosed));
  }
  return n;
}

// Completes only when all of data is sent. The bytes are not copied, so data must stay valid until
// the return. A timeout always closes the connection, since part of a command may already be out
// and the stream could not be resumed at a known point.
Status Conn::write(std::string_view data, std::optional<Clock::time_point> deadline) {
  Impl& m = *impl_;
  if (!m.open || !m.stream) return Error("connection closed", std::string(kConnClosed));
  error_code ec;
  auto out = m.run(
      [&](auto done) {
        asio::async_write(*m.stream, asio::buffer(data.data(), data.size()), [&, done](const error_code& e, size_t) {
          ec = e;
          done();
        });
      },
      deadline);
  if (out == Impl::Outcome::Interrupted) return Error("interrupted", std::string(kInterrupted));
  if (out == Impl::Outcome::Timeout) return Error("i/o timeout", std::string(errc::kTimeout));
  if (ec) {
    close();
    return Error(describe(ec), std::string(kConnClosed));
  }
  return {};
}

// The flag is set before the stop. The other way round, run could wake, restart the context, find
// no flag and go back to waiting. The socket itself is left to the I/O thread, which closes it in
// run.
void Conn::interrupt() {
  impl_->interrupted.store(true);
  impl_->ioc.stop();
}

// Can be called repeatedly: errors are ignored and the stream object stays allocated. It touches
// the socket directly, so other threads should use interrupt() instead.
void Conn::close() {
  Impl& m = *impl_;
  if (m.stream) {
    error_code ignored;
    m.stream->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    m.stream->lowest_layer().close(ignored);
  }
  m.open = false;
}

// Reports what this side knows; a close by the server shows only after a read or write has failed.
bool Conn::isOpen() const {
  return impl_->open;
}

}  // namespace kestro::mail::imap
