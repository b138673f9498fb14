// The response reader and parser without a network: framing at every split point, typed data,
// hostile input, and the text helpers (modified UTF-7, RFC 2047, UID sets, dates).
#include <gtest/gtest.h>

#include "mail/imap/client.h"
#include "mail/imap/mutf7.h"
#include "mail/imap/reader.h"
#include "mail/imap/response.h"
#include "mail/imap/uidset.h"
#include "mail/mime/encoded_words.h"
#include "mail/mime/text.h"
#include "model/base64.h"

namespace kestro::mail::imap {
namespace {

// Feeds a transcript in pieces of `step` bytes and parses every response it frames.
std::vector<Response> parseAll(std::string_view wire, size_t step, std::optional<Error>* err = nullptr,
                               Limits lim = {}) {
  // Returns the responses parsed before the first error, and stores that error if the caller
  // passed a place for it. A transcript that ends inside a response is no error here: it just
  // yields fewer responses, which is why the tests check the count.
  ResponseReader reader(lim);
  std::vector<Response> out;
  size_t pos = 0;
  while (pos < wire.size()) {
    size_t n = std::min(step, wire.size() - pos);
    std::string_view chunk = wire.substr(pos, n);
    size_t used = 0;
    while (used < chunk.size()) {
      // feed() tells how many bytes it took, which may be less than offered when a response ends
      // inside the chunk. The remainder is offered again after take().
      size_t k = reader.feed(chunk.substr(used));
      used += k;
      if (reader.error()) {
        if (err) *err = *reader.error();
        return out;
      }
      if (reader.ready()) {
        auto r = parseResponse(reader.take(), lim);
        if (!r) {
          if (err) *err = r.error();
          return out;
        }
        out.push_back(std::move(*r));
      } else if (k == 0) {
        // Nothing taken, no response and no error: without this exit the inner loop would spin
        // forever.
        break;
      }
    }
    pos += n;
  }
  return out;
}

// Two responses: one FETCH carrying each item the tests look at, and a tagged completion. The 11
// bytes of the literal are "Hello", CRLF and "Body" (5 + 2 + 4), so a reader that split at line
// ends without honouring the count would cut the body in two.
const std::string kFetchWire =
    "* 12 FETCH (UID 4827 FLAGS (\\Seen \\Flagged $Label1) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
    "RFC822.SIZE 4286 ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" "
    "\"=?koi8-r?B?8NLJ18XU?= =?UTF-8?Q?_w=C3=B6rld?=\" ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
    "NIL NIL ((NIL NIL \"imap\" \"cac.washington.edu\")(NIL NIL \"nohost\" NIL)(\"B\" NIL \"b\" \"x.org\")) "
    "NIL NIL NIL \"<B27397-0100000@cac.washington.edu>\") "
    "BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 1152 23 NIL NIL NIL NIL)"
    "(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") NIL NIL \"BASE64\" 4554 NIL (\"ATTACHMENT\" (\"FILENAME\" "
    "\"a.pdf\")) NIL NIL) \"MIXED\" (\"BOUNDARY\" \"x\") NIL NIL NIL) BODY[] {11}\r\nHello\r\nBody)\r\n"
    "K7 OK [APPENDUID 38505 3955] Fetch completed.\r\n";

TEST(ResponseReader, SameResultAtEverySplitPoint) {
  auto whole = parseAll(kFetchWire, kFetchWire.size());
  ASSERT_EQ(whole.size(), 2u);
  // Steps that do not divide the length evenly move the cuts to different places in each round,
  // and step 1 cuts between all bytes.
  for (size_t step = 1; step <= 17; ++step) {
    auto parts = parseAll(kFetchWire, step);
    ASSERT_EQ(parts.size(), 2u) << "step " << step;
    const auto* f = std::get_if<FetchData>(&parts[0].data);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->bodies.size(), 1u);
    EXPECT_EQ(*f->bodies[0].data, "Hello\r\nBody");
    EXPECT_EQ(parts[1].result.code, "APPENDUID 38505 3955");
  }
}

