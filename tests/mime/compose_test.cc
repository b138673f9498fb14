// BuildMIME and its helpers. The built bytes are read back with GMime directly, so the
// structure is checked by a parser other than the code under test.
#include "mail/mime/compose.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "mail/mime/addresses.h"
#include "mail/mime/init.h"
#include "mail/mime/parse.h"
#include "mail/mime/text.h"

namespace kestro::mail::mime {
namespace {

// The tests put these strings in data: URIs as base64 image bodies. They have to decode, because
// PastedImagesBecomeRelatedParts expects a separate part for each one.
const char* kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
const char* kGif = "R0lGODlhAQABAAAAACw=";

// The name and address reappear literally in the From line that the header test searches for, so
// change both together.
model::Account account() {
  model::Account a;
  a.Name = "Ana Ionescu";
  a.Email = "ana@example.ro";
  return a;
}

// The header block of raw: field names in order (continuation lines folded in).
std::vector<std::string> fieldNames(const std::string& raw) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < raw.size()) {
    size_t e = raw.find("\r\n", i);
    // An empty line (e == i) ends the header block, so body lines are not read as fields. Only
    // CRLF counts as a line end, and a last line without one is dropped. Past this check the line
    // has at least one character, which makes line[0] valid below.
    if (e == std::string::npos || e == i) break;
    std::string line = raw.substr(i, e - i);
    if (line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    i = e + 2;
  }
  return names;
}

// Holds one reference to the parsed message for its own lifetime. root(), and child() applied to
// it, hand out pointers borrowed from that message, so the Parsed object must outlive every
// GMimeObject taken from it and none of those may be unreferenced.
struct Parsed {
  GMimeMessage* msg = nullptr;
  explicit Parsed(const std::string& raw) {
    // GMime must be initialised before any of its objects are created, and this constructor may be
    // the first user in a test.
    ensureGMime();
    GMimeStream* st = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* p = g_mime_parser_new_with_stream(st);
    msg = g_mime_parser_construct_message(p, nullptr);
    // The constructed message carries its own reference, so the parser and stream can be released
    // here while msg stays usable.
    g_object_unref(p);
    g_object_unref(st);
  }
  ~Parsed() {
    if (msg) g_object_unref(msg);
  }
  GMimeObject* root() const { return g_mime_message_get_mime_part(msg); }
};

// GMime returns a newly allocated string, which is copied into s before being freed.
std::string mimeType(GMimeObject* o) {
  char* t = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(o));
  std::string s(t);
  g_free(t);
  return s;
}

GMimeObject* child(GMimeObject* o, int i) {
  return g_mime_multipart_get_part(GMIME_MULTIPART(o), i);
}
// Gives -1 for a part that is not a multipart, so a leaf cannot be mistaken for a multipart with
// no children.
int count(GMimeObject* o) {
  return GMIME_IS_MULTIPART(o) ? g_mime_multipart_get_count(GMIME_MULTIPART(o)) : -1;
}

// Joins the names in stored order, so that one string comparison catches a missing, an extra and a
// misplaced header alike.
std::string partHeaderNames(GMimeObject* o) {
  GMimeHeaderList* h = g_mime_object_get_header_list(o);
  std::string s;
  for (int i = 0; i < g_mime_header_list_get_count(h); ++i) {
    if (!s.empty()) s += ",";
    s += g_mime_header_get_name(g_mime_header_list_get_header_at(h, i));
  }
  return s;
}

