// OpenFile hands the path to xdg-open as one argument, with no shell in between, and reads how it
// ended. A stand-in xdg-open first on PATH records the arguments it was given; the real xdg-open
// of the system, on a desktop that knows no application at all, gives the "no application" case.
#include "platform/open_file.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/testing.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;

// Each test runs with a changed process environment, so SetUp saves the old PATH and TearDown puts
// it back for the tests that follow in the same process.
class OpenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin_.path() / "bin");
    const fs::path script = bin_.path() / "bin" / "xdg-open";
    // The record is the argument count on a line, then each argument closed by a NUL: one argument
    // ./--help gives "1\n./--help\0". It is written under a .tmp name and renamed at the end, so
    // the log path never shows a half-written record. The unnamed stream closes at the end of this
    // statement, which leaves the script complete before it is run.
    std::ofstream(script) << "#!/bin/sh\n"
                             "log=\"$KESTRO_OPEN_LOG\"\n"
                             "printf '%s\\n' \"$#\" > \"$log.tmp\"\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$log.tmp\"; done\n"
                             "mv \"$log.tmp\" \"$log\"\n";
    // Without the execute bit the script could not be started through PATH.
    fs::permissions(script, fs::perms::owner_all);
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
    setenv("PATH", (bin_.str() + "/bin:" + savedPath_).c_str(), 1);
    setenv("KESTRO_OPEN_LOG", log().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    unsetenv("KESTRO_OPEN_LOG");
  }
  std::string log() const { return bin_.str() + "/argv.log"; }

  // The argument list the stand-in recorded, once it has finished.
  std::vector<std::string> recordedArgs() {
    // The log appears only by the rename, so its existence means it is complete. The wait ends
    // after 1000 rounds of 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && !fs::exists(log()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string data = kestro::testing::readFile(log());
    // A test may open several paths in turn. With the old record gone, the next call waits for the
    // new one instead of reading this one again.
    fs::remove(log());
    // Only the first newline is a separator; later ones belong to the arguments, as in the path
    // with "new\nline".
    const auto nl = data.find('\n');
    const int count = std::stoi(data.substr(0, nl));
    std::vector<std::string> args;
    size_t pos = nl + 1;
    // An argument cannot contain a NUL, so cutting there keeps every other byte. For
    // "1\n./--help\0", nl is 1, the argument runs from 2 to the NUL at 10, and pos becomes 11, the
    // size, which ends the loop.
    while (pos < data.size()) {
      const auto end = data.find('\0', pos);
      args.push_back(data.substr(pos, end - pos));
      pos = end + 1;
    }
    EXPECT_EQ(static_cast<size_t>(count), args.size());
    return args;
  }

  TempDir bin_;
  std::string savedPath_;
};

