/*
 * Works out the user's folders from the environment, the password database and the user-dirs.dirs
 * file. The other lookups build on homeDir, except tempDir; downloadsDir reads the file from
 * configDir and lets parseUserDirs pick the entry, with a fixed folder name as the fallback.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestro::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Keeps a lone slash, so "///" becomes "/" and not an empty path.
std::string stripSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string homeDir() {
  if (std::string h = env("HOME"); !h.empty()) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for no fixed limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    // pw_dir points into buf, so the path is copied into the returned string before buf goes away.
    return found->pw_dir;
  }
  return {};
}

std::string configDir() {
  if (std::string x = env("XDG_CONFIG_HOME"); !x.empty() && x.front() == '/') return x;
  const std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.config";
}

std::string tempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

std::string parseUserDirs(const std::string& text, const std::string& name, const std::string& home) {
  const std::string key = "XDG_" + name + "_DIR";
  std::string result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    if (line.compare(i, key.size(), key) != 0) continue;
    i = line.find_first_not_of(" \t", i + key.size());
    // Requiring "=" after the key turns away longer names that merely begin with it.
    if (i == std::string::npos || line[i] != '=') continue;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line[i] != '"') continue;
    ++i;
    std::string value;
    bool relative = false;
    // "$HOME" must end at a slash, the closing quote or the line's end; "$HOMEX/a" falls to the
    // next branch and is skipped.
    if (line.compare(i, 5, "$HOME") == 0 && (i + 5 == line.size() || line[i + 5] == '/' || line[i + 5] == '"')) {
      relative = true;
      i += 5;
    } else if (i >= line.size() || line[i] != '/') {
      continue;
    }
    bool closed = false;
    for (; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    std::string path = relative ? home + value : value;
    // The last assignment wins, as when the file is sourced by a shell.
    result = stripSlashes(path) == stripSlashes(home) ? std::string() : stripSlashes(path);
  }
  return result;
}

std::string downloadsDir() {
  const std::string home = homeDir();
  if (home.empty()) return {};
  if (const std::string cfg = configDir(); !cfg.empty()) {
    std::ifstream f(cfg + "/user-dirs.dirs");
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      if (std::string d = parseUserDirs(ss.str(), "DOWNLOAD", home); !d.empty()) return d;
    }
  }
  return home + "/Downloads";
}

}  // namespace kestro::platform
