#include "model/result.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

Result<int> half(int v) {
  if (v % 2) return Error("odd", "odd-code");
  return v / 2;
}

Status chain(int v) {
  auto r = half(v);
  if (!r) return Error::wrap("chain " + std::to_string(v), r.error());
  return {};
}

TEST(Result, WrapKeepsCauseAndText) {
  Status s = chain(3);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "chain 3: odd");
  EXPECT_TRUE(s.error().is("odd-code"));
  EXPECT_FALSE(s.error().is("other"));
  EXPECT_TRUE(chain(4).ok());
  Error fixed = Error::withCause("folder gol", s.error());
  EXPECT_EQ(fixed.message(), "folder gol");
  EXPECT_TRUE(fixed.is("odd-code"));
}

TEST(Result, ValueAccess) {
  Result<std::string> r = std::string("x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "x");
  Result<std::string> e = Error("bad");
  EXPECT_EQ(e.valueOr("fallback"), "fallback");
}

}  // namespace
}  // namespace kestro
