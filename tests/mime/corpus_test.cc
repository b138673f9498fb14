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

// Every real message gives valid UTF-8 in every text the list, the reader and the search
// index take from its headers, however its headers were written (raw Latin-1 names, a bare
// 0xA3 for a pound sign, ...).
TEST(ParseRawCorpus, RealMessagesGiveUTF8HeaderTexts) {
  KESTRO_REQUIRE_CORPUS(corpus);
  size_t files = 0;
  std::vector<std::string> offenders;
  for (const auto& e : fs::recursive_directory_iterator(corpus / "mail" / "real")) {
    if (!e.is_regular_file() || e.path().extension() != ".eml") continue;
    auto r = ParseRaw(testing::readFile(e.path()));
    ++files;
    if (!r.ok()) continue;
    bool valid = validUTF8(r->Subject) && validUTF8(r->From) && validUTF8(r->FromName) && validUTF8(r->To) &&
                 validUTF8(r->Cc) && validUTF8(r->Snippet);
    for (const auto& a : r->Attachments) valid = valid && validUTF8(a.Filename);
    if (!valid) offenders.push_back(e.path().string());
  }
  EXPECT_EQ(files, 11509u);
  EXPECT_EQ(offenders.size(), 0u) << (offenders.empty() ? "" : offenders.front());
}

// The index's lighter parse must learn exactly what the full parse does for the fields they
// share, on the real messages and on the edge cases alike (failures included).
TEST(ParseRawCorpus, IndexParseAgreesWithTheFullParse) {
  KESTRO_REQUIRE_CORPUS(corpus);
  size_t files = 0, differing = 0;
  std::string first;
  for (const char* dir : {"real", "mime-edge"}) {
    for (const auto& e : fs::recursive_directory_iterator(corpus / "mail" / dir)) {
      if (!e.is_regular_file()) continue;
      const std::string raw = testing::readFile(e.path());
      auto full = ParseRaw(raw);
      auto light = ParseForIndex(raw);
      ++files;
      bool same = full.ok() == light.ok();
      if (same && full.ok()) {
        std::vector<std::string> names;
        for (const auto& a : full->Attachments) names.push_back(a.Filename);
        same = full->Text == light->Text && full->Snippet == light->Snippet && names == light->AttachmentNames &&
               full->Subject == light->Subject && full->From == light->From && full->FromName == light->FromName &&
               full->To == light->To;
      }
      if (!same && differing++ == 0) first = e.path().string();
    }
  }
  EXPECT_GT(files, 12500u);
  EXPECT_EQ(differing, 0u) << "first: " << first;
}

}  // namespace
}  // namespace kestro::mail::mime
