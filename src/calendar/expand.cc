#include "calendar/expand.h"

#include <algorithm>
#include <map>

#include "calendar/ical_event.h"
#include "calendar/recur.h"
#include "calendar/series_edit.h"

namespace kestro::calendar {

namespace {

constexpr int64_t kDefaultDuration = 3600;

struct Candidate {
  int64_t unix;
  int64_t duration;
  bool operator<(const Candidate& o) const { return unix < o.unix; }
};

std::string uidOf(icalcomponent* c) {
  icalproperty* p = icalcomponent_get_first_property(c, ICAL_UID_PROPERTY);
  const char* s = p ? icalproperty_get_uid(p) : nullptr;
  return s ? s : "";
}

bool cancelled(icalcomponent* c) {
  icalproperty* p = icalcomponent_get_first_property(c, ICAL_STATUS_PROPERTY);
  return p && icalproperty_get_status(p) == ICAL_STATUS_CANCELLED;
}

// Whether an occurrence of the master (at unix) is the one a date names: by day when either side
// is a date, else by instant.
bool names(const TimeValue& master, int64_t unix, const TimeValue& date) {
  if (date.kind == TimeKind::Date || master.kind == TimeKind::Date) {
    const icaltimetype w = wallAt(master, unix);
    return w.year == date.wall.year && w.month == date.wall.month && w.day == date.wall.day;
  }
  return date.at.unix == unix;
}

// Every value of every property of this kind (a property may hold several, comma-separated).
std::vector<std::pair<TimeValue, int64_t>> dateList(icalcomponent* c, icalproperty_kind kind) {
  std::vector<std::pair<TimeValue, int64_t>> out;  // value, duration of a PERIOD (else -1)
  for (icalproperty* p = icalcomponent_get_first_property(c, kind); p; p = icalcomponent_get_next_property(c, kind)) {
    const icalvalue* v = icalproperty_get_value(p);
    if (!v) continue;
    int64_t periodLen = -1;
    icaltimetype t = icaltime_null_time();
    switch (icalvalue_isa(v)) {
      case ICAL_DATE_VALUE:
        t = icalvalue_get_date(v);
        break;
      case ICAL_DATETIME_VALUE:
        t = icalvalue_get_datetime(v);
        break;
      case ICAL_PERIOD_VALUE:
      case ICAL_DATETIMEPERIOD_VALUE: {
        icaldatetimeperiodtype dp;
        if (icalvalue_isa(v) == ICAL_PERIOD_VALUE) {
          dp.time = icaltime_null_time();
          dp.period = icalvalue_get_period(v);
        } else {
          dp = icalvalue_get_datetimeperiod(v);
        }
        if (!icaltime_is_null_time(dp.time)) {
          t = dp.time;
        } else {
          t = dp.period.start;
          if (!icaltime_is_null_time(dp.period.end)) {
            auto s = readTimeValue(p, dp.period.start);
            auto e = readTimeValue(p, dp.period.end);
            if (s && e) periodLen = e->at.unix - s->at.unix;
          } else if (!icaldurationtype_is_bad_duration(dp.period.duration)) {
            periodLen = icaldurationtype_as_int(dp.period.duration);
          }
        }
        break;
      }
      default:
        continue;
    }
    if (auto tv = readTimeValue(p, t)) out.emplace_back(*tv, periodLen);
  }
  return out;
}

// Why a VEVENT has no place on the calendar, for the listing's error entries.
std::string unplaceable(icalcomponent* c) {
  std::string why = "începutul nu poate fi citit";
  if (auto t = readTime(icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY)); !t) why = t.error().message();
  const std::string summary = textOf(c, ICAL_SUMMARY_PROPERTY);
  return "evenimentul \"" + (summary.empty() ? uidOf(c) : summary) + "\" nu poate fi afișat: " + why;
}

bool overlaps(int64_t s, int64_t e, const model::Instant& start, const model::Instant& end) {
  return s <= end.unix && (e > start.unix || s >= start.unix);
}

// Sub-daily rules without a count may start near the range instead of at DTSTART.
bool mayJump(const icalrecurrencetype& rule, const TimeValue& first, int64_t lo) {
  return rule.count == 0 && rule.freq <= ICAL_HOURLY_RECURRENCE && lo > first.at.unix;
}

// The rule's occurrences from libical's iterator; true when the caps cut them short.
bool libicalOccurrences(icalrecur_iterator* it, const icalrecurrencetype& rule, const TimeValue& first, int64_t lo,
                        const model::Instant& end, const ExpandLimits& limits, int64_t d,
                        std::vector<Candidate>& found) {
  if (mayJump(rule, first, lo)) {
    icaltimetype jump = wallAt(first, lo);
    if (first.kind == TimeKind::Zoned) jump.zone = first.zone;
    icalrecur_iterator_set_start(it, jump);
  }
  size_t steps = 0;
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
    if (++steps > limits.stepsPerEvent) return true;
    const int64_t u = anchor(first, t).unix;
    if (u > end.unix) break;
    if (u < lo) continue;
    if (found.size() >= limits.perEvent) return true;
    found.push_back({u, d});
  }
  return false;
}

