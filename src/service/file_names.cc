/*
 * Turns names found in mail into usable paths and writes files with plain POSIX calls. A caller
 * first cleans a name with safeFile, may then look for a free path with uniqueFilePath, and hands
 * the result to writeFile. Failures come back as errors naming the step and the path.
 */
#include "service/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model/file_name.h"

namespace kestro::service {

std::string safeFile(std::string_view name) {
  std::string out = model::replaceReservedFileChars(name);
  // ".." comes out as "__". The empty name is tested apart because the search finds nothing in it
  // either.
  if (!name.empty() && name.find_first_not_of('.') == std::string_view::npos) out.assign(out.size(), '_');
  return out;
}

namespace {

// 1: exists, 0: does not exist, -1: the check failed (errno kept).
int existsAt(const std::filesystem::path& p) {
  struct stat st;
  // lstat looks at a link itself, so a link whose target is gone still counts as existing.
  if (::lstat(p.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

}  // namespace

Result<std::filesystem::path> uniqueFilePath(const std::filesystem::path& path) {
  auto check = [](const std::filesystem::path& p) -> Result<bool> {
    const int r = existsAt(p);
    if (r < 0) return Error("stat " + p.string() + ": " + std::strerror(errno));
    return r == 1;
  };
  auto first = check(path);
  if (!first) return first.error();
  if (!*first) return path;
  const std::string leaf = path.filename().string();
  const auto dot = leaf.rfind('.');
  // The extension starts at the last dot: "a.tar.gz" becomes "a.tar (1).gz".
  const std::string ext = dot == std::string::npos ? "" : leaf.substr(dot);
  const std::string stem = dot == std::string::npos ? leaf : leaf.substr(0, dot);
  for (unsigned long n = 1;; ++n) {
    auto candidate = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
    auto taken = check(candidate);
    if (!taken) return taken.error();
    if (!*taken) return candidate;
  }
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // The mode counts only when the file is created, and the umask narrows it; an existing file
  // keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      Error e("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return e;
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error("close " + path + ": " + std::strerror(errno));
  return {};
}

Status ensureDir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) {
    struct stat st;
    // stat follows links, so a link to a folder passes. An existing folder keeps its mode.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + dir + ": not a directory");
  }
  return Error("mkdir " + dir + ": " + std::strerror(errno));
}

}  // namespace kestro::service
