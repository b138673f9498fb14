/*
 * Converts between libical's iCalendar trees and the program's own event records. Reading runs
 * from parseCalendar through readTime to a TimeValue, which pairs a wall time with its instant and
 * remembers whether it was a date, UTC, zoned or floating; toEvent builds the record from that.
 * Writing runs from editTimes to applyEventFields, which leaves unchanged values alone and puts a
 * new instant in the form the old value had. addMissingTimezones works on the tree, so it belongs
 * before serialize, while keepRuleTexts works on the text that serialize gives. Dates and floating
 * times are taken in the process's local time zone.
 */
#include "calendar/ical_event.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "calendar/zones.h"

namespace kestro::calendar {

namespace {

bool icalReady() {
  // A malformed value must come back as an error value, never abort the program.
  static const bool once = [] {
    // The flag is global to libical, so setting it once, from the initialiser of a static, covers
    // every later call. Both entry points that create trees here, parseCalendar and
    // newCalendarObject, call this first.
    icalerror_set_errors_are_fatal(0);
    return true;
  }();
  return once;
}

// Reads the fields as local time and ignores the value's zone. A date counts as local midnight,
// and its clock fields are not read.
int64_t localWallToUnix(const icaltimetype& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  if (!t.is_date) {
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
  }
  // Minus one makes mktime work out whether summer time applies on that day. A fixed 0 or 1 would
  // shift times by the summer offset for part of the year.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// The way back from localWallToUnix: the local calendar day, or day and time, at an instant.
icaltimetype localWall(int64_t unix, bool dateOnly) {
  const std::time_t tt = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&tt, &tm);
  icaltimetype t = dateOnly ? icaltime_null_date() : icaltime_null_time();
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  if (!dateOnly) {
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
  }
  return t;
}

icaltimetype utcTime(int64_t unix) {
  return icaltime_from_timet_with_zone(static_cast<time_t>(unix), 0, icaltimezone_get_utc_timezone());
}

}  // namespace

void removeAll(icalcomponent* c, icalproperty_kind kind) {
  // The first property is fetched anew each round because the previous one is gone. Removing only
  // detaches a property, so it is freed as well; a pointer the caller still holds to a property of
  // this kind is dangling afterwards.
  while (icalproperty* p = icalcomponent_get_first_property(c, kind)) {
    icalcomponent_remove_property(c, p);
    icalproperty_free(p);
  }
}

// A missing property, one without a value and an empty text all give an empty string. A caller
// that must tell them apart has to look for the property itself, as applyEventFields does.
std::string textOf(icalcomponent* c, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  if (!p) return {};
  const icalvalue* v = icalproperty_get_value(p);
  if (!v) return {};
  const char* s = icalvalue_get_text(v);
  return s ? s : "";
}

// The result is a VCALENDAR whatever the shape of the input: one is returned as parsed, a bare
// VEVENT is wrapped in a new one, and from several top-level components the first VCALENDAR is
// taken.
Result<IcalPtr> parseCalendar(const std::string& ics) {
  icalReady();
  IcalPtr root(icalparser_parse_string(ics.c_str()));
  if (!root) return Error("invalid iCalendar data");
  switch (icalcomponent_isa(root.get())) {
    case ICAL_VCALENDAR_COMPONENT:
      return root;
    case ICAL_VEVENT_COMPONENT: {
      IcalPtr cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
      // The new calendar owns the event from here on, so root has to give it up; otherwise both
      // would free it.
      icalcomponent_add_component(cal.get(), root.release());
      return cal;
    }
    case ICAL_XROOT_COMPONENT:
      if (icalcomponent* c = icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT)) {
        // Detached before root is destroyed at the return, which would free its children too.
        icalcomponent_remove_component(root.get(), c);
        return IcalPtr(c);
      }
      [[fallthrough]];
    default:
      return Error("invalid iCalendar data: no VCALENDAR");
  }
}