TEST(BuildMIME, PlainMessageStructureAndHeaderOrder) {
  model::ComposeMessage m;
  m.To = "Bob <bob@example.com>, carol@example.com";
  m.Cc = "dave@example.com";
  m.Bcc = "erin@example.com";
  m.Subject = "Hello";
  m.HTML = "<p>Hi&nbsp;Bob</p>";
  auto raw = BuildMIME(account(), m);
  ASSERT_TRUE(raw.ok()) << raw.error().message();

  // The comparison is exact: adding, dropping or moving a header fails here. Bcc is in the list,
  // so the built bytes still name the blind recipients.
  EXPECT_EQ(fieldNames(*raw),
            (std::vector<std::string>{"Content-Type", "MIME-Version", "Subject", "Bcc", "Cc", "To", "From", "Date"}));
  // carol was given as a bare address and still comes out in angle brackets.
  EXPECT_NE(raw->find("\r\nTo: Bob <bob@example.com>, <carol@example.com>\r\n"), std::string::npos);
  EXPECT_NE(raw->find("\r\nFrom: Ana Ionescu <ana@example.ro>\r\n"), std::string::npos);
  EXPECT_NE(raw->find("\r\nSubject: Hello\r\n"), std::string::npos);
  for (size_t i = 0; i < raw->size(); ++i) {
    if ((*raw)[i] == '\n') {
      ASSERT_TRUE(i > 0 && (*raw)[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  std::smatch b;
  // The \s+ allows the boundary parameter to sit on a folded line. The captured value is unquoted
  // hex, 60 digits long.
  ASSERT_TRUE(std::regex_search(*raw, b, std::regex("^Content-Type: multipart/mixed;\\s+boundary=([0-9a-f]+)\r\n")));
  EXPECT_EQ(b[1].length(), 60);

  Parsed p(*raw);
  ASSERT_TRUE(p.msg);
  EXPECT_EQ(mimeType(p.root()), "multipart/mixed");
  // The multipart/mixed wrapper is there even without attachments, and then holds the body as its
  // only child.
  ASSERT_EQ(count(p.root()), 1);
  GMimeObject* alt = child(p.root(), 0);
  EXPECT_EQ(mimeType(alt), "multipart/alternative");
  ASSERT_EQ(count(alt), 2);
  // The order matters: in multipart/alternative the last part is the preferred one, so HTML must
  // follow plain text.
  EXPECT_EQ(mimeType(child(alt, 0)), "text/plain");
  EXPECT_EQ(mimeType(child(alt, 1)), "text/html");
  EXPECT_EQ(partHeaderNames(child(alt, 0)), "Content-Transfer-Encoding,Content-Type");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(child(alt, 0), "format"), "flowed");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(child(alt, 1), "charset"), "utf-8");
  EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(child(alt, 1))), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);

  auto back = ParseRaw(*raw);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Text, "Hi Bob");
  // The &nbsp; reads back as an ordinary space in Text but as U+00A0 (bytes C2 A0) in HTML. The
  // literal is split because the B of Bob is a hex digit and would otherwise be taken into the
  // \xa0 escape.
  EXPECT_EQ(back->HTML,
            "<p>Hi\xc2\xa0"
            "Bob</p>");
}

TEST(BuildMIME, PastedImagesBecomeRelatedParts) {
  model::ComposeMessage m;
  m.To = "bob@example.com";
  // Four tags: a plain PNG, a PNG with odd letter case, single quotes and stray spaces, a GIF, and
  // one whose payload is not base64.
  m.HTML = std::string("<img src=\"data:image/png;base64,") + kPng + "\"><IMG SRC = 'data:image/PNG;base64, " + kPng +
           " '><img src=\"data:image/gif;base64," + kGif + "\"><img src=\"data:image/png;base64,!!!\">";
  auto raw = BuildMIME(account(), m);
  ASSERT_TRUE(raw.ok());
  Parsed p(*raw);
  ASSERT_EQ(count(p.root()), 1);
  GMimeObject* rel = child(p.root(), 0);
  EXPECT_EQ(mimeType(rel), "multipart/related");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(rel, "type"), "text/html");
  // The alternative part plus three images. The fourth tag yields no part.
  ASSERT_EQ(count(rel), 4);
  EXPECT_EQ(mimeType(child(rel, 0)), "multipart/alternative");
  // One counter runs across image types and feeds both the file name and the Content-Id, so the
  // GIF in third place is image3.gif and img3.kestro.
  const char* files[] = {"image1.png", "image2.png", "image3.gif"};
  for (int i = 1; i <= 3; ++i) {
    GMimeObject* img = child(rel, i);
    EXPECT_STREQ(g_mime_object_get_content_id(img), ("img" + std::to_string(i) + ".kestro").c_str());
    EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(img)), files[i - 1]);
    EXPECT_EQ(partHeaderNames(img), "Content-Disposition,Content-Id,Content-Transfer-Encoding,Content-Type");
  }
  auto [html, imgs] = extractDataImages(m.HTML);
  // The whole src attribute is rewritten, so SRC = '...' becomes src="...", while the tag name
  // keeps its case. The undecodable image stays as it was.
  EXPECT_EQ(html,
            "<img src=\"cid:img1.kestro\"><IMG src=\"cid:img2.kestro\"><img src=\"cid:img3.kestro\">"
            "<img src=\"data:image/png;base64,!!!\">");
  ASSERT_EQ(imgs.size(), 3u);
  // The type was written image/PNG and comes back in lower case.
  EXPECT_EQ(imgs[1].ctype, "image/png");
}

