// Every attack vector of ../shared/corpus/html/xss through the email policy, checked by an
// independent walk over a fresh parse of the output.
#include <gtest/gtest.h>
#include <gumbo.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "mail/mime/sanitize.h"
#include "support/testing.h"

namespace kestro::mail::mime {
namespace {

namespace fs = std::filesystem;

// std::tolower is undefined for negative values and char may be signed, so the lambda takes each
// byte as unsigned char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The scheme a browser would see: leading/trailing C0 controls and spaces stripped, tabs and
// line breaks removed anywhere, then up to the first ':' if that is a scheme.
std::string browserScheme(const std::string& v) {
  // Tabs and line breaks go first, wherever they stand, and the ends are trimmed afterwards: "
  // java\tscript:x" becomes " javascript:x", then "javascript:x", and the result is "javascript".
  std::string s;
  for (char c : v)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  s = s.substr(b, e - b);
  size_t colon = s.find(':');
  // An empty result means that the value names no scheme, which problems() accepts as a relative
  // address.
  if (colon == std::string::npos || colon == 0) return "";
  // A character that cannot stand in a scheme shows that the colon belongs to something else: in
  // "/a:b" the slash comes first, so the value is a path.
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
  }
  return lower(s.substr(0, colon));
}

// Problems found in html, one text per problem; empty when the HTML is inert.
std::vector<std::string> problems(const std::string& html) {
  // Names in these sets must be lower case, because tags, attributes and schemes are lower-cased
  // before the lookup.
  static const std::set<std::string> forbiddenElements = {
      "script",   "style",  "base",     "meta",    "form",  "iframe",    "object",   "embed",    "applet",
      "link",     "frame",  "frameset", "svg",     "math",  "template",  "noscript", "input",    "button",
      "textarea", "select", "option",   "isindex", "xmp",   "plaintext", "noembed",  "noframes", "title",
      "audio",    "video",  "source",   "track",   "param", "portal",    "dialog"};
  static const std::set<std::string> urlAttrs = {"href",     "src",    "cite",   "action",   "formaction", "background",
                                                 "poster",   "data",   "dynsrc", "lowsrc",   "xlink:href", "ping",
                                                 "longdesc", "usemap", "srcset", "codebase", "manifest",   "icon"};
  static const std::set<std::string> okSchemes = {"http", "https", "mailto", "cid", "data", "tel"};
  static const std::set<std::string> forbiddenAttrs = {"srcdoc", "formaction", "action", "xmlns", "is", "srcset"};
  std::vector<std::string> found;
  // Nodes of the parse tree point into the text of html through original_tag, so html has to stay
  // alive and unchanged until the tree is destroyed.
  GumboOutput* out = gumbo_parse(html.c_str());
  // An explicit stack replaces recursion, so deeply nested markup cannot exhaust the call stack.
  // Siblings are popped last first, which makes the order of the reported problems differ from
  // document order.
  std::vector<const GumboNode*> stack{out->document};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) kids = &n->v.document.children;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& el = n->v.element;
      kids = &el.children;
      std::string tag;
      // Gumbo has no normalized name for a tag it does not know, so the name is cut out of the
      // source text: "<Portal x=1>" gives "Portal", then "portal". Without this step an unknown
      // element such as portal could not match the set.
      if (el.tag == GUMBO_TAG_UNKNOWN) {
        GumboStringPiece p = el.original_tag;
        gumbo_tag_from_original_text(&p);
        tag = lower(std::string(p.data, p.length));
      } else {
        tag = gumbo_normalized_tagname(el.tag);
      }
      if (el.tag_namespace != GUMBO_NAMESPACE_HTML) found.push_back("foreign element " + tag);
      if (forbiddenElements.count(tag)) found.push_back("element " + tag);
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        std::string name = lower(a->original_name.data ? std::string(a->name) : std::string(a->name));
        // rfind with position 0 is a prefix test, so every attribute starting with "on" is
        // reported, known event or not.
        if (name.rfind("on", 0) == 0) found.push_back("event attribute " + name);
        if (forbiddenAttrs.count(name)) found.push_back("attribute " + name);
        // An attribute may be in both sets: srcset is reported for being there at all, and its
        // value still has its scheme checked.
        if (urlAttrs.count(name)) {
          std::string scheme = browserScheme(a->value);
          if (!scheme.empty() && !okSchemes.count(scheme)) found.push_back("scheme " + scheme + " in " + name);
        }
      }
    }
    // Text and comment nodes leave kids null, so the walk ends there.
    if (kids)
      for (unsigned i = 0; i < kids->length; ++i) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
  }
  // gumbo_parse uses the default options, so the tree is released with the same ones. The texts in
  // found are copies and outlive it.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return found;
}

// Reads the corpus files into one flat list. An entry may be a plain string or an object with its
// text under "vector" or "payload"; an entry of another shape is skipped.
std::vector<std::string> vectors(const fs::path& dir) {
  std::vector<std::string> v;
  for (const char* file : {"dompurify-payloads.json", "dompurify-cases.json", "h5sc-vectors.json",
                           "owasp-xss-filter-evasion.json", "payloadbox-xss-payloads.json"}) {
    auto j = nlohmann::json::parse(testing::readFile(dir / file));
    for (const auto& e : j) {
      if (e.is_string())
        v.push_back(e.get<std::string>());
      else if (e.contains("vector"))
        v.push_back(e["vector"].get<std::string>());
      else if (e.contains("payload"))
        v.push_back(e["payload"].get<std::string>());
    }
  }
  // The template placeholders filled in every way the cheat sheet names.
  auto t = nlohmann::json::parse(testing::readFile(dir / "h5sc-payload-templates.json"));
  for (const auto& [k, val] : t.items())
    if (val.is_string()) v.push_back(val.get<std::string>());
  return v;
}

TEST(EmailPolicyXSS, EveryVectorComesOutInert) {
  KESTRO_REQUIRE_CORPUS(corpus);
  auto all = vectors(corpus / "html" / "xss");
  // The lower bound stops the test from passing on a corpus that has shrunk or whose entries
  // changed shape and were skipped.
  ASSERT_GT(all.size(), 7000u);
  size_t failures = 0;
  for (const std::string& v : all) {
    // Alone, and inside a document the way mail carries it.
    for (const std::string& in : {v, "<html><body><div>" + v + "</div></body></html>"}) {
      std::string out = emailPolicy().Sanitize(in);
      auto p = problems(out);
      // The counter rises for each failing input, but just the first 20 are printed. With 25
      // failures there are 20 messages, and the final check shows 25.
      if (!p.empty() && failures++ < 20) ADD_FAILURE() << p.front() << "\n in:  " << in << "\n out: " << out;
    }
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace kestro::mail::mime