Result<TimeValue> readTime(icalproperty* p) {
  // No property is a success with a default TimeValue, not an error. Callers for whom a missing
  // time matters must check for the property as well.
  if (!p) return TimeValue{};
  const icalvalue* v = icalproperty_get_value(p);
  if (!v) return Error("unreadable time value");
  switch (icalvalue_isa(v)) {
    case ICAL_DATE_VALUE:
      return readTimeValue(p, icalvalue_get_date(v));
    case ICAL_DATETIME_VALUE:
      return readTimeValue(p, icalvalue_get_datetime(v));
    case ICAL_DATETIMEPERIOD_VALUE: {
      const icaldatetimeperiodtype dp = icalvalue_get_datetimeperiod(v);
      // A period counts by its start; its length is dropped here.
      return readTimeValue(p, icaltime_is_null_time(dp.time) ? dp.period.start : dp.time);
    }
    default:
      return Error("unreadable time value");
  }
}

// Sorts the value into one of four kinds, tested in this order: a date, then a UTC time, then a
// time with a TZID, and what remains is floating. A TZID that no zone can be found for is an
// error, because guessing a zone would move the event.
Result<TimeValue> readTimeValue(icalproperty* p, icaltimetype t) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t) || t.year < 1 || t.month < 1 || t.month > 12 ||
      t.day < 1 || t.day > 31)
    return Error("unreadable time value");
  TimeValue out;
  out.wall = t;
  // Clears whatever zone the parser attached, so that wall carries just the one chosen below.
  out.wall.zone = nullptr;
  if (t.is_date) {
    out.kind = TimeKind::Date;
  } else if (icaltime_is_utc(t)) {
    out.kind = TimeKind::UTC;
    out.wall.zone = icaltimezone_get_utc_timezone();
  } else if (icalparameter* tz = p ? icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER) : nullptr) {
    const char* name = icalparameter_get_tzid(tz);
    icaltimezone* zone = zoneForTZID(name ? name : "", p);
    if (!zone) return Error("fus orar necunoscut \"" + std::string(name ? name : "") + "\"");
    // A TZID that resolves to UTC gets kind UTC, so setTimeValue later writes it in UTC form and
    // drops the parameter. The name stays in tzid.
    out.kind = zone == icaltimezone_get_utc_timezone() ? TimeKind::UTC : TimeKind::Zoned;
    out.zone = zone;
    out.tzid = name ? name : "";
    out.wall.zone = zone;
  } else {
    out.kind = TimeKind::Floating;
  }
  // Must come last, since anchor reads the kind and zone set above.
  out.at = anchor(out, out.wall);
  return out;
}

// Turns a wall time into an instant by the rules of v, of which just the kind and zone are used,
// so the wall may be another day than v's own. This is how an occurrence is placed in its series'
// zone. The wall is a copy, so changing its zone does not reach the caller.
model::Instant anchor(const TimeValue& v, icaltimetype wall) {
  switch (v.kind) {
    case TimeKind::UTC:
      wall.zone = icaltimezone_get_utc_timezone();
      return model::Instant::fromUnix(icaltime_as_timet_with_zone(wall, icaltimezone_get_utc_timezone()));
    case TimeKind::Zoned: {
      wall.zone = v.zone;
      const int64_t unix = icaltime_as_timet_with_zone(wall, v.zone);
      return shownLike(v, unix);
    }
    case TimeKind::Date:
    case TimeKind::Floating:
      break;
  }
  return shownLike(v, localWallToUnix(wall));
}

// The reverse of anchor: the wall time that v's zone, or the local zone for a date or floating
// value, shows at the instant.
icaltimetype wallAt(const TimeValue& v, int64_t unix) {
  switch (v.kind) {
    case TimeKind::UTC:
      return utcTime(unix);
    case TimeKind::Zoned:
      return icaltime_from_timet_with_zone(static_cast<time_t>(unix), 0, v.zone);
    case TimeKind::Date:
      return localWall(unix, true);
    case TimeKind::Floating:
      break;
  }
  return localWall(unix, false);
}

