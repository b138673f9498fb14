// Shared helpers for the tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestro::testing {

// A fresh private folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// ../shared/corpus beside the checkout (or $KESTRO_CORPUS); empty when absent.
std::optional<std::filesystem::path> corpusDir();

// Reads a whole file; fails the test when it cannot.
std::string readFile(const std::filesystem::path& p);

// The value of a variable that scripts/testenv exports, or nullopt when the test servers are
// not running. With KESTRO_REQUIRE_SERVERS=1 (CI) a missing server fails the test instead.
std::optional<std::string> testenvVar(const char* name);

}  // namespace kestro::testing

// Ends the current test for want of something it needs: skipped on a developer's machine,
// failed when the variable `required` is "1" (CI sets KESTRO_REQUIRE_SERVERS and
// KESTRO_REQUIRE_CORPUS), so a test can never pass there without having run.
#define KESTRO_UNAVAILABLE(required, why)                                       \
  do {                                                                          \
    const char* req_ = std::getenv(required);                                   \
    if (req_ && std::string(req_) == "1") GTEST_FAIL() << why << " (" required "=1)"; \
    GTEST_SKIP() << why;                                                        \
  } while (0)

// Skips (or, in CI, fails) the current test when the corpus is missing.
#define KESTRO_REQUIRE_CORPUS(var)                                             \
  auto var##_opt = ::kestro::testing::corpusDir();                             \
  if (!var##_opt) KESTRO_UNAVAILABLE("KESTRO_REQUIRE_CORPUS", "../shared/corpus is absent"); \
  const std::filesystem::path var = *var##_opt

// Skips (or, in CI, fails) the current test when the test servers are not running.
#define KESTRO_REQUIRE_SERVERS()                                                        \
  do {                                                                                  \
    if (!::kestro::testing::testenvVar("KESTRO_TESTENV"))                              \
      GTEST_SKIP() << "test servers not running (start them with scripts/testenv start)"; \
  } while (0)
