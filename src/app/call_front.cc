// `kestro call`: one bound method, in-process, on the current data directory.
#include <cstdio>
#include <iostream>
#include <mutex>

#include "app/app.h"
#include "app/data_dir_lock.h"
#include "app/fronts.h"
#include "app/methods.h"

namespace kestro::app {

namespace {

// The command line's shell: "sync:event" reports go to stderr as they happen; nothing else is shown.
class CallShell : public Shell {
 public:
  void sendEvent(const std::string& name, const Json* payload) override {
    if (name != "sync:event" || !payload) return;
    std::lock_guard lock(mu_);
    std::cerr << "sync:event " << model::jsonText(*payload) << std::endl;
    // Operations that report only through events (a whole-folder download) fail through them.
    if (payload->is_object() && payload->value("isError", false) && firstError_.empty()) {
      firstError_ = payload->value("folder", "") + ": " + payload->value("detail", "");
    }
  }
  std::string firstError() {
    std::lock_guard lock(mu_);
    return firstError_;
  }
  Result<std::string> chooseFolder(const std::string&) override {
    return Error("ChooseDataDir needs the desktop window");
  }

 private:
  std::mutex mu_;
  std::string firstError_;
};

}  // namespace

int runCall(const std::string& method, const std::vector<std::string>& args) {
  Json arr = Json::array();
  for (size_t i = 0; i < args.size(); ++i) {
    Json v = Json::parse(args[i], nullptr, false);
    if (v.is_discarded()) {
      std::cerr << "argument " << (i + 1) << " is not one JSON value: " << args[i]
                << " (a text is written \"in quotes\")" << std::endl;
      return 2;
    }
    arr.push_back(std::move(v));
  }
  if (!findMethod(method)) {
    std::cerr << "unknown method " << model::jsonText(Json(method)) << std::endl;
    return 1;
  }
  auto lock = DataDirLock::takeCurrent();
  if (!lock.ok()) {
    std::cerr << lock.error().message() << std::endl;
    return 1;
  }
  CallShell shell;
  AppOptions opts;
  opts.startWatchers = false;  // a one-shot command must not poll or purge
  int status = 0;
  {
    App app(opts);
    app.startup(&shell);
    // A failed construction reaches the gated methods through the gate itself.
    (void)app.WaitReady();
    // No background check runs here, so a search first completes the index after a crash.
    if (method.rfind("Search", 0) == 0)
      if (auto* s = app.svc()) s->CheckSearchIndex();
    auto r = invoke(app, method, arr);
    if (r.ok()) {
      std::cout << *r << std::endl;
    } else {
      std::cerr << r.error().message() << std::endl;
      status = 1;
    }
    // Background work the call started (a whole-folder download, a follow-up synchronisation)
    // runs to its end.
    app.waitIdle();
    if (auto* s = app.svc()) s->WaitBackground();
    app.shutdown();
  }
  if (const std::string failed = shell.firstError(); status == 0 && !failed.empty()) {
    std::cerr << "failed: " << failed << std::endl;
    status = 1;
  }
  return status;
}

}  // namespace kestro::app