// Keeps the instant and picks the offset it is displayed with. In a zone two hours ahead, 10:00
// UTC becomes 12:00+02:00. The offset is looked up for this very instant, so the start and end of
// one event can differ when the clocks change between them.
model::Instant shownLike(const TimeValue& v, int64_t unix) {
  int32_t offset = 0;
  if (v.kind == TimeKind::Zoned) {
    icaltimetype u = utcTime(unix);
    int dst = 0;
    offset = icaltimezone_get_utc_offset_of_utc_time(v.zone, &u, &dst);
  } else if (v.kind != TimeKind::UTC) {
    offset = model::localOffsetAt(unix);
  }
  return model::Instant::fromUnix(unix, 0, offset);
}

// Tries DTEND, then DTSTART plus DURATION, then one day for a date, and otherwise ends the event
// at its start. A DTEND or DURATION that can't be read is an error and does not fall through to
// the next choice.
Result<model::Instant> eventEnd(icalcomponent* vevent) {
  if (icalproperty* dtend = icalcomponent_get_first_property(vevent, ICAL_DTEND_PROPERTY)) {
    auto end = readTime(dtend);
    if (!end) return end.error();
    return end->at;
  }
  icalproperty* dtstart = icalcomponent_get_first_property(vevent, ICAL_DTSTART_PROPERTY);
  // Neither an end nor a start is a success with a default Instant, not an error.
  if (!dtstart) return model::Instant{};
  auto start = readTime(dtstart);
  if (!start) return start.error();
  if (icalproperty* dur = icalcomponent_get_first_property(vevent, ICAL_DURATION_PROPERTY)) {
    const icaldurationtype d = icalproperty_get_duration(dur);
    if (icaldurationtype_is_bad_duration(d)) return Error("unreadable DURATION");
    return shownLike(*start, start->at.unix + icaldurationtype_as_int(d));
  }
  if (start->kind == TimeKind::Date) return shownLike(*start, start->at.unix + 24 * 3600);
  return start->at;
}

// Gives the first usable alarm as minutes before the start: 0 means at the start and -1 means
// there is none.
int64_t reminderOf(icalcomponent* vevent) {
  for (icalcomponent* a = icalcomponent_get_first_component(vevent, ICAL_VALARM_COMPONENT); a;
       a = icalcomponent_get_next_component(vevent, ICAL_VALARM_COMPONENT)) {
    icalproperty* tp = icalcomponent_get_first_property(a, ICAL_TRIGGER_PROPERTY);
    if (!tp) continue;
    // Only a trigger relative to the start says "minutes before".
    icalparameter* rel = icalproperty_get_first_parameter(tp, ICAL_RELATED_PARAMETER);
    if (rel && icalparameter_get_related(rel) == ICAL_RELATED_END) continue;
    const icaltriggertype trig = icalproperty_get_trigger(tp);
    // A trigger with a time of its own is a fixed moment, not a distance from the start.
    if (!icaltime_is_null_time(trig.time) || icaldurationtype_is_bad_duration(trig.duration)) continue;
    const int secs = icaldurationtype_as_int(trig.duration);
    if (secs > 0) continue;
    // Whole minutes, rounded down: -900 seconds gives 15 and -90 gives 1.
    return -secs / 60;
  }
  return -1;
}

// Adds an alarm without touching those already there. The sign is the reverse of the trigger's: 15
// minutes is stored as -900 seconds, which reminderOf reads back as 15.
void addReminder(icalcomponent* vevent, int64_t minutes, const std::string& text) {
  icalcomponent* a = icalcomponent_new(ICAL_VALARM_COMPONENT);
  icalcomponent_add_property(a, icalproperty_new_action(ICAL_ACTION_DISPLAY));
  icalcomponent_add_property(a, icalproperty_new_description(text.empty() ? "Reminder" : text.c_str()));
  icaltriggertype trig{};
  trig.time = icaltime_null_time();
  trig.duration = icaldurationtype_from_int(static_cast<int>(-minutes * 60));
  icalcomponent_add_property(a, icalproperty_new_trigger(trig));
  // The event owns the alarm from here on.
  icalcomponent_add_component(vevent, a);
}