TEST(ResponseReader, SplitInsideEveryPositionOfALiteralAnnouncement) {
  // Two-chunk feeds with the cut at every byte, including inside "{11}\r\n".
  for (size_t cut = 1; cut < kFetchWire.size(); ++cut) {
    // A new reader for each cut, so that state left by one split cannot hide a failure in the
    // next.
    ResponseReader reader;
    std::vector<std::string_view> chunks = {std::string_view(kFetchWire).substr(0, cut),
                                            std::string_view(kFetchWire).substr(cut)};
    size_t responses = 0;
    for (auto chunk : chunks) {
      while (!chunk.empty()) {
        // The second response starts inside a chunk, so the unread rest has to be fed again rather
        // than dropped.
        size_t used = reader.feed(chunk);
        chunk.remove_prefix(used);
        ASSERT_FALSE(reader.error()) << cut;
        if (reader.ready()) {
          auto r = parseResponse(reader.take());
          ASSERT_TRUE(r.ok()) << r.error().message();
          ++responses;
        }
      }
    }
    EXPECT_EQ(responses, 2u) << cut;
  }
}

TEST(ParseFetch, AllItems) {
  auto rs = parseAll(kFetchWire, 4096);
  ASSERT_EQ(rs.size(), 2u);
  const auto& f = std::get<FetchData>(rs[0].data);
  EXPECT_EQ(f.seq, 12u);
  EXPECT_EQ(*f.uid, 4827u);
  EXPECT_EQ(f.flags->size(), 3u);
  EXPECT_EQ(*f.size, 4286);
  // INTERNALDATE 02:44:25 -0700 lies 21 minutes (1260 s) after the envelope's 02:23:25 -0700. The
  // gap lets the test tell which of the two dates ends up in the metadata.
  EXPECT_EQ(f.internalDate->unix, 837596665);
  ASSERT_TRUE(f.envelope);
  EXPECT_EQ(f.envelope->date.unix, 837595405);
  // The blank between the two encoded words is dropped; the space in the result comes from the
  // underscore that opens the second word.
  EXPECT_EQ(f.envelope->subject, "Привет wörld");
  ASSERT_EQ(f.envelope->to.size(), 3u);
  EXPECT_EQ(f.envelope->from[0].name, "Terry Gray");
  ASSERT_TRUE(f.bodyStructure);
  // The second part carries the disposition "ATTACHMENT" in capitals.
  EXPECT_TRUE(bodyStructureHasAttachment(&*f.bodyStructure));

  auto m = metaFromBuffer("acct", "INBOX", f);
  EXPECT_EQ(m.UID, 4827u);
  EXPECT_EQ(m.From, "gray@cac.washington.edu");
  EXPECT_EQ(m.FromName, "Terry Gray");
  // The entry with a NIL host has no usable address but keeps its place as an empty item between
  // the commas. Display names, such as "B" of the third entry, are left out of To.
  EXPECT_EQ(m.To, "imap@cac.washington.edu, , b@x.org");
  EXPECT_TRUE(m.Seen);
  EXPECT_TRUE(m.Flagged);
  EXPECT_TRUE(m.HasAttach);
  EXPECT_EQ(m.Size, 4286);
  // The envelope date wins over INTERNALDATE when both are present.
  EXPECT_EQ(m.Date.unix, 837595405);
  // Snippet and path stay empty even though this response carried a body; metaFromBuffer does not
  // derive them from it.
  EXPECT_TRUE(m.Snippet.empty());
  EXPECT_TRUE(m.Path.empty());
}

// With a NIL envelope date the metadata falls back to INTERNALDATE. Its day is padded with a blank
// (" 2-Jan-2024"), which must parse as well.
TEST(ParseFetch, MetaWithoutEnvelopeDateKeepsInternalDate) {
  auto rs = parseAll(
      "* 1 FETCH (UID 9 FLAGS (\\seen) INTERNALDATE \" 2-Jan-2024 10:00:00 +0000\" RFC822.SIZE 5 "
      "ENVELOPE (NIL NIL ((\"Only Name\" NIL NIL NIL)) NIL NIL NIL NIL NIL NIL NIL))\r\n",
      4096);
  ASSERT_EQ(rs.size(), 1u);
  auto m = metaFromBuffer("a", "f", std::get<FetchData>(rs[0].data));
  EXPECT_EQ(m.Date.unix, 1704189600);
  // A sender without mailbox and host gives an empty address, not a lone "@", and the name is
  // still kept.
  EXPECT_EQ(m.From, "");
  EXPECT_EQ(m.FromName, "Only Name");
  EXPECT_TRUE(m.Seen);  // flag names compare without regard to case
  EXPECT_FALSE(m.HasAttach);
}

// The name doubles as the gtest case name, so it may hold just letters, digits and underscores.
struct AttachCase {
  const char* name;
  const char* bodystructure;
  bool attach;
};

