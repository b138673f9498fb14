// The recurrence set of a rule (FREQ, INTERVAL, COUNT, the BY* parts, BYSETPOS, WKST) on the
// Gregorian calendar, generated in wall-clock time from the start. UNTIL is left to the caller,
// who knows how the times are anchored.
#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestro::calendar {

enum class Freq { Secondly, Minutely, Hourly, Daily, Weekly, Monthly, Yearly };

// A rule as plain lists: weekdays 0 = Monday .. 6 = Sunday; BYDAY entries carry an ordinal
// (0 for every such weekday of the set).
struct RecurRule {
  Freq freq = Freq::Daily;
  int interval = 1;
  int count = 0;  // 0: no COUNT
  int wkst = 0;
  std::vector<int> seconds, minutes, hours, monthDays, yearDays, weekNos, months, setPos;
  std::vector<std::pair<int, int>> days;  // (ordinal, weekday)
};

// The rule parts of a parsed RRULE (not RSCALE, not UNTIL).
RecurRule recurRuleOf(const icalrecurrencetype& r);

// A wall-clock time: days since 1970-01-01 and seconds into the day.
struct WallTime {
  int64_t day = 0;
  int32_t sec = 0;
  bool operator<(const WallTime& o) const { return day != o.day ? day < o.day : sec < o.sec; }
  bool operator==(const WallTime& o) const { return day == o.day && sec == o.sec; }
};

WallTime wallOf(const icaltimetype& t);
// The time as icaltimetype (no zone; a date when dateOnly).
icaltimetype icalOf(const WallTime& w, bool dateOnly);

// Yields the occurrences in ascending order. Every period looked at and every candidate time
// counts as a step; past maxSteps, or past year 9999, the generator ends and says it was cut.
class RecurrenceGenerator {
 public:
  // A date-only start ignores the time parts of the rule.
  RecurrenceGenerator(RecurRule rule, WallTime start, bool dateOnly, size_t maxSteps);
  // The next occurrence, or false at the end.
  bool next(WallTime& out);
  // For a sub-daily rule without COUNT: begin at the period that holds `near` (periods before it
  // are skipped unread).
  void startNear(WallTime near);
  bool cut() const { return cut_; }
  size_t steps() const { return steps_; }

 private:
  bool loadPeriod();  // fills days_/times_/picks_ for the current period; false when it is empty
  void advance();
  bool dayMatches(int64_t day) const;
  void buildTimes();

  RecurRule r_;
  WallTime start_;
  bool dateOnly_;
  size_t maxSteps_, steps_ = 0;
  bool cut_ = false, done_ = false;
  int emitted_ = 0;
  bool haveLast_ = false;
  WallTime last_;
  // Current period: a year (or week-numbering year), month index, week's first day, day, or
  // wall second for sub-daily rules.
  int64_t period_ = 0;
  std::vector<int64_t> days_;
  std::vector<int32_t> times_;
  std::vector<int64_t> picks_;  // chosen positions when BYSETPOS is given
  bool usePicks_ = false;
  int64_t cursor_ = 0, size_ = 0;
  bool loaded_ = false;
};

}  // namespace kestro::calendar
