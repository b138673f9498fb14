// The CalDAV client against the Radicale of scripts/testenv.
#include <gtest/gtest.h>

#include <algorithm>

#include "caldav_env.h"
#include "calendar/client.h"
#include "model/percent.h"

namespace kestro::calendar {
namespace {

using testenv::connect;
using testenv::Raw;
using testenv::resetUser;
using testenv::vcal;

// Runs the CalDAV client from address checks through discovery and listing to create, update and
// delete. A server test recreates the two calendars of its own user, plants objects through Raw,
// acts through Client, and mostly checks edits by reading the stored text back through Raw, so the
// client's parser does not vouch for its own writer. Events returns a plain list in which a
// calendar that could not be read appears as an entry with Error set; withError separates those
// from real events. Edits usually start from a listed event, whose path and entity tag travel with
// it into UpdateEvent.
model::Instant at(const char* s) {
  return *model::Instant::parse(s);
}

// With errors true it keeps the entries whose Error is filled, with false those whose Error is
// empty: the comparison is between "is empty" and the flag, so they must differ for an entry to be
// kept.
std::vector<model::CalendarEvent> withError(const std::vector<model::CalendarEvent>& all, bool errors) {
  std::vector<model::CalendarEvent> out;
  for (const auto& e : all)
    if (e.Error.empty() != errors) out.push_back(e);
  return out;
}

TEST(CalDAVAddress, Normalisation) {
  // Blanks are trimmed and https is added when no scheme is given; an explicit http is left as it
  // is, and a blank address stays empty instead of becoming a bare scheme.
  EXPECT_EQ(normalizeURL("  dav.example.org/cal  "), "https://dav.example.org/cal");
  EXPECT_EQ(normalizeURL("http://127.0.0.1:5232/"), "http://127.0.0.1:5232/");
  EXPECT_EQ(normalizeURL(" "), "");
  // The second argument lists characters to leave alone, so @ survives while the slash, question
  // mark and percent sign inside a name are escaped.
  EXPECT_EQ(model::percentEncode("a b/c?d%e@kestro", "@"), "a%20b%2Fc%3Fd%25e@kestro");
  // Decoding turns %2F into a real slash, so a decoded path can no longer tell a separator from a
  // slash inside a name.
  EXPECT_EQ(model::percentDecode("/u/a%20b%2Fc.ics"), "/u/a b/c.ics");
  for (const char* h : {"127.0.0.1", "127.8.9.10", "localhost", "[::1]", "::1"}) EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"128.0.0.1", "127.0.0.1.evil.org", "example.org", "[::2]"})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

TEST(CalDAVAddress, PlainHTTPOnlyForLoopback) {
  auto far = Client::Connect("a", "http://dav.example.org/", "u", "p", false);
  ASSERT_FALSE(far.ok());
  // Position 0 makes this a check that the message starts with the prefix.
  EXPECT_EQ(far.error().message().rfind("caldav client: ", 0), 0u);
  EXPECT_NE(far.error().message().find("https://"), std::string::npos) << far.error().message();
  // The test starts no server on port 1: Connect checks the address, and trouble with the server
  // shows up at the first request.
  EXPECT_TRUE(Client::Connect("a", "http://127.0.0.1:1/", "u", "p", false).ok());
  EXPECT_TRUE(Client::Connect("a", "http://localhost:1/dav", "u", "p", false).ok());
  EXPECT_TRUE(Client::Connect("a", "dav.example.org", "u", "p", false).ok());
  EXPECT_FALSE(Client::Connect("a", "ftp://dav.example.org/", "u", "p", false).ok());
}

TEST(CalDAVClient, DiscoversCalendarsAndListsARange) {
  KESTRO_REQUIRE_SERVERS();
  // Set before the client is used, so that local times do not depend on the machine running the
  // test.
  testenv::useZone("Europe/Bucharest");
  resetUser("cal01");
  Raw raw("cal01");
  // 1 January 2024 is a Monday, so the series falls on the 1st, 8th, 15th, 22nd and 29th of that
  // month. Together with the dentist that makes the six events of the month query.
  raw.put("/cal01/work/standup.ics",
          vcal("BEGIN:VEVENT\nUID:standup\nSUMMARY:Standup\nDESCRIPTION:Daily\\, short\nLOCATION:Room 1\n"
               "DTSTART:20240101T080000Z\nDTEND:20240101T081500Z\nRRULE:FREQ=WEEKLY;BYDAY=MO\nEND:VEVENT\n"));
  raw.put("/cal01/home/dentist.ics",
          vcal("BEGIN:VEVENT\nUID:dentist\nSUMMARY:Dentist\nDTSTART;TZID=Europe/Bucharest:20240110T170000\n"
               "DTEND;TZID=Europe/Bucharest:20240110T180000\nEND:VEVENT\n"));
  // A to-do in the same calendar as the dentist; the exact event counts below fail if it is
  // listed.
  raw.put("/cal01/home/task.ics", vcal("BEGIN:VTODO\nUID:task\nSUMMARY:Not an event\nEND:VTODO\n"));

  auto c = connect("cal01");
  auto principal = c->Principal();
  ASSERT_TRUE(principal.ok()) << principal.error().message();
  EXPECT_EQ(*principal, "/cal01/");
  auto cals = c->Calendars();
  ASSERT_TRUE(cals.ok()) << cals.error().message();
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& k : *cals) names.emplace_back(k.Path, k.Name);
  // The server's order is not relied on, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::pair<std::string, std::string>>{{"/cal01/home/", "Home"}, {"/cal01/work/", "Work"}}));
  auto def = c->DefaultCalendarPath();
  ASSERT_TRUE(def.ok());
  // The default is the first calendar in the order Calendars gave, which is why no fixed path is
  // expected here.
  EXPECT_EQ(*def, cals->front().Path);

