// `kestro call`: one bound method on the current data directory, through the running Kestro when
// there is one, in-process otherwise.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/data_dir_lock.h"
#include "app/fronts.h"
#include "app/instance.h"
#include "app/methods.h"
#include "model/error_codes.h"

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

// The call's arguments: each one JSON value, or with a single "-" the JSON array on stdin.
Result<Json> callArguments(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    Json arr = Json::parse(text, nullptr, false);
    if (arr.is_discarded() || !arr.is_array())
      return Error("standard input is not one JSON array of the arguments (e.g. [\"acc\", \"INBOX\", [5, 6]])");
    return arr;
  }
  Json arr = Json::array();
  for (size_t i = 0; i < args.size(); ++i) {
    Json v = Json::parse(args[i], nullptr, false);
    if (v.is_discarded())
      return Error("argument " + std::to_string(i + 1) + " is not one JSON value: " + args[i] +
                   " (a text is written \"in quotes\")");
    arr.push_back(std::move(v));
  }
  return arr;
}

// The answer of the Kestro running on the data directory, printed as an in-process call prints it.
int printForwarded(const Result<Json>& reply) {
  if (!reply) {
    std::cerr << reply.error().message() << std::endl;
    return 1;
  }
  if (reply->contains("result") && (*reply)["result"].is_string()) {
    std::cout << (*reply)["result"].get<std::string>() << std::endl;
    return 0;
  }
  const Json err = reply->value("error", Json::object());
  std::cerr << (err.is_object() ? err.value("error", std::string("failed")) : std::string("failed")) << std::endl;
  return 1;
}

}  // namespace

int runCall(const std::string& method, const std::vector<std::string>& args) {
  auto parsed = callArguments(args);
  if (!parsed) {
    std::cerr << parsed.error().message() << std::endl;
    return 2;
  }
  Json arr = std::move(*parsed);
  if (!findMethod(method)) {
    std::cerr << "unknown method " << model::jsonText(Json(method)) << std::endl;
    return 1;
  }
  const Json request{{"op", "call"}, {"method", method}, {"args", arr}};
  if (auto reply = askCurrentInstance(request)) return printForwarded(*reply);
  auto lock = DataDirLock::takeCurrent();
  // A front that took the directory a moment ago listens shortly after.
  for (int i = 0; i < 100 && !lock.ok() && lock.error().is(errc::kDataDirInUse); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto reply = askCurrentInstance(request)) return printForwarded(*reply);
    lock = DataDirLock::takeCurrent();
  }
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