// Paths come through byte for byte, except that one starting with a dash gets "./" in front, so
// that xdg-open cannot take it for an option.
TEST_F(OpenFileTest, HostilePathsArriveAsOneUninterpretedArgument) {
  // The touch commands embedded in the paths name this file, so it would exist if a shell had run
  // one of them.
  const std::string canary = bin_.str() + "/pwned";
  const struct {
    std::string path, expect;
  } cases[] = {
      {"/tmp/with spaces/report final.pdf", "/tmp/with spaces/report final.pdf"},
      {"/tmp/$(touch " + canary + ").html", "/tmp/$(touch " + canary + ").html"},
      {"/tmp/`touch " + canary + "`.html", "/tmp/`touch " + canary + "`.html"},
      {"/tmp/a'b\"c;touch " + canary + "|x&y>z", "/tmp/a'b\"c;touch " + canary + "|x&y>z"},
      {"/tmp/new\nline\ttab", "/tmp/new\nline\ttab"},
      {"/tmp/$HOME/*", "/tmp/$HOME/*"},
      {"-rf file.txt", "./-rf file.txt"},
      {"--help", "./--help"},
      {"/tmp/ünïcødé 文件.pdf", "/tmp/ünïcødé 文件.pdf"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(OpenFile(c.path).ok()) << c.path;
    EXPECT_EQ(recordedArgs(), std::vector<std::string>{c.expect}) << c.path;
  }
  EXPECT_FALSE(fs::exists(canary)) << "a shell interpreted the path";
}

TEST_F(OpenFileTest, MissingOpenerIsReportedWithTheQuotedPath) {
  // This folder is never created, so a search along PATH finds no xdg-open at all. TearDown
  // restores the variable.
  setenv("PATH", (bin_.str() + "/empty").c_str(), 1);
  auto st = OpenFile("/tmp/a \"b\".pdf");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 gives 0 only if the message starts with this text. Quotes inside the
  // path are expected with a backslash; the reason after the colon is left open.
  EXPECT_EQ(st.error().message().rfind("open \"/tmp/a \\\"b\\\".pdf\" with default app: ", 0), 0u)
      << st.error().message();
}

TEST_F(OpenFileTest, TheOpenersWordsGoToTheLogAndItsExitStatusIsRead) {
  const fs::path script = bin_.path() / "bin" / "xdg-open";
  // Opening the stream truncates the recording script, so this test leaves no argument log and
  // must not call recordedArgs.
  std::ofstream(script) << "#!/bin/sh\necho \"gio: cannot open display\" >&2\nexit 4\n";
  fs::permissions(script, fs::perms::owner_all);
  std::vector<std::string> logged;
  auto st = OpenFile("/tmp/report.pdf", [&](const std::string& words) { logged.push_back(words); });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(errc::kOpenFailed)) << st.error().message();
  EXPECT_FALSE(st.error().is(errc::kOpenNoApplication));
  EXPECT_NE(st.error().message().find("exit status 4: gio: cannot open display"), std::string::npos)
      << st.error().message();
  // One call is expected for the whole output, without the newline that echo adds.
  EXPECT_EQ(logged, std::vector<std::string>{"xdg-open \"/tmp/report.pdf\": gio: cannot open display"});
}

// The system's own xdg-open, with no display, no browser and XDG folders that hold no
// application: under the generic desktop and under GNOME (where it hands the file to gio).
class RealOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "HOME"}) {
      // Values are copied before unsetenv, and only for names that were set, so TearDown leaves
      // the others unset.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
    // The folders stay empty, so a lookup of desktop entries or default applications through these
    // variables finds none.
    for (const char* d : {"data", "config", "home"}) fs::create_directory(dir_.path() / d);
    setenv("XDG_DATA_HOME", (dir_.str() + "/data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_.str() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.str() + "/config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_.str() + "/config").c_str(), 1);
    setenv("HOME", (dir_.str() + "/home").c_str(), 1);
  }
  void TearDown() override {
    // These are the names that SetUp or the test may have set. They are cleared first, since the
    // loop below brings back only those that had a value before.
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "HOME"})
      unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(RealOpenerTest, ATypeWithNoApplicationAndAMissingFileAreToldApart) {
  // Bytes that name no known type: the system sees application/octet-stream, which nothing opens.
  const std::string file = dir_.str() + "/data.kestro-unknown";
  // The length is given because the data starts with a NUL; without it the string would be empty.
  std::ofstream(file, std::ios::binary) << std::string("\x00\x01\x02\xfe\xff\x00\x9a", 7);
  const struct {
    const char* desktop;
    std::string path;
    std::string_view code;
  } cases[] = {
      {"", file, errc::kOpenNoApplication},
      {"GNOME", file, errc::kOpenNoApplication},
      {"", dir_.str() + "/no such file.pdf", errc::kOpenFailed},
  };
  for (const auto& c : cases) {
    // An empty name stands for the generic desktop. The variable must be removed, not just left
    // alone, because the last case runs after the GNOME one.
    if (*c.desktop)
      setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    else
      unsetenv("XDG_CURRENT_DESKTOP");
    std::string log;
    // The words are appended, so the check below holds however many calls deliver them.
    auto st = OpenFile(c.path, [&](const std::string& words) { log += words; });
    ASSERT_FALSE(st.ok()) << c.desktop << " " << c.path;
    EXPECT_TRUE(st.error().is(c.code)) << c.desktop << " " << c.path << ": " << st.error().message();
    EXPECT_EQ(st.error().message().rfind("open \"" + c.path + "\" with default app: exit status ", 0), 0u)
        << st.error().message();
    EXPECT_FALSE(log.empty()) << "xdg-open said nothing for " << c.path;
  }
}

}  // namespace
}  // namespace kestro::platform