  // Covers the occurrence of the 8th only: the range ends at midnight on the 15th, eight hours
  // before the next one.
  auto events = c->Events(at("2024-01-08T00:00:00Z"), at("2024-01-15T00:00:00Z"));
  ASSERT_TRUE(withError(events, true).empty()) << withError(events, true)[0].Error;
  ASSERT_EQ(events.size(), 2u);
  // Comparing the texts is enough because the dates differ, so the different offsets never decide
  // the order.
  std::sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.Start < b.Start; });
  EXPECT_EQ(events[0].UID, "standup");
  EXPECT_EQ(events[0].Start, "2024-01-08T08:00:00Z");
  EXPECT_EQ(events[0].End, "2024-01-08T08:15:00Z");
  // The stored text escapes the comma with a backslash; the client gives it back unescaped.
  EXPECT_EQ(events[0].Description, "Daily, short");
  EXPECT_EQ(events[0].Location, "Room 1");
  EXPECT_EQ(events[0].Path, "/cal01/work/standup.ics");
  EXPECT_EQ(events[0].CalendarPath, "/cal01/work/");
  EXPECT_EQ(events[0].CalendarName, "Work");
  EXPECT_EQ(events[0].AccountID, "acc-cal01");
  EXPECT_FALSE(events[0].ETag.empty());
  EXPECT_EQ(events[1].UID, "dentist");
  EXPECT_EQ(events[1].Start, "2024-01-10T17:00:00+02:00");
  EXPECT_EQ(events[1].CalendarName, "Home");

  // A month: four Mondays and the dentist. A range before everything: nothing, and no error.
  EXPECT_EQ(c->Events(at("2024-01-01T00:00:00Z"), at("2024-01-31T23:59:59Z")).size(), 6u);
  // A calendar that failed would add an entry with Error set, so an empty list also means no
  // error.
  EXPECT_TRUE(c->Events(at("2023-01-01T00:00:00Z"), at("2023-02-01T00:00:00Z")).empty());
}

