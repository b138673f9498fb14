/*
 * Compares the HTML that highlight returns for literal texts: a needle found inside a word marks
 * that whole word, and text with nothing to mark gives an empty string. Needles are passed in
 * lower case, while the output keeps the text's own case. The long texts check that the result is
 * a window around the match, wherever the match lies.
 */
#include "search/highlight.h"

#include <gtest/gtest.h>

namespace kestro::search {
namespace {

TEST(Highlight, MarksWholeWordsContainingTheNeedle) {
  EXPECT_EQ(highlight("Your Invoice is attached", {"voic"}), "Your <mark>Invoice</mark> is attached");
  EXPECT_EQ(highlight("invoice, INVOICE and invoices", {"invoice"}),
            "<mark>invoice</mark>, <mark>INVOICE</mark> and <mark>invoices</mark>");
  EXPECT_EQ(highlight("nothing here", {"voic"}), "");
}

TEST(Highlight, StopWordsAreNotMarkedButLongerWordsAre) {
  EXPECT_EQ(highlight("the theme is there, a thesis", {"the"}),
            "the <mark>theme</mark> is there, a <mark>thesis</mark>");
  // A stop word as the only match counts as no match: the result is empty, not the unmarked text.
  EXPECT_EQ(highlight("the end", {"the"}), "");
}

TEST(Highlight, EscapesHtml) {
  EXPECT_EQ(highlight("<b>x & \"quoted\" 'invoice'</b>", {"invoice"}),
            "&lt;b&gt;x &amp; &quot;quoted&quot; &#39;<mark>invoice</mark>&#39;&lt;/b&gt;");
  EXPECT_EQ(highlight("<script>alert(1)</script>", {"script"}),
            "&lt;<mark>script</mark>&gt;alert(1)&lt;/<mark>script</mark>&gt;");
}

TEST(Highlight, NonAsciiCaseAndOffsets) {
  EXPECT_EQ(highlight("Rechnung für ÄRZTE und Ärzte", {"ärzte"}),
            "Rechnung für <mark>ÄRZTE</mark> und <mark>Ärzte</mark>");
  // U+0130 lower-cases to one byte fewer; marks must still land on the original text.
  EXPECT_EQ(highlight("İstanbul invoice", {"invoice"}), "İstanbul <mark>invoice</mark>");
}

TEST(Highlight, CutsAWindowAroundTheFirstMatch) {
  std::string text(3000, 'a');
  // Spaces at 100, 107, 114 and so on give word breaks left of the match; the 3000 b's on the
  // right have none.
  for (size_t i = 100; i < text.size(); i += 7) text[i] = ' ';
  text += " the INVOICE here ";
  text += std::string(3000, 'b');
  std::string f = highlight(text, {"invoice"}, 200);
  EXPECT_NE(f.find("<mark>INVOICE</mark>"), std::string::npos);
  EXPECT_EQ(f.rfind("…", 0), 0u);
  EXPECT_LT(f.size(), 800u);
  // The ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(f.substr(f.size() - 3), "…");
}

TEST(Highlight, FindsMatchesFarIntoLongText) {
  for (size_t at : {100u, 4090u, 5000u, 20000u, 70000u}) {
    std::string text;
    while (text.size() < at) text += "lorem ipsum ";
    // For 4090 the filler ends at 4092, so "Invoice" starts exactly at byte 4096.
    text += "The Invoice";
    text += std::string(100, ' ') + "tail";
    std::string f = highlight(text, {"invoice", "the"}, 200);
    EXPECT_NE(f.find("<mark>Invoice</mark>"), std::string::npos) << at;
    EXPECT_EQ(f.find("<mark>The</mark>"), std::string::npos) << at;
  }
  // A match straddling the first look's edge.
  std::string text(4094, 'x');
  // The word fills bytes 4095 to 4101, across offset 4096.
  text += " invoice ";
  EXPECT_NE(highlight(text, {"invoice"}).find("<mark>invoice</mark>"), std::string::npos);
}

TEST(Highlight, CollapsesWhiteSpaceAndRepairsBadBytes) {
  EXPECT_EQ(highlight("a\r\n\r\n  invoice\t\tb", {"invoice"}), "a <mark>invoice</mark> b");
  // Neither byte can occur in UTF-8; each becomes a U+FFFD of its own.
  std::string f = highlight(std::string("invoice \xff\xfe end"), {"invoice"});
  EXPECT_EQ(f, "<mark>invoice</mark> \xEF\xBF\xBD\xEF\xBF\xBD end");
}

}  // namespace
}  // namespace kestro::search