class Attachments : public ::testing::TestWithParam<AttachCase> {};

TEST_P(Attachments, ByDisposition) {
  std::string wire = std::string("* 1 FETCH (UID 1 BODYSTRUCTURE ") + GetParam().bodystructure + ")\r\n";
  std::optional<Error> err;
  auto rs = parseAll(wire, 4096, &err);
  ASSERT_FALSE(err) << err->message();
  ASSERT_EQ(rs.size(), 1u);
  const auto& f = std::get<FetchData>(rs[0].data);
  // The parameter is a pointer, and null stands for a response that had no BODYSTRUCTURE.
  EXPECT_EQ(bodyStructureHasAttachment(f.bodyStructure ? &*f.bodyStructure : nullptr), GetParam().attach);
}

// An attachment is recognised by its disposition, in any letter case and at any multipart depth
// the cases try, not by its media type. A message/rfc822 part counts by its own disposition alone:
// the zip inside an attached message gives false, while the same kind of part marked "attachment"
// itself gives true.
INSTANTIATE_TEST_SUITE_P(
    Cases, Attachments,
    ::testing::Values(
        AttachCase{"single_attachment_part",
                   "(\"application\" \"pdf\" NIL NIL NIL \"base64\" 10 NIL (\"attachment\" NIL) NIL NIL)", true},
        AttachCase{"inline_only",
                   "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL (\"inline\" NIL) NIL NIL) "
                   "(\"image\" \"png\" NIL NIL NIL \"base64\" 10 NIL (\"INLINE\" NIL) NIL NIL) \"mixed\" NIL NIL NIL)",
                   false},
        AttachCase{"no_disposition_no_extension", "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1) \"mixed\")", false},
        AttachCase{"mixed_case_attachment",
                   "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL)"
                   "((\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL)"
                   "(\"text\" \"csv\" NIL NIL NIL \"7bit\" 1 1 NIL (\"AtTaChMeNt\" NIL) NIL NIL) \"alternative\") "
                   "\"mixed\" NIL NIL NIL)",
                   true},
        AttachCase{"inside_attached_message_not_walked",
                   "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL)"
                   "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 100 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
                   "(\"application\" \"zip\" NIL NIL NIL \"base64\" 10 NIL (\"attachment\" NIL) NIL NIL) 5 NIL "
                   "NIL NIL NIL) \"mixed\" NIL NIL NIL)",
                   false},
        AttachCase{"attached_message_itself_as_attachment",
                   "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL)"
                   "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 100 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
                   "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1) 5 NIL (\"attachment\" NIL) NIL NIL) "
                   "\"mixed\" NIL NIL NIL)",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BodyStructure, AbsentIsNoAttachment) {
  EXPECT_FALSE(bodyStructureHasAttachment(nullptr));
}

TEST(ParseList, AttributesDelimiterAndLiteralName) {
  // Fed in steps of 7, so the literal name "a b c" is also split from its announcement or within
  // itself.
  auto rs = parseAll(
      "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent\"\r\n"
      "* STATUS \"Sent\" (MESSAGES 3 UNSEEN 1)\r\n"
      "* LIST (\\Noselect) NIL {5}\r\na b c\r\n"
      "* LIST () \".\" INBOX.&AMk-t&AOk-\r\n",
      7);
  ASSERT_EQ(rs.size(), 4u);
  const auto& l = std::get<ListData>(rs[0].data);
  EXPECT_EQ(l.attrs, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(l.delim, '/');
  const auto& s = std::get<StatusData>(rs[1].data);
  EXPECT_EQ(*s.messages, 3);
  EXPECT_EQ(*s.unseen, 1);
  EXPECT_EQ(std::get<ListData>(rs[2].data).name, "a b c");
  // A NIL delimiter is reported as 0, which displayName() also accepts.
  EXPECT_EQ(std::get<ListData>(rs[2].data).delim, 0);
  // The parser leaves the name in its wire form; turning "&AMk-t&AOk-" into "Été" is a separate
  // step for the caller.
  EXPECT_EQ(*decodeMailboxName(std::get<ListData>(rs[3].data).name), "INBOX.Été");
}

TEST(ParseMisc, ContinuationCapabilityExistsAndCodes) {
  auto rs = parseAll(
      "+ idling\r\n* CAPABILITY IMAP4rev1 IDLE move\r\n* 3 EXISTS\r\n* 2 EXPUNGE\r\n"
      "* OK [UIDVALIDITY 3857529045] UIDs valid\r\nA1 NO [TRYCREATE] No such mailbox\r\n",
      3);
  ASSERT_EQ(rs.size(), 6u);
  EXPECT_EQ(rs[0].kind, Response::Kind::Continuation);
  // A continuation has no tag or status; its text lands in the same result field that tagged
  // replies use.
  EXPECT_EQ(rs[0].result.text, "idling");
  // Capabilities are stored in capitals ("move" becomes "MOVE"), so later lookups can compare
  // exactly.
  EXPECT_EQ(std::get<CapabilityData>(rs[1].data).caps, (std::vector<std::string>{"IMAP4REV1", "IDLE", "MOVE"}));
  EXPECT_EQ(std::get<ExistsData>(rs[2].data).count, 3u);
  EXPECT_EQ(std::get<ExpungeData>(rs[3].data).seq, 2u);
  // An untagged OK keeps its code in data, a tagged reply in result. Both drop the brackets and
  // leave the code's arguments unsplit.
  EXPECT_EQ(std::get<StatusResp>(rs[4].data).code, "UIDVALIDITY 3857529045");
  EXPECT_EQ(rs[5].tag, "A1");
  EXPECT_EQ(rs[5].result.status, "NO");
  EXPECT_EQ(rs[5].result.code, "TRYCREATE");
  EXPECT_EQ(rs[5].result.text, "No such mailbox");
}

// The wire is a std::string because one case contains a NUL byte; that case passes its length of
// 29, as the constructor from a plain literal would stop at the NUL.
struct HostileCase {
  const char* name;
  std::string wire;
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// Every hostile input ends in an error (or, for framing-only issues, a clean result) and never
// in a crash, a hang or an unbounded allocation; run under the sanitizers.
TEST_P(Hostile, FailsCleanly) {
  // Limits small enough for short inputs to break them: the line of 10000 x's exceeds 4096, and
  // the announced 2000000 bytes exceed 1 << 20 = 1048576.
  Limits lim;
  lim.maxText = 4096;
  lim.maxLiteral = 1 << 20;
  // Single bytes, small pieces, and 65536, which is larger than each wire and so feeds it whole.
  // The error must not depend on how the input arrives.
  for (size_t step : {size_t(1), size_t(5), size_t(1 << 16)}) {
    std::optional<Error> err;
    auto rs = parseAll(GetParam().wire, step, &err, lim);
    EXPECT_TRUE(err.has_value()) << GetParam().name << " step " << step;
    if (err) {
      EXPECT_NE(err->message().find("malformed server response"), std::string::npos) << err->message();
    }
  }
}

// Several cases sit on a numeric edge: 4294967296 is 2^32, one more than a 32-bit UID can hold,
// and 0 is not a valid UID. The two oversized literals are followed by no data, so the
// announcement alone has to trigger the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hostile,
    ::testing::Values(HostileCase{"huge_literal", "* 1 FETCH (BODY[] {99999999999999999999}\r\n"},
                      HostileCase{"literal_over_limit", "* 1 FETCH (BODY[] {2000000}\r\n"},
                      HostileCase{"nul_in_line", std::string("* 1 FETCH (UID 1\0 FLAGS ())\r\n", 29)},
                      HostileCase{"unbalanced_open", "* 1 FETCH (UID 1 FLAGS (\\Seen)\r\n"},
                      HostileCase{"unbalanced_close", "* 1 FETCH (UID 1)) FLAGS\r\n"},
                      HostileCase{"uid_zero", "* 1 FETCH (UID 0)\r\n"},
                      HostileCase{"uid_too_large", "* 1 FETCH (UID 4294967296)\r\n"},
                      HostileCase{"exists_too_large", "* 99999999999 EXISTS\r\n"},
                      HostileCase{"number_overflow", "* 1 FETCH (RFC822.SIZE 99999999999999999999999)\r\n"},
                      HostileCase{"deep_nesting", "* 1 FETCH (BODYSTRUCTURE " + std::string(5000, '(') + ")\r\n"},
                      HostileCase{"line_too_long", "* OK " + std::string(10000, 'x') + "\r\n"},
                      HostileCase{"literal_in_mid_line", "* 1 FETCH (BODY[] {3} abc)\r\n"},
                      HostileCase{"unterminated_quote", "* 1 FETCH (INTERNALDATE \"17-Jul)\r\n"},
                      HostileCase{"bad_envelope", "* 1 FETCH (ENVELOPE (1 2 3))\r\n"},
                      HostileCase{"tagged_unknown_status", "A1 MAYBE ok\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hostile, HugeLiteralCountDoesNotAllocateIt) {
  // 400 MB announced, 10 bytes sent: the reader holds only what arrived.
  ResponseReader reader;
  // The default limits are used here, and they must admit this size, since the test expects no
  // error. The literal is merely incomplete: all bytes are taken and no response is ready.
  std::string wire = "* 1 FETCH (BODY[] {400000000}\r\n0123456789";
  EXPECT_EQ(reader.feed(wire), wire.size());
  EXPECT_FALSE(reader.ready());
  EXPECT_FALSE(reader.error());
}

// Modified UTF-7 writes a plain ampersand as "&-" and uses a comma where Base64 has a slash. The
// two characters 53F0 5317 give the Base64 text "U/BTFw", hence "&U,BTFw-".
TEST(ModifiedUTF7, RoundTripsAndRejectsBadInput) {
  struct {
    const char* utf8;
    const char* mutf7;
  } cases[] = {{"INBOX", "INBOX"},
               {"A&B", "A&-B"},
               {"Entwürfe", "Entw&APw-rfe"},
               {"台北", "&U,BTFw-"},
               {"~peter/mail/日本語/台北", "~peter/mail/&ZeVnLIqe-/&U,BTFw-"},
               {"😀", "&2D3eAA-"}};
  for (auto& c : cases) {
    EXPECT_EQ(encodeMailboxName(c.utf8), c.mutf7);
    // The "?" stands in for a failed decode, so a failure shows up as a mismatch instead of
    // reading an empty optional.
    EXPECT_EQ(decodeMailboxName(c.mutf7).value_or("?"), c.utf8);
  }
  // "!" is outside the alphabet, and the shifted run has no closing "-".
  EXPECT_FALSE(decodeMailboxName("&Jjo!"));
  EXPECT_FALSE(decodeMailboxName("&2D3-"));  // lone surrogate
  // Raw bytes above 127 are refused too; such characters must arrive encoded.
  EXPECT_FALSE(decodeMailboxName("\xC3\xA9"));
}

// Blanks between two encoded words vanish, but those next to plain text stay: words a and b
// followed by " c" give "ab c". A split character works because the bytes of adjacent words are
// joined before conversion: E2 from the first and 82 AC from the second make the euro sign. A word
// with an unknown charset or a bad escape is kept exactly as written.
TEST(EncodedWords, DecodesKnownCharsetsKeepsUnknown) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"=?koi8-r?B?8NLJ18XU?=", "Привет"},
      {"=?ISO-8859-1?Q?Caf=E9?= au lait", "Café au lait"},
      {"=?windows-1250?Q?=9Akoda?=", "škoda"},
      {"=?iso-8859-2?B?UPjtbGm5?=", "Příliš"},
      {"=?UTF-8?B?w6k=?= =?UTF-8?B?w6k=?=", "éé"},
      {"=?utf-8?q?a?=  =?utf-8?q?b?= c", "ab c"},
      {"=?UTF-8?B?4oKs?= and =?UTF-8?Q?=E2=82=AC?=", "€ and €"},
      {"=?UTF-8?B?4g==?= =?UTF-8?B?gqw=?=", "€"},  // one character split across two words
      {"=?x-unknown-charset?Q?abc?= tail", "=?x-unknown-charset?Q?abc?= tail"},
      {"plain =? not a word ?=", "plain =? not a word ?="},
      {"=?utf-8*en?Q?hi?=", "hi"},
      {"=?utf-8?Q?bad=ZZ?=", "=?utf-8?Q?bad=ZZ?="},
  };
  for (auto& c : cases) EXPECT_EQ(mime::decodeEncodedWords(c.in), c.out) << c.in;
  // A name the system converter folds into UTF-8, with bytes that are not UTF-8: still text.
  for (const char* in : {"=?utf-8//?Q?=FB=92=88=BC=AD?=", "=?utf\xD0\xAA-8?B?+5KIvK0=?="})
    EXPECT_TRUE(mime::isValidUTF8(mime::decodeEncodedWords(in))) << in;
}

// The envelope carries header bytes as the message has them; the body structure tells the
// charset they are read in (top-level Content-Type, else the first text part), windows-1252
// when none is declared or it is unknown. Bytes that are valid UTF-8 stay.
TEST(ParseFetch, RawEnvelopeBytesReadInTheDeclaredCharset) {
  // The "%s" is a marker replaced by hand below, not a printf format. noCharset has no marker, so
  // the charset field of its cases goes unused.
  const std::string plain = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"%s\") NIL NIL \"8BIT\" 10 1 NIL NIL NIL NIL)";
  const std::string noCharset = "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL)";
  const std::string mixed =
      "((\"TEXT\" \"PLAIN\" (\"charset\" \"%s\") NIL NIL \"8BIT\" 10 1 NIL NIL NIL NIL)"
      "(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 10 NIL NIL NIL NIL) \"MIXED\" (\"BOUNDARY\" \"b\") NIL NIL NIL)";
  // Some subjects are split into two literals because a hex escape takes in all hex digits that
  // follow: "\xA35" would be read as a single escape.
  struct {
    const char* name;
    std::string subject, fromName, structure, charset;
    std::string wantSubject, wantName;
  } cases[] = {
      {"bare pound, no charset",
       "Price \xA3"
       "5",
       "n", noCharset, "", "Price £5", "n"},
      {"Latin-1 name, iso-8859-1", "s", "Andr\xE9 M\xFCller", plain, "iso-8859-1", "s", "André Müller"},
      {"valid UTF-8 stays",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "J\xC3\xBCrgen", plain, "koi8-r", "Grüße", "Jürgen"},
      {"encoded word and raw bytes",
       "=?utf-8?q?caf=C3=A9?= costs \xA3"
       "3",
       "n", noCharset, "", "café costs £3", "n"},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xE9\xD7\xC1\xCE", plain, "koi8-r", "Привет", "Иван"},
      {"unknown charset", "\xA3 and \xE9", "n", plain, "x-no-such-charset", "£ and é", "n"},
      {"first text part of a multipart", "\xC1\xE4\xF0", "n", mixed, "iso-8859-7", "Αδπ", "n"},
  };
  for (const auto& c : cases) {
    std::string bs = c.structure;
    if (auto at = bs.find("%s"); at != std::string::npos) bs.replace(at, 2, c.charset);
    // A literal carries raw 8-bit bytes unchanged, and its count is in bytes: the first subject is
    // announced as {8}, six for "Price " plus the pound byte and the digit.
    auto literal = [](const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; };
    std::string wire = "* 1 FETCH (UID 7 ENVELOPE (NIL " + literal(c.subject) + " ((" + literal(c.fromName) +
                       " NIL \"a\" \"x.org\")) NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE " + bs + ")\r\n";
    std::optional<Error> err;
    auto rs = parseAll(wire, 4096, &err);
    ASSERT_EQ(rs.size(), 1u) << c.name << (err ? ": " + err->message() : "");
    // The parser keeps the raw bytes apart from any charset; the envelope comes before the body
    // structure on the wire, so the reading can be settled only once both are there. The checks
    // therefore look at the finished metadata.
    auto m = metaFromBuffer("a", "f", std::get<FetchData>(rs[0].data));
    EXPECT_EQ(m.Subject, c.wantSubject) << c.name;
    EXPECT_EQ(m.FromName, c.wantName) << c.name;
    EXPECT_EQ(m.From, "a@x.org") << c.name;
  }
}

// Input may be unsorted and hold duplicates. The last case ends a range at the largest 32-bit
// value, where computing "next UID" in 32 bits would wrap to 0.
TEST(UIDSet, CompactRanges) {
  EXPECT_EQ(compactUIDSet({5, 6, 7, 10}), "5:7,10");
  EXPECT_EQ(compactUIDSet({10, 7, 6, 5, 6}), "5:7,10");
  EXPECT_EQ(compactUIDSet({1}), "1");
  EXPECT_EQ(compactUIDSet({}), "");
  EXPECT_EQ(compactUIDSet({1, 3, 4294967295u, 4294967294u}), "1,3,4294967294:4294967295");
}

TEST(UIDSet, CopyUIDMapsEachSource) {
  using V = std::vector<uint32_t>;
  EXPECT_EQ(expandUIDSet("304,319:320"), (V{304, 319, 320}));
  // A reversed range is expanded in the order given, which matters when two sets are paired by
  // position.
  EXPECT_EQ(expandUIDSet("7:5"), (V{7, 6, 5}));
  EXPECT_EQ(expandUIDSet(""), V{});
  // One bad element voids the whole set instead of returning the part that was readable.
  EXPECT_EQ(expandUIDSet("1:x"), V{});
  EXPECT_EQ(expandUIDSet("0"), V{});
  EXPECT_EQ(expandUIDSet("1:4294967295"), V{});  // more than anyone moves at once
  // The result has one entry per source, in the order of the sources, with 0 for unknown. In the
  // first case 304, 319 and 320 pair with 3956, 3957 and 3958, so the sources 319, 304, 320 give
  // 3957, 3956, 3958.
  struct {
    const char* code;
    V sources, want;
  } cases[] = {
      {"COPYUID 38505 304,319:320 3956:3958", {319, 304, 320}, {3957, 3956, 3958}},
      {"copyuid 1 5 9", {5}, {9}},
      {"COPYUID 1 5:6 9", {5, 6}, {0, 0}},  // sets of different lengths say nothing
      {"COPYUID 1 5 9", {5, 8}, {9, 0}},    // a source the server did not name
      {"APPENDUID 1 5", {5}, {0}},
      {"", {5}, {0}},
      {"COPYUID 1", {5}, {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(copiedUIDs(c.code, c.sources), c.want) << c.code;
}

TEST(Dates, Rfc5322Forms) {
  // unix is the instant in UTC and offset the sender's zone in seconds: -0700 gives -7 * 3600 =
  // -25200. The first two rows name the same instant in different zones. The fourth covers a
  // two-digit year (02 is 2002), missing seconds and a zone given by name.
  struct {
    const char* in;
    int64_t unix;
    int32_t offset;
  } cases[] = {{"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)", 837595405, -25200},
               {"17 Jul 1996 09:23:25 +0000", 837595405, 0},
               {"Thu, 1 Jan 1970 00:00:00 GMT", 0, 0},
               {"Mon, 2 Sep 02 10:00 EST", 1030978800, -18000},
               {"  Tue,  3 Jan 2023 10:00:00 +0530", 1672720200, 19800}};
  for (auto& c : cases) {
    auto d = parseRfc5322Date(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->unix, c.unix) << c.in;
    EXPECT_EQ(d->offset, c.offset) << c.in;
  }
  EXPECT_FALSE(parseRfc5322Date(""));
  EXPECT_FALSE(parseRfc5322Date("yesterday"));
  // A well-formed date with an impossible day is rejected, not rolled over into February.
  EXPECT_FALSE(parseRfc5322Date("32 Jan 2020 10:00:00 +0000"));
}

TEST(Folders, SpecialUse) {
  // Attributes are tried first, in the order the server lists them, and the first one with a known
  // use wins; \Noselect, \HasNoChildren and \All are passed over. The name is the fallback and is
  // compared as a whole, so a bare "INBOX.Sent" gets no tag. An attribute even beats the name
  // INBOX.
  struct {
    std::vector<std::string> attrs;
    const char* name;
    const char* tag;
  } cases[] = {{{}, "INBOX", "inbox"},
               {{}, "inbox", "inbox"},
               {{"\\HasNoChildren", "\\Sent"}, "INBOX.Sent", "sent"},
               {{}, "INBOX.Sent", ""},
               {{"\\sent"}, "[Gmail]/Sent Mail", "sent"},
               {{"\\All"}, "[Gmail]/All Mail", ""},
               {{}, "Deleted Items", "trash"},
               {{}, "Spam", "junk"},
               {{}, "Sent Messages", ""},
               {{"\\Sent", "\\Archive"}, "X", "sent"},
               {{"\\Archive", "\\Sent"}, "X", "archive"},
               {{"\\Noselect", "\\Junk"}, "X", "junk"},
               {{"\\Trash"}, "INBOX", "trash"}};
  for (auto& c : cases) EXPECT_EQ(specialUse(c.attrs, c.name), c.tag) << c.name;
}

TEST(Folders, DisplayName) {
  EXPECT_EQ(displayName("INBOX", '.'), "Inbox");
  EXPECT_EQ(displayName("iNbOx", 0), "Inbox");
  EXPECT_EQ(displayName("INBOX.Sent", '.'), "Sent");
  EXPECT_EQ(displayName("[Gmail]/Sent Mail", '/'), "Sent Mail");
  // Nothing follows the last delimiter, so the full name is shown instead of an empty one.
  EXPECT_EQ(displayName("a/", '/'), "a/");
  // Without a known delimiter a slash still separates, but a dot does not.
  EXPECT_EQ(displayName("x/y", 0), "y");
  EXPECT_EQ(displayName("x.y", 0), "x.y");
}

TEST(XOAuth2, InitialResponseAndChallenge) {
  xoauth2Client c("u", "t");
  auto s = c.Start();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->mechanism, "XOAUTH2");
  // The literal is split after \x01 because the "a" of "auth" is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(s->response, std::string("user=u\x01"
                                     "auth=Bearer t\x01\x01"));
  // A challenge after the initial response is treated as a rejection, and its text goes into the
  // error so that the server's reason reaches the caller.
  auto n = c.Next("{\"status\":\"401\"}");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "XOAUTH2 rejected: {\"status\":\"401\"}");
}

TEST(Base64, RoundTrip) {
  // Lengths 0 to 4 cover each padding form; the last value includes a NUL and so needs its length
  // spelled out.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\x00\xff\x10", 3)})
    EXPECT_EQ(model::base64Decode(model::base64Encode(s)).value_or("?"), s);
  EXPECT_FALSE(model::base64Decode("a$b"));
}

}  // namespace
}  // namespace kestro::mail::imap

