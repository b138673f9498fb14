// Helpers for the shell's tests: a recording shell and Apps with injectable construction.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/methods.h"
#include "support/testing.h"

namespace kestro::app::testing {

// Records what the App sends through its shell.
class RecordingShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::optional<Json> payload;
  };
  void sendEvent(const std::string& name, const Json* payload) override {
    std::lock_guard lock(mu);
    events.push_back({name, payload ? std::optional<Json>(*payload) : std::nullopt});
    cv.notify_all();
  }
  void setMenu(const Menu& m) override {
    std::lock_guard lock(mu);
    menus.push_back(m);
  }
  void logError(const std::string& t) override {
    std::lock_guard lock(mu);
    errors.push_back(t);
  }
  void logInfo(const std::string& t) override {
    std::lock_guard lock(mu);
    infos.push_back(t);
  }
  Result<std::string> chooseFolder(const std::string& title) override {
    std::lock_guard lock(mu);
    dialogTitles.push_back(title);
    return folderAnswer;
  }
  std::vector<Event> eventsNamed(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<Menu> menus;
  std::vector<std::string> errors, infos, dialogTitles;
  Result<std::string> folderAnswer = std::string();
};

// A gate the test opens when it wants construction to end.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Options whose data directory is dir and whose Service is built there.
inline AppOptions optionsAt(const std::string& dir) {
  AppOptions o;
  o.dataDir = [dir]() -> Result<std::string> { return dir; };
  o.newService = [dir] { return service::Service::NewAt(dir); };
  o.startWatchers = false;
  return o;
}

inline std::vector<std::string> readLines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace kestro::app::testing
