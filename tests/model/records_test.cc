/*
 * Pins the JSON text of the model records and the RFC 3339 text of Instant, which records such as
 * MessageMeta use for their dates. Records are built or decoded from literals, encoded, and
 * compared with the exact text or with the original after a round trip. Because whole strings are
 * compared, key order and the presence of empty fields are part of what is fixed. Decoding returns
 * a result whose ok() has to be checked before the value is used, so the tests assert it first.
 * Each test builds its own values and shares no state with the others.
 */
#include "model/records.h"

#include <gtest/gtest.h>

namespace kestro::model {
namespace {

// The two account types differ here: Account drops the password key when the password is empty,
// while CalendarAccount writes it as an empty string. Other empty texts and zero ports are still
// written.
TEST(Records, AccountPasswordOmittedOnlyWhenEmpty) {
  Account a;
  a.ID = "ana-example-com";
  a.Email = "ana@example.com";
  a.IMAPPort = 993;
  EXPECT_EQ(encode(a),
            R"({"id":"ana-example-com","name":"","email":"ana@example.com","username":"","authType":"",)"
            R"("clientId":"","imapHost":"","imapPort":993,"smtpHost":"","smtpPort":0,"color":""})");
  a.Password = "s3cret";
  // Searching with both neighbours also fixes the place of the key, between username and authType.
  EXPECT_NE(encode(a).find(R"("username":"","password":"s3cret","authType")"), std::string::npos);

  CalendarAccount c;
  EXPECT_EQ(encode(c), R"({"id":"","name":"","url":"","username":"","password":"","color":"","insecure":false})");
}

// Safe() returns a changed copy, so the caller's record keeps its password and can still be used
// to log in.
TEST(Records, SafeCopiesWithoutPasswordAndLeavesOriginal) {
  Account a;
  a.Password = "pw";
  a.Name = "n";
  Account s = a.Safe();
  EXPECT_EQ(s.Password, "");
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(a.Password, "pw");
  CalendarAccount c;
  c.Password = "pw";
  EXPECT_EQ(c.Safe().Password, "");
  EXPECT_EQ(c.Password, "pw");
}

TEST(Records, MessageMetaKeyOrderAndEmptyInstant) {
  MessageMeta m;
  m.AccountID = "acme";
  m.Folder = "INBOX";
  // The largest 32-bit value, 2^32 - 1, must be written as a positive number; a signed 32-bit
  // field would turn it into -1.
  m.UID = 4294967295u;
  EXPECT_EQ(encode(m),
            R"({"accountId":"acme","folder":"INBOX","uid":4294967295,"from":"","fromName":"","to":"",)"
            R"("subject":"","date":"0001-01-01T00:00:00Z","seen":false,"flagged":false,"hasAttach":false,)"
            R"("snippet":"","size":0,"path":""})");
  auto back = decode<MessageMeta>(encode(m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The text of year 1 stands for "no date" and has to read back as zero, or an undated message
  // would gain a date.
  EXPECT_TRUE(back->Date.isZero());
  EXPECT_EQ(*back, m);
}

TEST(Records, UnknownKeysIgnoredMissingKeysEmpty) {
  auto r = decode<Rule>(R"({"id":"r1","extra":{"deep":[1,2]},"enabled":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, "r1");
  EXPECT_TRUE(r->Enabled);
  EXPECT_EQ(r->Name, "");
  EXPECT_EQ(r->MoveTo, "");
}

TEST(Records, ListsReadFromNullOrEmpty) {
  // null, an empty list and a missing key have to give the same empty list, while total is read on
  // its own and keeps its -1.
  for (const char* text : {R"({"items":null,"total":-1})", R"({"items":[],"total":-1})", R"({"total":-1})"}) {
    auto p = decode<MessagePage>(text);
    ASSERT_TRUE(p.ok()) << text;
    EXPECT_TRUE(p->Items.empty());
    EXPECT_EQ(p->Total, -1);
  }
  auto hits = fromJsonList<Contact>(nlohmann::json::parse("null"));
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
  SearchHit h;
  // In the other direction an empty list is written as [] and not as null.
  EXPECT_NE(encode(h).find(R"("fragments":[])"), std::string::npos);
}

TEST(Records, WrongTypesFailToDecode) {
  struct Case {
    const char* json;
  } cases[] = {
      {R"({"uid":"12"})"},           // string for a uid
      {R"({"uid":-1})"},             // negative uid
      {R"({"uid":4294967296})"},     // above 32 bits
      {R"({"size":1.5})"},           // fraction for an int
      {R"({"seen":1})"},             // number for a flag
      {R"({"date":"yesterday"})"},   // not RFC 3339
      {R"([1,2])"},                  // not an object
  };
  // Each text has a single defect, so a row that decodes points straight at the check that stopped
  // working.
  for (const auto& c : cases) {
    auto r = decode<MessageMeta>(c.json);
    EXPECT_FALSE(r.ok()) << c.json;
  }
  // Text that is not JSON at all comes back as a failed result, not as an exception.
  EXPECT_FALSE(decode<Account>("{not json").ok());
}

TEST(Records, NestedRecordsRoundTrip) {
  MessageBody b;
  b.Meta.Subject = "Ședință";
  // 1700000000 is 2023-11-14T22:13:20Z; the offset of two hours moves the written time to 00:13:20
  // on the next day. The 120000000 nanoseconds are written as .12, without trailing zeros.
  b.Meta.Date = Instant::fromUnix(1700000000, 120000000, 2 * 3600);
  b.Attachments.push_back({"a.pdf", "application/pdf", 12});
  b.HasRemoteContent = true;
  auto back = decode<MessageBody>(encode(b));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, b);
  EXPECT_NE(encode(b).find(R"("date":"2023-11-15T00:13:20.12+02:00")"), std::string::npos);

  ComposeMessage cm;
  cm.Attachments.push_back({"x.txt", "text/plain", "aGk="});
  auto cb = decode<ComposeMessage>(encode(cm));
  ASSERT_TRUE(cb.ok());
  EXPECT_EQ(*cb, cm);

  // 9000000000 does not fit in 32 bits, so this value would be damaged by a narrower field.
  SyncState st{7, 42, 9000000000, 1765000000};
  EXPECT_EQ(encode(st), R"({"uidValidity":7,"maxUid":42,"highestModSeq":9000000000,"flagsAt":1765000000})");
  // A state stored before modification sequences were kept reads as "nothing known".
  auto old = decode<SyncState>(R"({"uidValidity":7,"maxUid":42})");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(*old, (SyncState{7, 42, 0, 0}));
}

// 1714545000 is 06:30:00 in UTC, so +03:00 shows 09:30 and -05:30 shows 01:00. Nanoseconds count
// forward even before 1970: second -1 with 999999999 is one nanosecond short of the epoch.
TEST(Instant, TextForms) {
  struct Case {
    Instant t;
    const char* text;
  } cases[] = {
      {Instant{}, "0001-01-01T00:00:00Z"},
      {Instant::fromUnix(0), "1970-01-01T00:00:00Z"},
      {Instant::fromUnix(1714545000, 0, 3 * 3600), "2024-05-01T09:30:00+03:00"},
      {Instant::fromUnix(1714545000, 500000000, -(5 * 3600 + 30 * 60)), "2024-05-01T01:00:00.5-05:30"},
      {Instant::fromUnix(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.rfc3339(), c.text);
    auto back = Instant::parse(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
    // The offset is compared by itself, so that parsing is known to keep the zone in which the
    // time was written.
    EXPECT_EQ(back->offset, c.t.offset);
  }
  // The half second is cut off, not rounded up to 06:30:01.
  EXPECT_EQ(Instant::fromUnix(1714545000, 500000000, 0).rfc3339Seconds(), "2024-05-01T06:30:00Z");
  // In turn: nothing, no time, month 13, no zone, text after the zone, and a decimal point without
  // digits.
  for (const char* bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01T00:00:00", "2024-05-01T00:00:00Zjunk",
                          "2024-05-01T00:00:00.Z"})
    EXPECT_FALSE(Instant::parse(bad).ok()) << bad;
}

// The millisecond part becomes nanoseconds, 123 * 1000000 = 123000000. The offset is not checked
// because it depends on the zone of the machine, and -1 covers times before 1970.
TEST(Instant, MillisLocalKeepsInstant) {
  Instant t = Instant::fromUnixMillisLocal(1700000000123);
  EXPECT_EQ(t.unixMillis(), 1700000000123);
  EXPECT_EQ(t.nanos, 123000000);
  EXPECT_EQ(Instant::fromUnixMillisLocal(-1).unixMillis(), -1);
}

}  // namespace
}  // namespace kestro::model
