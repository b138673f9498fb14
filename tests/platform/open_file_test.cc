// OpenFile hands the path to xdg-open as one argument, with no shell in between. A stand-in
// xdg-open first on PATH records the arguments it was given.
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

class OpenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin_.path() / "bin");
    const fs::path script = bin_.path() / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                             "log=\"$KESTRO_OPEN_LOG\"\n"
                             "printf '%s\\n' \"$#\" > \"$log.tmp\"\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$log.tmp\"; done\n"
                             "mv \"$log.tmp\" \"$log\"\n";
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
    for (int i = 0; i < 1000 && !fs::exists(log()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string data = kestro::testing::readFile(log());
    fs::remove(log());
    const auto nl = data.find('\n');
    const int count = std::stoi(data.substr(0, nl));
    std::vector<std::string> args;
    size_t pos = nl + 1;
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

TEST_F(OpenFileTest, HostilePathsArriveAsOneUninterpretedArgument) {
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
  setenv("PATH", (bin_.str() + "/empty").c_str(), 1);
  auto st = OpenFile("/tmp/a \"b\".pdf");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("open \"/tmp/a \\\"b\\\".pdf\" with default app: ", 0), 0u)
      << st.error().message();
}

}  // namespace
}  // namespace kestro::platform
