// One front per data directory: a second server or reindex started while `kestro serve`
// runs on the same directory stops at once with a message naming the directory and status 1,
// and a server whose core cannot start does not run on without it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/data_dir_lock.h"
#include "app_fixture.h"
#include "model/error_codes.h"

extern char** environ;

namespace kestro::app {
namespace {

using namespace std::chrono_literals;
const auto quote = testing::shellQuote;

std::string printed(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts `kestro ARGS` with its data under config; output and errors go to out.
pid_t start(const std::string& config, const std::string& args, const std::string& out) {
  const std::string cmd =
      "XDG_CONFIG_HOME=" + quote(config) + " exec " + quote(KESTRO_BIN) + " " + args + " >" + quote(out) + " 2>&1";
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

// The exit status within the deadline, or -1 (the process is then killed).
int waitExit(pid_t pid, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool waitPrinted(const std::string& out, const std::string& text, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (printed(out).find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  return printed(out).find(text) != std::string::npos;
}

TEST(DataDirLock, OneHolderAtATime) {
  kestro::testing::TempDir dir;
  auto first = DataDirLock::take(dir.str());
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = DataDirLock::take(dir.str());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(errc::kDataDirInUse));
  EXPECT_NE(second.error().message().find(dir.str()), std::string::npos) << second.error().message();
  { [[maybe_unused]] auto gone = std::move(*first); }
  EXPECT_TRUE(DataDirLock::take(dir.str()).ok());
  EXPECT_FALSE(DataDirLock::take(dir.str() + "/missing").ok());
}

TEST(SecondFront, StopsWithAClearMessage) {
  kestro::testing::TempDir config;
  const std::string data = (config.path() / "Kestro").string();
  const std::string out = (config.path() / "first.out").string();
  const pid_t first = start(config.str(), "serve --port 0", out);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitPrinted(out, "serving on", 20s)) << printed(out);

  // A command goes through the running server instead.
  const std::string through = (config.path() / "through.out").string();
  EXPECT_EQ(waitExit(start(config.str(), "call IsOffline", through), 20s), 0) << printed(through);
  EXPECT_EQ(printed(through), "false\n");
  // A second server points to the first; a rebuild of the stores cannot run beside it.
  const std::string served = (config.path() / "served.out").string();
  EXPECT_EQ(waitExit(start(config.str(), "serve --port 0", served), 20s), 0) << printed(served);
  EXPECT_NE(printed(served).find("already serving this data directory on http://127.0.0.1:"), std::string::npos)
      << printed(served);
  const std::string again = (config.path() / "again.out").string();
  EXPECT_EQ(waitExit(start(config.str(), "reindex", again), 20s), 1) << printed(again);
  EXPECT_NE(printed(again).find("already using the data directory"), std::string::npos) << printed(again);
  EXPECT_NE(printed(again).find(data), std::string::npos) << printed(again);
  ::kill(first, SIGTERM);
  EXPECT_EQ(waitExit(first, 30s), 0) << printed(out);
  // Once the first has gone the directory is free again.
  const std::string after = (config.path() / "after.out").string();
  EXPECT_EQ(waitExit(start(config.str(), "call IsOffline", after), 30s), 0) << printed(after);
  EXPECT_EQ(printed(after), "false\n");
}

TEST(SecondFront, AServerWhoseCoreFailsEnds) {
  kestro::testing::TempDir config;
  // A key-value store that cannot be opened: the core cannot start.
  std::filesystem::create_directories(config.path() / "Kestro" / "kv.db");
  const std::string out = (config.path() / "serve.out").string();
  EXPECT_EQ(waitExit(start(config.str(), "serve --port 0", out), 30s), 1) << printed(out);
  EXPECT_NE(printed(out).find("Error: "), std::string::npos) << printed(out);
}

}  // namespace
}  // namespace kestro::app
