/*
 * Writes a page to a new temporary file and passes it to the opener program, and relocates the
 * data directory to a folder picked in a dialog or typed in. Both folder routes end in the same
 * setDataDir call and differ in where the folder comes from and what is checked first. Failures
 * come back as Error values, and the shell, when there is one, also gets log lines about the
 * printed file.
 */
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

#include "platform/open_file.h"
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
  // A failed or short read falls back to a weaker number, which is enough because openPrintable
  // retries a name that is taken.
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(::getpid() ^ std::rand());
  return std::to_string(r);
}

}  // namespace

Result<std::string> openPrintable(App& app, const std::string& html) {
  const std::string dir = tempDir();
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    path = dir + "/kestro-print-" + randomDigits() + ".html";
    // O_EXCL refuses a name that already exists, even as a symlink, and 0600 keeps the page
    // readable by this user alone.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error::wrap("create temp", Error("open " + dir + "/kestro-print-*.html: " + std::strerror(errno)));
  for (size_t off = 0; off < html.size();) {
    const ssize_t n = ::write(fd, html.data() + off, html.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may overwrite errno.
      const Error cause("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return Error::wrap("write temp", cause);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  std::error_code ec;
  // TMPDIR may be relative; if this fails, the path stays as it was.
  if (auto abs = std::filesystem::absolute(path, ec); !ec) path = abs.string();
  Shell* shell = app.shell();
  if (shell) shell->logInfo("OpenPrintable: wrote " + std::to_string(html.size()) + " bytes to " + path);
  std::string output;
  if (auto st = platform::runOpener({app.options().opener, path}, output); !st.ok()) {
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
