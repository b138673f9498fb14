// `kestro serve` as a service manager or a terminal stops it: SIGTERM or SIGINT while an inbox
// watcher runs ends the process with status 0 within a deadline, and the stores open again
// with everything searchable (test user u34).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "app_fixture.h"

extern char** environ;

namespace kestro::app {
namespace {

using namespace std::chrono_literals;

const auto quote = testing::shellQuote;

class ServeStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
    ca = kestro::testing::testenvVar("KESTRO_TEST_CA").value_or("");
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("SSL_CERT_FILE");
  }
  // Runs `kestro call` to its end; the output, or a failed test.
  std::string call(const std::vector<std::string>& args) {
    std::string cmd = quote(KESTRO_BIN) + " call";
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
    }
    return out;
  }
  kestro::testing::TempDir config;
  std::string ca;
};

// What the server has printed so far (nothing before the shell has made the file).
std::string printed(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for pid with a deadline; its exit status, or -1 when it did not end (it is then killed).
int waitExit(pid_t pid, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST_F(ServeStop, StopSignalsEndTheServerCleanly) {
  KESTRO_REQUIRE_SERVERS();
  const std::string subject = "stopping politely " + std::to_string(::getpid());
  testing::replaceInbox("u34",
                        "From: Ana <ana@kestro.test>\r\nTo: u34@kestro.test\r\nSubject: " + subject +
                            "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <stop-" +
                            std::to_string(::getpid()) + "@kestro.test>\r\n\r\nA body to find again.\r\n",
                        config.path());
  const model::Account acc = testing::account("u34");
  const std::string id = Json::parse(call({"AddAccount", model::toJson(acc).dump()}))["id"];
  call({"SyncAccount", Json(id).dump()});

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    // A file of its own per run: the previous run's "serving on" must not count for this one.
    const std::string out = (config.path() / ("serve-" + std::to_string(sig) + ".out")).string();
    std::string cmd = "exec " + quote(KESTRO_BIN) + " serve --port 0 >" + quote(out) + " 2>&1";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Running: it serves, and its inbox watcher is logging in or in IDLE when the signal comes.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (printed(out).find("serving on") == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    ASSERT_NE(printed(out).find("serving on"), std::string::npos) << printed(out);
    std::this_thread::sleep_for(1s);
    ::kill(pid, sig);
    EXPECT_EQ(waitExit(pid, 30s), 0) << printed(out);
  }
  // What was stored before the stops is all there and searchable.
  const Json hits = Json::parse(call({"Search", Json(id).dump(), Json("politely").dump()}));
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["meta"]["subject"], subject);
  call({"DeleteAccount", Json(id).dump()});
}

}  // namespace
}  // namespace kestro::app
