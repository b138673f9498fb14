#include "calendar/ical_event.h"

#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace kestro::calendar {

namespace {

constexpr std::string_view kBuiltinPrefix = "/freeassociation.sourceforge.net/";

bool icalReady() {
  // A malformed value must come back as an error value, never abort the program.
  static const bool once = [] {
    icalerror_set_errors_are_fatal(0);
    return true;
  }();
  return once;
}

icaltimezone* zoneNamed(std::string_view name) {
  if (name.empty()) return nullptr;
  std::string n(name);
  if (n.starts_with(kBuiltinPrefix)) n = n.substr(kBuiltinPrefix.size());
  if (n == "UTC" || n == "Etc/UTC" || n == "Z") return icaltimezone_get_utc_timezone();
  return icaltimezone_get_builtin_timezone(n.c_str());
}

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
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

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

void removeAll(icalcomponent* c, icalproperty_kind kind) {
  while (icalproperty* p = icalcomponent_get_first_property(c, kind)) {
    icalcomponent_remove_property(c, p);
    icalproperty_free(p);
  }
}

std::string textOf(icalcomponent* c, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  if (!p) return {};
  const icalvalue* v = icalproperty_get_value(p);
  if (!v) return {};
  const char* s = icalvalue_get_text(v);
  return s ? s : "";
}

icaltimetype utcTime(int64_t unix) {
  return icaltime_from_timet_with_zone(static_cast<time_t>(unix), 0, icaltimezone_get_utc_timezone());
}

}  // namespace

Result<IcalPtr> parseCalendar(const std::string& ics) {
  icalReady();
  IcalPtr root(icalparser_parse_string(ics.c_str()));
  if (!root) return Error("invalid iCalendar data");
  switch (icalcomponent_isa(root.get())) {
    case ICAL_VCALENDAR_COMPONENT:
      return root;
    case ICAL_VEVENT_COMPONENT: {
      IcalPtr cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
      icalcomponent_add_component(cal.get(), root.release());
      return cal;
    }
    case ICAL_XROOT_COMPONENT:
      if (icalcomponent* c = icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT)) {
        icalcomponent_remove_component(root.get(), c);
        return IcalPtr(c);
      }
      [[fallthrough]];
    default:
      return Error("invalid iCalendar data: no VCALENDAR");
  }
}

Result<TimeValue> readTime(icalproperty* p) {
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
      return readTimeValue(p, icaltime_is_null_time(dp.time) ? dp.period.start : dp.time);
    }
    default:
      return Error("unreadable time value");
  }
}

Result<TimeValue> readTimeValue(icalproperty* p, icaltimetype t) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t) || t.year < 1 || t.month < 1 || t.month > 12 ||
      t.day < 1 || t.day > 31)
    return Error("unreadable time value");
  TimeValue out;
  out.wall = t;
  out.wall.zone = nullptr;
  if (t.is_date) {
    out.kind = TimeKind::Date;
  } else if (icaltime_is_utc(t)) {
    out.kind = TimeKind::UTC;
    out.wall.zone = icaltimezone_get_utc_timezone();
  } else if (icalparameter* tz = p ? icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER) : nullptr) {
    const char* name = icalparameter_get_tzid(tz);
    icaltimezone* zone = zoneNamed(name ? name : "");
    if (!zone) return Error("unknown time zone \"" + std::string(name ? name : "") + "\"");
    out.kind = zone == icaltimezone_get_utc_timezone() ? TimeKind::UTC : TimeKind::Zoned;
    out.zone = zone;
    out.wall.zone = zone;
  } else {
    out.kind = TimeKind::Floating;
  }
  out.at = anchor(out, out.wall);
  return out;
}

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

Result<model::Instant> eventEnd(icalcomponent* vevent) {
  if (icalproperty* dtend = icalcomponent_get_first_property(vevent, ICAL_DTEND_PROPERTY)) {
    auto end = readTime(dtend);
    if (!end) return end.error();
    return end->at;
  }
  icalproperty* dtstart = icalcomponent_get_first_property(vevent, ICAL_DTSTART_PROPERTY);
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
  return ev;
}

void applyEventFields(icalcomponent* vevent, const model::Instant& start, const model::Instant& end,
                      const model::CalendarEvent& ev) {
  removeAll(vevent, ICAL_SUMMARY_PROPERTY);
  icalcomponent_add_property(vevent, icalproperty_new_summary(ev.Summary.c_str()));
  removeAll(vevent, ICAL_DESCRIPTION_PROPERTY);
  if (!ev.Description.empty()) icalcomponent_add_property(vevent, icalproperty_new_description(ev.Description.c_str()));
  removeAll(vevent, ICAL_LOCATION_PROPERTY);
  if (!ev.Location.empty()) icalcomponent_add_property(vevent, icalproperty_new_location(ev.Location.c_str()));

  removeAll(vevent, ICAL_DTSTART_PROPERTY);
  removeAll(vevent, ICAL_DTEND_PROPERTY);
  // DTEND and DURATION must not both be present.
  removeAll(vevent, ICAL_DURATION_PROPERTY);
  icaltimetype s, e;
  if (ev.AllDay) {
    s = localWall(start.unix, true);
    e = localWall(end.unix, true);
    // A date end is exclusive: an all-day event lasts at least its first day.
    if (icaltime_compare_date_only(e, s) <= 0) {
      e = s;
      icaltime_adjust(&e, 1, 0, 0, 0);
    }
  } else {
    s = utcTime(start.unix);
    e = utcTime(end.unix);
  }
  icalcomponent_add_property(vevent, icalproperty_new_dtstart(s));
  icalcomponent_add_property(vevent, icalproperty_new_dtend(e));
}

std::string newUID() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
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

Result<std::pair<model::Instant, model::Instant>> editTimes(const model::CalendarEvent& ev) {
  auto start = model::Instant::parse(ev.Start);
  if (!start) return Error::wrap("dată început invalidă", start.error());
  auto end = model::Instant::parse(ev.End);
  model::Instant e = end && *start < *end ? *end : model::Instant::fromUnix(start->unix + 3600, start->nanos);
  return std::make_pair(*start, e);
}

IcalPtr newCalendarObject(const std::string& uid, const model::Instant& start, const model::Instant& end,
                          const model::CalendarEvent& ev) {
  icalReady();
  IcalPtr cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//Kestro//RO"));
  icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
  icalcomponent* vevent = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  icalcomponent_add_property(vevent, icalproperty_new_uid(uid.c_str()));
  icalcomponent_add_property(vevent, icalproperty_new_dtstamp(utcTime(std::time(nullptr))));
  applyEventFields(vevent, start, end, ev);
  icalcomponent_add_component(cal.get(), vevent);
  return cal;
}

std::string serialize(icalcomponent* c) {
  char* s = icalcomponent_as_ical_string_r(c);
  std::string out = s ? s : "";
  free(s);
  return out;
}

}  // namespace kestro::calendar