// An empty Start in the result tells the caller that the event can't be placed; expandObject and
// expandMaster test for it. A missing DTSTART also skips the end, rule and reminder, while an
// unreadable one still lets them be filled in.
model::CalendarEvent toEvent(const std::string& accountID, const std::string& path, icalcomponent* vevent,
                             const std::string& calendarName, const std::string& calendarPath) {
  model::CalendarEvent ev;
  ev.AccountID = accountID;
  ev.CalendarName = calendarName;
  ev.CalendarPath = calendarPath;
  ev.Path = path;
  ev.UID = textOf(vevent, ICAL_UID_PROPERTY);
  ev.Summary = textOf(vevent, ICAL_SUMMARY_PROPERTY);
  ev.Description = textOf(vevent, ICAL_DESCRIPTION_PROPERTY);
  ev.Location = textOf(vevent, ICAL_LOCATION_PROPERTY);
  icalproperty* dtstart = icalcomponent_get_first_property(vevent, ICAL_DTSTART_PROPERTY);
  // Without DTSTART there is nothing to place on the calendar.
  if (!dtstart) return ev;
  if (auto start = readTime(dtstart)) {
    ev.Start = start->at.rfc3339Seconds();
    icalparameter* vp = icalproperty_get_first_parameter(dtstart, ICAL_VALUE_PARAMETER);
    ev.AllDay = (vp && icalparameter_get_value(vp) == ICAL_VALUE_DATE) || start->kind == TimeKind::Date;
  }
  if (auto end = eventEnd(vevent)) ev.End = end->rfc3339Seconds();
  if (icalproperty* r = icalcomponent_get_first_property(vevent, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(r);
    if (rule.freq != ICAL_NO_RECURRENCE) {
      char* s = icalrecurrencetype_as_string_r(&rule);
      ev.RRule = s ? s : "";
      // The _r functions of libical hand over a buffer that the caller must free.
      free(s);
    }
  }
  ev.Reminder = reminderOf(vevent);
  return ev;
}

namespace {

void setValueParam(icalproperty* p, bool date) {
  // Removed first so that the parameter can't appear twice. A date-time needs none, being the
  // default type of these properties.
  icalproperty_remove_parameter_by_kind(p, ICAL_VALUE_PARAMETER);
  if (date) icalproperty_add_parameter(p, icalparameter_new_value(ICAL_VALUE_DATE));
}

bool sameDay(const icaltimetype& a, const icaltimetype& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

icaltimetype dayAfter(icaltimetype d, int n = 1) {
  // Adjusting also carries over: 31 January plus one day is 1 February.
  icaltime_adjust(&d, n, 0, 0, 0);
  return d;
}

// The first day after the event, for a VEVENT whose start is a date.
icaltimetype endDayOf(icalcomponent* vevent, const TimeValue& start) {
  // A DTEND that is not a date does not fit a date start, so it is passed over for the DURATION or
  // the one-day default.
  if (icalproperty* e = icalcomponent_get_first_property(vevent, ICAL_DTEND_PROPERTY))
    if (auto v = readTime(e); v && v->kind == TimeKind::Date) return v->wall;
  if (icalproperty* d = icalcomponent_get_first_property(vevent, ICAL_DURATION_PROPERTY)) {
    const icaldurationtype dur = icalproperty_get_duration(d);
    // Whole days, at least one: three days gives 259200 / 86400 = 3, while twelve hours gives 0
    // and is raised to 1.
    if (!icaldurationtype_is_bad_duration(dur))
      return dayAfter(start.wall, std::max(1, icaldurationtype_as_int(dur) / 86400));
  }
  return dayAfter(start.wall);
}

// The property has no value yet; setDateValue or setTimeValue must follow.
icalproperty* newTimeProperty(icalproperty_kind kind) {
  return icalproperty_new(kind);
}

}  // namespace

// Writes the instant in the form of like: a date, UTC, floating or zoned. For a zoned like, p must
// already carry the matching TZID, since just the wall time is written here.
void setTimeValue(icalproperty* p, const TimeValue& like, int64_t unix) {
  icaltimetype t = wallAt(like, unix);
  if (like.kind == TimeKind::Date) {
    setDateValue(p, t);
    return;
  }
  t.is_date = 0;
  // A zoned time is written as its wall time beside the TZID parameter it already has.
  t.zone = like.kind == TimeKind::UTC ? icaltimezone_get_utc_timezone() : nullptr;
  // A TZID left beside a UTC or floating value would contradict it.
  if (like.kind != TimeKind::Zoned) icalproperty_remove_parameter_by_kind(p, ICAL_TZID_PARAMETER);
  setValueParam(p, false);
  icalproperty_set_value(p, icalvalue_new_datetime(t));
}

// Clock fields, zone and TZID are cleared because a DATE value has none of them. The day is a
// copy, so the caller's value stays as it was.
void setDateValue(icalproperty* p, icaltimetype day) {
  day.is_date = 1;
  day.hour = day.minute = day.second = 0;
  day.zone = nullptr;
  icalproperty_remove_parameter_by_kind(p, ICAL_TZID_PARAMETER);
  setValueParam(p, true);
  icalproperty_set_value(p, icalvalue_new_date(day));
}

// Brings a VEVENT to the edited state and also fills an empty one, where each property counts as
// missing. Values that already match are not rewritten, so their parameters and form survive an
// edit elsewhere.
void applyEventFields(icalcomponent* vevent, const EditTimes& t, const model::CalendarEvent& ev) {
  // Text properties are rewritten only when the text changed.
  const auto text = [&](icalproperty_kind kind, const std::string& value, bool keepEmpty,
                        icalproperty* (*make)(const char*)) {
    // The presence test matters for an empty value: an absent SUMMARY also reads as empty, yet it
    // has to be added, because keepEmpty is set for it.
    if (icalcomponent_get_first_property(vevent, kind) && textOf(vevent, kind) == value) return;
    removeAll(vevent, kind);
    if (keepEmpty || !value.empty()) icalcomponent_add_property(vevent, make(value.c_str()));
  };
  text(ICAL_SUMMARY_PROPERTY, ev.Summary, true, icalproperty_new_summary);
  text(ICAL_DESCRIPTION_PROPERTY, ev.Description, false, icalproperty_new_description);
  text(ICAL_LOCATION_PROPERTY, ev.Location, false, icalproperty_new_location);

  icalproperty* dtstart = icalcomponent_get_first_property(vevent, ICAL_DTSTART_PROPERTY);
  auto cur = dtstart ? readTime(dtstart) : Result<TimeValue>(Error("no start"));
  // What the VEVENT holds now; an unreadable start is replaced whole.
  if (!cur) {
    removeAll(vevent, ICAL_DTSTART_PROPERTY);
    // The property was just freed; null makes the code below create a new one.
    dtstart = nullptr;
  }
  const bool wasDate = cur && cur->kind == TimeKind::Date;
  icalproperty* dtend = icalcomponent_get_first_property(vevent, ICAL_DTEND_PROPERTY);
  icalproperty* duration = icalcomponent_get_first_property(vevent, ICAL_DURATION_PROPERTY);

  if (t.allDay) {
    const bool startSame = cur && wasDate && sameDay(cur->wall, t.startDay);
    const bool endSame = cur && wasDate && sameDay(endDayOf(vevent, *cur), t.endDay);
    if (!startSame) {
      if (!dtstart) icalcomponent_add_property(vevent, dtstart = newTimeProperty(ICAL_DTSTART_PROPERTY));
      setDateValue(dtstart, t.startDay);
    }
    // Both must match. The end of an event with a DURATION moves along with its start, so a
    // changed start means the length has to be written again.
    if (endSame && startSame) return;
    if (duration && !dtend) {
      // Both days are converted without a zone, so the difference is a whole number of days even
      // across a clock change: 3 May to 5 May gives 2.
      const time_t days = (icaltime_as_timet(t.endDay) - icaltime_as_timet(t.startDay)) / 86400;
      icalproperty_set_duration(duration, icaldurationtype_from_int(static_cast<int>(days * 86400)));
      return;
    }
    // An event may hold DTEND or DURATION but not both, so DURATION goes before DTEND is written.
    removeAll(vevent, ICAL_DURATION_PROPERTY);
    if (!dtend) icalcomponent_add_property(vevent, dtend = newTimeProperty(ICAL_DTEND_PROPERTY));
    setDateValue(dtend, t.endDay);
    return;
  }

  // A timed event: a time keeps the form it had (TZID, UTC or floating); a date or a missing start
  // becomes UTC.
  TimeValue like;
  like.kind = TimeKind::UTC;
  if (cur && !wasDate) like = *cur;
  // Compares instants, not texts: the same moment given with another offset is no change.
  const bool startSame = cur && !wasDate && cur->at.unix == t.start.unix;
  auto curEnd = cur ? eventEnd(vevent) : Result<model::Instant>(Error("no start"));
  const bool endSame = startSame && curEnd && curEnd->unix == t.end.unix;
  if (!startSame) {
    if (!dtstart) icalcomponent_add_property(vevent, dtstart = newTimeProperty(ICAL_DTSTART_PROPERTY));
    setTimeValue(dtstart, like, t.start.unix);
  }
  if (endSame) return;
  // An event that had a length keeps one. When a date becomes a timed event, its DURATION gives
  // way to a DTEND instead.
  if (duration && !dtend && !wasDate) {
    icalproperty_set_duration(duration, icaldurationtype_from_int(static_cast<int>(t.end.unix - t.start.unix)));
    return;
  }
  removeAll(vevent, ICAL_DURATION_PROPERTY);
  // The end follows the form of the start unless a timed DTEND exists, which keeps its own. An
  // event may start in one zone and end in another.
  TimeValue endLike = like;
  if (dtend) {
    if (auto e = readTime(dtend); e && e->kind != TimeKind::Date) endLike = *e;
  } else {
    icalcomponent_add_property(vevent, dtend = newTimeProperty(ICAL_DTEND_PROPERTY));
    // A new DTEND is written in the form of DTSTART, its TZID with it.
    if (like.kind == TimeKind::Zoned)
      if (icalparameter* tz = icalproperty_get_first_parameter(dtstart, ICAL_TZID_PARAMETER))
        icalproperty_add_parameter(dtend, icalparameter_new_clone(tz));
  }
  setTimeValue(dtend, endLike, t.end.unix);
}

// Sixteen random bytes become 32 hex digits. If the system gives fewer, the current time in
// nanoseconds serves instead.
std::string newUID() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return std::to_string(ns) + "@kestro";
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out + "@kestro";
}

namespace {

// "YYYY-MM-DD" as a date; a date of year 0 when it is not one (libical's null date is not
// all zeros, so the year is what tells).
icaltimetype dayText(const std::string& s) {
  icaltimetype d = icaltime_null_date();
  int y = 0, m = 0, dd = 0;
  char tail = 0;
  // The trailing %c catches leftovers: "2024-05-1x" has ten characters but yields four
  // conversions, not three, and is refused.
  if (s.size() != 10 || std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &dd, &tail) != 3) return d;
  // The month's real length is checked, so "2024-02-30" is refused.
  if (y < 1 || m < 1 || m > 12 || dd < 1 || dd > icaltime_days_in_month(m, y)) return d;
  d.year = y;
  d.month = m;
  d.day = dd;
  return d;
}

}  // namespace

