#include "mail/mime/parse.h"

#include <gtest/gtest.h>

namespace kestro::mail::mime {
namespace {

TEST(ParseRaw, Smoke) {
  auto r = ParseRaw("Subject: x\r\n\r\nhello");
  ASSERT_TRUE(r.ok());
}

}  // namespace
}  // namespace kestro::mail::mime