// The instant of a generated wall time. A time that a spring gap skips is read with the offset
// from before the gap, which moves it on by the gap's length (03:30 becomes 04:30).
int64_t instantOf(const TimeValue& first, const WallTime& w, bool dateOnly) {
  const int64_t u = anchor(first, icalOf(w, dateOnly)).unix;
  if (dateOnly || first.kind == TimeKind::UTC || wallOf(wallAt(first, u)) == w) return u;
  return w.day * 86400 + w.sec - shownLike(first, u - 6 * 3600).offset;
}

// The rule's occurrences from our generator, in the start's wall-clock time and then anchored
// (a time in a spring gap moves forward by the gap); true when the caps cut them short.
bool ownOccurrences(const icalrecurrencetype& rule, const TimeValue& first, int64_t lo, const model::Instant& end,
                    const ExpandLimits& limits, int64_t d, std::vector<Candidate>& found) {
  const bool dateOnly = first.kind == TimeKind::Date;
  RecurrenceGenerator gen(recurRuleOf(rule), wallOf(first.wall), dateOnly, limits.stepsPerEvent);
  // A little before the range, so that a shifted offset cannot lose an occurrence.
  if (mayJump(rule, first, lo)) gen.startNear(wallOf(wallAt(first, lo - 3 * 3600)));
  const bool hasUntil = !icaltime_is_null_time(rule.until);
  const bool untilDate = hasUntil && rule.until.is_date;
  const int64_t untilDay = untilDate ? wallOf(rule.until).day : 0;
  int64_t untilUnix = 0;
  if (hasUntil && !untilDate) {
    icaltimezone* utc = icaltimezone_get_utc_timezone();
    untilUnix =
        icaltime_is_utc(rule.until) ? icaltime_as_timet_with_zone(rule.until, utc) : anchor(first, rule.until).unix;
  }
  WallTime w;
  while (gen.next(w)) {
    if (untilDate && w.day > untilDay) return false;
    const int64_t u = instantOf(first, w, dateOnly);
    if (hasUntil && !untilDate && u > untilUnix) return false;
    if (u > end.unix) return false;
    if (u < lo) continue;
    if (found.size() >= limits.perEvent) return true;
    found.push_back({u, d});
  }
  return gen.cut();
}

void expandMaster(icalcomponent* master, const std::vector<icalcomponent*>& overrides, const ObjectSource& src,
                  const model::Instant& start, const model::Instant& end, ExpandLimits& limits,
                  std::vector<model::CalendarEvent>& out, std::vector<std::string>& notes) {
  model::CalendarEvent base = toEvent(src.accountID, src.path, master, src.calendarName, src.calendarPath);
  base.ETag = src.etag;
  base.Color = src.color;
  auto dtstart = readTime(icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY));
  if (base.Start.empty() || !dtstart) {
    // Without DTSTART there is nothing to place; a start that can't be read is told.
    if (icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY)) notes.push_back(unplaceable(master));
    return;
  }
  const TimeValue& first = *dtstart;

  icalproperty* rrule = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY);
  const auto rdates = dateList(master, ICAL_RDATE_PROPERTY);
  if (!rrule && rdates.empty()) {
    if (limits.used >= limits.perListing) return;
    ++limits.used;
    out.push_back(std::move(base));
    return;
  }

  auto endAt = eventEnd(master);
  const int64_t d = endAt && first.at < *endAt ? endAt->unix - first.at.unix : kDefaultDuration;
  const int64_t lo = start.unix - d;

  std::vector<Candidate> found;
  bool cut = false;
  bool ruleRead = false;
  if (rrule) {
    icalrecurrencetype rule = icalproperty_get_rrule(rrule);
    if (rule.freq != ICAL_NO_RECURRENCE) {
      icaltimetype from = first.wall;
      if (first.kind == TimeKind::Zoned) from.zone = first.zone;
      if (rule.rscale && *rule.rscale) {
        // Non-Gregorian calendars (RSCALE, SKIP): libical's own iterator gets these right; a
        // calendar it does not know leaves the event single.
        if (icalrecur_iterator* it = icalrecur_iterator_new(rule, from)) {
          ruleRead = true;
          cut = libicalOccurrences(it, rule, first, lo, end, limits, d, found);
          icalrecur_iterator_free(it);
        }
      } else {
        // libical's iterator is wrong in many Gregorian cases (BYSETPOS over sub-daily sets,
        // BYWEEKNO, negative days as limits, unsorted lists, ...) and refuses some valid rules:
        // ours expands those.
        ruleRead = true;
        cut = ownOccurrences(rule, first, lo, end, limits, d, found);
      }
    }
  }
  base.IsSeries = true;
  if (!ruleRead && rdates.empty()) {  // an unreadable rule leaves the event single
    base.IsSeries = false;
    if (limits.used >= limits.perListing) return;
    ++limits.used;
    out.push_back(std::move(base));
    return;
  }
  if (!ruleRead) found.push_back({first.at.unix, d});  // DTSTART is always an occurrence
  for (const auto& [rd, len] : rdates) {
    const int64_t dur = len > 0 ? len : d;
    int64_t u = rd.at.unix;
    // A date in a timed series keeps the series' time of day.
    if (rd.kind == TimeKind::Date && first.kind != TimeKind::Date) {
      icaltimetype w = first.wall;
      w.year = rd.wall.year;
      w.month = rd.wall.month;
      w.day = rd.wall.day;
      u = anchor(first, w).unix;
    }
    if (u <= end.unix && u >= start.unix - dur) found.push_back({u, dur});
  }
  std::stable_sort(found.begin(), found.end());
  found.erase(
      std::unique(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.unix == b.unix; }),
      found.end());

  const auto exdates = dateList(master, ICAL_EXDATE_PROPERTY);
  std::vector<TimeValue> moved;
  for (icalcomponent* o : overrides)
    if (auto rid = readTime(icalcomponent_get_first_property(o, ICAL_RECURRENCEID_PROPERTY))) moved.push_back(*rid);

  size_t shown = 0;
  for (const auto& c : found) {
    const bool excluded =
        std::any_of(exdates.begin(), exdates.end(), [&](const auto& ex) { return names(first, c.unix, ex.first); });
    const bool replaced =
        std::any_of(moved.begin(), moved.end(), [&](const TimeValue& r) { return names(first, c.unix, r); });
    if (excluded || replaced) continue;
    if (shown >= limits.perEvent) {
      cut = true;
      break;
    }
    if (limits.used >= limits.perListing) {
      notes.push_back("prea multe apariții în interval; lista este trunchiată");
      return;
    }
    model::CalendarEvent occ = base;
    occ.RecurrenceID = recurrenceIdText(first, c.unix);
    occ.Start = shownLike(first, c.unix).rfc3339Seconds();
    occ.End = shownLike(first, c.unix + c.duration).rfc3339Seconds();
    out.push_back(std::move(occ));
    ++shown;
    ++limits.used;
  }
  if (cut)
    notes.push_back("evenimentul \"" + base.Summary + "\" se repetă prea des; se afișează doar primele " +
                    std::to_string(shown) + " apariții");
}