TEST(ExtractDataImages, Extensions) {
  struct C {
    const char* type;
    const char* ext;
  };
  // image/bmp is expected to get png, and pjpg shares jpg with jpeg. The same payload serves all
  // five types, so the extension follows the declared type and not the bytes.
  for (C c : {C{"image/svg+xml", "svg"}, C{"image/bmp", "png"}, C{"image/jpeg", "jpg"}, C{"image/webp", "webp"},
              C{"image/pjpg", "jpg"}}) {
    auto [html, imgs] = extractDataImages(std::string("<img src=\"data:") + c.type + ";base64,AAAA\">");
    ASSERT_EQ(imgs.size(), 1u) << c.type;
    EXPECT_EQ(imgs[0].filename, std::string("image1.") + c.ext);
  }
}

TEST(BuildMIME, HeadersPresentOnlyWhenNeededAndErrors) {
  model::ComposeMessage m;
  m.Cc = "carol@example.com";
  // An unparsable Bcc does not fail the build; its header is simply left out, as is To when empty.
  // An unparsable To, tried further down, is an error.
  m.Bcc = "not an address";
  m.Subject = "Întâlnire mâine — agenda";
  auto raw = BuildMIME(account(), m);
  ASSERT_TRUE(raw.ok());
  auto names = fieldNames(*raw);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "MIME-Version", "Subject", "Cc", "From", "Date"}));
  EXPECT_NE(raw->find("Subject: =?utf-8?q?"), std::string::npos);
  Parsed p(*raw);
  EXPECT_STREQ(g_mime_message_get_subject(p.msg), m.Subject.c_str());

  m.To = "<<<";
  auto bad = BuildMIME(account(), m);
  ASSERT_FALSE(bad.ok());
  // rfind(..., 0) == 0 is a starts-with test: the message must open with the field at fault, and
  // the rest of the wording is free.
  EXPECT_EQ(bad.error().message().rfind("to: ", 0), 0u) << bad.error().message();

  m.To = "bob@example.com";
  m.Attachments = {{"a.bin", "", "not base64!"}};
  bad = BuildMIME(account(), m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("attachment a.bin: ", 0), 0u) << bad.error().message();
}

TEST(BuildMIME, AttachmentsRoundTrip) {
  model::ComposeMessage m;
  m.To = "bob@example.com";
  m.HTML = "<p>see attached</p>";
  // The second attachment has no type and is expected to become application/octet-stream.
  m.Attachments = {{"agendă ședință.pdf", "application/pdf", "JVBERi0xLjQK"}, {"raw.dat", "", "AAECAw=="}};
  auto raw = BuildMIME(account(), m);
  ASSERT_TRUE(raw.ok());
  Parsed p(*raw);
  ASSERT_EQ(count(p.root()), 3);
  EXPECT_EQ(partHeaderNames(child(p.root(), 1)), "Content-Disposition,Content-Transfer-Encoding,Content-Type");
  EXPECT_EQ(mimeType(child(p.root(), 2)), "application/octet-stream");
  auto back = ParseRaw(*raw);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Attachments.size(), 2u);
  EXPECT_EQ(back->Attachments[0].Filename, "agendă ședință.pdf");
  // Size counts decoded bytes: 12 base64 characters without padding give 12 / 4 * 3 = 9.
  EXPECT_EQ(back->Attachments[0].Size, 9);
  auto bytes = AttachmentBytes(*raw, 1);
  ASSERT_TRUE(bytes.ok());
  // The explicit length is needed because the content starts with a NUL, which would otherwise end
  // the literal at once.
  EXPECT_EQ(bytes->Content, std::string("\0\1\2\3", 4));
}

TEST(BuildMIME, LineBreaksCannotAddHeaders) {
  model::ComposeMessage m;
  // Line breaks go in through every free-text field: recipient name, subject, file name,
  // attachment type and sender name. The build must still succeed.
  m.To = "\"Eve\r\nX-Injected: to\" <eve@example.com>";
  m.Subject = "Hi\r\nX-Injected: subject\r\n\r\nbody";
  m.HTML = "x";
  m.Attachments = {{"a.txt\r\nX-Injected: file", "text/plain\r\nX-Injected: type", "eA=="}};
  model::Account a = account();
  a.Name = "Ana\r\nX-Injected: from";
  auto raw = BuildMIME(a, m);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  // Only the name at the start of a line would be a header; the same words inside an encoded value
  // are harmless to this check.
  EXPECT_EQ(raw->find("\nX-Injected"), std::string::npos) << *raw;
  Parsed p(*raw);
  ASSERT_TRUE(p.msg);
  EXPECT_EQ(g_mime_object_get_header(GMIME_OBJECT(p.msg), "X-Injected"), nullptr);
  // The subject decodes to the original text, breaks included, so they are encoded and not
  // stripped.
  EXPECT_STREQ(g_mime_message_get_subject(p.msg), "Hi\r\nX-Injected: subject\r\n\r\nbody");
  GMimeObject* att = child(p.root(), 1);
  EXPECT_EQ(g_mime_object_get_header(att, "X-Injected"), nullptr);
  EXPECT_EQ(partHeaderNames(att), "Content-Disposition,Content-Transfer-Encoding,Content-Type");
}

