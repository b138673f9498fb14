// Header texts that arrive as raw 8-bit bytes: read in the message's declared charset, else
// windows-1252, while bytes that already are UTF-8 stay as they are.
#include <string>

#include <gtest/gtest.h>

#include "mail/mime/charset.h"
#include "mail/mime/parse.h"

namespace kestro::mail::mime {
namespace {

// Feeds small raw messages through ParseRaw and compares the decoded subject, sender name, To and
// Cc with UTF-8 literals. A table test builds its messages from header lines with message(), a
// second test follows raw bytes in attachment names through both ParseRaw and AttachmentBytes, and
// the last calls headerBytesToUTF8 directly. The tests share no state.
struct Case {
  const char* name;
  std::string headers;  // top-level header lines, raw bytes
  // Empty strings are compared too, so a From without a display name must give an empty name.
  std::string subject, fromName, to, cc;
};

// The headers end in CRLF, so the CRLF added here makes the blank line that closes the header
// block. In the multipart case the headers already hold the whole body, and this just adds text
// after the closing boundary.
std::string message(const Case& c) {
  return c.headers + "\r\nbody\r\n";
}

// Under an iso-8859-1 label, bytes 93, 94 and 80 are expected as curly quotes and the euro sign,
// as windows-1252 has them; in strict Latin-1 they are control codes. The Greek case has no
// charset on the multipart itself, so C1 E4 F0 becomes Αδπ only through the nested text part.
TEST(HeaderCharset, RawBytesReadInTheDeclaredCharsetOrWindows1252) {
  // Literals are split where a hex digit follows a hex escape: written together, A3 and the 5
  // after it would be read as one escape.
  const Case cases[] = {
      {"bare pound, no charset", "Subject: Price \xA3" "5\r\nFrom: a@x.org\r\n", "Price £5", "", "", ""},
      {"Latin-1 name with iso-8859-1 declared",
       "From: Andr\xE9 M\xFCller <andre@x.org>\r\nSubject: s\r\n"
       "Content-Type: text/plain; charset=iso-8859-1\r\n",
       "s", "André Müller", "", ""},
      {"windows-1252 quotes under an iso-8859-1 label",
       "Subject: \x93quoted\x94 \x80 5\r\nContent-Type: text/plain; charset=\"ISO-8859-1\"\r\n", "“quoted” € 5", "",
       "", ""},
      {"valid UTF-8 stays, whatever is declared",
       "Subject: Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\r\nFrom: J\xC3\xBCrgen <j@x.org>\r\n"
       "Content-Type: text/plain; charset=koi8-r\r\n",
       "Grüße €", "Jürgen", "", ""},
      {"encoded word and raw bytes in one header",
       "Subject: =?utf-8?q?caf=C3=A9?= costs \xA3" "3\r\nContent-Type: text/plain\r\n", "café costs £3", "", "", ""},
      {"KOI8-R declared", "Subject: \xF0\xD2\xC9\xD7\xC5\xD4\r\nContent-Type: text/plain; charset=KOI8-R\r\n",
       "Привет", "", "", ""},
      {"unknown declared charset falls back to windows-1252",
       "Subject: \xA3 and \xE9\r\nContent-Type: text/plain; charset=x-no-such-charset\r\n", "£ and é", "", "", ""},
      {"declared UTF-8 that is not falls back to windows-1252",
       "Subject: Caf\xE9\r\nContent-Type: text/plain; charset=utf-8\r\n", "Café", "", "", ""},
      {"charset of the first text part",
       "Subject: \xC1\xE4\xF0\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
       "Content-Type: text/plain; charset=iso-8859-7\r\n\r\nx\r\n--b--\r\n",
       "Αδπ", "", "", ""},
      {"To and Cc names",
       "To: Ren\xE9 <rene@x.org>, b@x.org\r\nCc: Fran\xE7ois <f@x.org>\r\n"
       "Content-Type: text/plain; charset=iso-8859-15\r\n",
       "", "", "rene@x.org, b@x.org", "François <f@x.org>"},
  };
  for (const Case& c : cases) {
    auto r = ParseRaw(message(c));
    // Leaves the test on a failed parse, since the checks below dereference the result.
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->Subject, c.subject) << c.name;
    EXPECT_EQ(r->FromName, c.fromName) << c.name;
    // To is a list of bare addresses, so René's name is absent, while Cc keeps display names.
    EXPECT_EQ(r->To, c.to) << c.name;
    EXPECT_EQ(r->Cc, c.cc) << c.name;
  }
}

// E9 is é and EF is ï in iso-8859-1 and windows-1252 alike, so either reading passes. The second
// name comes from the Content-Type parameter, as that part has no Content-Disposition.
TEST(HeaderCharset, AttachmentNameInRawBytes) {
  std::string raw =
      "From: a@x.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nsee attached\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r\xE9sum\xE9.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
      "--b\r\nContent-Type: text/plain; name=\"na\xEFve.txt\"\r\n\r\nx\r\n--b--\r\n";
  auto r = ParseRaw(raw);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Attachments.size(), 2u);
  EXPECT_EQ(r->Attachments[0].Filename, "résumé.pdf");
  EXPECT_EQ(r->Attachments[1].Filename, "naïve.txt");
  // Index 0 must name the same part as Attachments[0], with its name decoded alike.
  auto a = AttachmentBytes(raw, 0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Filename, "résumé.pdf");
}

// C3 A9 is valid UTF-8 and stays é, where Latin-1 would give two characters. B1 is ą in iso-8859-2
// but ± in windows-1252, which shows that the declared charset is used.
TEST(HeaderCharset, BytesToUTF8) {
  EXPECT_EQ(headerBytesToUTF8("plain", "koi8-r"), "plain");
  EXPECT_EQ(headerBytesToUTF8("\xA3", ""), "£");
  EXPECT_EQ(headerBytesToUTF8("\xA3", "latin1"), "£");
  EXPECT_EQ(headerBytesToUTF8("\xC3\xA9", "iso-8859-1"), "é");
  EXPECT_EQ(headerBytesToUTF8("\xB1", "iso-8859-2"), "ą");
}

}  // namespace
}  // namespace kestro::mail::mime
