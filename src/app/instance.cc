/*
 * Lets a second start on a data directory pass one JSON request to the process already running
 * there, over a Unix socket. Both sides derive the socket path from the directory, so they meet
 * without any other configuration. The listening side runs one accept thread and one worker thread
 * per connection; each connection carries one request line and one reply line, then closes. The
 * asking side keeps "nobody is running" (nullopt) apart from "asking failed" (an error), and
 * callers depend on that difference.
 */
#include "app/instance.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>

#include "app/mailto.h"
#include "app/methods.h"
#include "app/shell.h"
#include "storage/data_dir.h"

namespace kestro::app {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequest = 256 * 1024 * 1024;  // arguments of a message with attachments
// Applied separately to reading a request and to sending its reply, so the time a method takes to
// run counts against neither.
constexpr auto kRequestDeadline = 30s;

// Reads errno, so call it before anything else can change that value.
std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// An owner-only folder of ours, made when missing; anything else there is refused.
Result<void> privateFolder(const std::string& dir) {
  // An existing entry is not an error here; the checks below decide whether it is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(sysError("create " + dir));
  // lstat does not follow links, so a symbolic link fails the directory test even when it points
  // to a folder of this user.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error(sysError(dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return Error(dir + " is not a folder of this user; the running Kestro cannot be reached safely");
  // Tightens a folder that group or others can enter: 0755 & 077 is 055, not zero, so it becomes
  // 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Error(sysError("chmod " + dir));
  return {};
}

// The kernel records these credentials for the connection, so the peer cannot choose what is
// reported. Callers treat nullopt as a refusal.
std::optional<uid_t> peerUid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >=. A path in /run/user/1000/kestro has 21 + 1 + 32 +
  // 5 = 59 characters.
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits for fd to be ready for events until the deadline (none when deadline is max).
bool waitReady(int fd, short events, Clock::time_point deadline) {
  // True can also mean a hangup or socket error; the send or recv that follows reports which.
  // False means the deadline passed or poll itself failed.
  while (true) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // Capped at a minute so the value fits an int; a longer wait goes round the loop again with
      // the time left recomputed.
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

Result<void> writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!waitReady(fd, POLLOUT, deadline)) return Error("the other side did not read in time");
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(sysError("send"));
    }
    // send may take only part of the data; the rest goes out on the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One line (without its "\n"); the end of the stream also ends it.
Result<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  char buf[64 * 1024];
  while (true) {
    if (!waitReady(fd, POLLIN, deadline)) return Error("no answer in time");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(sysError("receive"));
    }
    // A stream closed without sending anything yields an empty line, which both callers then
    // reject as invalid JSON.
    if (n == 0) return line;
    const auto nl = std::string_view(buf, static_cast<size_t>(n)).find('\n');
    // Bytes after the newline in the same block are dropped, which fits a protocol of one line
    // each way.
    line.append(buf, nl == std::string_view::npos ? static_cast<size_t>(n) : nl);
    if (nl != std::string_view::npos) return line;
    if (line.size() > kMaxRequest) return Error("request too large");
  }
}

// Same nesting that the asking side unpacks: an "error" object holding an "error" text.
Json failure(const std::string& text) {
  return Json{{"error", Json{{"error", text}}}};
}

}  // namespace

// The name is a hash of the directory string, byte for byte, so both sides must pass the same
// spelling: "/a" and "/a/" give different sockets. Hashing also keeps the name short and free of
// slashes however long the directory is.
Result<std::string> instanceSocketPath(const std::string& dataDir) {
  std::string base;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    base = std::string(run) + "/kestro";
  } else {
    base = "/tmp/kestro-" + std::to_string(::geteuid());
  }
  if (auto ok = privateFolder(base); !ok) return ok.error();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(dataDir.data()), dataDir.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string name;
  // The first 16 digest bytes give 32 hex digits; a byte 0xAF adds "a", then "f".
  for (size_t i = 0; i < 16; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 15];
  }
  return base + "/" + name + ".sock";
}

