/*
 * Runs a one-shot HTTP server on a plain socket for the end of a browser sign-in. The listener is
 * opened first, so that its port is known, and then waitForCode accepts connections one after
 * another under a single overall deadline. Each request is cut down to its target and language
 * header, and the query decides whether it is the redirect. The first request that carries a
 * result gets a page from signInPage, closes the listening socket and settles the returned Result.
 */
#include "auth/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "auth/loopback_page.h"
#include "auth/pkce.h"
#include "model/percent.h"

namespace kestro::auth {

namespace {

// Takes the errno value as an argument, so that a caller can save it before a cleanup call
// overwrites it.
Error listenerFailed(int err) {
  return Error::wrap("loopback listener", Error(std::strerror(err)), errc::kMsListenerFailed);
}

// Checked before each read, so the buffer can pass this limit by at most one 2048-byte chunk.
constexpr size_t kMaxRequestBytes = 16 * 1024;
// How long one connection may take to send its request line and headers.
constexpr auto kRequestTime = std::chrono::seconds(10);

// Gives poll its timeout. A passed deadline gives 0, and so does less than a millisecond left,
// because the cast truncates. The upper clamp of one day (86,400,000 ms) keeps a distant deadline
// within int.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000));
}

// send may take only part of the data, so the loop drops what was sent and goes on with the rest.
// MSG_NOSIGNAL turns a closed browser connection into an error instead of a SIGPIPE that would end
// the process. An error drops the rest silently, so the sign-in's result does not depend on the
// page arriving.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Content-Length counts bytes, not characters, which matters because the translated pages hold
// multi-byte UTF-8.
void answer(int fd, int status, std::string_view reason, const std::string& body) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                           "Connection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  sendAll(fd, head + body);
}

struct Request {
  std::string target;          // "/?code=...", empty for anything that is not a complete GET in time
  std::string acceptLanguage;  // what the browser would like the page's words in
};

// The value of one header among the lines after the request line; empty when absent.
std::string headerValue(std::string_view head, std::string_view name) {
  // Starting at the first newline skips the request line.
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const size_t start = at + 1;
    // The head is cut before its blank line, so the last header has no newline and npos is lowered
    // to the end of the text.
    const size_t end = std::min(head.find('\n', start), head.size());
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    // The colon's position is compared first, which proves that the line holds at least
    // name.size() characters before std::equal reads them. For "accept-language" the colon must be
    // at index 15.
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      return std::string(v);
    }
    at = end;
  }
  return {};
}

Request readRequest(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string buf;
  char chunk[2048];
  // Reads until a blank line, with CRLF or bare LF endings, since one recv may bring only part of
  // the head.
  while (buf.find("\r\n\r\n") == std::string::npos && buf.find("\n\n") == std::string::npos) {
    if (buf.size() > kMaxRequestBytes) return {};
    pollfd p{fd, POLLIN, 0};
    // Computed afresh on each round, so a client that sends a byte at a time cannot stretch the
    // deadline.
    const int ms = remainingMs(deadline);
    if (ms <= 0) return {};
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    buf.append(chunk, static_cast<size_t>(n));
  }
  const auto eol = buf.find_first_of("\r\n");
  const std::string line = buf.substr(0, eol);
  if (line.rfind("GET ", 0) != 0) return {};
  // In "GET /?code=a HTTP/1.1" the target starts at 4 and the next space is at 12, so 8 characters
  // are taken.
  const auto sp = line.find(' ', 4);
  if (sp == std::string::npos) return {};
  const size_t headEnd = std::min(buf.find("\r\n\r\n"), buf.find("\n\n"));
  return {line.substr(4, sp - 4), headerValue(std::string_view(buf).substr(0, headEnd), "accept-language")};
}

}  // namespace

// Walks the pairs between ampersands and decodes each name before comparing; the first of repeated
// names wins. For "a=1&b=2" the pairs end at 3 and 7, and the next start, 8, is past the size and
// ends the loop.
std::string queryParam(std::string_view query, std::string_view name) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, amp - at);
    const size_t eq = pair.find('=');
    if (model::percentDecode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? "" : model::percentDecode(pair.substr(eq + 1), true);
    at = amp + 1;
  }
  return {};
}

