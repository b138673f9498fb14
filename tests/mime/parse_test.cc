// ParseRaw, AttachmentBytes and their helpers on small hand-made messages.
#include "mail/mime/parse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mail/mime/addresses.h"
#include "mail/mime/sanitize.h"
#include "mail/mime/text.h"
#include "support/testing.h"

namespace kestro::mail::mime {
namespace {

// Runs ParseRaw, ParseForIndex and AttachmentBytes on messages built in memory and checks the
// sanitised HTML, plain text, snippet, address lines and attachment list that come back. msg and
// htmlWithImage assemble the raw input. Further tests cover withoutDeepGroups, which changes a raw
// message before GMime reads its address headers, and hold sanitizedPreWrap against emailPolicy on
// the same text. One test repeats parses on four threads and compares them with single-threaded
// results.
std::string msg(const std::string& headers, const std::string& body) {
  return headers + "\r\n" + body;
}

// One unbroken line, because the CID test looks for this same text inside the data URL.
const char* kPng1x1 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// partCID brings its own angle brackets, while src is the bare address in the img tag, so a caller
// can make the two match or differ.
std::string htmlWithImage(const std::string& src, const std::string& partCID) {
  return "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/related; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
         "<p>logo <img src=\"" +
         src +
         "\"></p>\r\n"
         "--b1\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-ID: " +
         partCID + "\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n\r\n" + kPng1x1 + "\r\n--b1--\r\n";
}

// CRLF becomes LF in HTML and Text alike, but just the HTML is escaped. In the snippet the inner
// line break turns into a space and the last one is dropped.
TEST(ParseRaw, TextOnlyIsEscapedInsidePreWrapper) {
  auto r = ParseRaw(msg("Subject: t\r\nContent-Type: text/plain; charset=us-ascii\r\n", "a < b > c & d\r\nline 2\r\n"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->HTML, "<pre style=\"white-space:pre-wrap;font-family:inherit\">a &lt; b &gt; c &amp; d\nline 2\n</pre>");
  EXPECT_EQ(r->Text, "a < b > c & d\nline 2\n");
  EXPECT_EQ(r->Snippet, "a < b > c & d line 2");
  EXPECT_FALSE(r->HasRemoteContent);
}

// Both messages have the same img address and differ in the part's Content-ID alone. On a mismatch
// of case the cid address stays in the HTML as it was written.
TEST(ParseRaw, CIDImageBecomesDataURLOnlyWithExactCase) {
  auto hit = ParseRaw(htmlWithImage("cid:Logo.PNG@X", "<Logo.PNG@X>"));
  ASSERT_TRUE(hit.ok());
  EXPECT_NE(hit->HTML.find(std::string("src=\"data:image/png;base64,") + kPng1x1 + "\""), std::string::npos)
      << hit->HTML;
  EXPECT_FALSE(hit->HasAttach) << "a referenced inline image is not an attachment";

  auto miss = ParseRaw(htmlWithImage("cid:Logo.PNG@X", "<logo.png@x>"));
  ASSERT_TRUE(miss.ok());
  EXPECT_NE(miss->HTML.find("src=\"cid:Logo.PNG@X\""), std::string::npos) << miss->HTML;
  // Not referenced, but named: the user must be able to reach it as an attachment.
  ASSERT_EQ(miss->Attachments.size(), 1u);
  EXPECT_EQ(miss->Attachments[0].Filename, "logo.png");
}

TEST(ParseForIndex, ReferencedImagesBesideATextPartAreNoAttachments) {
  // The index parse skips converting the HTML when the text part suffices, but still needs it
  // to tell the image the HTML shows from the one that is only attached.
  auto image = [](const std::string& cid, const std::string& name) {
    // Both images are inline and named, so the reference in the HTML is all that tells them apart.
    return "--rel\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <" + cid +
           ">\r\nContent-Disposition: inline; filename=\"" + name + "\"\r\n\r\n" + kPng1x1 + "\r\n";
  };
  std::string raw =
      "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
      "--rel\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nthe logo\r\n"
      "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>the logo <img src=\"cid:shown@x\"></p>\r\n"
      "--alt--\r\n" +
      image("shown@x", "shown.png") + image("spare@x", "spare.png") + "--rel--\r\n";
  auto full = ParseRaw(raw);
  auto idx = ParseForIndex(raw);
  // Checks both results at once, as both are dereferenced below.
  ASSERT_TRUE(full.ok() && idx.ok());
  ASSERT_EQ(full->Attachments.size(), 1u);
  EXPECT_EQ(full->Attachments[0].Filename, "spare.png");
  EXPECT_EQ(idx->AttachmentNames, std::vector<std::string>{"spare.png"});
  EXPECT_EQ(idx->Text, "the logo");
  EXPECT_EQ(idx->Snippet, full->Snippet);
}

// cid and data images count as local because their bytes travel with the message, and a plain link
// counts as local because showing it loads nothing.
TEST(ParseRaw, RemoteContentDetection) {
  struct Case {
    std::string html;
    bool remote;
  };
  // The td address is unquoted and the div has a space and a quote inside url(, so detection has
  // to cope with more than one spelling.
  const Case cases[] = {
      {"<img src=\"https://t.example/p.gif\">", true},
      {"<td background=http://x.example/bg.png>x</td>", true},
      {"<div style=\"background:url( 'http://x.example/a.png')\">x</div>", true},
      {"<style>body{background:url(https://x.example/a.png)}</style><p>x</p>", true},
      {"<img src=\"cid:a@b\"><img src=\"data:image/png;base64,AAAA\">", false},
      {"<a href=\"https://example.com\">link</a>", false},
  };
  for (const Case& c : cases) {
    auto r = ParseRaw(msg("Content-Type: text/html\r\n", c.html));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->HasRemoteContent, c.remote) << c.html;
  }
  // Index 3 must remain the style case. It is reported as remote although the style content does
  // not reach the output, so detection cannot work from the sanitised HTML alone.
  auto r = ParseRaw(msg("Content-Type: text/html\r\n", cases[3].html));
  EXPECT_EQ(r->HTML.find("background"), std::string::npos) << "style element content must go: " << r->HTML;
}

// The refused href was the link's sole attribute, and an a element left without attributes loses
// its tags, so just the text remains.
TEST(ParseRaw, ScriptSchemeLinkLosesHrefAndTags) {
  auto r = ParseRaw(msg("Content-Type: text/html\r\n", "<p><a href=\"javascript:alert(1)\">click</a></p>"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->HTML, "<p>click</p>");
}

TEST(ParseRaw, AttachmentsWithoutBody) {
  std::string raw =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n"
      "--zz\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
      "--zz\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nraw\r\n--zz--\r\n";
  auto r = ParseRaw(raw);
  ASSERT_TRUE(r.ok());
  // With no body part the HTML is empty, not an empty pre wrapper.
  EXPECT_EQ(r->HTML, "");
  EXPECT_EQ(r->Text, "");
  EXPECT_EQ(r->Snippet, "");
  EXPECT_TRUE(r->HasAttach);
  ASSERT_EQ(r->Attachments.size(), 2u);
  EXPECT_EQ(r->Attachments[0].Filename, "a.pdf");
  EXPECT_EQ(r->Attachments[0].ContentType, "application/pdf");
  EXPECT_EQ(r->Attachments[0].Size, 9);  // "%PDF-1.4\n"
  // The second part has no file name and gets this default.
  EXPECT_EQ(r->Attachments[1].Filename, "attachment");

  auto a = AttachmentBytes(raw, 0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Content, "%PDF-1.4\n");
  EXPECT_EQ(a->Filename, "a.pdf");
  // With two attachments the valid indexes are 0 and 1, so these are the nearest values on either
  // side.
  for (int64_t bad : {int64_t{-1}, int64_t{2}}) {
    auto e = AttachmentBytes(raw, bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "attachment index " + std::to_string(bad) + " out of range (2 attachments)");
  }
}

TEST(ParseRaw, SnippetBounds) {
  std::string text300(300, 'x');
  // Puts single spaces at 10, 20 and so on up to 290, which collapsing leaves as they are; the
  // blank start of the body is what has to go.
  for (size_t i = 10; i < 300; i += 10) text300[i] = ' ';
  auto r = ParseRaw(msg("Content-Type: text/plain\r\n", "  \r\n" + text300));
  ASSERT_TRUE(r.ok());
  std::string collapsed = collapseSpace(text300);
  // Bytes 0 to 199 are kept. The space at index 200 falls just outside, so the snippet ends in an
  // x.
  EXPECT_EQ(r->Snippet, collapsed.substr(0, 200));

  // 199 letters and a two-byte é make 201 bytes. A cut at 200 would leave half a character, so the
  // é goes as a whole and 199 bytes remain.
  std::string text199 = std::string(199, 'a') + "\xc3\xa9";  // é straddles byte 200
  // Text with content is used as it is; text of white space alone, as in the next call, sends
  // snippet to the HTML.
  EXPECT_EQ(snippet(text199, ""), std::string(199, 'a'));
  // From the HTML: its text rendering, a no-break space read as a space, markup adding none.
  EXPECT_EQ(snippet(" \n\t ", "<p>Hello&nbsp;<b>w&ouml;rld</b>, &amp; &#x263A;</p><p>next</p>"),
            "Hello w\xc3\xb6rld, & \xe2\x98\xba next");
}

// The quotes around the name are taken off although it holds a comma, so the Cc line is fit for
// display but can't be parsed back as an address list.
TEST(ParseRaw, CcLine) {
  auto r = ParseRaw(msg("Cc: \"Doe, Jane\" <jane@example.com>, bob@example.org\r\nContent-Type: text/plain\r\n", "x"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Cc, "Doe, Jane <jane@example.com>, bob@example.org");
  // An unreadable address line costs just that field: Cc is empty and the parse succeeds.
  auto bad = ParseRaw(msg("Cc: <<<\r\n", "x"));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->Cc, "");
}

TEST(ParseRaw, CharsetDetectionAndDeclaredFallback) {
  // Long UTF-8 text declared as latin-1: the detector is sure, so its answer wins.
  std::string utf8;
  for (int i = 0; i < 20; ++i) utf8 += "Příliš žluťoučký kůň úpěl ďábelské ódy. ";
  auto r = ParseRaw(msg("Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n", utf8));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, utf8);
  // Short text: the declared charset is used.
  auto s = ParseRaw(
      msg("Content-Type: text/plain; charset=iso-8859-2\r\nContent-Transfer-Encoding: 8bit\r\n", "Dobr\xfd den"));
  ASSERT_TRUE(s.ok());
  // FD is ý in iso-8859-2, which is C3 BD in UTF-8.
  EXPECT_EQ(s->Text, "Dobr\xc3\xbd den");
  // Unknown charset and invalid UTF-8 still give UTF-8.
  auto u = ParseRaw(msg("Content-Type: text/plain; charset=default_charset\r\n", "caf\xe9"));
  ASSERT_TRUE(u.ok());
  // Asks for valid UTF-8 and no particular reading of E9, since the declared charset is unknown.
  EXPECT_TRUE(isValidUTF8(u->Text));
}

TEST(ParseRaw, HTMLOnlyGetsATextRendering) {
  auto r = ParseRaw(msg("Content-Type: text/html\r\n",
                        "<html><head><title>T</title><style>p{}</style></head><body><p>Hello <b>there</b></p>"
                        "<ul><li>one</li><li>two</li></ul>caf&eacute;</body></html>"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "Hello there\n\n- one\n- two\n\ncaf\xc3\xa9");
}

// The mailbox line before the headers is skipped, and bare LF line ends are accepted. The nested
// message adds nothing to Text; it is listed as one attachment of its own.
TEST(ParseRaw, MboxFromLineAndNestedMessage) {
  std::string raw =
      "From someone@example.com Mon Jan  1 00:00:00 2001\n"
      "Subject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=o\n\n"
      "--o\nContent-Type: text/plain\n\nouter text\n"
      "--o\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: text/plain\n\ninner text\n--o--\n";
  auto r = ParseRaw(raw);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "outer text");
  ASSERT_EQ(r->Attachments.size(), 1u);
  EXPECT_EQ(r->Attachments[0].ContentType, "message/rfc822");
}

TEST(ParseRaw, GarbageNeverFails) {
  // The explicit length of 3 keeps the NUL bytes, at the first of which a plain literal would end.
  for (std::string raw :
       {std::string(), std::string("\0\0\0", 3), std::string("::::\r\n\r\n"), std::string(100000, '<'),
        std::string("Content-Type: multipart/mixed; boundary=\r\n\r\n--\r\n")}) {
    auto r = ParseRaw(raw);
    if (!r.ok()) {
      // An error is accepted here if it carries the parser's prefix. rfind from position 0 can
      // match at the start alone, which makes this a prefix test.
      EXPECT_EQ(r.error().message().rfind("parse message: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace kestro::mail::mime

namespace kestro::mail::mime {
namespace {

// The direct computation of the sanitised text wrapper equals the full policy on it.
// GMime reads nested address groups by recursion: a header nesting a hundred thousand of them
// must not take the stack.
TEST(ParseRaw, DeeplyNestedAddressGroupsAreRead) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "a:";
  const std::string raw = "From: " + deep + "x@y.z\r\nSubject: flat\r\n\r\nbody\r\n";
  auto r = ParseRaw(raw);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The header after the nested one is still read, so the deep groups do not cost the rest of the
  // message.
  EXPECT_EQ(r->Subject, "flat");
  EXPECT_TRUE(ParseForIndex(raw).ok());
  // Given the same nesting directly, parseAddrs reports an error where ParseRaw succeeds.
  EXPECT_FALSE(parseAddrs(deep + "x@y.z").ok());
  // Groups as they are meant to be are left to GMime.
  auto plain = ParseRaw("To: team: a@b.c, d@e.f;\r\nSubject: s\r\n\r\nbody\r\n");
  ASSERT_TRUE(plain.ok());
  // The group's name and semicolon are gone and its members are listed like other addresses.
  EXPECT_EQ(plain->To, "a@b.c, d@e.f");
}

TEST(WithoutDeepGroups, DefusesOnlyAddressHeadersNestingTooDeep) {
  const auto nest = [](int n, std::string_view sep) {
    std::string s;
    // += returns the string itself, so both the group opening and the separator are appended to s.
    for (int i = 0; i < n; ++i) (s += "a:") += sep;
    return s;
  };
  // The deep header belongs to a message inside a multipart, below the first blank line, so
  // looking at the top-level headers alone would miss it.
  const std::string carried =
      "Subject: s\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
      "Content-Type: message/rfc822\r\n\r\nResent-Cc: " +
      nest(40, "") + "x@y.z\r\n\r\nbody\r\n--o--\r\n";
  // 32 levels are left alone and 40 are defused. In the last two cases the 40 colons open no
  // groups: they stand in a Subject and a body, or inside a quoted display name. The folded cc
  // header checks lower case and nesting spread over several lines.
  struct Case {
    std::string raw;
    bool defused;
  } cases[] = {
      {"From: " + nest(40, "") + "x@y.z\r\n\r\nbody\r\n", true},
      {"cc: " + nest(40, "\r\n\t") + "x@y.z\r\nSubject: s\r\n\r\nbody\r\n", true},
      {carried, true},
      {"From: " + nest(32, "") + "x@y.z\r\n\r\nbody\r\n", false},
      {"Subject: " + nest(40, "") + "\r\n\r\n" + nest(40, "") + "\r\n", false},
      {"From: \"" + nest(40, "") + "\" <x@y.z>\r\n\r\nbody\r\n", false},
  };
  for (const Case& c : cases) {
    auto out = withoutDeepGroups(c.raw);
    ASSERT_EQ(out.has_value(), c.defused) << c.raw;
    // No value means that nothing had to change, and there is no output to check.
    if (!out) continue;
    // The same size with fewer colons means that they are overwritten in place, not cut out.
    ASSERT_EQ(out->size(), c.raw.size());
    // Only the nesting header's colons went; the others stay where they were.
    EXPECT_EQ(std::count(out->begin(), out->end(), ':'), std::count(c.raw.begin(), c.raw.end(), ':') - 40) << *out;
    EXPECT_TRUE(ParseRaw(*out).ok());
  }
}

TEST(SanitizedPreWrap, EqualsThePolicy) {
  // An HTML parser treats many of these specially: it drops a newline right after the pre tag,
  // turns CR and CRLF into LF, and has rules of its own for NUL. The text that looks like
  // references must come out as text. The length of 8 keeps the embedded NUL and what follows it.
  const std::string cases[] = {
      "",
      "plain",
      "\nleading newline",
      "\n\ntwo leading",
      "\r\nleading crlf",
      "a\r\nb\rc\n\rd",
      std::string("nul\0byte", 8),
      "<script>alert('x')</script> & \"q\" > <",
      "ctl \x01\x02\x07\x0b\x0c\x1b\x7f end",
      "unicode \xc2\x80\xc2\x9f \xef\xb7\x90 \xef\xbf\xbe \xf4\x8f\xbf\xbf \xe2\x80\xa8",
      "&amp; &lt; &#0; &#x0;",
      "trailing\r",
  };
  for (const std::string& t : cases) EXPECT_EQ(sanitizedPreWrap(t), emailPolicy().Sanitize(preWrap(t))) << t;
}

TEST(SanitizedPreWrap, EqualsThePolicyOnCorpusText) {
  KESTRO_REQUIRE_CORPUS(corpus);
  size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(corpus / "mail" / "mime-edge")) {
    if (!e.is_regular_file() || e.file_size() > 200000) continue;
    auto r = ParseRaw(testing::readFile(e.path()));
    // Messages that fail to parse or have no text are passed over uncounted. The check after the
    // loop asks for more than 500 real comparisons, so skipping alone can't make the test pass.
    if (!r.ok() || r->Text.empty()) continue;
    ASSERT_EQ(sanitizedPreWrap(r->Text), emailPolicy().Sanitize(preWrap(r->Text))) << e.path();
    ++n;
  }
  EXPECT_GT(n, 500u);
}

}  // namespace
}  // namespace kestro::mail::mime

namespace kestro::mail::mime {
namespace {

// Parsing shares only read-only state (patterns, policy, GMime's tables): threads parsing at
// once get what one thread gets.
TEST(ParseRaw, ConcurrentCallsAgree) {
  const std::string raws[] = {
      htmlWithImage("cid:a@b", "<a@b>"),
      msg("Content-Type: text/plain; charset=iso-8859-2\r\nCc: A <a@x.org>\r\n", "Dobr\xfd den"),
      msg("Content-Type: text/html\r\n", "<p onclick=x>hi <a href='javascript:1'>l</a></p>"),
  };
  // Filled before the threads start and only read afterwards, so it needs no lock.
  std::vector<ParsedMessage> want;
  for (const auto& r : raws) want.push_back(*ParseRaw(r));
  // The one variable that the threads write in common, hence atomic.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        for (size_t k = 0; k < std::size(raws); ++k) {
          auto r = ParseRaw(raws[k]);
          // Threads count differences here, and the single check runs after they are joined. A
          // failed parse is counted first, so r is not dereferenced then.
          if (!r.ok() || r->HTML != want[k].HTML || r->Text != want[k].Text || r->Cc != want[k].Cc) ++mismatches;
        }
      }
    });
  }
  // Joining also keeps raws and want alive while the threads hold references to them; destroying a
  // joinable std::thread would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kestro::mail::mime
