/*
 * Checks how an error keeps its text, codes and causes while it is passed up through Result and
 * Status, and how a value or its fallback is read.
 */
#include "model/result.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

// Odd input fails with both a text and a code, which chain() then wraps.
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
  // withCause replaces the visible text but keeps the cause, so is() still finds the code beneath
  // it.
  Error fixed = Error::withCause("folder gol", s.error());
  EXPECT_EQ(fixed.message(), "folder gol");
  EXPECT_TRUE(fixed.is("odd-code"));
}

TEST(Result, CodedWrapKeepsTheTextAndEveryCause) {
  Error server("NO [AUTHENTICATIONFAILED] bad password", std::string(errc::kTimeout));
  Error login = Error::wrap("login a@b", server, errc::kAuthFailed);
  // This wrap has no code of its own. is() therefore has to search the whole chain, and coded()
  // has to step past this error to the login error below.
  Error outer = Error::wrap("SyncAccount", login);
  EXPECT_EQ(outer.message(), "SyncAccount: login a@b: NO [AUTHENTICATIONFAILED] bad password");
  EXPECT_TRUE(outer.is(errc::kAuthFailed));
  EXPECT_TRUE(outer.is(errc::kTimeout));
  // The outermost code is what the interface words; the text it wraps is the detail.
  ASSERT_NE(outer.coded(), nullptr);
  EXPECT_EQ(outer.coded()->code(), errc::kAuthFailed);
  EXPECT_EQ(outer.coded()->cause()->message(), server.message());
  EXPECT_EQ(Error::wrap("x", Error("plain")).coded(), nullptr);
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