TEST(CalDAVClient, AddressOfACalendarAndHTTPS) {
  KESTRO_REQUIRE_SERVERS();
  resetUser("cal02");
  Raw raw("cal02");
  raw.put("/cal02/work/one.ics", vcal("BEGIN:VEVENT\nUID:one\nDTSTART:20240301T100000Z\nEND:VEVENT\n"));
  // The address may point straight at a calendar collection.
  auto direct = connect("cal02", testenv::url() + "cal02/work/");
  auto events = direct->Events(at("2024-03-01T00:00:00Z"), at("2024-03-02T00:00:00Z"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].UID, "one");

  // HTTPS with the test CA; without it, only the account's explicit choice gets through.
  auto tls = connect("cal02", testenv::tlsURL());
  ASSERT_EQ(tls->Events(at("2024-03-01T00:00:00Z"), at("2024-03-02T00:00:00Z")).size(), 1u);
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::string ca = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
  ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  auto strict = connect("cal02", testenv::tlsURL());
  // Connect alone does not reach the server, so Principal is what forces the TLS handshake that
  // must fail.
  auto refused = strict->Principal();
  EXPECT_FALSE(refused.ok());
  // The CA path is still the bad one here; the final argument, true, is what lets the connection
  // through.
  auto insecure = Client::Connect("a", testenv::tlsURL(), "cal02", "cal02-pw", true);
  ASSERT_TRUE(insecure.ok());
  EXPECT_TRUE((*insecure)->Principal().ok());
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

  auto wrong = Client::Connect("a", testenv::url(), "cal02", "wrong", false);
  // A wrong password also passes Connect and is reported by the first request, with the failed
  // step and the server's status in the message.
  auto p = (*wrong)->Principal();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "find principal: 401 Unauthorized");
}

TEST(CalDAVClient, AFailingCalendarIsReportedWhileTheOthersShow) {
  KESTRO_REQUIRE_SERVERS();
  resetUser("cal03");
  Raw raw("cal03");
  raw.put("/cal03/home/ok.ics", vcal("BEGIN:VEVENT\nUID:ok\nDTSTART:20240301T100000Z\nEND:VEVENT\n"));
  raw.put("/cal03/work/fine.ics", vcal("BEGIN:VEVENT\nUID:fine\nDTSTART:20240301T100000Z\nEND:VEVENT\n"));
  // A damaged file in the server's storage makes every query of that calendar fail.
  const auto storage = kestro::testing::testenvVar("KESTRO_CALDAV_STORAGE");
  ASSERT_TRUE(storage.has_value());
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the calendar is queried.
  std::ofstream(*storage + "/collection-root/cal03/work/broken.ics") << "garbage\r\n";

  auto events = connect("cal03")->Events(at("2024-03-01T00:00:00Z"), at("2024-03-02T00:00:00Z"));
  auto good = withError(events, false);
  auto bad = withError(events, true);
  // Only ok from the home calendar remains. The intact fine.ics is absent too, because the failure
  // covers its whole calendar, which is represented by a single error entry.
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].UID, "ok");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].CalendarPath, "/cal03/work/");
  EXPECT_EQ(bad[0].CalendarName, "Work");
  EXPECT_EQ(bad[0].AccountID, "acc-cal03");
  EXPECT_TRUE(bad[0].Start.empty());
  EXPECT_NE(bad[0].Error.find("500"), std::string::npos) << bad[0].Error;

  // An object that can't be fetched is never replaced.
  model::CalendarEvent ev;
  ev.UID = "broken";
  ev.Path = "/cal03/work/broken.ics";
  ev.Start = "2024-03-01T10:00:00Z";
  // UpdateEvent reads the stored object before it writes. When that read fails it stops with an
  // error saying the object can't be read, instead of putting a new object in its place.
  auto st = connect("cal03")->UpdateEvent(ev);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("nu poate fi citit"), std::string::npos) << st.error().message();
  // Takes the damaged file out again so that this calendar can be queried afterwards.
  std::filesystem::remove(*storage + "/collection-root/cal03/work/broken.ics");
}

