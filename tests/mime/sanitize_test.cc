// The email policy, rule by rule.
#include "mail/mime/sanitize.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/mime/url_policy.h"

namespace kestro::mail::mime {
namespace {

// Pins down what emailPolicy and sanitizeURL keep, change or refuse. The first two tests compare
// exact output, so attribute order, quoting and escaping count as much as which elements survive.
// clean runs the HTML policy, while sanitizeURL is called directly to try the address rules apart
// from any markup. The last test feeds in very deep and very repetitive markup and asks just that
// the trailing text comes through.
std::string clean(const std::string& html) {
  return emailPolicy().Sanitize(html);
}

struct Case {
  const char* in;
  const char* out;
};

// Elements fare in three ways: script, style, title, iframe, object and noscript go with their
// content; form, big and unknown elements lose just their tags; the others stay with the
// attributes that pass. An a or font element left without attributes is unwrapped too, while a
// span stays.
TEST(EmailPolicy, Rules) {
  // The input is parsed as HTML first, so a td outside a table loses its tags, and inside one the
  // output gains a tbody that the input lacks. Attributes are judged one by one: colspan=2 stays
  // while rowspan=x goes. A link keeps its allowed rel and has nofollow added, so help becomes
  // help nofollow.
  const Case cases[] = {
      // dropped with content; comments; unwrapped containers
      {"<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"<html><head><title>t</title><style>p{}</style></head><body><p>x</p></body></html>", "<p>x</p>"},
      {"<p>a<!-- c -->b</p>", "<p>ab</p>"},
      {"x<iframe src=\"https://e.com\">in</iframe><object>o</object><noscript>n</noscript>y", "xy"},
      {"<form action=\"/x\"><input name=q>text</form>", "text"},
      {"<svg><a href=\"https://e.com\">s</a><script>1</script></svg>", "s"},
      {"<custom-el>keep</custom-el>", "keep"},
      // attributes everywhere and per element
      {"<div style=\"color:red\" class=c id=i onclick=\"x()\" data-x=1>d</div>",
       "<div style=\"color:red\" class=\"c\" id=\"i\">d</div>"},
      {"<span title=\"Hello, world (1)\">a</span><span title=\"a<b\">b</span>",
       "<span title=\"Hello, world (1)\">a</span><span>b</span>"},
      {"<td colspan=2 rowspan=x nowrap scope=ROW>c</td>", "c"},  // outside a table: tags go
      {"<table><tr><td colspan=2 rowspan=x nowrap scope=ROW headers=\"h1 h2\">c</td></tr></table>",
       "<table><tbody><tr><td colspan=\"2\" nowrap=\"\" scope=\"ROW\" headers=\"h1 h2\">c</td></tr></tbody></table>"},
      {"<ol type=A><li value=3 type=x>i</li></ol>", "<ol type=\"A\"><li value=\"3\">i</li></ol>"},
      {"<meter value=\"-1.5e3\" min=abc>m</meter><progress max=\"10\">p</progress>",
       "<meter value=\"-1.5e3\">m</meter><progress max=\"10\">p</progress>"},
      {"<time datetime=\"2024-05-01T09:30:00.123456+03:00\">t</time><time datetime=\"May 1\">u</time>",
       "<time datetime=\"2024-05-01T09:30:00.123456+03:00\">t</time><time>u</time>"},
      {"<details open=open><summary>s</summary></details><details open=x>d</details>",
       "<details open=\"open\"><summary>s</summary></details><details>d</details>"},
      {"<col span=2 width=\"50%\"><col width=\"5em\">", ""},  // outside a table gumbo drops col
      {"<img src=\"https://e.com/a.png\" alt=\"pic\" width=10 onerror=x()>",
       "<img src=\"https://e.com/a.png\" alt=\"pic\" width=\"10\">"},
      {"<map name=m><area shape=RECT coords=\"0,0,10,10\" href=\"/x\" rel=\"help\"></map>",
       "<map name=\"m\"><area shape=\"RECT\" coords=\"0,0,10,10\" href=\"/x\" rel=\"help nofollow\"></map>"},
      {"<area coords=\"1\" shape=star>", ""},
      {"<font color=red>f</font><font>g</font><big>h</big>", "<font color=\"red\">f</font>gh"},
      {"<a href=\"https://e.com/\">l</a>", "<a href=\"https://e.com/\" rel=\"nofollow\">l</a>"},
      {"<a name=x>anchor</a><a class=k>k</a>", "anchor<a class=\"k\">k</a>"},
      {"<blockquote cite=\"javascript:x\">q</blockquote>", "<blockquote>q</blockquote>"},
      {"<del cite=\"Some note.\">d</del>", "<del cite=\"Some note.\">d</del>"},
      // text and attribute values escaped on the way out
      {"<p title=\"it's\">a &lt;b&gt; &amp; \"q\"</p>", "<p title=\"it&#39;s\">a &lt;b&gt; &amp; &#34;q&#34;</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(EmailPolicy, URLRules) {
  struct U {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Outer spaces are trimmed, the scheme is lower-cased and /a/../b becomes /b, but the host keeps
  // its case. A space inside a tel or relative address refuses it, whereas a line break inside
  // base64 data is removed and the two halves are joined. A control character before or within the
  // scheme does not hide javascript.
  const U cases[] = {
      {"  https://Example.com/a/../b?q=1#f  ", "https://Example.com/b?q=1#f"},
      {"HTTP://e.com", "http://e.com/"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"tel:+40 21", nullptr},
      {"tel:+4021", "tel:+4021"},
      {"cid:part1@x", "cid:part1@x"},
      {"data:text/html;base64,PHNj\r\ncmlwdD4=", "data:text/html;base64,PHNjcmlwdD4="},
      {"data:text/plain,a b", nullptr},
      {"/relative/path?x=1", "/relative/path?x=1"},
      {"#top", "#top"},
      {"//cdn.example.com/x.png", "//cdn.example.com/x.png"},
      {"javascript:alert(1)", nullptr},
      {"JaVaScRiPt:alert(1)", nullptr},
      {"vbscript:msgbox", nullptr},
      {"java\tscript:alert(1)", nullptr},
      {"\x01javascript:alert(1)", nullptr},
      {"ftp://e.com/f", nullptr},
      {":nothing", nullptr},
      {"a b", nullptr},
  };
  for (const U& c : cases) {
    auto r = sanitizeURL(c.in);
    if (c.out) {
      // Must stop on failure, because the next line reads the value.
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_FALSE(r.has_value()) << c.in << " gave " << r.value_or("");
    }
  }
}

TEST(EmailPolicy, HostileShapesStayBounded) {
  // Nesting far deeper than any mail and the formatting-element pattern that makes an HTML
  // tree builder produce a quadratic number of nodes: both must come back, quickly enough
  // for a test, without touching the stack limit.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "x";
  // Checks just that the text is still there, leaving open how many of the 100000 unclosed div
  // elements are kept.
  EXPECT_NE(clean(deep).find('x'), std::string::npos);
  std::string formatting;
  // Neither element is closed, so an HTML parser has to reopen formatting elements again and again
  // as it goes.
  for (int i = 0; i < 5000; ++i) formatting += "<a><b>";
  EXPECT_NE(clean(formatting + "end").find("end"), std::string::npos);
}

}  // namespace
}  // namespace kestro::mail::mime
