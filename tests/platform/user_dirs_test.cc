/*
 * Checks how the home, config, downloads and temporary folders are found from environment
 * variables and the user-dirs.dirs file. parseUserDirs is tried on plain text with a given home,
 * while the other functions run under a fixture that points HOME at a temporary folder and
 * restores the environment afterwards. Tests change variables between calls and expect the next
 * call to see the new value, so results must not be cached.
 */
#include "platform/user_dirs.h"

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/testing.h"

namespace kestro::platform {
namespace {

using kestro::testing::TempDir;

TEST(UserDirs, ParsesTheDownloadEntry) {
  const std::string home = "/home/ana";
  const struct {
    std::string text, want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Descărcări\"\n", "/home/ana/Descărcări"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/data/dl/\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\" and \\\\\"\n", "/home/ana/with \"quote\" and \\"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", ""},        // the home folder itself means "disabled"
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", ""},  // neither $HOME-based nor absolute
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dir\"\n", ""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", ""},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", ""},
      {"#XDG_DOWNLOAD_DIR=\"/commented\"\n", ""},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
      {"", ""},
  };
  // The key is passed without its XDG_ and _DIR parts. An empty result means no usable entry, the
  // last of several entries wins, and a trailing slash is dropped: "/data/dl/" gives /data/dl.
  for (const auto& c : cases) EXPECT_EQ(parseUserDirs(c.text, "DOWNLOAD", home), c.want) << c.text;
}

class UserDirsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
      const char* v = std::getenv(n);
      // nullopt records that a variable was unset, which TearDown must tell apart from one set to
      // an empty string.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", home_.str().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("TMPDIR");
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v)
        setenv(n.c_str(), v->c_str(), 1);
      else
        unsetenv(n.c_str());
    }
  }
  TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(UserDirsEnv, FallsBackToTheUsualFolders) {
  EXPECT_EQ(homeDir(), home_.str());
  EXPECT_EQ(configDir(), home_.str() + "/.config");
  // No user-dirs.dirs is written for this test, so the default name under HOME applies.
  EXPECT_EQ(downloadsDir(), home_.str() + "/Downloads");
  EXPECT_EQ(tempDir(), "/tmp");
  setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(tempDir(), "/var/tmp/x");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(configDir(), home_.str() + "/.config") << "a relative XDG_CONFIG_HOME is ignored";
}

TEST_F(UserDirsEnv, ReadsUserDirsFromTheConfigFolder) {
  TempDir cfg;
  setenv("XDG_CONFIG_HOME", cfg.str().c_str(), 1);
  EXPECT_EQ(configDir(), cfg.str());
  // The stream closes with this statement, so the entry is on disk before downloadsDir reads it.
  // $HOME stands for home_, not for the config folder that holds the file.
  std::ofstream(cfg.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  EXPECT_EQ(downloadsDir(), home_.str() + "/Telechargements");
}

}  // namespace
}  // namespace kestro::platform