TEST(CalDAVEdit, CreateUpdateDeleteRoundTrip) {
  KESTRO_REQUIRE_SERVERS();
  testenv::useZone("Europe/Bucharest");
  resetUser("cal04");
  auto c = connect("cal04");
  model::CalendarEvent ev;
  ev.UID = "abc";
  ev.Summary = "Lansare";
  // 09:00 at +03:00 is 06:00 UTC. The end given below is 05:00 UTC, before the start, so the
  // stored end becomes 07:00 UTC, one hour after the start.
  ev.Start = "2024-04-02T09:00:00.000+03:00";
  ev.End = "2024-04-02T08:00:00+03:00";  // before the start: one hour
  auto path = c->CreateEvent("/cal04/home/", ev);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, "/cal04/home/abc.ics");
  Raw raw("cal04");
  std::string stored = raw.get(*path);
  EXPECT_NE(stored.find("UID:abc"), std::string::npos) << stored;
  EXPECT_NE(stored.find("DTSTART:20240402T060000Z"), std::string::npos) << stored;
  EXPECT_NE(stored.find("DTEND:20240402T070000Z"), std::string::npos) << stored;
  // Empty texts are left out of the object rather than written as empty properties.
  EXPECT_EQ(stored.find("DESCRIPTION"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("LOCATION"), std::string::npos) << stored;

  // The same UID again is refused, not overwritten.
  auto again = c->CreateEvent("/cal04/home/", ev);
  ASSERT_FALSE(again.ok());
  // The object's name comes from the UID, so a second create with the same UID aims at the same
  // path.
  EXPECT_TRUE(again.error().is(kErrConflict));
  ASSERT_NE(again.error().coded(), nullptr);
  EXPECT_EQ(again.error().coded()->code(), errc::kCalConflict);

  // The default calendar, a UID that needs escaping in the URL, and a fresh UID.
  model::CalendarEvent odd = ev;
  odd.UID = "a b?c#d%e";
  // An empty calendar path means the default calendar. Only the end of the result is checked,
  // because which calendar is the default depends on the server's order. The space, question mark,
  // hash and percent sign become %20, %3F, %23 and %25.
  auto oddPath = c->CreateEvent("", odd);
  ASSERT_TRUE(oddPath.ok()) << oddPath.error().message();
  EXPECT_TRUE(oddPath->ends_with("/a%20b%3Fc%23d%25e.ics")) << *oddPath;
  auto listed = c->Events(at("2024-04-01T00:00:00Z"), at("2024-04-03T00:00:00Z"));
  ASSERT_EQ(listed.size(), 2u);
  model::CalendarEvent fresh = ev;
  fresh.UID.clear();
  // The calendar path is accepted without its trailing slash, and an empty UID is replaced by a
  // generated one ending in @kestro, whose @ stays unescaped in the path.
  auto freshPath = c->CreateEvent("/cal04/work", fresh);
  ASSERT_TRUE(freshPath.ok()) << freshPath.error().message();
  EXPECT_TRUE(freshPath->ends_with("@kestro.ics")) << *freshPath;

  // Update: new texts and times; clearing the location removes it.
  auto mine = c->Events(at("2024-04-02T00:00:00Z"), at("2024-04-03T00:00:00Z"));
  // Three events now share this time, so the right one is found by its UID.
  auto it = std::find_if(mine.begin(), mine.end(), [](auto& e) { return e.UID == "abc"; });
  ASSERT_NE(it, mine.end());
  model::CalendarEvent upd = *it;
  upd.Summary = "Lansare mutată";
  upd.Description = "Sala mare";
  upd.AllDay = true;
  // Local midnight at +03:00 is still 4 April in UTC, yet the stored date must be the 5th: all-day
  // dates follow the local day. The end is exclusive, so an end on the 6th makes a one-day event.
  upd.Start = "2024-04-05T00:00:00+03:00";
  upd.End = "2024-04-06T00:00:00+03:00";
  auto st = c->UpdateEvent(upd);
  ASSERT_TRUE(st.ok()) << st.error().message();
  stored = raw.get(*path);
  EXPECT_NE(stored.find("DTSTART;VALUE=DATE:20240405"), std::string::npos) << stored;
  EXPECT_NE(stored.find("DTEND;VALUE=DATE:20240406"), std::string::npos) << stored;
  EXPECT_NE(stored.find("DESCRIPTION:Sala mare"), std::string::npos) << stored;
  EXPECT_NE(stored.find("LAST-MODIFIED:"), std::string::npos) << stored;
  auto after = c->Events(at("2024-04-05T00:00:00Z"), at("2024-04-06T00:00:00Z"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].AllDay);
  // An all-day date is read back as midnight in the pinned zone, with the summer offset in force
  // that day.
  EXPECT_EQ(after[0].Start, "2024-04-05T00:00:00+03:00");

  // Delete removes the object; a second delete reports the server's answer.
  ASSERT_TRUE(c->DeleteEvent(*path).ok());
  EXPECT_EQ(raw.req("GET", *path).status, 404);
  auto gone = c->DeleteEvent(*path);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "ștergere eveniment: 404 Not Found");
  // An empty path is refused with the client's own message, and UpdateEvent gives the same one.
  EXPECT_EQ(c->DeleteEvent("").error().message(), "eveniment fără cale (path)");
  model::CalendarEvent noPath;
  EXPECT_EQ(c->UpdateEvent(noPath).error().message(), "eveniment fără cale (path)");
}

