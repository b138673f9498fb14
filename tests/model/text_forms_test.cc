/*
 * Checks the text conversions for URLs, HTML and file names. The cases concentrate on bytes that
 * are easily mishandled: NUL, invalid or multi-byte UTF-8, and escapes that are cut short.
 */
#include <gtest/gtest.h>

#include "model/file_name.h"
#include "model/html_escape.h"
#include "model/percent.h"

namespace kestro::model {
namespace {

TEST(Percent, EncodeKeepsUnreservedAndTheAskedExtras) {
  EXPECT_EQ(percentEncode("a b/c?d%e@kestro~_.-"), "a%20b%2Fc%3Fd%25e%40kestro~_.-");
  EXPECT_EQ(percentEncode("/tmp/x y#1", "/"), "/tmp/x%20y%231");
  // Encoding works on bytes, so one two-byte letter gives two escapes.
  EXPECT_EQ(percentEncode("\xC8\x99"), "%C8%99");
  EXPECT_EQ(percentEncode(""), "");
}

TEST(Percent, DecodeKeepsBrokenEscapesAndReadsPlusOnlyWhenAsked) {
  struct Case {
    const char* in;
    bool plus;
    std::string out;
  };
  // In "%%41" the first percent sign is not followed by two hex digits and stays, then %41 becomes
  // A. The "%00x" row gives its length explicitly because a C string would end at the NUL.
  const Case cases[] = {
      {"a%20b+c", false, "a b+c"},
      {"a%20b+c", true, "a b c"},
      {"%41%4a%4A", false, "AJJ"},
      {"100%", false, "100%"},
      {"%zz%4", false, "%zz%4"},
      {"%%41", false, "%A"},
      {"", true, ""},
      {"%00x", false, std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in, c.plus), c.out) << c.in;
  EXPECT_EQ(percentDecode(percentEncode("x/\xff y", "/")), "x/\xff y");
}

TEST(Percent, FirstBadEscape) {
  EXPECT_EQ(badPercentEscape("a%20b"), std::string_view::npos);
  EXPECT_EQ(badPercentEscape("a%2"), 1u);
  // The result is the offset of the percent sign: the valid %41 at 2 is passed over and the broken
  // %g1 starts at 11.
  EXPECT_EQ(badPercentEscape("ok%41 then %g1"), 11u);
}

TEST(HTMLEscape, EveryMarkupCharacter) {
  EXPECT_EQ(escapeHTML("<a href=\"x\">Tom & Jerry's</a>"), "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  std::string out = "x";
  appendEscapedHTML(out, "ă<");
  EXPECT_EQ(out, "xă&lt;");
}

TEST(FileName, ReservedCharactersBecomeUnderscores) {
  EXPECT_EQ(replaceReservedFileChars("a/b:c"), "a_b_c");
  EXPECT_EQ(replaceReservedFileChars("\"*/:<>?\\|"), "_________");
  EXPECT_EQ(replaceReservedFileChars(std::string("x\0y", 3)), "x_y");
  // Dots are not replaced, so ".." comes back unchanged; a caller using the result as a path has
  // to add something to it, as contactFileName does with its extension.
  EXPECT_EQ(replaceReservedFileChars(".."), "..");
  EXPECT_EQ(replaceReservedFileChars("Raport ă.pdf"), "Raport ă.pdf");
}

}  // namespace
}  // namespace kestro::model