namespace kestro::mail::imap {
namespace {

// The answers that tell what changed in a mailbox: SEARCH, VANISHED, MODSEQ and NAMESPACE.
TEST(ResponseParser, ChangeReportsAreTyped) {
  // Step 7 again splits the lines at arbitrary places.
  auto rs = parseAll(
      "* SEARCH 2 84 882\r\n* SEARCH\r\n* SEARCH 5 7 (MODSEQ 917162500)\r\n"
      "* VANISHED (EARLIER) 41,43:116,9:7\r\n* VANISHED 4294967295\r\n"
      "* 3 FETCH (UID 9 FLAGS (\\Seen) MODSEQ (12121231000))\r\n"
      "* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\"))\r\n* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n"
      "* NAMESPACE NIL NIL NIL\r\n",
      7);
  ASSERT_EQ(rs.size(), 9u);
  EXPECT_EQ(std::get<SearchData>(rs[0].data).nums, (std::vector<uint32_t>{2, 84, 882}));
  EXPECT_TRUE(std::get<SearchData>(rs[1].data).nums.empty());
  // The MODSEQ group after the numbers must not be taken for another message number.
  EXPECT_EQ(std::get<SearchData>(rs[2].data).nums, (std::vector<uint32_t>{5, 7}));
  const auto& v = std::get<VanishedData>(rs[3].data);
  EXPECT_TRUE(v.earlier);
  // 100 lies inside 43:116, and 7 to 9 come from the reversed range 9:7. The values below check
  // the neighbours just outside each range.
  for (uint32_t uid : {41u, 43u, 100u, 116u, 7u, 8u, 9u}) EXPECT_TRUE(v.contains(uid)) << uid;
  for (uint32_t uid : {40u, 42u, 117u, 10u}) EXPECT_FALSE(v.contains(uid)) << uid;
  const auto& v2 = std::get<VanishedData>(rs[4].data);
  EXPECT_FALSE(v2.earlier);
  EXPECT_TRUE(v2.contains(4294967295u));
  const auto& f = std::get<FetchData>(rs[5].data);
  // This value does not fit in 32 bits, so it also checks the width of the field.
  EXPECT_EQ(f.modseq, std::optional<uint64_t>(12121231000ull));
  EXPECT_EQ(f.uid, std::optional<uint32_t>(9));
  const auto& n = std::get<NamespaceData>(rs[6].data);
  EXPECT_TRUE(n.personal);
  EXPECT_EQ(n.prefix, "INBOX.");
  EXPECT_EQ(n.delim, '.');
  // An empty prefix is a real namespace and differs from NIL, which leaves personal false in the
  // last response.
  EXPECT_EQ(std::get<NamespaceData>(rs[7].data).prefix, "");
  EXPECT_EQ(std::get<NamespaceData>(rs[7].data).delim, '/');
  EXPECT_FALSE(std::get<NamespaceData>(rs[8].data).personal);
}

TEST(ResponseParser, MalformedChangeReportsAreErrors) {
  // In turn: a missing UID set, a range with a non-number, a word among the numbers, a number
  // beyond 32 bits, and a MODSEQ without its parentheses.
  for (const char* wire : {"* VANISHED (EARLIER)\r\n", "* VANISHED 1:x\r\n", "* SEARCH 1 a\r\n",
                           "* SEARCH 99999999999\r\n", "* 1 FETCH (MODSEQ 5)\r\n"}) {
    std::optional<Error> err;
    auto rs = parseAll(wire, 3, &err);
    EXPECT_TRUE(err.has_value()) << wire;
  }
}

}  // namespace
}  // namespace kestro::mail::imap