// Turns the texts of an event record into times to write. An unreadable start is an error; a
// missing or unreadable end is replaced by a default.
Result<EditTimes> editTimes(const model::CalendarEvent& ev) {
  EditTimes out;
  out.allDay = ev.AllDay;
  if (ev.AllDay) {
    icaltimetype s = dayText(ev.Start);
    if (s.year == 0) {
      auto start = model::Instant::parse(ev.Start);
      if (!start) return Error::wrap("dată început invalidă", start.error());
      // A full timestamp is accepted for an all-day event and stands for the local day it falls
      // on.
      s = localWall(start->unix, true);
    }
    icaltimetype e = dayText(ev.End);
    if (e.year == 0)
      if (auto end = model::Instant::parse(ev.End)) e = localWall(end->unix, true);
    // The end day is exclusive, so it must lie after the start. With both on 3 May, the end
    // becomes 4 May, a one-day event.
    if (e.year == 0 || icaltime_compare_date_only(e, s) <= 0) e = dayAfter(s);
    out.startDay = s;
    out.endDay = e;
    out.start = model::Instant::fromUnix(localWallToUnix(s), 0, 0);
    out.end = model::Instant::fromUnix(localWallToUnix(e), 0, 0);
    return out;
  }
  auto start = model::Instant::parse(ev.Start);
  if (!start) return Error::wrap("dată început invalidă", start.error());
  auto end = model::Instant::parse(ev.End);
  out.start = *start;
  // An end that is missing or not after the start becomes one hour after it.
  out.end = end && *start < *end ? *end : model::Instant::fromUnix(start->unix + 3600, start->nanos);
  return out;
}

