/*
 * Gives tests scratch folders and access to outside inputs, reporting a missing input through an
 * empty optional or a recorded test failure rather than an exception of its own.
 */
#include "testing.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace kestro::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("kestro-test-" + std::to_string(rd()));
    std::error_code ec;
    // False also means the name already exists, so an existing folder is never adopted; another
    // number is drawn.
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Without owner write and search permission on the folder, its entries could not be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::filesystem::path> corpusDir() {
  std::filesystem::path p;
  if (const char* env = std::getenv("KESTRO_CORPUS"); env && *env)
    p = env;
  else
    p = std::filesystem::path(KESTRO_SOURCE_DIR) / ".." / "shared" / "corpus";
  if (!std::filesystem::is_directory(p)) return std::nullopt;
  return std::filesystem::canonical(p);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Non-fatal, since ASSERT_* needs a void function; the caller still gets a string, empty if
  // opening failed.
  EXPECT_TRUE(in.good()) << "cannot read " << p;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> testenvVar(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) return std::string(v);
  const char* req = std::getenv("KESTRO_REQUIRE_SERVERS");
  if (req && std::string(req) == "1") {
    // Records the failure without stopping the test, so callers must still handle nullopt.
    ADD_FAILURE() << name << " is not set but KESTRO_REQUIRE_SERVERS=1: the test servers are not running";
  }
  return std::nullopt;
}

}  // namespace kestro::testing