TEST(BuildMIME, DateIsLocalTimeWithOffset) {
  model::ComposeMessage m;
  m.To = "bob@example.com";
  auto raw = BuildMIME(account(), m);
  ASSERT_TRUE(raw.ok());
  std::smatch d;
  ASSERT_TRUE(std::regex_search(
      *raw, d,
      std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                 "Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d ([+-]\\d{4})\r\n")));
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_gmtoff is in seconds. An offset of -12600 gives -210 minutes, printed as -0330; labs keeps
  // the minus sign out of the two number fields.
  long off = tm.tm_gmtoff / 60;
  char want[40];
  std::snprintf(want, sizeof want, "%c%02ld%02ld", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  EXPECT_EQ(d[3].str(), want);
}

// The text part is the flowed rendering, and its soft-break spaces survive the transfer
// encoding.
TEST(BuildMIME, TextPartIsFlowedRendering) {
  model::ComposeMessage m;
  m.To = "bob@example.com";
  m.HTML = "<div>Dear Bob,</div><div><br></div><div>" + std::string(12, 'x') +
           " a line long enough to be wrapped because it runs on past the width of a terminal window, "
           "<i>italic</i>.</div><blockquote>&lt;quoted&gt; &amp; kept</blockquote>";
  auto raw = BuildMIME(account(), m);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  Parsed p(*raw);
  ASSERT_TRUE(p.msg);
  GMimeObject* text = child(child(p.root(), 0), 0);
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(text, "format"), "flowed");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(text, "delsp"), "yes");
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(text));
  GMimeStream* mem = g_mime_stream_mem_new();
  // Writing the data wrapper to a stream undoes the transfer encoding, so decoded holds the text a
  // reader would see.
  g_mime_data_wrapper_write_to_stream(w, mem);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  // The byte array belongs to the stream, so it must be copied before the unref below.
  std::string decoded(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
  std::string lf;
  for (char c : decoded)
    if (c != '\r') lf.push_back(c);
  // The first line ends in two spaces: one is the gap between words, the other marks the soft
  // break, and a reader honouring delsp=yes removes it when joining the lines. Entities are
  // decoded and the blockquote becomes a "> " prefix.
  EXPECT_EQ(lf,
            "Dear Bob,\n\nxxxxxxxxxxxx a line long enough to be wrapped because it runs on past the  \n"
            "width of a terminal window, italic.\n\n> <quoted> & kept");
  EXPECT_EQ(lf, textAlternative(m.HTML));
}

TEST(ParseAddrs, Lists) {
  // Covers a comma inside a quoted name, which must not split the entry, a bare address with an
  // empty name, and an encoded name.
  auto r = parseAddrs("  \"Doe, Jane\" <jane@example.com>, bob@example.org , =?utf-8?q?Ren=C3=A9?= <r@x.fr>");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<Address>{{"Doe, Jane", "jane@example.com"}, {"", "bob@example.org"}, {"René", "r@x.fr"}}));
  // Blank input is a success with no addresses, not an error.
  EXPECT_TRUE(parseAddrs(" \t ")->empty());
  EXPECT_FALSE(parseAddrs("just words").ok());
  // One bad entry fails the whole list, even after a good one.
  EXPECT_FALSE(parseAddrs("a@b.c, nodomain@").ok());
  // A broken encoded word in a name still reaches the page as UTF-8.
  auto odd = parseAddrs("=?utf\u00C8\u00C8-8?B?utf3koi8rcaf=== 8?io8/-```1?Qft_jiCrgen?= <c@x.fr>");
  ASSERT_TRUE(odd.ok());
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_TRUE(isValidUTF8((*odd)[0].Name)) << (*odd)[0].Name;
  EXPECT_EQ((*odd)[0].Addr, "c@x.fr");
  // Formatting goes the other way: a non-ASCII name is encoded, and one with a comma is quoted so
  // that it parses back as a single entry.
  EXPECT_EQ(formatAddress({"René", "r@x.fr"}), "=?utf-8?q?Ren=C3=A9?= <r@x.fr>");
  EXPECT_EQ(formatAddress({"Doe, Jane", "j@x"}), "\"Doe, Jane\" <j@x>");
}

}  // namespace
}  // namespace kestro::mail::mime
