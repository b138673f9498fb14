// Editing and deleting occurrences of a series, and the whole series, against Radicale. A second
// client (caldav_peer.py, Python with dateutil) stores the objects and expands what Kestro wrote on
// its own; Kestro's listing must agree with it, and only the properties an edit concerns may change.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "caldav_env.h"
#include "calendar/client.h"
#include "calendar/zones.h"

namespace kestro::calendar {
namespace {

using testenv::connect;
using testenv::peer;

// Dereferences the parse result unchecked, so it takes only literals known to be valid RFC 3339
// times.
model::Instant at(const char* s) {
  return *model::Instant::parse(s);
}

// Splits on '\n' alone and drops empty lines. A '\r' at the end of a line stays, so keyedLines has
// to strip it itself, and a line holding just '\r' counts as non-empty.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// Brings any offset to whole UTC seconds, so "2026-11-19T09:00:00-05:00" becomes
// "2026-11-19T14:00:00Z" and can be compared as text with the peer's output. An unreadable time
// records a failure and yields "?", which lets the caller finish its comparison.
std::string utc(const std::string& rfc3339) {
  auto t = model::Instant::parse(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  if (!t) return "?";
  const std::time_t tt = static_cast<std::time_t>(t->unix);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Kestro's occurrences in the peer's form: UTC times, or the days of an all-day event.
std::vector<std::string> kestroLines(Client& c, const char* from, const char* to) {
  std::vector<std::string> out;
  for (const auto& e : c.Events(at(from), at(to))) {
    // An error entry fails the test but doesn't end it; it is then skipped, because its times
    // can't be relied on to convert.
    EXPECT_TRUE(e.Error.empty()) << e.Error;
    if (!e.Error.empty()) continue;
    if (e.AllDay)
      out.push_back(e.Start.substr(0, 10) + " " + e.End.substr(0, 10) + " " + e.Summary);
    else
      out.push_back(utc(e.Start) + " " + utc(e.End) + " " + e.Summary);
  }
  // With fixed-width UTC times in front, text order is time order. The expected lists must be in
  // this same order, since they are compared element by element.
  std::sort(out.begin(), out.end());
  return out;
}

// The range is in iCalendar's compact form (20261001T000000Z), unlike the RFC 3339 strings
// kestroLines takes. Lines stay in the order the peer printed them; nothing is sorted here.
std::vector<std::string> peerLines(const std::string& path, const std::string& from, const std::string& to) {
  return splitLines(peer("expand " + from + " " + to + " " + path));
}

// Every content line of the object (unfolded), keyed by the top-level component it belongs to
// ("VEVENT#1/", "VTIMEZONE#0/") and the subcomponents on the way ("VALARM/").
std::multiset<std::string> keyedLines(const std::string& ics) {
  std::vector<std::string> lines;
  for (auto l : splitLines(ics)) {
    // The '\r' must go before folded pieces are joined, or it would end up in the middle of the
    // rebuilt line.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // A line that starts with a space or tab continues the one before. Exactly one whitespace
    // character belongs to the fold, so any further ones are kept as content.
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t') && !lines.empty())
      lines.back() += l.substr(1);
    else
      lines.push_back(l);
  }
  // A multiset, because a component may hold the same line twice, and losing one of the two has to
  // show up as a difference.
  std::multiset<std::string> out;
  std::vector<std::string> stack;
  std::map<std::string, int> counts;
  std::string top;
  for (const auto& l : lines) {
    if (l.starts_with("BEGIN:")) {
      stack.push_back(l.substr(6));
      // Depth two means directly below VCALENDAR. Numbering runs from 0 per component name in file
      // order: in weeklySeries() the master is VEVENT#0 and the moved occurrence VEVENT#1, so an
      // override appended by an edit becomes VEVENT#2. Removing a component that isn't the last of
      // its name would renumber those after it.
      if (stack.size() == 2) top = stack[1] + "#" + std::to_string(counts[stack[1]]++) + "/";
      continue;
    }
    if (l.starts_with("END:")) {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    // Lines of VCALENDAR itself, such as VERSION, are left out, so a difference there never counts
    // as a change.
    if (stack.size() < 2) continue;
    std::string key = top;
    // Nested components are named but not numbered: the alarm's trigger becomes
    // "VEVENT#0/VALARM/|TRIGGER:-PT15M", and two alarms in one event would share a prefix.
    for (size_t i = 2; i < stack.size(); ++i) key += stack[i] + "/";
    out.insert(key + "|" + l);
  }
  return out;
}

// The properties that differ between two forms of an object: "VEVENT#0/SUMMARY", ...
std::set<std::string> changedProperties(const std::string& before, const std::string& after) {
  const auto a = keyedLines(before), b = keyedLines(after);
  std::vector<std::string> diff;
  // The algorithm needs sorted ranges, which multisets give. A changed value leaves two lines
  // here, the old and the new, while a line that merely moved within its component leaves none.
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
  std::set<std::string> out;
  for (const auto& l : diff) {
    // Cuts the value and parameters off: "VEVENT#0/|EXDATE;TZID=America/New_York:20261119T090000"
    // gives "VEVENT#0/EXDATE". The old and new forms of a line thus fall together into one entry
    // of the set.
    const size_t bar = l.find('|');
    const size_t end = l.find_first_of(";:", bar);
    out.insert(l.substr(0, bar) + l.substr(bar + 1, end - bar - 1));
  }
  return out;
}

// Each changed property matches a pattern ("VEVENT#2/*" for a whole new component), and every
// pattern without "*" is among the changes.
void expectChanges(const std::set<std::string>& changed, const std::vector<std::string>& allowed,
                   const std::string& context) {
  for (const auto& c : changed) {
    const bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& p) {
      return p.ends_with("*") ? c.starts_with(p.substr(0, p.size() - 1)) : c == p;
    });
    EXPECT_TRUE(ok) << context << ": " << c << " changed";
  }
  // The check in the other direction. Patterns with "*" aren't required to match anything, so a
  // case that uses one depends on its `expected` and `written` lists to prove that the component
  // was really written.
  for (const auto& p : allowed)
    if (!p.ends_with("*")) {
      EXPECT_TRUE(changed.count(p)) << context << ": " << p << " did not change";
    }
}

// These rules put New York at -04:00 until 1 November 2026 and at -05:00 after it, so 09:00 is
// 13:00Z for the October dates of the series and 14:00Z from 5 November on.
const char* kNewYork =
    "BEGIN:VTIMEZONE\nTZID:America/New_York\nBEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nTZNAME:EDT\n"
    "DTSTART:19700308T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\nBEGIN:STANDARD\n"
    "TZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nTZNAME:EST\nDTSTART:19701101T020000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\nEND:VTIMEZONE\n";

// Thursdays at 09:00 in New York across the change to winter time (1 November 2026); 29 October
// excluded; 12 November moved to 11:00 under its own title.
std::string weeklySeries() {
  // COUNT=8 runs from 15 October to 3 December and includes the excluded 29 October, which leaves
  // seven occurrences to list. The attendee, the X- property and the alarm are there to be left
  // alone: an edit that drops or rewrites one of them shows up in changedProperties.
  return testenv::vcal(std::string(kNewYork) +
                       "BEGIN:VEVENT\nUID:weekly-ny\nDTSTAMP:20260901T120000Z\nSUMMARY:Weekly\nLOCATION:Room 4\n"
                       "DTSTART;TZID=America/New_York:20261015T090000\nDTEND;TZID=America/New_York:20261015T100000\n"
                       "RRULE:FREQ=WEEKLY;COUNT=8\nEXDATE;TZID=America/New_York:20261029T090000\n"
                       "ATTENDEE;CN=Ana:mailto:ana@example.org\nX-OTHER-CLIENT;X-P=1:kept as is\n"
                       "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Reminder\nTRIGGER:-PT15M\nEND:VALARM\nEND:VEVENT\n"
                       "BEGIN:VEVENT\nUID:weekly-ny\nDTSTAMP:20260901T120000Z\n"
                       "RECURRENCE-ID;TZID=America/New_York:20261112T090000\nSUMMARY:Moved\n"
                       "DTSTART;TZID=America/New_York:20261112T110000\nDTEND;TZID=America/New_York:20261112T120000\n"
                       "END:VEVENT\n");
}

// Must stay sorted, since runCases compares it directly with both listings. The moved occurrence
// stands at 16:00Z, which is 11:00 at -05:00.
const std::vector<std::string> kWeeklyBefore = {
    "2026-10-15T13:00:00Z 2026-10-15T14:00:00Z Weekly", "2026-10-22T13:00:00Z 2026-10-22T14:00:00Z Weekly",
    "2026-11-05T14:00:00Z 2026-11-05T15:00:00Z Weekly", "2026-11-12T16:00:00Z 2026-11-12T17:00:00Z Moved",
    "2026-11-19T14:00:00Z 2026-11-19T15:00:00Z Weekly", "2026-11-26T14:00:00Z 2026-11-26T15:00:00Z Weekly",
    "2026-12-03T14:00:00Z 2026-12-03T15:00:00Z Weekly"};

// The listed occurrence that starts at `start` (as Kestro shows it).
model::CalendarEvent occurrence(Client& c, const std::string& start) {
  // Compares the text of Start, offset included, so callers must write the offset New York has on
  // that day: -04:00 in October, -05:00 from November. The returned event is a copy; changing it
  // does nothing until it is passed to the client.
  for (const auto& e : c.Events(at("2026-10-01T00:00:00Z"), at("2027-01-01T00:00:00Z")))
    if (e.Start == start) return e;
  // Not fatal: the caller goes on with an empty event, so an error from the edit that follows may
  // only be a consequence of this one.
  ADD_FAILURE() << "no occurrence at " << start;
  return {};
}

// Works on its own copy and sorts again, because the new text may belong elsewhere in the list. If
// `from` isn't present, the list comes back with no replacement and no warning.
std::vector<std::string> replaced(std::vector<std::string> lines, const std::string& from, const std::string& to) {
  for (auto& l : lines)
    if (l == from) l = to;
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Needs no sorting, as removing lines keeps the order of the rest.
std::vector<std::string> without(std::vector<std::string> lines, const std::string& gone) {
  lines.erase(std::remove(lines.begin(), lines.end(), gone), lines.end());
  return lines;
}

// One edit with three independent checks on its result: what both clients list, which properties
// differ from the stored original, and which exact lines are in the object.
struct SeriesCase {
  std::string name;
  std::function<Status(Client&)> edit;
  std::vector<std::string> expected;  // occurrences afterwards, in the peer's form
  std::vector<std::string> changes;   // the properties that change (see expectChanges)
  std::vector<std::string> written;   // lines the stored object must hold afterwards
};

// This and kNov12 must match their entries in kWeeklyBefore character for character, because
// replaced() and without() find lines by equality.
const std::string kNov19 = "2026-11-19T14:00:00Z 2026-11-19T15:00:00Z Weekly";
const std::string kNov12 = "2026-11-12T16:00:00Z 2026-11-12T17:00:00Z Moved";

// The order matters: the two tests that call runCases select cases by index, so a case inserted
// among the first four pushes another one into the second test.
std::vector<SeriesCase> seriesCases() {
  const std::string& nov19 = kNov19;
  const std::string& nov12 = kNov12;
  return {
      {"title of one occurrence",
       [](Client& c) {
         // Editing a single occurrence adds a component with its RECURRENCE-ID and leaves the
         // master untouched; even a new LAST-MODIFIED in VEVENT#0 would fail this case.
         auto e = occurrence(c, "2026-11-19T09:00:00-05:00");
         e.Summary = "Only this one";
         return c.UpdateEvent(e);
       },
       replaced(kWeeklyBefore, nov19, "2026-11-19T14:00:00Z 2026-11-19T15:00:00Z Only this one"),
       {"VEVENT#2/*"},
       {"RECURRENCE-ID;TZID=America/New_York:20261119T090000", "DTSTART;TZID=America/New_York:20261119T090000",
        "SUMMARY:Only this one"}},
      {"title of the whole series",
       [](Client& c) {
         // Any occurrence can stand for the series: its start and end are passed back unchanged,
         // so only the title may reach the master.
         auto e = occurrence(c, "2026-11-19T09:00:00-05:00");
         e.Summary = "Renamed";
         return c.UpdateSeries(e);
       },
       [&] {
         std::vector<std::string> l;
         for (auto s : kWeeklyBefore) {
           // Takes off the six letters of "Weekly" and keeps the space before them. The line
           // ending in "Moved" stays, because that override has a title of its own.
           if (s.ends_with(" Weekly")) s = s.substr(0, s.size() - 6) + "Renamed";
           l.push_back(s);
         }
         return l;
       }(),
       {"VEVENT#0/SUMMARY", "VEVENT#0/LAST-MODIFIED"},
       {"SUMMARY:Renamed", "SUMMARY:Moved"}},
      {"time of one occurrence",
       [](Client& c) {
         // The stored times must return to the series' zone: 15:30Z is 10:30 at -05:00, hence
         // DTSTART 20261119T103000 with the TZID kept.
         auto e = occurrence(c, "2026-11-19T09:00:00-05:00");
         e.Start = "2026-11-19T15:30:00.000Z";  // as the page sends it: UTC with milliseconds
         e.End = "2026-11-19T16:30:00.000Z";
         return c.UpdateEvent(e);
       },
       replaced(kWeeklyBefore, nov19, "2026-11-19T15:30:00Z 2026-11-19T16:30:00Z Weekly"),
       {"VEVENT#2/*"},
       {"DTSTART;TZID=America/New_York:20261119T103000", "DTEND;TZID=America/New_York:20261119T113000"}},
      {"series moved to Friday an hour earlier",
       [](Client& c) {
         // Thursday 09:00 to Friday 08:00 is a shift of 23 hours in wall-clock time, applied to
         // the first start: 15 October 09:00 becomes 16 October 08:00. EXDATE and the override's
         // RECURRENCE-ID must shift too, or the excluded date would come back and the moved one
         // would be listed beside its regular occurrence. The override's own DTSTART stays at 12
         // November 11:00.
         auto e = occurrence(c, "2026-11-19T09:00:00-05:00");
         e.Start = "2026-11-20T08:00:00-05:00";
         e.End = "2026-11-20T09:00:00-05:00";
         return c.UpdateSeries(e);
       },
       {"2026-10-16T12:00:00Z 2026-10-16T13:00:00Z Weekly", "2026-10-23T12:00:00Z 2026-10-23T13:00:00Z Weekly",
        "2026-11-06T13:00:00Z 2026-11-06T14:00:00Z Weekly", nov12, "2026-11-20T13:00:00Z 2026-11-20T14:00:00Z Weekly",
        "2026-11-27T13:00:00Z 2026-11-27T14:00:00Z Weekly", "2026-12-04T13:00:00Z 2026-12-04T14:00:00Z Weekly"},
       {"VEVENT#0/DTSTART", "VEVENT#0/DTEND", "VEVENT#0/EXDATE", "VEVENT#0/LAST-MODIFIED", "VEVENT#1/RECURRENCE-ID",
        "VEVENT#1/LAST-MODIFIED"},
       {"DTSTART;TZID=America/New_York:20261016T080000", "DTEND;TZID=America/New_York:20261016T090000",
        "EXDATE;TZID=America/New_York:20261030T080000", "RECURRENCE-ID;TZID=America/New_York:20261113T080000",
        "DTSTART;TZID=America/New_York:20261112T110000", "RRULE:FREQ=WEEKLY;COUNT=8"}},
      {"series made longer",
       [](Client& c) {
         // The extra hour goes onto the master's DTEND, 10:00 to 11:00 on 15 October. The start is
         // unchanged, so EXDATE and RECURRENCE-ID must not be touched, and the override keeps its
         // own length.
         auto e = occurrence(c, "2026-11-19T09:00:00-05:00");
         e.End = "2026-11-19T11:00:00-05:00";
         return c.UpdateSeries(e);
       },
       {"2026-10-15T13:00:00Z 2026-10-15T15:00:00Z Weekly", "2026-10-22T13:00:00Z 2026-10-22T15:00:00Z Weekly",
        "2026-11-05T14:00:00Z 2026-11-05T16:00:00Z Weekly", nov12, "2026-11-19T14:00:00Z 2026-11-19T16:00:00Z Weekly",
        "2026-11-26T14:00:00Z 2026-11-26T16:00:00Z Weekly", "2026-12-03T14:00:00Z 2026-12-03T16:00:00Z Weekly"},
       {"VEVENT#0/DTEND", "VEVENT#0/LAST-MODIFIED"},
       {"DTEND;TZID=America/New_York:20261015T110000", "DTSTART;TZID=America/New_York:20261015T090000"}},
      {"one occurrence deleted",
       [](Client& c) { return c.DeleteOccurrence(occurrence(c, "2026-11-19T09:00:00-05:00")); },
       without(kWeeklyBefore, nov19),
       {"VEVENT#0/EXDATE", "VEVENT#0/LAST-MODIFIED"},
       {"EXDATE;TZID=America/New_York:20261119T090000", "EXDATE;TZID=America/New_York:20261029T090000"}},
      {"a moved occurrence deleted",
       [](Client& c) { return c.DeleteOccurrence(occurrence(c, "2026-11-12T11:00:00-05:00")); },
       without(kWeeklyBefore, nov12),
       {"VEVENT#0/EXDATE", "VEVENT#0/LAST-MODIFIED", "VEVENT#1/*"},
       {"EXDATE;TZID=America/New_York:20261112T090000"}},
      {"the moved occurrence edited on its own",
       [](Client& c) {
         // Looked up by the time it was moved to, yet its RecurrenceID still names the 09:00 slot
         // it replaces. The edit must find VEVENT#1 by that id and change it in place, not add a
         // second override for the slot.
         auto e = occurrence(c, "2026-11-12T11:00:00-05:00");
         EXPECT_TRUE(e.IsSeries);
         EXPECT_EQ(e.RecurrenceID, "20261112T090000");
         e.Summary = "Moved again";
         e.Start = "2026-11-12T13:00:00-05:00";
         e.End = "2026-11-12T14:00:00-05:00";
         return c.UpdateEvent(e);
       },
       replaced(kWeeklyBefore, nov12, "2026-11-12T18:00:00Z 2026-11-12T19:00:00Z Moved again"),
       {"VEVENT#1/SUMMARY", "VEVENT#1/DTSTART", "VEVENT#1/DTEND", "VEVENT#1/LAST-MODIFIED"},
       {"RECURRENCE-ID;TZID=America/New_York:20261112T090000", "DTSTART;TZID=America/New_York:20261112T130000"}},
  };
}

// Each case starts from the same series at /USER/work/weekly-ny.ics.
void runCases(const std::string& user, size_t from, size_t to) {
  // Differs from the series' zone, so an edit that wrote local times would be caught by the TZID
  // lines in `written`.
  testenv::useZone("Europe/Bucharest");
  testenv::resetUser(user);
  const std::string path = "/" + user + "/work/weekly-ny.ics";
  const std::string range = "20261001T000000Z 20270101T000000Z";
  const auto all = seriesCases();
  // The range is half open and stops at the end of the list, so a large `to` means "all the rest".
  for (size_t i = from; i < to && i < all.size(); ++i) {
    const auto& k = all[i];
    SCOPED_TRACE(k.name);
    // 201 means the object was newly created, which holds only if the path is free; the DELETE at
    // the end of each round sees to that. A failed ASSERT leaves runCases, skipping the remaining
    // cases.
    ASSERT_EQ(peer("put " + path, weeklySeries()), "201\n");
    auto c = connect(user);
    // The original is read back from the server, so the later comparison is between two stored
    // forms and not with the text that was sent.
    const std::string before = peer("get " + path);
    // Both clients have to agree on the starting point, otherwise the result of the edit would
    // prove nothing.
    ASSERT_EQ(splitLines(peer("expand " + range + " " + path)), kWeeklyBefore);
    ASSERT_EQ(kestroLines(*c, "2026-10-01T00:00:00Z", "2027-01-01T00:00:00Z"), kWeeklyBefore);

    auto st = k.edit(*c);
    ASSERT_TRUE(st.ok()) << st.error().message();
    const std::string after = peer("get " + path);
    // Cases may list their occurrences in any order; sorting a copy here brings them in line with
    // both listings.
    auto expected = k.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(splitLines(peer("expand " + range + " " + path)), expected) << after;
    EXPECT_EQ(kestroLines(*c, "2026-10-01T00:00:00Z", "2027-01-01T00:00:00Z"), expected) << after;
    expectChanges(changedProperties(before, after), k.changes, k.name);
    // The added CRLF ties the match to the end of a line, so "SUMMARY:Moved" isn't satisfied by
    // "SUMMARY:Moved again". The search runs on text that is still folded, so entries must be
    // short enough not to be folded.
    for (const auto& w : k.written)
      EXPECT_NE(after.find(w + "\r\n"), std::string::npos) << w << " missing in\n" << after;
    const long gone = testenv::Raw(user).req("DELETE", path).status;
    ASSERT_TRUE(gone == 200 || gone == 204) << gone;
  }
}

TEST(SeriesEdit, OneOccurrenceOrTheSeriesRenamedOrMoved) {
  KESTRO_REQUIRE_SERVERS();
  runCases("cal31", 0, 4);
}

TEST(SeriesEdit, LengthDeletionsAndOverridesChangeOnlyWhatTheyConcern) {
  KESTRO_REQUIRE_SERVERS();
  // The upper bound lies beyond the list on purpose: cases added at the end run here without a
  // change to this line.
  runCases("cal36", 4, 100);
}

TEST(SeriesEdit, ListedOccurrencesNameTheirSeries) {
  KESTRO_REQUIRE_SERVERS();
  testenv::useZone("Europe/Bucharest");
  testenv::resetUser("cal32");
  ASSERT_EQ(peer("put /cal32/work/w.ics", weeklySeries()), "201\n");
  ASSERT_EQ(peer("put /cal32/work/one.ics", testenv::vcal("BEGIN:VEVENT\nUID:one\nSUMMARY:Once\n"
                                                          "DTSTART:20261020T100000Z\nEND:VEVENT\n")),
            "201\n");
  ASSERT_EQ(peer("put /cal32/work/days.ics",
                 testenv::vcal("BEGIN:VEVENT\nUID:days\nSUMMARY:Days\nDTSTART;VALUE=DATE:20261020\n"
                               "RRULE:FREQ=DAILY;COUNT=2\nEND:VEVENT\n")),
            "201\n");
  auto c = connect("cal32");
  std::vector<std::string> ids;
  // The window holds two weekly occurrences, both all-day ones and the single event. An
  // occurrence's id has the form of its series' DTSTART: a bare date for all-day events, otherwise
  // wall-clock time without the zone.
  for (const auto& e : c->Events(at("2026-10-15T00:00:00Z"), at("2026-10-23T00:00:00Z")))
    ids.push_back(e.UID + " " + e.RecurrenceID + " " + (e.IsSeries ? "series" : "single"));
  std::sort(ids.begin(), ids.end());
  // "one  single" has two spaces because an event outside a series has an empty RecurrenceID.
  EXPECT_EQ(ids, (std::vector<std::string>{"days 20261020 series", "days 20261021 series", "one  single",
                                           "weekly-ny 20261015T090000 series", "weekly-ny 20261022T090000 series"}));

  // An all-day occurrence deleted and one edited on its own, named by their dates.
  auto days = c->Events(at("2026-10-20T00:00:00Z"), at("2026-10-23T00:00:00Z"));
  auto first = std::find_if(days.begin(), days.end(), [](auto& e) { return e.RecurrenceID == "20261020"; });
  auto second = std::find_if(days.begin(), days.end(), [](auto& e) { return e.RecurrenceID == "20261021"; });
  // Both iterators are checked before use. They point into `days`, which must therefore stay
  // unchanged in size until the second edit is done.
  ASSERT_NE(first, days.end());
  ASSERT_NE(second, days.end());
  auto st = c->DeleteOccurrence(*first);
  ASSERT_TRUE(st.ok()) << st.error().message();
  second->Summary = "Second day";
  // The deletion has just rewritten the object that both occurrences share, so the ETag listed
  // with this one is out of date.
  second->ETag.clear();
  st = c->UpdateEvent(*second);
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string stored = peer("get /cal32/work/days.ics");
  EXPECT_NE(stored.find("EXDATE;VALUE=DATE:20261020\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("RECURRENCE-ID;VALUE=DATE:20261021\r\n"), std::string::npos) << stored;
  // One of the two days is excluded and the other replaced, so a single line remains. The event
  // has no DTEND: a DATE start then lasts one day, and the end shown is the day after.
  EXPECT_EQ(peerLines("/cal32/work/days.ics", "20261001T000000Z", "20270101T000000Z"),
            (std::vector<std::string>{"2026-10-21 2026-10-22 Second day"}));

  // A bad recurrence id changes nothing.
  auto e = occurrence(*c, "2026-10-15T09:00:00-04:00");
  const std::string series = peer("get /cal32/work/w.ics");
  // "20261015" is a valid date, but this series has timed occurrences with ids like
  // 20261015T090000, so it names none of them.
  for (const std::string bad : {"tomorrow", "2026", "20261015"}) {
    e.RecurrenceID = bad;
    EXPECT_FALSE(c->UpdateEvent(e).ok()) << bad;
    EXPECT_FALSE(c->DeleteOccurrence(e).ok()) << bad;
  }
  EXPECT_EQ(peer("get /cal32/work/w.ics"), series);
  // Deleting "only this" of an event that is no series is refused.
  auto once = occurrence(*c, "2026-10-20T10:00:00Z");
  EXPECT_FALSE(c->DeleteOccurrence(once).ok());
}

TEST(SeriesEdit, WindowsZoneNamesAndTheObjectsOwnZones) {
  KESTRO_REQUIRE_SERVERS();
  // None of the three objects uses this zone, so a time wrongly read as local would land hours
  // away from the expected one.
  testenv::useZone("America/Los_Angeles");
  testenv::resetUser("cal33");
  // As Exchange writes invitations: a Windows zone name with its VTIMEZONE.
  const std::string exchange = testenv::vcal(
      "BEGIN:VTIMEZONE\nTZID:W. Europe Standard Time\nBEGIN:STANDARD\nDTSTART:16010101T030000\nTZOFFSETFROM:+0200\n"
      "TZOFFSETTO:+0100\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\nEND:STANDARD\nBEGIN:DAYLIGHT\n"
      "DTSTART:16010101T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH="
      "3\n"
      "END:DAYLIGHT\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nUID:exchange\nSUMMARY:Planning\nDTSTART;TZID=W. Europe Standard Time:20261021T140000\n"
      "DTEND;TZID=W. Europe Standard Time:20261021T150000\nRRULE:FREQ=WEEKLY;COUNT=3\nEND:VEVENT\n");
  // A zone no database knows, placed by its own VTIMEZONE (a fixed +05:30).
  const std::string custom = testenv::vcal(
      "BEGIN:VTIMEZONE\nTZID:Custom Office Zone\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:+0530\n"
      "TZOFFSETTO:+0530\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nUID:custom\nSUMMARY:Custom\nDTSTART;TZID=Custom Office Zone:20261022T100000\n"
      "DTEND;TZID=Custom Office Zone:20261022T110000\nEND:VEVENT\n");
  // No VTIMEZONE and no known name: an error entry, never a silent gap.
  const std::string lost = testenv::vcal(
      "BEGIN:VEVENT\nUID:lost\nSUMMARY:Nowhere\nDTSTART;TZID=Mars/Olympus Mons:20261022T100000\nEND:VEVENT\n");
  ASSERT_EQ(peer("put /cal33/work/exchange.ics", exchange), "201\n");
  ASSERT_EQ(peer("put /cal33/work/custom.ics", custom), "201\n");
  ASSERT_EQ(peer("put /cal33/work/lost.ics", lost), "201\n");
  auto c = connect("cal33");
  auto events = c->Events(at("2026-10-01T00:00:00Z"), at("2026-12-01T00:00:00Z"));
  std::vector<std::string> shown, errors;
  for (const auto& e : events) {
    if (!e.Error.empty())
      errors.push_back(e.Error);
    else
      shown.push_back(utc(e.Start) + " " + utc(e.End) + " " + e.Summary);
  }
  std::sort(shown.begin(), shown.end());
  // Planning is at 14:00 Central European time: 12:00Z on 21 October, then 13:00Z once summer time
  // has ended on 25 October. Custom's 10:00 at +05:30 is 04:30Z.
  EXPECT_EQ(shown, (std::vector<std::string>{"2026-10-21T12:00:00Z 2026-10-21T13:00:00Z Planning",
                                             "2026-10-22T04:30:00Z 2026-10-22T05:30:00Z Custom",
                                             "2026-10-28T13:00:00Z 2026-10-28T14:00:00Z Planning",
                                             "2026-11-04T13:00:00Z 2026-11-04T14:00:00Z Planning"}));
  EXPECT_EQ(peerLines("/cal33/work/exchange.ics", "20261001T000000Z", "20261201T000000Z"),
            (std::vector<std::string>{"2026-10-21T12:00:00Z 2026-10-21T13:00:00Z Planning",
                                      "2026-10-28T13:00:00Z 2026-10-28T14:00:00Z Planning",
                                      "2026-11-04T13:00:00Z 2026-11-04T14:00:00Z Planning"}));
  EXPECT_EQ(peerLines("/cal33/work/custom.ics", "20261001T000000Z", "20261201T000000Z"),
            (std::vector<std::string>{"2026-10-22T04:30:00Z 2026-10-22T05:30:00Z Custom"}));
  ASSERT_EQ(errors.size(), 1u);
  // The message has to give both the title and the zone, so that a user can tell which event is
  // affected and why.
  EXPECT_NE(errors[0].find("Nowhere"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("Mars/Olympus Mons"), std::string::npos) << errors[0];

  // Moving one Exchange occurrence keeps the Windows name.
  auto it = std::find_if(events.begin(), events.end(), [](auto& e) { return e.Summary == "Planning"; });
  // Takes the first Planning entry in listing order; the steps below count on that being 21
  // October, as `events` itself was never sorted.
  ASSERT_NE(it, events.end());
  model::CalendarEvent e = *it;
  // 13:00Z is 15:00 at +02:00, so DTSTART becomes 20261021T150000 while RECURRENCE-ID keeps the
  // original 14:00. Both must carry the TZID the object already defines in its VTIMEZONE.
  e.Start = "2026-10-21T13:00:00Z";
  e.End = "2026-10-21T14:00:00Z";
  ASSERT_TRUE(c->UpdateEvent(e).ok());
  const std::string stored = peer("get /cal33/work/exchange.ics");
  EXPECT_NE(stored.find("DTSTART;TZID=W. Europe Standard Time:20261021T150000\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("RECURRENCE-ID;TZID=W. Europe Standard Time:20261021T140000\r\n"), std::string::npos) << stored;
  EXPECT_EQ(peerLines("/cal33/work/exchange.ics", "20261001T000000Z", "20261201T000000Z"),
            (std::vector<std::string>{"2026-10-21T13:00:00Z 2026-10-21T14:00:00Z Planning",
                                      "2026-10-28T13:00:00Z 2026-10-28T14:00:00Z Planning",
                                      "2026-11-04T13:00:00Z 2026-11-04T14:00:00Z Planning"}));
}

// Calls just the lookup, so it needs neither the server guard nor a connected client.
TEST(SeriesEdit, WindowsZoneNamesMapToIANA) {
  for (const auto& [win, iana] :
       std::vector<std::pair<std::string, std::string>>{{"W. Europe Standard Time", "Europe/Berlin"},
                                                        {"Eastern Standard Time", "America/New_York"},
                                                        {"GTB Standard Time", "Europe/Bucharest"},
                                                        {"Tokyo Standard Time", "Asia/Tokyo"},
                                                        {"No Such Standard Time", ""},
                                                        {"", ""}})
    EXPECT_EQ(ianaForWindowsZone(win), iana) << win;
}

}  // namespace
}  // namespace kestro::calendar