TEST(CalDAVEdit, UpdateKeepsEverythingItDoesNotEdit) {
  KESTRO_REQUIRE_SERVERS();
  testenv::useZone("Europe/Bucharest");
  resetUser("cal05");
  Raw raw("cal05");
  const std::string path = "/cal05/work/series.ics";
  // One object holds the zone definition, a weekly series and a separate VEVENT for one moved
  // occurrence. The series runs on Mondays at 10:00 from 1 January; the 8th is excluded and the
  // 15th is moved to 12:00.
  raw.put(path, vcal("BEGIN:VTIMEZONE\nTZID:Europe/Bucharest\nBEGIN:STANDARD\nDTSTART:19701025T040000\n"
                     "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nTZOFFSETFROM:+0300\nTZOFFSETTO:+0200\nEND:STANDARD\n"
                     "BEGIN:DAYLIGHT\nDTSTART:19700329T030000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\n"
                     "TZOFFSETFROM:+0200\nTZOFFSETTO:+0300\nEND:DAYLIGHT\nEND:VTIMEZONE\n"
                     "BEGIN:VEVENT\nUID:series\nSUMMARY:Old\nLOCATION:Old room\n"
                     "DTSTART;TZID=Europe/Bucharest:20240101T100000\nDURATION:PT1H\n"
                     "RRULE:FREQ=WEEKLY;COUNT=10\nEXDATE;TZID=Europe/Bucharest:20240108T100000\n"
                     "ATTENDEE;CN=Ana:mailto:ana@example.org\nX-VENDOR-THING;X-P=1:kept\n"
                     "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Reminder\nTRIGGER:-PT15M\nEND:VALARM\nEND:VEVENT\n"
                     "BEGIN:VEVENT\nUID:series\nRECURRENCE-ID;TZID=Europe/Bucharest:20240115T100000\nSUMMARY:Moved\n"
                     "DTSTART;TZID=Europe/Bucharest:20240115T120000\nDURATION:PT1H\nEND:VEVENT\n"));
  auto c = connect("cal05");
  // Built by hand rather than listed, with Location left empty, so the update must remove the
  // stored LOCATION.
  model::CalendarEvent ev;
  ev.UID = "series";
  ev.Path = path;
  ev.Summary = "New";
  ev.Start = "2024-01-01T10:00:00+02:00";
  ev.End = "2024-01-01T11:30:00+02:00";
  auto st = c->UpdateEvent(ev);
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string stored = raw.get(path);
  // Most of these must survive untouched. The new summary and the length, 10:00 to 11:30 as
  // PT1H30M, are the edits, and DTSTART keeps its TZID form although the event gave an offset.
  for (const char* keep :
       {"BEGIN:VTIMEZONE", "RRULE:FREQ=WEEKLY;COUNT=10", "EXDATE;TZID=Europe/Bucharest:20240108T100000",
        "ATTENDEE;CN=Ana:mailto:ana@example.org", "X-VENDOR-THING;X-P=1:kept", "BEGIN:VALARM", "TRIGGER:-PT15M",
        "RECURRENCE-ID;TZID=Europe/Bucharest:20240115T100000", "SUMMARY:Moved",
        "DTSTART;TZID=Europe/Bucharest:20240101T100000", "DURATION:PT1H30M", "SUMMARY:New"})
    EXPECT_NE(stored.find(keep), std::string::npos) << keep << " missing in\n" << stored;
  EXPECT_EQ(stored.find("LOCATION"), std::string::npos) << stored;
  // The series keeps its DURATION form (now longer); the moved occurrence keeps its own.
  EXPECT_EQ(stored.find("DTEND"), std::string::npos) << stored;
  // The line end is part of the search because DURATION:PT1H alone would also match the series'
  // new DURATION:PT1H30M.
  EXPECT_NE(stored.find("DURATION:PT1H\r\n"), std::string::npos) << stored;

  // The listing shows the series minus the excluded date, with the moved occurrence in place.
  auto events = c->Events(at("2024-01-01T00:00:00Z"), at("2024-01-20T00:00:00Z"));
  std::vector<std::string> starts;
  for (const auto& e : events) starts.push_back(e.Start + " " + e.Summary);
  std::sort(starts.begin(), starts.end());
  // The range ends before the 22nd, so of the Mondays on the 1st, 8th and 15th only the first and
  // the moved one remain.
  EXPECT_EQ(starts, (std::vector<std::string>{"2024-01-01T10:00:00+02:00 New", "2024-01-15T12:00:00+02:00 Moved"}));

  // A UID that no VEVENT of the object carries changes nothing.
  ev.UID = "someone-else";
  auto mismatch = c->UpdateEvent(ev);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "evenimentul nu a fost găsit în obiectul CalDAV");
  // The whole text is compared, so even a changed timestamp would show that something was written.
  EXPECT_EQ(raw.get(path), stored);
}