// Tells a present but empty parameter ("code=") from a missing one, which queryParam reports alike
// as an empty string.
bool hasQueryParam(std::string_view query, std::string_view name) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, amp - at);
    if (model::percentDecode(pair.substr(0, pair.find('=')), true) == name) return true;
    at = amp + 1;
  }
  return false;
}

Result<LoopbackListener> LoopbackListener::open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listenerFailed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // a free port chosen by the system
  socklen_t len = sizeof addr;
  // getsockname writes the port the system picked back into addr, which until then holds 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may change errno.
    const int e = errno;
    ::close(fd);
    return listenerFailed(e);
  }
  // The descriptor now belongs to the listener; moving it into the Result sets the source's fd_ to
  // -1, so the temporary's destructor does not close it.
  return LoopbackListener(fd, ntohs(addr.sin_port));
}

LoopbackListener::~LoopbackListener() {
  close();
}

// Setting fd_ to -1 makes a second call harmless, as when the destructor runs after waitForCode
// has closed the socket.
void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::string> LoopbackListener::waitForCode(const std::string& state,
                                                  std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return Error("loopback listener closed", std::string(errc::kMsListenerFailed));
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ms = remainingMs(deadline);
    if (ms <= 0)
      return Error::withCause("no reply from the browser in time",
                              Error("time limit reached", std::string(errc::kTimeout)), errc::kMsBrowserTimeout);
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return listenerFailed(errno);
    if (r == 0) continue;  // the deadline check above ends the wait
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A connection gets ten seconds to send its request or what is left of the whole wait,
    // whichever is shorter. With four seconds left it gets four, and a silent connection cannot
    // use up a longer wait.
    const auto connDeadline = std::min(deadline, std::chrono::steady_clock::now() + kRequestTime);
    const Request request = readRequest(conn, connDeadline);
    const std::string& target = request.target;
    const auto page = [&](SignInOutcome o) { return signInPage(o, request.acceptLanguage); };
    const auto q = target.find('?');
    // This view points into request.target, so request must live as long as query is used.
    const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
    if (!hasQueryParam(query, "code") && !hasQueryParam(query, "error")) {
      // An empty target means that no complete GET arrived, so the connection is closed without an
      // answer.
      if (!target.empty()) answer(conn, 404, "Not Found", "<!doctype html><title>Kestro</title>");
      ::close(conn);
      continue;
    }
    // From here on this is the redirect: whatever it says, the listener takes no other.
    Result<std::string> out = Error("");
    // The state is compared before anything else is used, so neither an error nor a code from
    // another sign-in is passed on. A reply without a state compares as an empty string.
    if (!constantTimeEqual(queryParam(query, "state"), state)) {
      answer(conn, 400, "Bad Request", page(SignInOutcome::Foreign));
      out = Error("the browser's reply does not belong to this sign-in (state mismatch)",
                  std::string(errc::kMsStateMismatch));
    } else if (hasQueryParam(query, "error")) {
      answer(conn, 200, "OK", page(SignInOutcome::Failed));
      std::string e = queryParam(query, "error");
      const std::string d = queryParam(query, "error_description");
      // With error "access_denied" and description "Cancelled" the text becomes "access_denied:
      // Cancelled"; without a description the error stands alone.
      if (!d.empty()) e += ": " + d;
      out = Error::wrap("the sign-in page refused", Error(e), errc::kMsSignInRefused);
    } else if (queryParam(query, "code").empty()) {
      answer(conn, 400, "Bad Request", page(SignInOutcome::Failed));
      out = Error::wrap("the sign-in page refused", Error("the browser's reply carries an empty code"),
                        errc::kMsSignInRefused);
    } else {
      answer(conn, 200, "OK", page(SignInOutcome::Finished));
      out = queryParam(query, "code");
    }
    ::close(conn);
    // Closed for refusals as well as for success, so a further call to waitForCode returns the
    // "listener closed" error and a new sign-in needs a new listener.
    close();
    return out;
  }
}

}  // namespace kestro::auth
