#include "app/data_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestro::app {

// The storage module owns the data directory; until its DataDir lands the shell resolves the
// default location the same way ($XDG_CONFIG_HOME or ~/.config, pointer file first).
Result<std::string> defaultDataDir() {
  namespace fs = std::filesystem;
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    config = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    config = std::string(h) + "/.config";
  else
    return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  std::string dir;
  if (std::ifstream in(config + "/kestro-location.conf"); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    dir = ss.str();
    const auto b = dir.find_first_not_of(" \t\r\n\v\f");
    dir = b == std::string::npos ? "" : dir.substr(b, dir.find_last_not_of(" \t\r\n\v\f") - b + 1);
  }
  if (dir.empty()) dir = config + "/Kestro";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Error("mkdir " + dir + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

Result<std::string> defaultSetDataDir(const std::string&) {
  return Error("SetDataDir: not available yet");
}

}  // namespace kestro::app