// An override's recurrence id in the form its series gives its occurrences, so that the page
// names it the same way; without a readable series, its RECURRENCE-ID as written.
std::string overrideID(icalcomponent* vcalendar, icalcomponent* c) {
  icalproperty* ridProp = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
  auto rid = readTime(ridProp);
  if (icalcomponent* master = findMaster(vcalendar, uidOf(c)); master && rid) {
    if (auto first = readTime(icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY))) {
      if (first->kind == TimeKind::Date || rid->kind != TimeKind::Date) {
        const int64_t at = rid->kind == TimeKind::Date ? anchor(*first, rid->wall).unix : rid->at.unix;
        return recurrenceIdText(*first, at);
      }
    }
  }
  const icalvalue* v = ridProp ? icalproperty_get_value(ridProp) : nullptr;
  const char* s = v ? icalvalue_as_ical_string(v) : nullptr;
  return s ? s : "";
}

}  // namespace

void expandObject(icalcomponent* vcalendar, const ObjectSource& src, const model::Instant& start,
                  const model::Instant& end, ExpandLimits& limits, std::vector<model::CalendarEvent>& out,
                  std::vector<std::string>& notes) {
  std::vector<icalcomponent*> vevents;
  for (icalcomponent* c = icalcomponent_get_first_component(vcalendar, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(vcalendar, ICAL_VEVENT_COMPONENT))
    vevents.push_back(c);
  // The moved or cancelled occurrences of each series, by UID.
  std::map<std::string, std::vector<icalcomponent*>> overrides;
  for (icalcomponent* c : vevents) {
    if (icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) overrides[uidOf(c)].push_back(c);
  }
  for (icalcomponent* c : vevents) {
    if (!icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) {
      const auto it = overrides.find(uidOf(c));
      expandMaster(c, it == overrides.end() ? std::vector<icalcomponent*>{} : it->second, src, start, end, limits, out,
                   notes);
      continue;
    }
    // A moved occurrence stands on its own; a cancelled one only removes the series' occurrence.
    if (cancelled(c)) continue;
    model::CalendarEvent ev = toEvent(src.accountID, src.path, c, src.calendarName, src.calendarPath);
    ev.ETag = src.etag;
    ev.Color = src.color;
    if (ev.Start.empty()) {
      if (icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY)) notes.push_back(unplaceable(c));
      continue;
    }
    ev.IsSeries = true;
    ev.RecurrenceID = overrideID(vcalendar, c);
    auto s = model::Instant::parse(ev.Start);
    auto e = model::Instant::parse(ev.End.empty() ? ev.Start : ev.End);
    if (!s || !e || !overlaps(s->unix, e->unix, start, end)) continue;
    if (limits.used >= limits.perListing) return;
    ++limits.used;
    out.push_back(std::move(ev));
  }
}

}  // namespace kestro::calendar