TEST(CalDAVEdit, AChangeByAnotherClientIsNotOverwritten) {
  KESTRO_REQUIRE_SERVERS();
  resetUser("cal06");
  Raw raw("cal06");
  const std::string path = "/cal06/work/meet.ics";
  raw.put(path, vcal("BEGIN:VEVENT\nUID:meet\nSUMMARY:Meeting\nDTSTART:20240601T100000Z\nDTEND:20240601T110000Z\n"
                     "END:VEVENT\n"));
  auto c = connect("cal06");
  auto listed = c->Events(at("2024-06-01T00:00:00Z"), at("2024-06-02T00:00:00Z"));
  ASSERT_EQ(listed.size(), 1u);
  // Someone else edits the event after this client listed it.
  raw.put(path, vcal("BEGIN:VEVENT\nUID:meet\nSUMMARY:Their change\nDTSTART:20240601T100000Z\n"
                     "DTEND:20240601T110000Z\nEND:VEVENT\n"));
  // The copy carries the entity tag from the first listing, which the other client's put has made
  // stale. This is how UpdateEvent can tell that the object changed in between.
  model::CalendarEvent mine = listed[0];
  mine.Summary = "My change";
  auto st = c->UpdateEvent(mine);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrConflict));
  EXPECT_EQ(st.error().message(), std::string("actualizare eveniment: ") + kConflictText);
  ASSERT_NE(st.error().coded(), nullptr);
  EXPECT_EQ(st.error().coded()->code(), errc::kCalConflict);
  // The refusal must also leave the other client's text on the server, not just return an error.
  EXPECT_NE(raw.get(path).find("SUMMARY:Their change"), std::string::npos);

  // Listed afresh, the edit goes through.
  auto fresh = c->Events(at("2024-06-01T00:00:00Z"), at("2024-06-02T00:00:00Z"));
  ASSERT_EQ(fresh.size(), 1u);
  // The new listing brought the current entity tag, so the same edit is now accepted.
  fresh[0].Summary = "My change";
  ASSERT_TRUE(c->UpdateEvent(fresh[0]).ok());
  EXPECT_NE(raw.get(path).find("SUMMARY:My change"), std::string::npos);
}

