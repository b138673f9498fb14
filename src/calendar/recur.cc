/*
 * Expands a recurrence rule into strictly ascending wall times, each a day number counted from
 * 1970-01-01 plus a second of the day, with no time zone involved. recurRuleOf turns libical's
 * arrays into plain lists, and the constructor fills what they leave open and sets the first
 * period. next() then loads one period at a time: loadPeriod gathers its matching days and times,
 * and a cursor walks their combinations. The unit of period_ depends on the frequency: a year, a
 * month count, a day number or seconds. Loading and walking share one step budget, so a rule that
 * matches nothing still ends.
 */
#include "calendar/recur.h"

#include <algorithm>

namespace kestro::calendar {

namespace {

// C++ division truncates toward zero, which would misplace days before 1970; these round down, so
// floorDiv(-1, 7) is -1 and floorMod(-1, 7) is 6.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Years are counted from March so that the leap day falls last, in eras of 400 years (146097
// days). For 1970-01-01 y becomes 1969, era 4 and doe 135080; 584388 + 135080 - 719468 gives day
// 0.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t y;
  int m, d;
};

// Inverse of daysFromCivil. mp counts months from March, so January and February belong to the
// next civil year and add one at the end.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Day 0 was a Thursday, hence the shift by 3.
int weekday(int64_t day) { return static_cast<int>(floorMod(day + 3, 7)); }  // 0 = Monday

int daysInMonth(int64_t y, int m) {
  static const int n[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : n[m - 1];
}

// First day of week 1 of the year counted in weeks that begin on wkst: the week holding 4 January.
int64_t weekYearStart(int64_t y, int wkst) {
  // With Monday weeks 2021 starts on 4 January, itself a Monday; with Sunday weeks (wkst 6) the
  // step back is (0 - 6 + 7) % 7 = 1, giving 3 January.
  const int64_t jan4 = daysFromCivil(y, 1, 4);
  return jan4 - (weekday(jan4) - wkst + 7) % 7;
}

bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

void sortUnique(std::vector<int>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

template <size_t N>
std::vector<int> listOf(const short (&a)[N], int lo, int hi) {
  std::vector<int> out;
  // The end marker may be missing when the array is full, so the size bounds the loop too. Values
  // out of range are dropped, not clamped.
  for (size_t i = 0; i < N && a[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    if (a[i] >= lo && a[i] <= hi) out.push_back(a[i]);
  return out;
}

}  // namespace

RecurRule recurRuleOf(const icalrecurrencetype& r) {
  RecurRule out;
  // The cast relies on Freq being numbered as libical's frequencies are, from secondly 0 to yearly
  // 6; later code also compares them by that order.
  out.freq = static_cast<Freq>(std::clamp(static_cast<int>(r.freq), 0, 6));
  out.interval = std::max<int>(1, r.interval);
  out.count = std::max(0, r.count);
  // libical numbers Sunday 1 to Saturday 7; adding 5 modulo 7 gives Monday 0 and Sunday 6.
  if (r.week_start >= ICAL_SUNDAY_WEEKDAY && r.week_start <= ICAL_SATURDAY_WEEKDAY)
    out.wkst = (static_cast<int>(r.week_start) + 5) % 7;
  out.seconds = listOf(r.by_second, 0, 59);  // a leap second never comes on the wall clock
  out.minutes = listOf(r.by_minute, 0, 59);
  out.hours = listOf(r.by_hour, 0, 23);
  out.monthDays = listOf(r.by_month_day, -31, 31);
  out.yearDays = listOf(r.by_year_day, -366, 366);
  out.weekNos = listOf(r.by_week_no, -53, 53);
  out.setPos = listOf(r.by_set_pos, -366 * 86400, 366 * 86400);
  for (size_t i = 0; i < ICAL_BY_MONTH_SIZE && r.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int m = icalrecurrencetype_month_month(r.by_month[i]);
    if (m >= 1 && m <= 12) out.months.push_back(m);
  }
  // Each entry packs an ordinal and a weekday: -1FR becomes the pair (-1, 4), and a plain FR
  // becomes (0, 4).
  for (size_t i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int wd = static_cast<int>(icalrecurrencetype_day_day_of_week(r.by_day[i]));
    if (wd < ICAL_SUNDAY_WEEKDAY || wd > ICAL_SATURDAY_WEEKDAY) continue;
    out.days.emplace_back(icalrecurrencetype_day_position(r.by_day[i]), (wd + 5) % 7);
  }
  // Zeros are no positions or days; they would only match nothing.
  for (auto* v : {&out.monthDays, &out.yearDays, &out.weekNos, &out.setPos}) v->erase(std::remove(v->begin(), v->end(), 0), v->end());
  return out;
}

WallTime wallOf(const icaltimetype& t) {
  WallTime w;
  w.day = daysFromCivil(t.year, t.month, t.day);
  w.sec = t.is_date ? 0 : t.hour * 3600 + t.minute * 60 + t.second;
  return w;
}

// The result carries no zone or UTC mark; only the wall fields are set.
icaltimetype icalOf(const WallTime& w, bool dateOnly) {
  icaltimetype t = icaltime_null_time();
  const Civil c = civilFromDays(w.day);
  t.year = static_cast<int>(c.y);
  t.month = c.m;
  t.day = c.d;
  t.is_date = dateOnly ? 1 : 0;
  if (!dateOnly) {
    t.hour = w.sec / 3600;
    t.minute = w.sec / 60 % 60;
    t.second = w.sec % 60;
  }
  return t;
}

namespace {

int64_t unitSeconds(Freq f) { return f == Freq::Hourly ? 3600 : f == Freq::Minutely ? 60 : 1; }

// Days around New Year can belong to a neighbouring week year: with Monday weeks, 1 January 2021
// lies before that year's week 1 and counts in 2020.
int64_t weekYearOf(int64_t day, int wkst) {
  const int64_t y = civilFromDays(day).y;
  if (day >= weekYearStart(y + 1, wkst)) return y + 1;
  if (day < weekYearStart(y, wkst)) return y - 1;
  return y;
}

}  // namespace

RecurrenceGenerator::RecurrenceGenerator(RecurRule rule, WallTime start, bool dateOnly, size_t maxSteps)
    : r_(std::move(rule)), start_(start), dateOnly_(dateOnly), maxSteps_(maxSteps) {
  if (dateOnly_) {
    r_.seconds.clear();
    r_.minutes.clear();
    r_.hours.clear();
    start_.sec = 0;
  }
  for (auto* v : {&r_.seconds, &r_.minutes, &r_.hours, &r_.months, &r_.monthDays, &r_.yearDays, &r_.weekNos})
    sortUnique(*v);
  std::sort(r_.days.begin(), r_.days.end());
  r_.days.erase(std::unique(r_.days.begin(), r_.days.end()), r_.days.end());
  if (r_.freq != Freq::Yearly) r_.weekNos.clear();  // week numbers only mean something in a yearly rule
  const Civil c = civilFromDays(start_.day);
  // What the rule leaves open comes from the start.
  if (r_.weekNos.empty() && r_.yearDays.empty() && r_.monthDays.empty() && r_.days.empty()) {
    if (r_.freq == Freq::Yearly) {
      if (r_.months.empty()) r_.months.push_back(c.m);
      r_.monthDays.push_back(c.d);
    } else if (r_.freq == Freq::Monthly) {
      r_.monthDays.push_back(c.d);
    } else if (r_.freq == Freq::Weekly) {
      r_.days.emplace_back(0, weekday(start_.day));
    }
  } else if (!r_.weekNos.empty() && r_.yearDays.empty() && r_.monthDays.empty() && r_.days.empty()) {
    r_.days.emplace_back(0, weekday(start_.day));
  }
  switch (r_.freq) {
    case Freq::Yearly:
      // With week numbers a year runs from its week 1 to its last week; the start counts in the
      // year whose set holds it, or its calendar year when it is in none.
      period_ = c.y;
      if (!r_.weekNos.empty()) {
        // dayMatches numbers weeks relative to period_, so period_ has to be set before the call.
        period_ = weekYearOf(start_.day, r_.wkst);
        if (!dayMatches(start_.day)) period_ = c.y;
      }
      break;
    // Months are counted from year 0: March 2024 is 2024 * 12 + 2 = 24290, which loadPeriod splits
    // again.
    case Freq::Monthly: period_ = c.y * 12 + (c.m - 1); break;
    case Freq::Weekly: period_ = start_.day - (weekday(start_.day) - r_.wkst + 7) % 7; break;
    case Freq::Daily: period_ = start_.day; break;
    default: {
      const int64_t u = unitSeconds(r_.freq);
      period_ = start_.day * 86400 + start_.sec / u * u;
    }
  }
}

// Jumps a sub-daily rule forward by whole intervals, keeping its phase and never passing near:
// every 6 hours from 00:00 with near at 20:00 lands on 18:00. Occurrences jumped over are not
// counted towards the rule's count.
void RecurrenceGenerator::startNear(WallTime near) {
  if (r_.freq > Freq::Hourly) return;
  const int64_t step = r_.interval * unitSeconds(r_.freq);
  const int64_t target = near.day * 86400 + near.sec;
  if (target <= period_) return;
  period_ += (target - period_) / step * step;
  loaded_ = false;
}

void RecurrenceGenerator::advance() {
  switch (r_.freq) {
    case Freq::Yearly:
    case Freq::Monthly:
    case Freq::Daily: period_ += r_.interval; break;
    case Freq::Weekly: period_ += 7LL * r_.interval; break;
    default: period_ += r_.interval * unitSeconds(r_.freq);
  }
}

// Each non-empty list is a filter and a day must pass them all. Negative values count from the
// end: 31 January tests as both 31 and 31 - 31 - 1 = -1.
bool RecurrenceGenerator::dayMatches(int64_t day) const {
  const Civil c = civilFromDays(day);
  if (!r_.months.empty() && !has(r_.months, c.m)) return false;
  const int dim = daysInMonth(c.y, c.m);
  if (!r_.monthDays.empty() && !has(r_.monthDays, c.d) && !has(r_.monthDays, c.d - dim - 1)) return false;
  const int64_t jan1 = daysFromCivil(c.y, 1, 1);
  const int doy = static_cast<int>(day - jan1 + 1);
  const int ylen = static_cast<int>(daysFromCivil(c.y + 1, 1, 1) - jan1);
  if (!r_.yearDays.empty() && !has(r_.yearDays, doy) && !has(r_.yearDays, doy - ylen - 1)) return false;
  if (!r_.weekNos.empty()) {
    // Week numbers belong to the year in period_, not to the day's calendar year, since its weeks
    // may reach into the years beside it.
    const int64_t ws = weekYearStart(period_, r_.wkst);
    const int weeks = static_cast<int>((weekYearStart(period_ + 1, r_.wkst) - ws) / 7);
    const int wn = static_cast<int>((day - ws) / 7 + 1);
    if (!has(r_.weekNos, wn) && !has(r_.weekNos, wn - weeks - 1)) return false;
  }
  if (r_.days.empty()) return true;
  const int wd = weekday(day);
  // An ordinal counts within the month in a monthly rule or a yearly one with BYMONTH, else
  // within the year; other rules take the weekday alone.
  const bool ordinals = r_.freq == Freq::Monthly || r_.freq == Freq::Yearly;
  const bool inMonth = r_.freq == Freq::Monthly || !r_.months.empty();
  const int pos = inMonth ? c.d : doy, len = inMonth ? dim : ylen;
  for (const auto& [ord, d] : r_.days) {
    if (d != wd) continue;
    if (ord == 0 || !ordinals) return true;
    // Day 15 gives 14 / 7 + 1 = 3, the third such weekday. From the end of a 31-day month, day 25
    // gives -1 and day 24 gives -2.
    if (ord > 0 && (pos - 1) / 7 + 1 == ord) return true;
    if (ord < 0 && -((len - pos) / 7 + 1) == ord) return true;
  }
  return false;
}

// Returns false when the period holds no candidate, and next() then advances; done_ is set as well
// once the year passes 9999. Each call costs a step even when it finds nothing.
bool RecurrenceGenerator::loadPeriod() {
  ++steps_;
  days_.clear();
  times_.clear();
  // The range is half open: last is not a candidate.
  int64_t first = 0, last = 0;  // candidate days
  switch (r_.freq) {
    case Freq::Yearly:
      if (period_ > 9999) {
        done_ = true;
        return false;
      }
      first = r_.weekNos.empty() ? daysFromCivil(period_, 1, 1) : weekYearStart(period_, r_.wkst);
      last = r_.weekNos.empty() ? daysFromCivil(period_ + 1, 1, 1) : weekYearStart(period_ + 1, r_.wkst);
      break;
    case Freq::Monthly: {
      const int64_t y = floorDiv(period_, 12);
      const int m = static_cast<int>(floorMod(period_, 12)) + 1;
      first = daysFromCivil(y, m, 1);
      last = first + daysInMonth(y, m);
      break;
    }
    case Freq::Weekly: first = period_, last = period_ + 7; break;
    case Freq::Daily: first = period_, last = period_ + 1; break;
    default: first = floorDiv(period_, 86400), last = first + 1;
  }
  if (civilFromDays(first).y > 9999) {
    done_ = true;
    return false;
  }
  const bool subDaily = r_.freq < Freq::Daily;
  // A sub-daily period that fails a coarser part skips to the next day, hour or minute at once.
  auto skipTo = [&](int64_t boundary) {
    // Rounds up to the first period at or after the boundary, then stops one step short because
    // next() advances once more. Every 5 hours from 10:00 with midnight as boundary: k is 3,
    // period_ moves to 20:00 and advance() reaches 01:00.
    const int64_t step = r_.interval * unitSeconds(r_.freq);
    const int64_t k = (boundary - period_ + step - 1) / step;
    period_ += (k - 1) * step;
    return false;
  };
  for (int64_t d = first; d < last; ++d)
    if (dayMatches(d)) days_.push_back(d);
  if (days_.empty()) return subDaily ? skipTo((first + 1) * 86400) : false;

  std::vector<int> hs = r_.hours, ms = r_.minutes, ss = r_.seconds;
  if (hs.empty()) hs.push_back(start_.sec / 3600);
  if (ms.empty()) ms.push_back(start_.sec / 60 % 60);
  if (ss.empty()) ss.push_back(start_.sec % 60);
  // A sub-daily period fixes its own hour, and its minute and second at finer frequencies; the
  // parts below its unit still come from the lists or the start.
  if (subDaily) {
    const int64_t inDay = floorMod(period_, 86400);
    const int h = static_cast<int>(inDay / 3600), m = static_cast<int>(inDay / 60 % 60), s = static_cast<int>(inDay % 60);
    if (!r_.hours.empty() && !has(r_.hours, h)) return skipTo(period_ - inDay + (h + 1) * 3600);
    hs = {h};
    if (r_.freq <= Freq::Minutely) {
      if (!r_.minutes.empty() && !has(r_.minutes, m)) return skipTo(period_ - inDay + h * 3600 + (m + 1) * 60);
      ms = {m};
    }
    if (r_.freq == Freq::Secondly) {
      if (!r_.seconds.empty() && !has(r_.seconds, s)) return false;
      ss = {s};
    }
  }
  if (dateOnly_) {
    times_.push_back(0);
  } else {
    for (int h : hs)
      for (int m : ms)
        for (int s : ss) times_.push_back(h * 3600 + m * 60 + s);
  }
  const int64_t t = static_cast<int64_t>(times_.size());
  // Candidate i stands for days_[i / t] at times_[i % t]. Both lists ascend, so the index order is
  // time order.
  size_ = static_cast<int64_t>(days_.size()) * t;
  cursor_ = 0;
  usePicks_ = !r_.setPos.empty();
  if (usePicks_) {
    picks_.clear();
    for (int p : r_.setPos) {
      // Positions count the period's whole set, including candidates before the start, which
      // next() drops later. In a set of one, 1 and -1 both give index 0, hence the removal of
      // duplicates.
      const int64_t i = p > 0 ? p - 1 : size_ + p;
      if (i >= 0 && i < size_) picks_.push_back(i);
    }
    std::sort(picks_.begin(), picks_.end());
    picks_.erase(std::unique(picks_.begin(), picks_.end()), picks_.end());
    return !picks_.empty();
  }
  // Candidates before the start are passed over without a step each.
  if (days_.front() < start_.day) {
    // With days 1, 8 and 15, times 09:00 and 14:00 and a start on day 8 at 10:00, di and ti are
    // both 1 and the cursor begins at 3, day 8 at 14:00.
    const auto di = std::lower_bound(days_.begin(), days_.end(), start_.day) - days_.begin();
    int64_t ti = 0;
    if (di < static_cast<int64_t>(days_.size()) && days_[di] == start_.day)
      ti = std::lower_bound(times_.begin(), times_.end(), start_.sec) - times_.begin();
    cursor_ = di * t + ti;
  }
  return true;
}

bool RecurrenceGenerator::next(WallTime& out) {
  while (!done_) {
    if (!loaded_) {
      // Running out of steps sets cut_ besides done_, which tells a truncated expansion from a
      // finished one.
      if (steps_ > maxSteps_) {
        cut_ = done_ = true;
        break;
      }
      if (!loadPeriod()) {
        if (!done_) advance();
        continue;
      }
      loaded_ = true;
    }
    const int64_t n = usePicks_ ? static_cast<int64_t>(picks_.size()) : size_;
    if (cursor_ >= n) {
      advance();
      loaded_ = false;
      continue;
    }
    if (++steps_ > maxSteps_) {
      cut_ = done_ = true;
      break;
    }
    const int64_t i = usePicks_ ? picks_[cursor_] : cursor_;
    ++cursor_;
    const int64_t t = static_cast<int64_t>(times_.size());
    const WallTime w{days_[i / t], times_[i % t]};
    // Keeps the output strictly ascending and never before the start. The start itself comes out
    // only if the rule matches it.
    if (w < start_ || (haveLast_ && !(last_ < w))) continue;
    haveLast_ = true;
    last_ = w;
    // Only returned times count towards the limit; the last one is still handed out, and the
    // following call returns false.
    if (r_.count > 0 && ++emitted_ >= r_.count) done_ = true;
    out = w;
    return true;
  }
  return false;
}

}  // namespace kestro::calendar
