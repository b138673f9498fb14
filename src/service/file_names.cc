#include "service/file_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kestro::service {

std::string safeFile(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool onlyDots = !name.empty();
  for (char c : name) {
    switch (c) {
      case '\0': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        out += '_';
        break;
      default:
        out += c;
    }
    if (c != '.') onlyDots = false;
  }
  if (onlyDots) out.assign(out.size(), '_');
  return out;
}

namespace {

// 1: exists, 0: does not exist, -1: the check failed (errno kept).
int existsAt(const std::filesystem::path& p) {
  struct stat st;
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
  const std::string ext = dot == std::string::npos ? "" : leaf.substr(dot);
  const std::string stem = dot == std::string::npos ? leaf : leaf.substr(0, dot);
  for (unsigned long n = 1;; ++n) {
    auto candidate = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
    auto taken = check(candidate);
    if (!taken) return taken.error();
    if (!*taken) return candidate;
  }
}

}  // namespace kestro::service
