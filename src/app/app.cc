/*
 * Builds the Service on a task of its own and tells others when it is usable. startup() records
 * the shell, restarts the boot log and spawns construct(), which ends with either a stored error
 * or a published Service. Both outcomes set initClosed_, which ready() polls and WaitReady()
 * sleeps on. The Service's callbacks send events through the shell, and the destructor waits for
 * the tasks before it drops the Service.
 */
#include "app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "storage/data_dir.h"

namespace kestro::app {

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

App::App(AppOptions opts) : opts_(std::move(opts)) {
  if (!opts_.newService) opts_.newService = [] { return service::Service::New(); };
  if (!opts_.dataDir) opts_.dataDir = [] { return storage::DataDir(); };
  if (!opts_.setDataDir) opts_.setDataDir = [](const std::string& chosen) { return storage::SetDataDir(chosen); };
  bootT0_ = steadyNanos();
}

App::~App() {
  // Tasks reach the Service through svc(), so they must end before owned_ frees it.
  waitIdle();
  owned_.reset();
}

void App::go(std::function<void()> fn) {
  tasks_.spawn(std::move(fn));
}

void App::waitIdle() {
  tasks_.wait();
}

void App::startup(Shell* shell) {
  ctx_.store(shell, std::memory_order_release);
  bootT0_ = steadyNanos();
  // bootLog() opens the file for append, so without this unlink the lines of earlier runs would
  // stay in it.
  if (auto dir = opts_.dataDir(); dir.ok()) ::unlink((*dir + "/boot.log").c_str());
  bootLog("startup begin");
  if (shell) {
    shell->centreWindow();
    shell->setMenu(buildMenu());
  }
  bootLog("menu applied");
  go([this, shell] { construct(shell); });
}

void App::construct(Shell* shell) {
  bootLog("service.New begin");
  auto built = opts_.newService();
  bootLog("service.New done err=" + (built.ok() ? std::string("<nil>") : built.error().message()));
  if (!built.ok()) {
    {
      // Held so that the flag can't change between WaitReady()'s test and its sleep, which would
      // lose the wake-up.
      std::lock_guard lock(initMu_);
      initErr_ = built.error();
      initFailed_ = true;
      // Stored after initErr_ and initFailed_: ready() reads those two without the lock once its
      // acquire load sees true.
      initClosed_.store(true, std::memory_order_release);
    }
    if (shell) shell->logError("failed to initialize service: " + built.error().message());
    initCv_.notify_all();
    return;
  }
  std::unique_ptr<service::Service> s = std::move(*built);
  if (!opts_.startWatchers) s->ForbidBackgroundLoops();
  // Events are emitted through the shell captured here, as the task saw it at start-up.
  s->OnNewMail = [shell](const std::string& account) {
    if (shell) {
      Json payload = account;
      shell->sendEvent("mail:changed", &payload);
    }
  };
  s->OnContactsChanged = [shell] {
    if (shell) shell->sendEvent("contacts:changed", nullptr);
  };
  s->OnSyncEvent = [shell](const model::SyncEvent& ev) {
    if (shell) {
      Json payload = model::toJson(ev);
      shell->sendEvent("sync:event", &payload);
    }
  };
  // The callbacks are set before the Service is published, so no caller of svc() meets it half set
  // up.
  owned_ = std::move(s);
  {
    std::lock_guard lock(initMu_);
    // Published before initClosed_, so whoever passes the gate finds svc() non-null; run() in
    // bind.h dereferences it without a check.
    svc_.store(owned_.get(), std::memory_order_release);
    initClosed_.store(true, std::memory_order_release);
  }
  initCv_.notify_all();
  bootLog("initCh closed (ready)");
  emit("app:ready");
  // Spawned only after svc_ is stored, since the task dereferences svc().
  if (opts_.startWatchers) go([this] { svc()->StartWatchers(); });
}

void App::shutdown() {
  if (auto* s = svc()) s->Close();
}

Status App::ready() const {
  if (!initClosed_.load(std::memory_order_acquire)) return Error("initializing");
  if (initFailed_) return initErr_;
  return okStatus();
}

Status App::WaitReady() const {
  std::unique_lock lock(initMu_);
  initCv_.wait(lock, [&] { return initClosed_.load(std::memory_order_acquire); });
  if (initFailed_) return initErr_;
  return okStatus();
}

void App::BootMark(const std::string& text) {
  bootLog("FE: " + text);
}

void App::UpdateMenu(const MenuLabels& labels) {
  if (Shell* s = shell()) s->setMenu(buildMenu(labels));
}

void App::bootLog(const std::string& message) {
  auto dir = opts_.dataDir();
  if (!dir.ok()) return;
  const int fd = ::open((*dir + "/boot.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Whole milliseconds since startup(): 1,234,567,890 ns gives "+1234ms".
  const long long elapsed = (steadyNanos() - bootT0_.load()) / 1000000;
  char head[64];
  std::snprintf(head, sizeof head, "%02d:%02d:%02d.%03d +%lldms ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms), elapsed);
  // One write of the whole line on an O_APPEND descriptor keeps lines from different tasks from
  // mixing.
  const std::string line = head + message + "\n";
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void App::emit(const std::string& name) {
  if (Shell* s = shell()) s->sendEvent(name, nullptr);
}

void App::emit(const std::string& name, const Json& payload) {
  if (Shell* s = shell()) s->sendEvent(name, &payload);
}

}  // namespace kestro::app