// Shared by the accept thread and the workers through a plain pointer, so it must stay at one
// address until stop() has joined them all.
struct InstanceServer::Impl {
  std::string path;
  Handlers handlers;
  int listenFd = -1;
  // One byte written to the second end wakes the accept thread from a poll that has no timeout.
  int stopPipe[2] = {-1, -1};
  std::thread acceptor;
  std::mutex mu;
  struct Worker {
    std::thread thread;
    // Shared with the thread itself, and set as its last step, so joining a worker marked done
    // hardly waits.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  std::atomic<bool> stopped{false};

  // Runs on a worker thread, possibly several at once, so the handlers are called concurrently. A
  // request that is not an object gets an empty op and ends as unknown.
  Json answer(const Json& req) {
    const std::string op = req.is_object() ? req.value("op", "") : "";
    if (op == "call") {
      if (!handlers.app) return failure("this Kestro runs no methods");
      const Json method = req.value("method", Json());
      const Json args = req.value("args", Json());
      if (!method.is_string() || !args.is_array())
        return failure("a call needs a method name and an array of arguments");
      auto r = invoke(*handlers.app, method.get<std::string>(), args);
      // A method's own failure travels under "error" and its value under "result", so the caller
      // can tell them apart.
      if (!r) return Json{{"error", errorReply(r.error())}};
      return Json{{"result", *r}};
    }
    if (op == "raise") return handlers.raise ? handlers.raise() : Json::object();
    if (op == "mailto") {
      auto fields = parseMailto(req.value("uri", ""));
      if (!fields) return failure(fields.error().message());
      // The compose event goes out before the window is raised. With no shell the link is still
      // checked, but no event is sent.
      if (handlers.shell) handlers.shell->sendEvent("compose:mailto", &*fields);
      return handlers.raise ? handlers.raise() : Json::object();
    }
    return failure("unknown request");
  }

  void serve(int fd) {
    const auto deadline = Clock::now() + kRequestDeadline;
    Json reply;
    // Filesystem permissions keep others out already; the user id is checked all the same.
    if (auto uid = peerUid(fd); !uid || *uid != ::geteuid()) {
      reply = failure("refused: the caller is another user");
    } else if (auto line = readLine(fd, deadline); !line) {
      reply = failure(line.error().message());
    } else {
      // With exceptions switched off, bad input gives a discarded value, so it becomes a reply
      // instead of an exception escaping the thread.
      Json req = Json::parse(*line, nullptr, false);
      reply = req.is_discarded() ? failure("the request is not JSON") : answer(req);
    }
    (void)writeAll(fd, reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                   Clock::now() + kRequestDeadline);
    ::close(fd);
  }

  void acceptLoop() {
    while (!stopped) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a stop wins over a connection that is waiting at the same
      // moment.
      if (p[1].revents) return;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      // Threads of answered requests are joined as new ones come.
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, fd, done] {
                           serve(fd);
                           done->store(true);
                         }),
                         done});
    }
  }
};

// The caller must already hold the lock on the data directory: the socket file at this path is
// removed without asking whether anyone listens on it.
Result<std::unique_ptr<InstanceServer>> InstanceServer::start(const std::string& path, Handlers handlers) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->handlers = std::move(handlers);
  auto addr = unixAddress(path);
  if (!addr) return addr.error();
  impl->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return Error(sysError("socket"));
  // Left behind by a front that did not end cleanly; the caller's lock says none listens there.
  ::unlink(path.c_str());
  // bind creates the socket file, so the mask has to be in place beforehand; the later chmod alone
  // would leave a moment with wider permissions.
  const mode_t old = ::umask(077);
  const int bound = ::bind(impl->listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(impl->listenFd, 16) != 0) {
    // The message is built before close, which may change errno.
    const std::string err = sysError("listen on " + path);
    ::close(impl->listenFd);
    return Error(err);
  }
  if (::pipe2(impl->stopPipe, O_CLOEXEC) != 0) {
    ::close(impl->listenFd);
    return Error(sysError("pipe"));
  }
  // The Impl lives on the heap, so this pointer stays valid when its unique_ptr moves into the
  // server below.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceServer::~InstanceServer() {
  stop();
}

