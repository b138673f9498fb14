#include "app/printable.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/text.h"

extern char** environ;

namespace kestro::app {

namespace {

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string randomDigits() {
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(::getpid() ^ std::rand());
  return std::to_string(r);
}

}  // namespace

// Openers that stay running (a browser started in the foreground) are reaped in the background.
Status runOpener(const std::vector<std::string>& argv, std::string& output) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error(std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  bool exited = false;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0 && output.size() < 64 * 1024) output.append(buf, static_cast<size_t>(n));
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
  }
  // Drain what is already there without waiting for children that keep the pipe open.
  ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0 && output.size() < 64 * 1024;)
    output.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (!exited) {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return okStatus();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return okStatus();
}

Result<std::string> openPrintable(App& app, const std::string& html) {
  const std::string dir = tempDir();
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    path = dir + "/kestro-print-" + randomDigits() + ".html";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error::wrap("create temp", Error("open " + dir + "/kestro-print-*.html: " + std::strerror(errno)));
  for (size_t off = 0; off < html.size();) {
    const ssize_t n = ::write(fd, html.data() + off, html.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error cause("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return Error::wrap("write temp", cause);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(path, ec); !ec) path = abs.string();
  Shell* shell = app.shell();
  if (shell) shell->logInfo("OpenPrintable: wrote " + std::to_string(html.size()) + " bytes to " + path);
  std::string output;
  if (auto st = runOpener({app.options().opener, path}, output); !st.ok()) {
    const std::string text = "open " + path + " failed: " + st.error().message() + ": " + output;
    if (shell) shell->logError(text);
    // The interface still gets the path with the error.
    return Error(text);
  }
  return path;
}

Result<std::string> chooseDataDir(App& app) {
  Shell* shell = app.shell();
  if (!shell) return Error("no window to show the folder dialog in");
  auto chosen = shell->chooseFolder("Alege folderul pentru fișierele Kestro");
  if (!chosen.ok()) return chosen.error();
  if (chosen->empty()) return std::string();
  return app.options().setDataDir(*chosen);
}

Result<std::string> moveDataDir(App& app, const std::string& folder) {
  const std::string path(platform::trimSpace(folder));
  if (path.empty()) return Error("folder gol", std::string(errc::kFolderEmpty));
  if (!std::filesystem::path(path).is_absolute())
    return Error::wrap("calea nu este absolută", Error(path), errc::kPathNotAbsolute);
  return app.options().setDataDir(path);
}

}  // namespace kestro::app
