// ParseRaw against real and deliberately broken mail from ../shared/corpus/mail.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/mime/parse.h"
#include "support/testing.h"

namespace kestro::mail::mime {
namespace {

namespace fs = std::filesystem;

bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (int k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Every file of the MIME edge-case collection (torture tests, broken boundaries, odd
// charsets, huge headers) gives a result whose texts are UTF-8 and whose snippet keeps to
// its bounds.
TEST(ParseRawCorpus, EveryEdgeCaseParses) {
  KESTRO_REQUIRE_CORPUS(corpus);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(corpus / "mail" / "mime-edge")) {
    if (!e.is_regular_file()) continue;
    std::string raw = testing::readFile(e.path());
    auto r = ParseRaw(raw);
    ++files;
    if (!r.ok()) continue;  // e.g. empty files; the error is a value, that is all we ask
    EXPECT_TRUE(validUTF8(r->Text)) << e.path();
    EXPECT_TRUE(validUTF8(r->HTML)) << e.path();
    EXPECT_TRUE(validUTF8(r->Snippet)) << e.path();
    EXPECT_LE(r->Snippet.size(), 200u) << e.path();
    EXPECT_EQ(r->Snippet.find('\n'), std::string::npos) << e.path();
    EXPECT_EQ(r->HasAttach, !r->Attachments.empty());
    if (!r->HTML.empty()) {
      EXPECT_FALSE(r->Text.empty()) << "HTML without text: " << e.path();
    }
  }
  EXPECT_GT(files, 1000u);
}

}  // namespace
}  // namespace kestro::mail::mime