IcalPtr newCalendarObject(const std::string& uid, const EditTimes& t, const model::CalendarEvent& ev) {
  icalReady();
  IcalPtr cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//Kestro//RO"));
  icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
  icalcomponent* vevent = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  icalcomponent_add_property(vevent, icalproperty_new_uid(uid.c_str()));
  icalcomponent_add_property(vevent, icalproperty_new_dtstamp(utcTime(std::time(nullptr))));
  // The VEVENT has no times yet, so a timed event is written in UTC, and with a DTEND rather than
  // a DURATION.
  applyEventFields(vevent, t, ev);
  icalcomponent_add_component(cal.get(), vevent);
  return cal;
}

std::string serialize(icalcomponent* c) {
  char* s = icalcomponent_as_ical_string_r(c);
  std::string out = s ? s : "";
  free(s);
  return out;
}

namespace {

// Joins folded lines back into whole ones, accepts CRLF or bare LF, and drops blank lines. A
// continuation with no line before it is kept as a line of its own.
std::vector<std::string> unfoldLines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    std::string line = text.substr(from, to - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !out.empty())
      out.back() += line.substr(1);
    else if (!line.empty())
      out.push_back(std::move(line));
    from = to + 1;
  }
  return out;
}

// "RRULE:..." in libical's own order, or empty for any other line.
std::string canonicalRule(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return {};
  std::string name = line.substr(0, colon);
  for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The name is everything before the first colon, so a rule line with parameters does not match
  // and is left as it is.
  if (name != "RRULE" && name != "EXRULE") return {};
  const icalrecurrencetype r = icalrecurrencetype_from_string(line.substr(colon + 1).c_str());
  // A rule libical can't parse has no canonical form.
  if (r.freq == ICAL_NO_RECURRENCE) return {};
  char* s = icalrecurrencetype_as_string_r(const_cast<icalrecurrencetype*>(&r));
  std::string out = name + ":" + (s ? s : "");
  free(s);
  return out;
}

