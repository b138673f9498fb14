// Helpers for the shell's tests: a recording shell and Apps with injectable construction.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/methods.h"
#include "service/service_env.h"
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

// s quoted for /bin/sh.
inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The password account of Dovecot user NAME@kestro.test of scripts/testenv (password NAME-pw).
using service::testenv::account;

// Empties NAME@kestro.test's INBOX and delivers the one raw message there with doveadm.
inline void replaceInbox(const std::string& name, const std::string& raw, const std::filesystem::path& scratch) {
  const std::string conf = kestro::testing::testenvVar("KESTRO_DOVECOT_CONF").value_or("");
  const std::string user = name + "@kestro.test";
  const auto msg = scratch / (name + ".eml");
  std::ofstream(msg) << raw;
  ASSERT_EQ(std::system(("doveadm -c " + shellQuote(conf) + " expunge -u " + user + " mailbox INBOX all").c_str()), 0);
  ASSERT_EQ(std::system(("doveadm -c " + shellQuote(conf) + " save -u " + user + " -m INBOX < " +
                         shellQuote(msg.string()))
                            .c_str()),
            0);
}

}  // namespace kestro::app::testing
