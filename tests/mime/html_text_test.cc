// The plain-text rendering of HTML and its format=flowed form, on hand-made inputs and on the
// HTML parts of real mail.
#include "mail/mime/html_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mail/mime/compose.h"
#include "mail/mime/envelope.h"
#include "mail/mime/flowed.h"
#include "mail/mime/gumbo_doc.h"
#include "support/testing.h"

namespace kestro::mail::mime {
namespace {

namespace fs = std::filesystem;

// Checks that HTML becomes plain text with list marks, quote prefixes and link addresses, and that
// flowText breaks the rendered lines so that they can be joined back unchanged. Hand-made cases
// compare exact strings. unflow, a small reader written here, undoes flowText, so its result can
// be held against the TextLine values that went in. The corpus test applies both to real mail and
// walks the parse tree with visibleWords to see that no visible word is lost or out of order.
struct RenderCase {
  const char* name;
  std::string html;
  std::string text;
};

// In the links case an address follows the text where it adds something, as with the docs. A text
// that already shows the host or mail address, a fragment link, a javascript link and a link
// around an image without alt text get none.
TEST(RenderHTMLText, Table) {
  // A div holding just a br gives one blank line, while a br that ends a block adds none, hence
  // the single blank line between second and third. The ordered list starts at 3 and value=9
  // overrides the count, giving 3, 4, 9; the inner list starts over at 1.
  const std::vector<RenderCase> cases = {
      {"paragraphs", "<p>One</p><p>Two\nlines</p>", "One\n\nTwo lines"},
      {"line breaks", "a<br>b<br><br>c", "a\nb\n\nc"},
      {"editor lines", "Hello<div>second</div><div><br></div><div>third<br></div><div>fourth</div>",
       "Hello\nsecond\n\nthird\nfourth"},
      {"inline markup", "<p>Some <i>italic</i>. And <b>bold</b>, <u>too</u>!</p>", "Some italic. And bold, too!"},
      {"references", "<p>Write to &lt;bob@kestro.test&gt; &amp; co&nbsp;&nbsp;now &#8364;5 caf&eacute; &#x1F600;</p>",
       "Write to <bob@kestro.test> & co  now \xE2\x82\xAC"
       "5 caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"white space", "  <p>  a \n\t b  </p>\n\n  ", "a b"},
      {"lists",
       "<ul><li>one</li><li>two<ul><li>two a</li><li>two b</li></ul></li></ul>"
       "<ol start=\"3\"><li>three</li><li>four<ol><li>inner</li></ol></li><li value=\"9\">nine</li></ol>",
       "- one\n- two\n  - two a\n  - two b\n\n3. three\n4. four\n  1. inner\n9. nine"},
      {"list after text", "Intro<ul><li>a</li></ul>Outro", "Intro\n\n- a\n\nOutro"},
      {"quotes", "<p>Hi</p><blockquote><p>first</p><blockquote>deeper</blockquote><p>back</p></blockquote><p>end</p>",
       "Hi\n\n> first\n>\n>> deeper\n>\n> back\n\nend"},
      {"quote lines", "<blockquote>a<br>b<br><br>c</blockquote>", "> a\n> b\n>\n> c"},
      {"links",
       "<a href=\"https://kestro.test/doc\">the docs</a>, <a href=\"https://kestro.test/\">kestro.test</a>, "
       "<a href=\"mailto:bob@kestro.test\">bob@kestro.test</a>, <a href=\"#top\">top</a>, "
       "<a href=\"javascript:x()\">js</a>, <a href=\"https://kestro.test/i\"><img src=\"cid:x\"></a>.",
       "the docs <https://kestro.test/doc>, kestro.test, bob@kestro.test, top, js, ."},
      {"image alt", "x <img src=\"cid:a\" alt=\"Logo\"> y <img src=\"b.png\"> z", "x Logo y z"},
      {"hidden",
       "<head><title>T</title><style>p{}</style></head><body><script>x()</script><p>shown</p><!-- c -->"
       "<noscript>no</noscript><template>t</template></body>",
       "shown"},
      {"pre", "<p>code:</p><pre>  indented\n    more  \n</pre><p>after</p>", "code:\n\n  indented\n    more\n\nafter"},
      {"table", "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th><td>d</td></tr></table>", "a b\nc d"},
      {"heading", "<h1>Title</h1>text<hr>more", "Title\n\ntext\n\nmore"},
      {"cjk",
       "<p>\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE<b>\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"
       "</b></p>",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"},
      {"right to left", "<p dir=\"rtl\">\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D <b>\xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D</b></p>",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D"},
      {"signature", "Thanks<br><br>--<br>Ana Pop<br>", "Thanks\n\n--\nAna Pop"},
      {"empty", "", ""},
      {"markup only", "<p></p><div><br></div>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(renderHTMLText(c.html), c.text) << c.name;
}

// By default an address like this one would follow the link text in angle brackets; kIndexText
// turns that off.
TEST(RenderHTMLText, IndexTextLeavesLinkAddressesOut) {
  EXPECT_EQ(renderHTMLText("<a href=\"https://t.example/x?id=1\">Read more</a>", kIndexText), "Read more");
}

// The 5000 blockquotes are left unclosed. The text must survive as one line, but its quote depth
// is capped, so depth can't be taken as the number of enclosing blockquotes.
TEST(RenderHTMLText, DeepNestingStaysBounded) {
  std::string html;
  for (int i = 0; i < 5000; ++i) html += "<blockquote>";
  html += "deep";
  auto lines = renderHTMLLines(html);
  // Has to stop the test on failure, as lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "deep");
  EXPECT_LE(lines[0].depth, 64);
}

// Reads flowed text with DelSp=yes back into lines, as a reader of RFC 3676 does.
std::vector<TextLine> unflow(const std::string& flowed) {
  std::vector<TextLine> out;
  // True when the previous physical line ended in a soft break, so that the next one may continue
  // it.
  bool joining = false;
  size_t pos = 0;
  // With <= a text that ends in a newline still yields its last, empty line, and an empty string
  // yields one empty line. After the last line pos becomes size + 1, which ends the loop.
  while (pos <= flowed.size()) {
    size_t nl = flowed.find('\n', pos);
    std::string line = flowed.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? flowed.size() + 1 : nl + 1;
    // Quote marks are counted before the stuffed space is removed, so a line sent as space, >,
    // text has depth 0 and keeps its > as content.
    int depth = 0;
    while (static_cast<size_t>(depth) < line.size() && line[static_cast<size_t>(depth)] == '>') ++depth;
    std::string content = line.substr(static_cast<size_t>(depth));
    // Takes away exactly one space, be it the one after the quote marks or the stuffed one: three
    // leading spaces become the two of the original line.
    if (!content.empty() && content[0] == ' ') content.erase(0, 1);
    bool soft = !content.empty() && content.back() == ' ';
    // With DelSp=yes the space before a soft break belongs to the break. Two words stay apart only
    // if another space stands before it.
    if (soft) content.pop_back();
    // A change of quote depth starts a new line even after a soft break, so text of different
    // depths is not merged.
    if (joining && !out.empty() && out.back().depth == depth)
      out.back().text += content;
    else
      out.push_back({depth, content});
    // Set after the join test above, because it describes this line to the next one.
    joining = soft;
  }
  return out;
}

// Keeps empty lines, including the one after a final newline; an empty string gives one empty
// entry.
std::vector<std::string> physicalLines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Lines that begin with From, with > or with a space get one more space in front, so that a reader
// does not take them for a mailbox separator, a quote or stuffing. The empty quoted line is a bare
// > with nothing after it.
TEST(FlowText, ShortLinesStuffingAndQuotes) {
  std::vector<TextLine> lines = {{0, "Hello"},
                                 {0, "From here on"},
                                 {0, ">not a quote"},
                                 {0, "  indented"},
                                 {0, ""},
                                 {1, "quoted"},
                                 {1, ""},
                                 {2, "deeper"},
                                 {0, "--"}};
  EXPECT_EQ(flowText(lines), "Hello\n From here on\n >not a quote\n   indented\n\n> quoted\n>\n>> deeper\n--");
  EXPECT_EQ(unflow(flowText(lines)), lines);
}

TEST(FlowText, LongLinesBecomeSoftLinesThatJoinBack) {
  const std::string cjk =
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9"
      "\xE3\x83\x88\xE3\x80\x82";  // 9 wide characters
  const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D ";
  // Each input is a single TextLine, so the loop below can expect a soft break on each physical
  // line but the last.
  const std::vector<std::vector<TextLine>> inputs = {
      {{0, repeat("The quick brown fox jumps over the lazy dog. ", 9) + "End."}},
      {{2, repeat("Quoted words run on and on ", 12) + "end"}},
      {{0, repeat(cjk, 30)}},
      {{0, repeat(hebrew, 20) + "x"}},
      {{0, "See https://kestro.test/" + repeat("a", 1500) + " for more"}},
      {{0, repeat("\xE6\x97\xA5", 600)}},
  };
  for (const auto& in : inputs) {
    const std::string out = flowText(in);
    const auto phys = physicalLines(out);
    EXPECT_GT(phys.size(), 1u) << out;
    for (size_t i = 0; i < phys.size(); ++i) {
      // This limit counts bytes, the one below counts columns. The last input is 600 characters of
      // 3 bytes, 1800 bytes without a space, so it has to be split between characters.
      EXPECT_LE(phys[i].size(), 998u);
      // Soft lines end with their break space; the last line is a hard one.
      EXPECT_EQ(!phys[i].empty() && phys[i].back() == ' ', i + 1 < phys.size()) << phys[i];
      // False just for physical lines that carry a piece of the long URL, which are let off the
      // column limit. They still meet the byte limit, so its 1500 letters have to be split as
      // well.
      bool breakable = in[0].text.find("aaaa") == std::string::npos || phys[i].find("aaaa") == std::string::npos;
      if (breakable) {
        EXPECT_LE(textColumns(phys[i]), 78u) << phys[i];
      }
      // Continuation lines repeat the quote marks; without them the reader would see depth 0 and
      // break the paragraph.
      if (in[0].depth == 2) {
        EXPECT_TRUE(phys[i].starts_with(">> ")) << phys[i];
      }
    }
    EXPECT_EQ(unflow(out), in);
  }
}

TEST(TextAlternative, ComposedHTML) {
  EXPECT_EQ(textAlternative("<div>Hi Bob,</div><div><br></div><div>See <i>this</i>.</div>"), "Hi Bob,\n\nSee this.");
  EXPECT_EQ(textAlternative("a<br>b&nbsp;c &lt;x&gt;"), "a\nb c <x>");
}

// Every visible word of the HTML (text outside the elements the rendering leaves out), in
// document order, is found in the rendering after the previous one.
bool isHidden(GumboTag t) {
  // Has to agree with what the renderer leaves out. A tag the renderer skips but this list lacks
  // would make the corpus test look for words that are not in the text.
  return t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_HEAD || t == GUMBO_TAG_TITLE ||
         t == GUMBO_TAG_NOSCRIPT || t == GUMBO_TAG_TEMPLATE || t == GUMBO_TAG_IFRAME || t == GUMBO_TAG_OBJECT;
}

// Uses its own stack instead of recursion, so deeply nested mail does not use up the call stack.
void visibleWords(const GumboNode* root, std::vector<std::string>& out) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA) {
      std::string t = n->v.text.text;
      std::string word;
      // Runs one step past the end, where sep is true, so that a word ending the text is pushed
      // too.
      for (size_t i = 0; i <= t.size(); ++i) {
        bool sep = i == t.size() || t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\f' ||
                   t[i] == '\v' || (t[i] == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0');
        if (!sep) {
          word.push_back(t[i]);
          continue;
        }
        if (!word.empty()) out.push_back(word);
        word.clear();
        // Steps over the second byte of a no-break space, C2 A0. A C2 that starts another
        // character went into the word above and does not get here.
        if (i < t.size() && t[i] == '\xC2') ++i;
      }
      continue;
    }
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) kids = &n->v.document.children;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      // The children are not pushed, so the whole subtree is left out.
      if (isHidden(n->v.element.tag)) continue;
      kids = &n->v.element.children;
    }
    // Comments and white-space nodes have no children to visit and end here.
    if (!kids) continue;
    // Pushed from last to first, so the first child is popped first and words come out in document
    // order.
    for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
  }
}

// "&name;", "&#123;" or "&#x1f;" at i: its length, or 0.
size_t referenceAt(const std::string& s, size_t i) {
  if (s[i] != '&') return 0;
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) ++j;
  }
  // At least one character must follow this point, so an ampersand and semicolon alone give 0. For
  // &#x1f; start is i + 3, j stops at i + 5 and the result is 6. The scan ends 40 characters after
  // the ampersand.
  size_t start = j;
  while (j < s.size() && j - i < 40 && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
  if (j == start || j >= s.size() || s[j] != ';') return 0;
  return j + 1 - i;
}

TEST(RenderHTMLTextCorpus, HTMLPartsOfRealMail) {
  KESTRO_REQUIRE_CORPUS(corpus);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus / "mail" / "real"))
    if (e.is_regular_file() && e.path().extension() == ".eml") files.push_back(e.path());
  // Directory iteration has no fixed order; sorting makes the 200 parts the same ones on each run
  // over the same corpus.
  std::sort(files.begin(), files.end());
  size_t parts = 0;
  for (const auto& f : files) {
    if (parts == 200) break;
    auto env = readEnvelope(testing::readFile(f));
    if (!env.ok() || env->html.size() < 200) continue;
    // Counted after the filter, so the final check asks for 200 parts that were really examined.
    ++parts;
    const std::string& html = env->html;
    const std::string text = renderHTMLText(html);

    for (const auto& line : physicalLines(textAlternative(html))) EXPECT_LE(line.size(), 998u) << f;
    // Soft breaks must be fully reversible on real text too, with the same quote depths.
    EXPECT_EQ(unflow(flowText(renderHTMLLines(html))), renderHTMLLines(html)) << f;

    for (size_t i = 0; i < text.size(); ++i) {
      size_t n = referenceAt(text, i);
      if (n == 0) continue;
      // Only what the HTML itself wrote escaped, as text, may read like a reference.
      std::string ref = text.substr(i, n);
      // HTML that wrote &amp;lt; shows the reader &lt;, so finding &lt; in the text is fine if
      // &amp;lt; is in the source. Otherwise a reference was left undecoded.
      EXPECT_NE(html.find("&amp;" + ref.substr(1)), std::string::npos) << f << ": " << ref;
    }

    GumboDoc doc(html);
    ASSERT_TRUE(doc.ok()) << f;
    std::vector<std::string> words;
    visibleWords(doc.document(), words);
    size_t pos = 0;
    for (const auto& w : words) {
      size_t at = text.find(w, pos);
      if (at == std::string::npos) {
        ADD_FAILURE() << f << ": \"" << w << "\" missing or out of order";
        // One lost word gives one failure; going on from the old position could add misleading
        // ones.
        break;
      }
      // Moving past the match means that a word written twice in the HTML has to occur twice in
      // the text.
      pos = at + w.size();
    }
  }
  EXPECT_EQ(parts, 200u);
}

}  // namespace
}  // namespace kestro::mail::mime
