// The readiness gate: "initializing" while the Service is being built, the construction error
// for the rest of the run after a failure, and the events of a successful start.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app_fixture.h"

namespace kestro::app {
namespace {

using testing::Latch;
using testing::RecordingShell;

// Collects the entries the gate applies to. The loop takes each entry by reference, so the
// pointers lead into the table that methods() returns and not to a loop copy.
std::vector<const Method*> gatedMethods() {
  std::vector<const Method*> out;
  for (const auto& m : methods())
    if (m.gate == Gate::Gated) out.push_back(&m);
  return out;
}

TEST(Gate, EveryGatedMethodAnswersInitializingWhileConstructing) {
  kestro::testing::TempDir dir;
  Latch latch;
  AppOptions o = testing::optionsAt(dir.str());
  // Construction blocks on the latch, which holds the app in its initializing state until
  // latch.open() below.
  o.newService = [&latch, d = dir.str()] {
    latch.wait();
    return service::Service::NewAt(d);
  };
  RecordingShell shell;
  App app(o);
  app.startup(&shell);
  // Without this floor, an empty or shrunken list would let the loop below pass while checking
  // little or nothing.
  ASSERT_GT(gatedMethods().size(), 50u);
  for (const Method* m : gatedMethods()) {
    // No arguments are passed, even to methods that need some: the expected answer shows that the
    // gate replies before the arguments are checked.
    auto r = invoke(app, m->name, Json::array());
    ASSERT_FALSE(r.ok()) << m->name;
    EXPECT_EQ(r.error().message(), "initializing") << m->name;
  }
  // WaitReady blocks until construction ends, so it runs on a second thread; a timeout after 50 ms
  // means it is still waiting.
  auto waiting = std::async(std::launch::async, [&] { return app.WaitReady(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(shell.eventsNamed("app:ready").empty());
  latch.open();
  EXPECT_TRUE(waiting.get().ok());
  EXPECT_TRUE(app.ready().ok());
  // Past the gate now: the method runs (and reports its own answer, not readiness).
  auto r = invoke(app, "ListAccounts", Json::array());
  // Success and failure are both accepted here; only the gate's own message would be wrong.
  if (!r.ok()) {
    EXPECT_NE(r.error().message(), "initializing");
  }
  app.waitIdle();
  auto ready = shell.eventsNamed("app:ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_FALSE(ready[0].payload.has_value());
}

TEST(Gate, ConstructionErrorAnswersEveryGatedMethodAndEveryWaitReady) {
  kestro::testing::TempDir dir;
  AppOptions o = testing::optionsAt(dir.str());
  o.newService = []() -> Result<std::unique_ptr<service::Service>> {
    // The wrapped error reads as context, colon, cause: "open kv: disk on fire".
    return Error::wrap("open kv", Error("disk on fire"));
  };
  RecordingShell shell;
  App app(o);
  app.startup(&shell);
  // Repeated waits must give the same error, so the first caller does not use it up.
  for (int i = 0; i < 3; ++i) {
    auto st = app.WaitReady();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "open kv: disk on fire");
  }
  auto viaTable = invoke(app, "WaitReady", Json::array());
  ASSERT_FALSE(viaTable.ok());
  EXPECT_EQ(viaTable.error().message(), "open kv: disk on fire");
  for (const Method* m : gatedMethods()) {
    auto r = invoke(app, m->name, Json::array());
    ASSERT_FALSE(r.ok()) << m->name;
    EXPECT_EQ(r.error().message(), "open kv: disk on fire") << m->name;
  }
  app.waitIdle();
  EXPECT_TRUE(shell.eventsNamed("app:ready").empty());
  EXPECT_EQ(app.svc(), nullptr);
  // The shell is told once, with a prefix of its own, however many calls were refused above.
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0], "failed to initialize service: open kv: disk on fire");
  // A failed start still shows the menu.
  EXPECT_EQ(shell.menus.size(), 1u);
  app.shutdown();  // nothing to close
}

TEST(Gate, ServiceCallbacksBecomeEvents) {
  kestro::testing::TempDir dir;
  RecordingShell shell;
  App app(testing::optionsAt(dir.str()));
  app.startup(&shell);
  ASSERT_TRUE(app.WaitReady().ok());
  auto* s = app.svc();
  ASSERT_NE(s, nullptr);
  model::SyncEvent ev;
  ev.AccountID = "a";
  ev.Phase = "start";
  // The test fires the callbacks itself, so no mail server is needed. The events are read without
  // waiting, so each callback must have emitted by the time it returns.
  s->OnSyncEvent(ev);
  s->OnNewMail("acc-1");
  s->OnContactsChanged();
  auto sync = shell.eventsNamed("sync:event");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(*sync[0].payload, model::toJson(ev));
  auto mail = shell.eventsNamed("mail:changed");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(*mail[0].payload, Json("acc-1"));
  auto contacts = shell.eventsNamed("contacts:changed");
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_FALSE(contacts[0].payload.has_value());
  app.waitIdle();
  app.shutdown();
}

TEST(Gate, EmitWithoutShellDoesNothing) {
  kestro::testing::TempDir dir;
  App app(testing::optionsAt(dir.str()));
  app.emit("menu:compose");  // before startup: no shell, no crash
  // This label must leave no trace: the menu checked below still says "File".
  app.UpdateMenu({{"file", "Fișier"}});
  RecordingShell shell;
  app.startup(&shell);
  ASSERT_TRUE(app.WaitReady().ok());
  app.waitIdle();
  ASSERT_EQ(shell.menus.size(), 1u);  // only the default menu of startup
  EXPECT_EQ(shell.menus[0].submenus[0].label, "File");
  app.emit("menu:compose");
  // A count of one shows that the emit made before startup was dropped, not queued and replayed.
  EXPECT_EQ(shell.eventsNamed("menu:compose").size(), 1u);
  app.shutdown();
}

}  // namespace
}  // namespace kestro::app