// Folds a content line at 75 octets without cutting a UTF-8 sequence.
std::string folded(const std::string& line) {
  std::string out;
  // Later lines take 74 octets because their leading space counts too. A line of 200 ASCII
  // characters is split into 75, 74 and 51.
  size_t from = 0, limit = 75;
  while (line.size() - from > limit) {
    // The cut moves back while it stands on a UTF-8 continuation byte, but stays past from, so
    // each round makes progress.
    size_t cut = from + limit;
    while (cut > from + 1 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out += line.substr(from, cut - from) + "\r\n ";
    from = cut;
    limit = 74;
  }
  return out + line.substr(from) + "\r\n";
}

}  // namespace

// Puts back the rules as they were first written, since libical reorders their parts. Both texts
// are compared in canonical form: RRULE:BYDAY=MO;FREQ=WEEKLY matches the serialized
// RRULE:FREQ=WEEKLY;BYDAY=MO and replaces it. A rule changed by an edit matches nothing and stays
// as serialized.
std::string keepRuleTexts(const std::string& original, const std::string& serialized) {
  std::vector<std::pair<std::string, std::string>> rules;  // canonical, as written
  for (const auto& l : unfoldLines(original))
    if (auto c = canonicalRule(l); !c.empty() && c != l) rules.emplace_back(std::move(c), l);
  // With no rule to restore the text is returned untouched; otherwise every line is unfolded and
  // folded again.
  if (rules.empty()) return serialized;
  std::string out;
  for (const auto& l : unfoldLines(serialized)) {
    std::string line = l;
    if (auto c = canonicalRule(l); !c.empty())
      for (const auto& [canon, written] : rules)
        if (canon == c) line = written;
    out += folded(line);
  }
  return out;
}