void InstanceServer::stop() {
  // Only the first call does the work, so an explicit stop followed by the destructor is fine.
  if (impl_->stopped.exchange(true)) return;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(impl_->stopPipe[1], &byte, 1);
  // Once the accept thread has ended no worker can be added, so the list taken below is complete.
  impl_->acceptor.join();
  ::close(impl_->listenFd);
  ::unlink(impl_->path.c_str());
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  // Waits for requests still being answered, so stopping can last as long as a running method. The
  // handlers must remain usable until then.
  for (auto& w : workers) w.thread.join();
  ::close(impl_->stopPipe[0]);
  ::close(impl_->stopPipe[1]);
}

std::optional<Result<Json>> askInstance(const std::string& path, const Json& request) {
  auto addr = unixAddress(path);
  if (!addr) return Result<Json>(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Result<Json>(Error(sysError("socket")));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int err = errno;
    ::close(fd);
    // No socket file, or one left with no listener: nobody is running, and the caller may do the
    // work itself.
    if (err == ENOENT || err == ECONNREFUSED) return std::nullopt;
    // close may have overwritten errno, and sysError reads it.
    errno = err;
    return Result<Json>(Error(sysError("connect to the running Kestro at " + path)));
  }
  // Every return from here on goes through this, so the descriptor is closed exactly once.
  const auto done = [fd](Result<Json> r) {
    ::close(fd);
    return std::optional<Result<Json>>(std::move(r));
  };
  if (auto uid = peerUid(fd); !uid || *uid != ::geteuid())
    return done(Error("the socket " + path + " belongs to another user; refused"));
  // A call may run as long as its method does (a synchronisation); the rest answer at once.
  const bool call = request.value("op", "") == "call";
  if (auto w = writeAll(fd, request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                        Clock::now() + kRequestDeadline);
      !w)
    return done(Error::wrap("the running Kestro", w.error()));
  ::shutdown(fd, SHUT_WR);
  // The max deadline makes poll wait without limit; a server that dies still ends the wait,
  // because its socket closes.
  auto line = readLine(fd, call ? Clock::time_point::max() : Clock::now() + kRequestDeadline);
  if (!line) return done(Error::wrap("the running Kestro", line.error()));
  Json reply = Json::parse(*line, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return done(Error("the running Kestro answered with no reply"));
  return done(std::move(reply));
}

// A failure to find the directory or path comes back as an error, not nullopt, so it is not
// mistaken for "none runs".
std::optional<Result<Json>> askCurrentInstance(const Json& request) {
  auto dir = storage::DataDir();
  if (!dir) return Result<Json>(Error::wrap("data directory", dir.error()));
  auto path = instanceSocketPath(*dir);
  if (!path) return Result<Json>(path.error());
  return askInstance(*path, request);
}

// Failure is reported on stderr and returned as null, leaving the caller to carry on without a
// listener. Keep the result alive: destroying it stops the listening.
std::unique_ptr<InstanceServer> listenForOthers(InstanceServer::Handlers handlers) {
  auto dir = storage::DataDir();
  Result<std::string> path = dir ? instanceSocketPath(*dir) : Result<std::string>(dir.error());
  Result<std::unique_ptr<InstanceServer>> server =
      path ? InstanceServer::start(*path, std::move(handlers)) : Result<std::unique_ptr<InstanceServer>>(path.error());
  if (!server) {
    std::cerr << "other starts cannot reach this Kestro: " << server.error().message() << std::endl;
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace kestro::app
