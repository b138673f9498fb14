// The boot log: one file per run, one line per milestone in a fixed format and order.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app_fixture.h"

namespace kestro::app {
namespace {

using testing::RecordingShell;

struct Line {
  std::string time;
  long elapsedMs;
  std::string message;
};

// Splits each line by the fixed format: "09:05:07.123 +42ms startup begin" gives elapsedMs 42 and
// message "startup begin". A malformed line fails the test but is skipped, so the rest is still
// checked.
std::vector<Line> parse(const std::filesystem::path& p) {
  static const std::regex re(R"(^(\d\d):(\d\d):(\d\d)\.(\d\d\d) \+(\d+)ms (.*)$)");
  std::vector<Line> out;
  for (const auto& l : testing::readLines(p)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, re)) << "bad line: " << l;
    if (m.empty()) continue;
    EXPECT_LT(std::stoi(m[1]), 24);
    EXPECT_LT(std::stoi(m[2]), 60);
    out.push_back({m[1].str() + ":" + m[2].str() + ":" + m[3].str() + "." + m[4].str(), std::stol(m[5]), m[6]});
  }
  return out;
}

std::vector<std::string> messages(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.message);
  return out;
}

TEST(BootLog, NormalStartWritesTheMilestonesInOrder) {
  kestro::testing::TempDir dir;
  {
    // The inner scope closes the file before the App starts. Were the old line kept, it would fail
    // both the pattern in parse and the exact list below.
    std::ofstream old(dir.path() / "boot.log");
    old << "a line of the previous run\n";
  }
  RecordingShell shell;
  App app(testing::optionsAt(dir.str()));
  app.startup(&shell);
  ASSERT_TRUE(app.WaitReady().ok());
  app.waitIdle();
  app.BootMark("abc");
  // The second mark goes through invoke by method name; both paths must give the same FE: prefix.
  ASSERT_TRUE(invoke(app, "BootMark", Json::array({"from the table"})).ok());
  const auto lines = parse(dir.path() / "boot.log");
  EXPECT_EQ(messages(lines), (std::vector<std::string>{"startup begin", "menu applied", "service.New begin",
                                                       "service.New done err=<nil>", "initCh closed (ready)", "FE: abc",
                                                       "FE: from the table"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines[0].elapsedMs, 1000);
  // Equal values pass, since several milestones can fall within one millisecond.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].elapsedMs, lines[i - 1].elapsedMs);
  app.shutdown();
}

// The injected error must appear unchanged after err=, and the ready line must be absent because
// the whole list is compared. A null shell is passed, so start-up has to work without one.
TEST(BootLog, FailedConstructionLogsItsError) {
  kestro::testing::TempDir dir;
  AppOptions o = testing::optionsAt(dir.str());
  o.newService = []() -> Result<std::unique_ptr<service::Service>> { return Error("open index: locked"); };
  App app(o);
  app.startup(nullptr);
  EXPECT_FALSE(app.WaitReady().ok());
  app.waitIdle();
  EXPECT_EQ(messages(parse(dir.path() / "boot.log")),
            (std::vector<std::string>{"startup begin", "menu applied", "service.New begin",
                                      "service.New done err=open index: locked"}));
}

// The data directory and the service fail separately, each through its own option, and the wrapped
// text shows that WaitReady reports the service's error. The empty directory at the end shows that
// no log was written there instead.
TEST(BootLog, UnresolvableDataDirDropsLinesSilently) {
  kestro::testing::TempDir dir;
  AppOptions o = testing::optionsAt(dir.str());
  o.dataDir = []() -> Result<std::string> { return Error("no config folder"); };
  o.newService = []() -> Result<std::unique_ptr<service::Service>> {
    return Error::wrap("data dir", Error("no config folder"));
  };
  App app(o);
  app.startup(nullptr);
  auto st = app.WaitReady();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "data dir: no config folder");
  app.BootMark("x");
  app.waitIdle();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(BootLog, UnwritableLogIsIgnored) {
  kestro::testing::TempDir dir;
  // A directory of that name makes opening the log for writing fail even for a privileged user,
  // where read-only permissions might not.
  std::filesystem::create_directory(dir.path() / "boot.log");  // a folder where the file should be
  App app(testing::optionsAt(dir.str()));
  app.startup(nullptr);
  EXPECT_TRUE(app.WaitReady().ok());
  app.BootMark("still fine");
  app.waitIdle();
  app.shutdown();
}

}  // namespace
}  // namespace kestro::app
