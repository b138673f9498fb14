// The one bound object: start-up and its readiness gate, the boot log, events and shutdown.
// The bound methods themselves live in the method table (methods.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/menu.h"
#include "app/shell.h"
#include "model/result.h"
#include "service/service.h"
#include "service/tasks.h"

namespace kestro::app {

struct AppOptions {
  // Builds the Service (default: service::Service::New). Tests inject slow or failing ones.
  std::function<Result<std::unique_ptr<service::Service>>()> newService;
  // The data directory for the boot log and CurrentDataDir (default: the storage module's).
  std::function<Result<std::string>()> dataDir;
  // Relocates the data directory to a chosen folder (default: the storage module's).
  std::function<Result<std::string>(const std::string&)> setDataDir;
  // Start the background loops and inbox watchers once ready; a one-shot command doesn't.
  bool startWatchers = true;
  // The program that opens a file with the user's default application.
  std::string opener = "xdg-open";
};

class App {
 public:
  explicit App(AppOptions opts = {});
  // Waits for every task the App started (construction, watchers start, background calls).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called once by the front when its window (or server) exists: records the shell and the
  // boot time, starts a fresh boot log, installs the menu and starts construction; returns at once.
  void startup(Shell* shell);
  // Closes the Service when construction succeeded; otherwise nothing.
  void shutdown();

  // The non-blocking gate: "initializing" while constructing, then the construction error.
  Status ready() const;
  // Blocks until construction has ended; its error, if any.
  Status WaitReady() const;
  // Boot-log line "FE: " + text.
  void BootMark(const std::string& text);
  // Rebuilds and installs the menu from the interface's labels; nothing before startup.
  void UpdateMenu(const MenuLabels& labels);

  // One boot-log line "HH:MM:SS.mmm +Nms message" appended to boot.log; failures are dropped.
  void bootLog(const std::string& message);
  // Sends an event without payload, only while the shell is set.
  void emit(const std::string& name);
  void emit(const std::string& name, const Json& payload);

  // The Service once construction succeeded, else null. Readers outside the gate see either
  // null or the finished Service.
  service::Service* svc() const { return svc_.load(std::memory_order_acquire); }
  Shell* shell() const { return ctx_.load(std::memory_order_acquire); }
  const AppOptions& options() const { return opts_; }

  // Runs fn on a task of its own; the App waits for it before it goes away.
  void go(std::function<void()> fn);
  // Blocks until every task started with go() (and construction) has ended.
  void waitIdle();

 private:
  void construct(Shell* shell);

  AppOptions opts_;
  std::atomic<Shell*> ctx_{nullptr};
  std::atomic<service::Service*> svc_{nullptr};
  std::unique_ptr<service::Service> owned_;
  std::atomic<bool> initClosed_{false};
  Error initErr_;
  bool initFailed_ = false;
  std::atomic<int64_t> bootT0_{0};  // steady-clock nanoseconds

  mutable std::mutex initMu_;
  mutable std::condition_variable initCv_;

  service::TaskGroup tasks_;
};

}  // namespace kestro::app