void addMissingTimezones(icalcomponent* vcal) {
  // Names are gathered before anything is added, because libical keeps the iteration position
  // inside the component and the tree should not change during the walk.
  std::vector<std::pair<std::string, icalproperty*>> named;
  // A lambda can't name itself, so it receives itself as self to descend into nested components
  // such as alarms.
  const auto collect = [&](auto&& self, icalcomponent* c) -> void {
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY))
      if (icalparameter* tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
        if (const char* name = icalparameter_get_tzid(tz)) named.emplace_back(name, p);
    for (icalcomponent* s = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); s;
         s = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT))
      if (icalcomponent_isa(s) != ICAL_VTIMEZONE_COMPONENT) self(self, s);
  };
  collect(collect, vcal);
  std::vector<std::string> have;
  for (icalcomponent* z = icalcomponent_get_first_component(vcal, ICAL_VTIMEZONE_COMPONENT); z;
       z = icalcomponent_get_next_component(vcal, ICAL_VTIMEZONE_COMPONENT))
    if (icalproperty* id = icalcomponent_get_first_property(z, ICAL_TZID_PROPERTY))
      if (const char* s = icalproperty_get_tzid(id)) have.emplace_back(s);
  for (const auto& [name, p] : named) {
    if (std::find(have.begin(), have.end(), name) != have.end()) continue;
    // Recorded before the lookup, so each name is tried once even if no zone is found for it.
    have.push_back(name);
    icaltimezone* zone = zoneForTZID(name, p);
    if (!zone || zone == icaltimezone_get_utc_timezone()) continue;
    icalcomponent* def = icaltimezone_get_component(zone);
    if (!def) continue;
    // The definition belongs to the zone, so the calendar gets its own copy.
    icalcomponent* copy = icalcomponent_new_clone(def);
    // The copy takes the name used in this calendar, which may differ from the zone's own;
    // otherwise the TZID parameters would point to no definition.
    removeAll(copy, ICAL_TZID_PROPERTY);
    icalcomponent_add_property(copy, icalproperty_new_tzid(name.c_str()));
    icalcomponent_add_component(vcal, copy);
  }
}

}  // namespace kestro::calendar
