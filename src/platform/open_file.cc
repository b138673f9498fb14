/*
 * Starts the desktop's opener as a child process and turns the way it ended into a status.
 * OpenFile prepares the argument and calls runOpener, which spawns the child with its output on a
 * pipe, gathers that text for up to about five seconds and reports the exit. OpenFile then logs
 * the text and sorts a failure into one of two error codes, partly by the wording of runOpener's
 * message.
 */
#include "platform/open_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <unicode/utf8.h>

// Handed to posix_spawnp, so the opener runs with this process's environment.
extern char** environ;

namespace kestro::platform {
namespace {

// The %q form of a text for error messages.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    char buf[8];
    if (c < 0) {
      // An ill-formed sequence can span several bytes, and each is escaped by itself: a lone 0xFF
      // becomes \xff.
      for (int32_t k = start; k < i; ++k) {
        std::snprintf(buf, sizeof buf, "\\x%02x", p[k]);
        out += buf;
      }
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out + "\"";
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Appends to output without clearing it, so text already there counts toward the cap below.
Status runOpener(const std::vector<std::string>& argv, std::string& output) {
  if (argv.empty()) return Error("exec: no program");
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child applies these actions in order: the pipe must be copied onto descriptors 1 and 2
  // before everything from 3 up is closed. The copies do not carry the close-on-exec flag set by
  // pipe2.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The opened application must not inherit our sockets and files, nor our signal mask or an
  // ignored SIGPIPE.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set stored above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH when the name has no slash, and returns the error number instead of setting
  // errno, hence strerror(rc) below.
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  }
  // Checked before an append, so output can pass it by almost one buffer: from 65535 bytes, a full
  // read of 4096 gives 69631.
  constexpr size_t kMaxOutput = 64 * 1024;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  bool exited = false;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipefd[0], POLLIN, 0};
    // The 20 ms timeout also paces the waitpid check while the opener prints nothing.
    if (::poll(&p, 1, 20) > 0) {
      const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      // Past the cap the bytes are still read but dropped, so that a talkative opener does not
      // block on a full pipe.
      if (n > 0 && output.size() < kMaxOutput) output.append(buf, static_cast<size_t>(n));
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
  }
  // Drain what is already there without waiting for children that keep the pipe open.
  ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0 && output.size() < kMaxOutput;)
    output.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (!exited) {
    // Someone must still wait for the child, or it would stay a zombie after it ends; pid is
    // captured by value because this function returns first.
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return okStatus();
  }
  // OpenFile compares this text with "exit status 3", so a change of wording here must be made
  // there too.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return okStatus();
}

Status OpenFile(std::string_view path, const std::function<void(const std::string&)>& log) {
  // xdg-open takes any argument starting with "-" for an option and refuses it.
  std::string arg(path);
  // "-a.pdf" becomes "./-a.pdf", which names the same file; messages keep the path as it was
  // given.
  if (!arg.empty() && arg.front() == '-') arg.insert(0, "./");
  std::string output;
  const Status st = runOpener({"xdg-open", arg}, output);
  const std::string words(trimRight(output));
  // Logged before the status is looked at, so warnings from a successful opener are kept too.
  if (log && !words.empty()) log("xdg-open " + quoted(path) + ": " + words);
  if (st.ok()) return st;
  const std::string context = "open " + quoted(path) + " with default app";
  const Error cause(words.empty() ? st.error().message() : st.error().message() + ": " + words);
  // xdg-open ends with 3 when it found no way to open the file; under a desktop that hands the
  // file to gio it ends with 4 and gio's words say why.
  const bool noApp = st.error().message() == "exit status 3" ||
                     words.find("Failed to find default application") != std::string::npos ||
                     words.find("no method available") != std::string::npos;
  return Error::wrap(context, cause, noApp ? errc::kOpenNoApplication : errc::kOpenFailed);
}

}  // namespace kestro::platform
