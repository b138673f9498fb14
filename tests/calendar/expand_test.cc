/*
 * Runs small inline calendars through parsing and expansion and compares the occurrences with
 * times worked out by hand, then checks the write side: editing an event in place, creating a new
 * one and adding zone definitions. Expansion tests go through one helper that parses the text,
 * expands it over a range and returns the events with the notes about what was dropped or cut
 * short. Write tests turn the edited fields into times first, apply those to a component, and look
 * for exact text in the serialized calendar. The local zone is shared state set through
 * testenv::useZone, so a test whose result depends on it sets it before parsing or writing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "caldav_env.h"
#include "calendar/expand.h"
#include "calendar/ical_event.h"

namespace kestro::calendar {
namespace {

using testenv::vcal;

// What one expansion produced: the occurrences, and the messages for events that were left out or
// cut short.
struct Listed {
  std::vector<model::CalendarEvent> events;
  std::vector<std::string> notes;
  // Keeps the order in which the expansion emitted the events, so comparing the result with a list
  // checks order as well as content.
  std::vector<std::string> starts() const {
    std::vector<std::string> s;
    for (const auto& e : events) s.push_back(e.Start);
    return s;
  }
};

// The calendar must parse and both bounds must be readable instants, because they are dereferenced
// unchecked. A parse failure is recorded as a test failure and gives an empty result, so callers
// assert the size before they index.
Listed list(const std::string& ics, const std::string& from, const std::string& to, ExpandLimits limits = {}) {
  Listed out;
  auto cal = parseCalendar(ics);
  // The error is read only on failure, since a parsed result has none to give.
  EXPECT_TRUE(cal.ok()) << (cal.ok() ? "" : cal.error().message());
  if (!cal) return out;
  // These values must come back unchanged on each listed event; the weekly test below compares
  // them one by one.
  ObjectSource src{"acc", "/u/work/x.ics", "\"tag\"", "Work", "/u/work/", ""};
  expandObject(cal->get(), src, *model::Instant::parse(from), *model::Instant::parse(to), limits, out.events,
               out.notes);
  return out;
}

class Expand : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a zone left behind by another test can't change the
  // offsets expected here: +02:00 in winter, +03:00 in summer.
  void SetUp() override { testenv::useZone("Europe/Bucharest"); }
};

TEST_F(Expand, WeeklyEventInOneWeek) {
  // Occurrences fall on 1, 8 and 15 January at 10:00Z. The range ends on the 15th at midnight, ten
  // hours before the third, so only the 8th is left.
  auto l = list(vcal("BEGIN:VEVENT\nUID:w1\nSUMMARY:Standup\nDTSTART:20240101T100000Z\nDTEND:20240101T110000Z\n"
                     "RRULE:FREQ=WEEKLY\nEND:VEVENT\n"),
                "2024-01-08T00:00:00Z", "2024-01-15T00:00:00Z");
  ASSERT_EQ(l.events.size(), 1u);
  const auto& e = l.events[0];
  EXPECT_EQ(e.Start, "2024-01-08T10:00:00Z");
  EXPECT_EQ(e.End, "2024-01-08T11:00:00Z");
  EXPECT_EQ(e.UID, "w1");
  EXPECT_EQ(e.Summary, "Standup");
  EXPECT_EQ(e.Path, "/u/work/x.ics");
  EXPECT_EQ(e.CalendarName, "Work");
  EXPECT_EQ(e.CalendarPath, "/u/work/");
  EXPECT_EQ(e.AccountID, "acc");
  EXPECT_EQ(e.ETag, "\"tag\"");
  EXPECT_FALSE(e.AllDay);
}

// Occurrences are chosen by overlap with the range, not by their start. The one of 9 March at
// 23:00Z runs until 01:00Z on the 10th, so a range opening at midnight on the 10th must still list
// it.
TEST_F(Expand, OvernightOccurrenceFromThePreviousEvening) {
  auto l = list(vcal("BEGIN:VEVENT\nUID:n\nDTSTART:20240301T230000Z\nDTEND:20240302T010000Z\nRRULE:FREQ=DAILY\n"
                     "END:VEVENT\n"),
                "2024-03-10T00:00:00Z", "2024-03-10T23:59:59Z");
  EXPECT_EQ(l.starts(), (std::vector<std::string>{"2024-03-09T23:00:00Z", "2024-03-10T23:00:00Z"}));
}

// A start equal to the end is stretched to 09:00-10:00 only when the event repeats; without a rule
// it stays at 09:00-09:00.
TEST_F(Expand, ZeroLengthSeriesGetsAnHourButASingleEventKeepsItsLength) {
  auto rec =
      list(vcal("BEGIN:VEVENT\nUID:z\nDTSTART:20240105T090000Z\nDTEND:20240105T090000Z\nRRULE:FREQ=DAILY;COUNT=2\n"
                "END:VEVENT\n"),
           "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z");
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].End, "2024-01-05T10:00:00Z");
  auto single = list(vcal("BEGIN:VEVENT\nUID:z\nDTSTART:20240105T090000Z\nDTEND:20240105T090000Z\nEND:VEVENT\n"),
                     "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z");
  ASSERT_EQ(single.events.size(), 1u);
  EXPECT_EQ(single.events[0].End, "2024-01-05T09:00:00Z");
}

// With no DTEND, a date-only event lasts one day. Its bounds are midnights of the local zone,
// hence +02:00 here and not Z.
TEST_F(Expand, AllDayEventIsLocalMidnightToMidnight) {
  auto l = list(vcal("BEGIN:VEVENT\nUID:d\nDTSTART;VALUE=DATE:20240309\nSUMMARY:Ziua\nEND:VEVENT\n"),
                "2024-03-01T00:00:00Z", "2024-04-01T00:00:00Z");
  ASSERT_EQ(l.events.size(), 1u);
  EXPECT_TRUE(l.events[0].AllDay);
  EXPECT_EQ(l.events[0].Start, "2024-03-09T00:00:00+02:00");
  EXPECT_EQ(l.events[0].End, "2024-03-10T00:00:00+02:00");
}

// Times are shown with the offset of the event's own zone, New York at -04:00 in July, even though
// the local zone is Bucharest. The event in the unknown zone is left out, and its note names the
// zone; the other event is unaffected.
TEST_F(Expand, NamedZoneIsReadInThatZoneAndAnUnknownOneIsReported) {
  auto l = list(vcal("BEGIN:VEVENT\nUID:t\nDTSTART;TZID=America/New_York:20240710T090000\n"
                     "DTEND;TZID=America/New_York:20240710T100000\nEND:VEVENT\n"
                     "BEGIN:VEVENT\nUID:u\nDTSTART;TZID=Mars/Olympus:20240710T090000\nEND:VEVENT\n"),
                "2024-07-01T00:00:00Z", "2024-08-01T00:00:00Z");
  ASSERT_EQ(l.events.size(), 1u);
  EXPECT_EQ(l.events[0].Start, "2024-07-10T09:00:00-04:00");
  EXPECT_EQ(l.events[0].End, "2024-07-10T10:00:00-04:00");
  ASSERT_EQ(l.notes.size(), 1u);
  EXPECT_NE(l.notes[0].find("Mars/Olympus"), std::string::npos) << l.notes[0];
}

// Summer time ends on 29 October 2023, between the second and third occurrence. The wall clock
// stays at 10:00 while the offset goes from +03:00 to +02:00, so in UTC the start moves from 07:00
// to 08:00.
TEST_F(Expand, SeriesInANamedZoneFollowsItsDaylightSaving) {
  auto l = list(vcal("BEGIN:VEVENT\nUID:b\nDTSTART;TZID=Europe/Bucharest:20231020T100000\nDURATION:PT30M\n"
                     "RRULE:FREQ=WEEKLY;COUNT=3\nEND:VEVENT\n"),
                "2023-10-01T00:00:00Z", "2023-12-01T00:00:00Z");
  EXPECT_EQ(l.starts(), (std::vector<std::string>{"2023-10-20T10:00:00+03:00", "2023-10-27T10:00:00+03:00",
                                                  "2023-11-03T10:00:00+02:00"}));
  EXPECT_EQ(l.events[2].End, "2023-11-03T10:30:00+02:00");
}

// COUNT is counted from DTSTART, not from the start of the range. The series is 1, 2 and 3
// January, so a range from the 2nd gets two and one from the 4th gets none, instead of three fresh
// ones.
TEST_F(Expand, CountBoundsTheSeriesInEveryRange) {
  const auto ics = vcal("BEGIN:VEVENT\nUID:c\nDTSTART:20240101T080000Z\nRRULE:FREQ=DAILY;COUNT=3\nEND:VEVENT\n");
  EXPECT_EQ(list(ics, "2023-01-01T00:00:00Z", "2030-01-01T00:00:00Z").events.size(), 3u);
  EXPECT_EQ(list(ics, "2024-01-02T00:00:00Z", "2030-01-01T00:00:00Z").events.size(), 2u);
  EXPECT_TRUE(list(ics, "2024-01-04T00:00:00Z", "2030-01-01T00:00:00Z").events.empty());
}

// The rule gives 1 to 5 January at 10:00. Exclusions match by instant, so 08:00Z on the 5th
// removes the 10:00+02:00 occurrence although it is written in another zone.
TEST_F(Expand, ExdateRemovesAndRdateAddsOccurrences) {
  auto l = list(vcal("BEGIN:VEVENT\nUID:x\nDTSTART;TZID=Europe/Bucharest:20240101T100000\n"
                     "DTEND;TZID=Europe/Bucharest:20240101T110000\nRRULE:FREQ=DAILY;COUNT=5\n"
                     "EXDATE;TZID=Europe/Bucharest:20240102T100000,20240104T100000\n"
                     "EXDATE:20240105T080000Z\n"
                     "RDATE:20240110T150000Z\nRDATE;VALUE=DATE:20240112\n"
                     "RDATE;VALUE=PERIOD:20240114T120000Z/20240114T143000Z\nEND:VEVENT\n"),
                "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z");
  // The added date without a time, 12 January, takes the series' time of day, 10:00. Additions
  // given in UTC are shown in the series' zone: 15:00Z becomes 17:00+02:00.
  EXPECT_EQ(l.starts(), (std::vector<std::string>{"2024-01-01T10:00:00+02:00", "2024-01-03T10:00:00+02:00",
                                                  "2024-01-10T17:00:00+02:00", "2024-01-12T10:00:00+02:00",
                                                  "2024-01-14T14:00:00+02:00"}));
  // A plain added time inherits the length of the series, one hour.
  EXPECT_EQ(l.events[2].End, "2024-01-10T18:00:00+02:00");
  // An added period brings its own end instead: 14:30Z is 16:30 local, two and a half hours after
  // its start.
  EXPECT_EQ(l.events[4].End, "2024-01-14T16:30:00+02:00");
}

// RECURRENCE-ID names the original start of the occurrence being replaced. The one of the 2nd
// moves from 10:00Z to 15:00Z, the one of the 3rd disappears because its override is cancelled,
// and four occurrences become three.
TEST_F(Expand, OverrideReplacesItsOccurrenceAndCancelledOneRemovesIt) {
  auto l = list(vcal("BEGIN:VEVENT\nUID:s\nSUMMARY:Series\nDTSTART:20240101T100000Z\nDTEND:20240101T110000Z\n"
                     "RRULE:FREQ=DAILY;COUNT=4\nEND:VEVENT\n"
                     "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20240102T100000Z\nSUMMARY:Moved\n"
                     "DTSTART:20240102T150000Z\nDTEND:20240102T160000Z\nEND:VEVENT\n"
                     "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20240103T100000Z\nSTATUS:CANCELLED\n"
                     "DTSTART:20240103T100000Z\nDTEND:20240103T110000Z\nEND:VEVENT\n"),
                "2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z");
  ASSERT_EQ(l.events.size(), 3u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : l.events) got.emplace_back(e.Start, e.Summary);
  // Sorted first, so the test doesn't depend on whether overrides are emitted before or after the
  // occurrences of the rule.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"2024-01-01T10:00:00Z", "Series"},
                                                                   {"2024-01-02T15:00:00Z", "Moved"},
                                                                   {"2024-01-04T10:00:00Z", "Series"}}));
  // An override moved out of the range shows neither there nor at its old time.
  auto narrow =
      list(vcal("BEGIN:VEVENT\nUID:s\nDTSTART:20240101T100000Z\nRRULE:FREQ=DAILY;COUNT=4\nEND:VEVENT\n"
                "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20240102T100000Z\nDTSTART:20240220T100000Z\nEND:VEVENT\n"),
           "2024-01-02T00:00:00Z", "2024-01-02T23:00:00Z");
  EXPECT_TRUE(narrow.events.empty()) << narrow.events.size();
}

TEST_F(Expand, HostileRulesAreCutShortAndSaySo) {
  ExpandLimits limits;
  limits.perEvent = 1000;
  auto l = list(vcal("BEGIN:VEVENT\nUID:h\nSUMMARY:Flood\nDTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY\nEND:VEVENT\n"),
                "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", limits);
  // Some 1.7 billion seconds lie between DTSTART and the range. Getting the full 1000 events shows
  // that the rule was moved ahead to the range and that the limit applies to listed occurrences.
  EXPECT_EQ(l.events.size(), 1000u);
  ASSERT_EQ(l.notes.size(), 1u);
  EXPECT_NE(l.notes[0].find("Flood"), std::string::npos) << l.notes[0];

  // A counted rule can't jump ahead: the steps bound it instead.
  auto counted = list(vcal("BEGIN:VEVENT\nUID:h2\nDTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY;COUNT=2000000000\n"
                           "END:VEVENT\n"),
                      "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z");
  // Occurrence 2,000,000,000 falls in 2033, so the series does cover this range. The list is empty
  // because stepping stops before reaching 2024, and the note is what tells this apart from a
  // month with no events.
  EXPECT_TRUE(counted.events.empty());
  EXPECT_EQ(counted.notes.size(), 1u);

  // The listing as a whole has a ceiling too.
  ExpandLimits small;
  // January has 744 hourly occurrences, far above 50, and the per-event limit keeps its default,
  // so the listing limit is the one that stops it.
  small.perListing = 50;
  auto many = list(vcal("BEGIN:VEVENT\nUID:m\nDTSTART:20240101T000000Z\nRRULE:FREQ=HOURLY\nEND:VEVENT\n"),
                   "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", small);
  EXPECT_EQ(many.events.size(), 50u);
  EXPECT_EQ(many.notes.size(), 1u);
}

// A rule that can't be read doesn't fail the parse or lose the event: it is listed once, at
// DTSTART, although the range spans two months.
TEST_F(Expand, UnreadableRuleLeavesTheEventSingle) {
  auto l = list(vcal("BEGIN:VEVENT\nUID:r\nDTSTART:20240101T100000Z\nRRULE:FREQ=NEVER;COUNT=x\nEND:VEVENT\n"),
                "2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z");
  ASSERT_EQ(l.events.size(), 1u);
  EXPECT_EQ(l.events[0].Start, "2024-01-01T10:00:00Z");
}

TEST(IcalEvent, WritingTimesKeepsTheirZoneAndEverythingElse) {
  // Deliberately neither the event's zone nor UTC, so a time written in the local zone by mistake
  // would show in the text.
  testenv::useZone("Asia/Tokyo");
  auto cal =
      parseCalendar(vcal("BEGIN:VEVENT\nUID:k\nDTSTART;TZID=Europe/Bucharest:20240101T100000\nDURATION:PT2H\n"
                         "RRULE:FREQ=WEEKLY\nX-OWN-THING:keep me\nLOCATION:Old\nEND:VEVENT\n"));
  ASSERT_TRUE(cal.ok());
  // The component belongs to the calendar and is edited in place, so it is usable only while the
  // calendar lives.
  icalcomponent* ev = icalcomponent_get_first_component(cal->get(), ICAL_VEVENT_COMPONENT);
  model::CalendarEvent e;
  e.Summary = "New";
  e.Start = "2024-01-02T10:00:00+02:00";
  e.End = "2024-01-02T11:30:00+02:00";
  applyEventFields(ev, *editTimes(e), e);
  std::string out = serialize(cal->get());
  // The location is empty in the edited fields, which removes the old property instead of leaving
  // it.
  EXPECT_EQ(out.find("LOCATION"), std::string::npos) << out;
  EXPECT_NE(out.find("DTSTART;TZID=Europe/Bucharest:20240102T100000"), std::string::npos) << out;
  // An event that states its length with DURATION keeps doing so: 10:00 to 11:30 becomes PT1H30M,
  // and no DTEND is added beside it.
  EXPECT_NE(out.find("DURATION:PT1H30M"), std::string::npos) << out;
  EXPECT_EQ(out.find("DTEND"), std::string::npos) << out;
  EXPECT_NE(out.find("RRULE:FREQ=WEEKLY"), std::string::npos) << out;
  EXPECT_NE(out.find("X-OWN-THING:keep me"), std::string::npos) << out;
  EXPECT_NE(out.find("SUMMARY:New"), std::string::npos) << out;

  // The same times again (written another way) leave the time properties as they are; a UTC
  // time stays UTC, a floating one floating.
  const std::string same = out;
  // 08:00Z is the same instant as 10:00+02:00, so the serialized text must match byte for byte.
  e.Start = "2024-01-02T08:00:00.000Z";
  e.End = "2024-01-02T09:30:00.000Z";
  applyEventFields(ev, *editTimes(e), e);
  EXPECT_EQ(serialize(cal->get()), same);
  // 09:00Z is written as 090000Z on the UTC event, but as 180000 on the floating one, which is
  // read in the local zone, Tokyo at +09:00.
  for (const auto& [start, written] :
       std::vector<std::pair<std::string, std::string>>{{"DTSTART:20240101T100000Z", "DTSTART:20240102T090000Z"},
                                                        {"DTSTART:20240101T100000", "DTSTART:20240102T180000"}}) {
    auto c2 = parseCalendar(vcal("BEGIN:VEVENT\nUID:k\n" + start + "\nDTEND:20240101T110000Z\nEND:VEVENT\n"));
    ASSERT_TRUE(c2.ok());
    icalcomponent* v = icalcomponent_get_first_component(c2->get(), ICAL_VEVENT_COMPONENT);
    e.Start = "2024-01-02T09:00:00Z";
    e.End = "2024-01-02T10:00:00Z";
    applyEventFields(v, *editTimes(e), e);
    out = serialize(c2->get());
    // The line ending is part of the search, so a floating time that gained a Z would not match.
    EXPECT_NE(out.find(written + "\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DTEND:20240102T100000Z"), std::string::npos) << out;
  }
}

TEST(IcalEvent, AllDayIsWrittenAsLocalDatesEastOfUTC) {
  testenv::useZone("Asia/Tokyo");
  model::CalendarEvent e;
  e.AllDay = true;
  e.Start = "2024-03-09T00:00:00+09:00";  // 8 March in UTC
  e.End = "2024-03-10T00:00:00+09:00";
  auto t = editTimes(e);
  ASSERT_TRUE(t.ok());
  std::string out = serialize(newCalendarObject("abc", *t, e).get());
  // The day is taken in the local zone; taken in UTC it would be 8 March. DTEND is exclusive, so
  // the 10th closes a one-day event.
  EXPECT_NE(out.find("DTSTART;VALUE=DATE:20240309"), std::string::npos) << out;
  EXPECT_NE(out.find("DTEND;VALUE=DATE:20240310"), std::string::npos) << out;
  EXPECT_NE(out.find("PRODID:-//Kestro//RO"), std::string::npos) << out;
  EXPECT_EQ(out.find("DESCRIPTION"), std::string::npos) << out;

  // Dates sent as dates are those days whatever the zones; an end not after the start is a day.
  for (const char* zone : {"Pacific/Auckland", "America/Los_Angeles"}) {
    // One zone on each side of UTC: midnight UTC on the 9th is still the 8th in Los Angeles, so
    // passing a bare date through an instant would shift the day there.
    testenv::useZone(zone);
    e.Start = "2027-01-09";
    e.End = "2027-01-09";
    t = editTimes(e);
    ASSERT_TRUE(t.ok());
    out = serialize(newCalendarObject("abc", *t, e).get());
    EXPECT_NE(out.find("DTSTART;VALUE=DATE:20270109\r\n"), std::string::npos) << zone << out;
    EXPECT_NE(out.find("DTEND;VALUE=DATE:20270110\r\n"), std::string::npos) << zone << out;
  }
  // A day that doesn't exist is refused, not rolled over into March.
  e.Start = "2027-02-30";
  EXPECT_FALSE(editTimes(e).ok());
}

TEST(IcalEvent, TimesToWrite) {
  model::CalendarEvent e;
  e.Start = "2024-05-01T09:30:00.250+03:00";
  e.End = "2024-05-01T06:00:00Z";  // before the start (06:30Z): an hour is used
  auto t = editTimes(e);
  ASSERT_TRUE(t.ok());
  // The start is 06:30Z, so the end becomes 07:30Z.
  EXPECT_EQ(t->end.unix - t->start.unix, 3600);
  e.Start = "mâine";
  auto bad = editTimes(e);
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 matches only at the beginning, so this fixes the prefix
  // and leaves the rest of the message free.
  EXPECT_EQ(bad.error().message().rfind("dată început invalidă: ", 0), 0u) << bad.error().message();
  const std::string uid = newUID();
  // 32 characters, then the 7 of the suffix; two calls in a row must still differ.
  EXPECT_EQ(uid.size(), 32u + 7u);
  EXPECT_TRUE(uid.ends_with("@kestro"));
  EXPECT_NE(uid, newUID());
}

}  // namespace
}  // namespace kestro::calendar

namespace kestro::calendar {
namespace {

// Zones are collected from exception and added dates as well as from the start and end. Bucharest
// is used twice but defined once, Custom already has a definition and gets no second one, and the
// unknown zone on the X- property adds nothing.
TEST(IcalEvent, MissingTimeZoneDefinitionsAreAdded) {
  auto cal = parseCalendar(testenv::vcal(
      "BEGIN:VTIMEZONE\nTZID:Custom\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0100\n"
      "END:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nUID:z\nDTSTART;TZID=Europe/Bucharest:20261015T090000\nDTEND;TZID=Custom:20261015T100000\n"
      "EXDATE;TZID=W. Europe Standard Time:20261022T090000\nRDATE;TZID=Europe/Bucharest:20261101T090000\n"
      "X-WHERE;TZID=Mars/Olympus:20261015T090000\nEND:VEVENT\n"));
  ASSERT_TRUE(cal.ok());
  addMissingTimezones(cal->get());
  std::vector<std::string> ids;
  for (icalcomponent* z = icalcomponent_get_first_component(cal->get(), ICAL_VTIMEZONE_COMPONENT); z;
       z = icalcomponent_get_next_component(cal->get(), ICAL_VTIMEZONE_COMPONENT))
    ids.push_back(icalproperty_get_tzid(icalcomponent_get_first_property(z, ICAL_TZID_PROPERTY)));
  std::sort(ids.begin(), ids.end());
  // The Windows-style name is defined under the name the event uses, since references are matched
  // by that text.
  EXPECT_EQ(ids, (std::vector<std::string>{"Custom", "Europe/Bucharest", "W. Europe Standard Time"}));
  // Read back, the added definitions place the times as before.
  auto again = parseCalendar(serialize(cal->get()));
  ASSERT_TRUE(again.ok());
  icalcomponent* ev = icalcomponent_get_first_component(again->get(), ICAL_VEVENT_COMPONENT);
  auto start = readTime(icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY));
  ASSERT_TRUE(start.ok());
  // Summer time in 2026 lasts until 25 October, so a time on the 15th must come back at +03:00.
  EXPECT_EQ(start->at.rfc3339Seconds(), "2026-10-15T09:00:00+03:00");
}

}  // namespace
}  // namespace kestro::calendar
