// Rules the corpus says little about: WKST with INTERVAL, BYSETPOS=-1, daylight saving, rules
// that never match.
#include <gtest/gtest.h>

#include "calendar/expand.h"
#include "calendar/ical_event.h"
#include "calendar/recur.h"
#include "caldav_env.h"

namespace kestro::calendar {
namespace {

std::vector<std::string> starts(const std::string& dtstart, const std::string& rrule, const std::string& from,
                                const std::string& to) {
  auto cal = parseCalendar(testenv::vcal("BEGIN:VEVENT\nUID:r\n" + dtstart + "\nRRULE:" + rrule + "\nEND:VEVENT\n"));
  EXPECT_TRUE(cal.ok());
  if (!cal) return {};
  ExpandLimits limits;
  std::vector<model::CalendarEvent> out;
  std::vector<std::string> notes;
  expandObject(cal->get(), ObjectSource{}, *model::Instant::parse(from), *model::Instant::parse(to), limits, out,
               notes);
  std::vector<std::string> s;
  for (const auto& e : out) s.push_back(e.Start);
  return s;
}

struct RuleCase {
  const char *name, *dtstart, *rrule;
  std::vector<std::string> want;
};

TEST(Recurrence, RulesGiveTheirOccurrences) {
  testenv::useZone("Europe/Bucharest");
  const RuleCase cases[] = {
      // The week of an INTERVAL=2 rule begins on WKST: Sunday the 10th is in Monday's week of the
      // 5th, but in a week of its own when weeks begin on Sunday.
      {"wkst MO", "DTSTART:19970805T090000Z", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
       {"1997-08-05T09:00:00Z", "1997-08-10T09:00:00Z", "1997-08-19T09:00:00Z",
        "1997-08-24T09:00:00Z"}},
      {"wkst SU", "DTSTART:19970805T090000Z", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU",
       {"1997-08-05T09:00:00Z", "1997-08-17T09:00:00Z", "1997-08-19T09:00:00Z",
        "1997-08-31T09:00:00Z"}},
      {"last weekday of the month", "DTSTART:20240131T070000Z",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=4",
       {"2024-01-31T07:00:00Z", "2024-02-29T07:00:00Z", "2024-03-29T07:00:00Z",
        "2024-04-30T07:00:00Z"}},
      // Clocks go from 03:00 to 04:00 on 31 March 2024. The hour that does not exist moves on by
      // the gap and meets the next one, which is shown once.
      {"hourly over the spring gap", "DTSTART;TZID=Europe/Bucharest:20240331T010000", "FREQ=HOURLY;COUNT=4",
       {"2024-03-31T01:00:00+02:00", "2024-03-31T02:00:00+02:00", "2024-03-31T04:00:00+03:00"}},
      {"daily at a time in the spring gap", "DTSTART;TZID=Europe/Bucharest:20240330T033000", "FREQ=DAILY;COUNT=3",
       {"2024-03-30T03:30:00+02:00", "2024-03-31T04:30:00+03:00", "2024-04-01T03:30:00+03:00"}},
      // Wall-clock time is kept across the autumn change.
      {"daily over the autumn change", "DTSTART;TZID=Europe/Bucharest:20241026T090000", "FREQ=DAILY;COUNT=3",
       {"2024-10-26T09:00:00+03:00", "2024-10-27T09:00:00+02:00", "2024-10-28T09:00:00+02:00"}},
      // 30 February never comes: nothing, and soon.
      {"never", "DTSTART:20240101T000000Z", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", {}},
      {"never, secondly", "DTSTART:20240101T000000Z", "FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", {}},
      // The 5th Friday of a month with four is skipped, not moved.
      {"fifth friday", "DTSTART:20240301T100000Z", "FREQ=MONTHLY;BYDAY=5FR;COUNT=2",
       {"2024-03-29T10:00:00Z", "2024-05-31T10:00:00Z"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(starts(c.dtstart, c.rrule, "1997-01-01T00:00:00Z", "2030-01-01T00:00:00Z"), c.want) << c.name;
}

// Occurrences come out ascending and without repeats, whatever order the lists are written in.
TEST(Recurrence, GeneratorGivesAscendingTimesOnce) {
  RecurRule r;
  r.freq = Freq::Monthly;
  r.days = {{0, 4}, {-1, 4}, {0, 0}, {0, 4}};
  r.hours = {18, 6, 18};
  r.minutes = {30, 0};
  r.setPos = {-1, 1, 3, 1, -200};
  r.count = 40;
  RecurrenceGenerator g(r, WallTime{19723, 6 * 3600}, false, 100000);
  WallTime w, last{-1, 0};
  int n = 0;
  while (g.next(w)) {
    EXPECT_TRUE(last < w);
    last = w;
    ++n;
  }
  EXPECT_EQ(n, 40);
  EXPECT_FALSE(g.cut());
}

}  // namespace
}  // namespace kestro::calendar