TEST(CalDAVEdit, EditsStayInsideTheAccountsOwnEventObjects) {
  KESTRO_REQUIRE_SERVERS();
  resetUser("cal07");
  resetUser("cal08");
  Raw mine("cal07"), theirs("cal08");
  mine.put("/cal07/work/e.ics", vcal("BEGIN:VEVENT\nUID:e\nDTSTART:20240601T100000Z\nEND:VEVENT\n"));
  theirs.put("/cal08/work/t.ics", vcal("BEGIN:VEVENT\nUID:t\nDTSTART:20240601T100000Z\nEND:VEVENT\n"));
  auto c = connect("cal07");
  model::CalendarEvent ev;
  ev.UID = "e";
  // A valid start time, so that the updates below are refused for their path and not for missing
  // data.
  ev.Start = "2024-06-01T10:00:00Z";
  // The collections themselves, another user's object, dot segments both plain and
  // percent-encoded, other hosts, and an object one level too deep. Each goes through delete and
  // update, and both must refuse it as a foreign path.
  for (const std::string bad :
       {"/cal07/work/", "/cal07/work", "/cal07/", "/cal08/work/t.ics", "/cal07/work/../../cal08/work/t.ics",
        "/cal07/work/%2e%2e/x.ics", "http://127.0.0.2:1/cal07/work/e.ics", "https://example.org/cal07/work/e.ics",
        "/cal07/work/sub/e.ics"}) {
    auto del = c->DeleteEvent(bad);
    ASSERT_FALSE(del.ok()) << bad;
    EXPECT_TRUE(del.error().is(errc::kForeignPath)) << bad << ": " << del.error().message();
    ev.Path = bad;
    auto upd = c->UpdateEvent(ev);
    ASSERT_FALSE(upd.ok()) << bad;
    EXPECT_TRUE(upd.error().is(errc::kForeignPath)) << bad << ": " << upd.error().message();
  }
  // Create takes a calendar path instead of an object path, and another user's calendar is refused
  // in the same way.
  auto create = c->CreateEvent("/cal08/work/", ev);
  ASSERT_FALSE(create.ok());
  EXPECT_TRUE(create.error().is(errc::kForeignPath));
  // Both calendars are still whole.
  EXPECT_EQ(mine.req("GET", "/cal07/work/e.ics").status, 200);
  // Read with the other user's own login, so a 404 would mean that the object is really gone.
  EXPECT_EQ(theirs.req("GET", "/cal08/work/t.ics").status, 200);
  // A full URL of the account's own server is the same as its path.
  EXPECT_TRUE(c->DeleteEvent(testenv::url() + "cal07/work/e.ics").ok());
  // Confirms that the full URL reached the same object as the plain path, not merely that the call
  // reported success.
  EXPECT_EQ(mine.req("GET", "/cal07/work/e.ics").status, 404);
}

}  // namespace
}  // namespace kestro::calendar
