/*
 * Changes one calendar object in place through libical. editEvent routes an edit to a plain event,
 * to one occurrence or to the whole series, and removeOccurrence takes one occurrence out. Where
 * an occurrence is involved, its id text becomes a TimeValue anchored like DTSTART, and
 * findOverride uses that to look for an existing override. A series edit expresses the user's
 * change to one occurrence as a Shift and applies it to the master's times, rules and exceptions
 * and to the overrides. The old lengths and positions have to be read before the first property
 * moves.
 */
#include "calendar/series_edit.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "calendar/recur.h"

namespace kestro::calendar {

namespace {

Error notFound() {
  return Error("evenimentul nu a fost găsit în obiectul CalDAV");
}

// A component without a UID yields an empty string, so it matches only an empty uid.
std::string uidOf(icalcomponent* c) {
  icalproperty* p = icalcomponent_get_first_property(c, ICAL_UID_PROPERTY);
  const char* s = p ? icalproperty_get_uid(p) : nullptr;
  return s ? s : "";
}

// Returns the first property of the kind or null. The call restarts the component's own property
// iterator, so it must not run on a component that is being walked with
// icalcomponent_get_next_property.
icalproperty* prop(icalcomponent* c, icalproperty_kind kind) {
  return icalcomponent_get_first_property(c, kind);
}

// Gathering the overrides in a vector frees callers from the component iterator of vcal while they
// edit.
std::vector<icalcomponent*> overridesOf(icalcomponent* vcal, const std::string& uid) {
  std::vector<icalcomponent*> out;
  for (icalcomponent* c = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT))
    if (uidOf(c) == uid && prop(c, ICAL_RECURRENCEID_PROPERTY)) out.push_back(c);
  return out;
}

// The occurrence a recurrence id names, anchored as the series' DTSTART is (or, without a series,
// as the text itself says).
Result<TimeValue> occurrenceId(const TimeValue* first, const std::string& rid) {
  icaltimetype t = icaltime_from_string(rid.c_str());
  if (rid.empty() || t.year < 1 || icaltime_is_null_time(t) || !icaltime_is_valid_time(t))
    return Error("identificator de apariție invalid: \"" + rid + "\"");
  TimeValue v;
  // With a series at hand, the digits of the text are taken as wall time in the kind and zone of
  // DTSTART, the form recurrenceIdText writes.
  if (first) {
    v.kind = first->kind;
    v.zone = first->zone;
    v.tzid = first->tzid;
  } else {
    v.kind = t.is_date ? TimeKind::Date : icaltime_is_utc(t) ? TimeKind::UTC : TimeKind::Floating;
  }
  // A date series needs only the day, so "20261218T090000" names 18 December. The reverse is
  // refused below, because a bare date does not tell which time of day a timed series means.
  if (v.kind == TimeKind::Date) {
    t.is_date = 1;
    t.hour = t.minute = t.second = 0;
  } else if (t.is_date) {
    return Error("identificator de apariție invalid: \"" + rid + "\"");
  }
  t.zone = v.kind == TimeKind::UTC ? icaltimezone_get_utc_timezone() : v.kind == TimeKind::Zoned ? v.zone : nullptr;
  v.wall = t;
  v.at = anchor(v, t);
  return v;
}

bool sameDay(const icaltimetype& a, const icaltimetype& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Whether two times name the same occurrence: by day when either is a date, else by instant.
bool sameOccurrence(const TimeValue& a, const TimeValue& b) {
  // If just one side is a date, the instant of the other goes through wallAt with the date side as
  // the model, so that two calendar days are compared.
  if (a.kind == TimeKind::Date || b.kind == TimeKind::Date) {
    const icaltimetype wa = a.kind == TimeKind::Date ? a.wall : wallAt(b, a.at.unix);
    const icaltimetype wb = b.kind == TimeKind::Date ? b.wall : wallAt(a, b.at.unix);
    return sameDay(wa, wb);
  }
  return a.at.unix == b.at.unix;
}

// An override whose RECURRENCE-ID cannot be read is passed over, and the first match wins. The
// returned component still belongs to vcal.
icalcomponent* findOverride(icalcomponent* vcal, const std::string& uid, const TimeValue& rid) {
  for (icalcomponent* o : overridesOf(vcal, uid)) {
    auto r = readTime(prop(o, ICAL_RECURRENCEID_PROPERTY));
    if (r && sameOccurrence(*r, rid)) return o;
  }
  return nullptr;
}

// The old stamp is removed first so that a single LAST-MODIFIED remains, written in UTC.
void touch(icalcomponent* c) {
  removeAll(c, ICAL_LASTMODIFIED_PROPERTY);
  icalcomponent_add_property(c, icalproperty_new_lastmodified(icaltime_from_timet_with_zone(
                                    std::time(nullptr), 0, icaltimezone_get_utc_timezone())));
}

// A property holding the value of a time in the form of `like` (its TZID copied).
icalproperty* timeProperty(icalproperty_kind kind, const TimeValue& like, int64_t unix, icaltimetype day) {
  // For a date only day is used, otherwise only unix. The caller must add the returned property to
  // a component, which then owns it.
  icalproperty* p = icalproperty_new(kind);
  if (like.kind == TimeKind::Date) {
    setDateValue(p, day);
  } else {
    if (like.kind == TimeKind::Zoned) icalproperty_add_parameter(p, icalparameter_new_tzid(like.tzid.c_str()));
    setTimeValue(p, like, unix);
  }
  return p;
}

// Compares day numbers and ignores the time of day. The result is negative when to lies before
// from.
int64_t daysBetween(const icaltimetype& from, const icaltimetype& to) {
  return wallOf(to).day - wallOf(from).day;
}

// icaltime_adjust carries over month and year ends, so 31 January plus 1 gives 1 February; n may
// be negative.
icaltimetype plusDays(icaltimetype d, int64_t n) {
  icaltime_adjust(&d, static_cast<int>(n), 0, 0, 0);
  return d;
}

// The first day after a VEVENT that starts on a date.
icaltimetype endDay(icalcomponent* vevent, const TimeValue& start) {
  if (auto e = readTime(prop(vevent, ICAL_DTEND_PROPERTY));
      e && prop(vevent, ICAL_DTEND_PROPERTY) && e->kind == TimeKind::Date)
    return e->wall;
  // Only whole days count: 36 hours are 129600 s, and 129600 / 86400 gives 1 day. A duration below
  // one day falls through to the one-day default.
  if (icalproperty* d = prop(vevent, ICAL_DURATION_PROPERTY)) {
    const icaldurationtype dur = icalproperty_get_duration(d);
    if (!icaldurationtype_is_bad_duration(dur) && icaldurationtype_as_int(dur) >= 86400)
      return plusDays(start.wall, icaldurationtype_as_int(dur) / 86400);
  }
  return plusDays(start.wall, 1);
}

// How a series moves: on the wall clock of its DTSTART by sec seconds (whole days for dates), and
// by days on the calendar.
struct Shift {
  // sec already contains the whole days, so the two are alternatives and are not added up: timed
  // values use sec, dates and weekdays use days. The struct refers to first, which must outlive it
  // and keep the old DTSTART.
  const TimeValue& first;
  int64_t sec = 0, days = 0;
  bool none() const { return sec == 0 && days == 0; }

  // The instant a time of the series lands on.
  int64_t moved(int64_t unix) const {
    if (first.kind == TimeKind::Date) return unix + days * 86400;
    // The offset is added on the wall clock and anchored again, so an occurrence at 09:00 moved by
    // a day stays at 09:00 across a change of daylight saving time.
    WallTime w = wallOf(wallAt(first, unix));
    const int64_t s = w.sec + sec;
    // Integer division truncates toward zero, so negative sums are rounded down by hand. With s =
    // -3600 the day changes by -(89999 / 86400) = -1 and the seconds become 82800, which is 23:00
    // on the day before.
    w.day += s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    w.sec = static_cast<int32_t>(((s % 86400) + 86400) % 86400);
    return anchor(first, icalOf(w, false)).unix;
  }

  // Moves one time property, keeping its form.
  void apply(icalproperty* p) const {
    // A null property is accepted, so callers can pass optional ones straight from prop.
    if (none() || !p) return;
    const icalvalue* v = icalproperty_get_value(p);
    // Other value types, such as an RDATE that holds a period, stay as they are.
    if (!v || (icalvalue_isa(v) != ICAL_DATE_VALUE && icalvalue_isa(v) != ICAL_DATETIME_VALUE)) return;
    auto t = readTime(p);
    if (!t) return;
    // The property's own kind decides here, not that of the series, and the result is written back
    // in that kind.
    if (t->kind == TimeKind::Date)
      setDateValue(p, plusDays(t->wall, days));
    else
      setTimeValue(p, *t, moved(t->at.unix));
  }
};

// BYDAY weekdays turn with the days moved, BYMONTHDAY days move with them (when they all stay in
// 1..28, so that no month loses them); UNTIL moves as the times do.
void shiftRule(icalproperty* p, const Shift& s) {
  // This is a copy of the rule; edits reach the property only through icalproperty_set_rrule at
  // the end, which is skipped when nothing changed.
  icalrecurrencetype r = icalproperty_get_rrule(p);
  if (r.freq == ICAL_NO_RECURRENCE) return;
  bool changed = false;
  // Brings the shift into 0..6, so moving back one day (-1) turns the weekdays by 6.
  const int64_t turn = ((s.days % 7) + 7) % 7;
  if (turn != 0) {
    for (size_t i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      const int wd = static_cast<int>(icalrecurrencetype_day_day_of_week(r.by_day[i]));  // 1 = Sunday
      const int pos = icalrecurrencetype_day_position(r.by_day[i]);
      const int nwd = static_cast<int>((wd - 1 + turn) % 7) + 1;
      // libical packs ordinal and weekday as ordinal * 8 + weekday, with the sign of the ordinal
      // on the whole number. The second Tuesday is 2 * 8 + 3 = 19 and one day later becomes 20;
      // the last Friday, -14, becomes -15. The ordinal itself is kept.
      const int enc = std::abs(pos) * 8 + nwd;
      r.by_day[i] = static_cast<short>(pos < 0 ? -enc : enc);
      changed = true;
    }
  }
  if (s.days != 0 && r.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    bool fits = true;
    for (size_t i = 0; i < ICAL_BY_MONTHDAY_SIZE && r.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      const int64_t d = r.by_month_day[i] + s.days;
      // It is all or nothing: 10 and 20 moved by 5 become 15 and 25, but 10 and 25 would reach 30,
      // so both stay. Negative entries, which count from the end of the month, also keep the list
      // unchanged.
      if (r.by_month_day[i] < 1 || d < 1 || d > 28) fits = false;
    }
    if (fits) {
      for (size_t i = 0; i < ICAL_BY_MONTHDAY_SIZE && r.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        r.by_month_day[i] = static_cast<short>(r.by_month_day[i] + s.days);
      changed = true;
    }
  }
  // The limit has to travel with the occurrences, or a series moved later could lose its last one.
  if (!icaltime_is_null_time(r.until) && !s.none()) {
    if (r.until.is_date) {
      r.until = plusDays(r.until, s.days);
    } else {
      icaltimezone* utc = icaltimezone_get_utc_timezone();
      // An UNTIL without UTC is read on the clock of the series; either way the moved limit is
      // written in UTC.
      const int64_t u =
          icaltime_is_utc(r.until) ? icaltime_as_timet_with_zone(r.until, utc) : anchor(s.first, r.until).unix;
      r.until = icaltime_from_timet_with_zone(static_cast<time_t>(s.moved(u)), 0, utc);
    }
    changed = true;
  }
  if (changed) icalproperty_set_rrule(p, r);
}

// EXDATE and RDATE may occur several times, so every property of the kind is visited.
void shiftAll(icalcomponent* c, icalproperty_kind kind, const Shift& s) {
  for (icalproperty* p = icalcomponent_get_first_property(c, kind); p; p = icalcomponent_get_next_property(c, kind))
    s.apply(p);
}

// The end of a VEVENT after its start moved to newStart (unix, or day for dates) with the length
// len (seconds, or days for dates): DTEND in its own form, or DURATION, or a new DTEND.
void setLength(icalcomponent* vevent, const TimeValue& startLike, int64_t newStart, icaltimetype newDay, int64_t len) {
  const bool date = startLike.kind == TimeKind::Date;
  // DURATION is used only when there is no DTEND. It is stored in seconds, so a date length of 2
  // days becomes 172800.
  if (icalproperty* dur = prop(vevent, ICAL_DURATION_PROPERTY); dur && !prop(vevent, ICAL_DTEND_PROPERTY)) {
    icalproperty_set_duration(dur, icaldurationtype_from_int(static_cast<int>(date ? len * 86400 : len)));
    return;
  }
  icalproperty* dtend = prop(vevent, ICAL_DTEND_PROPERTY);
  if (!dtend) {
    icalcomponent_add_property(vevent,
                               timeProperty(ICAL_DTEND_PROPERTY, startLike, newStart + len, plusDays(newDay, len)));
    return;
  }
  if (date) {
    setDateValue(dtend, plusDays(newDay, len));
    return;
  }
  auto e = readTime(dtend);
  // An end in a zone of its own keeps that zone; one that is unreadable or a plain date takes the
  // form of the start.
  setTimeValue(dtend, e && e->kind != TimeKind::Date ? *e : startLike, newStart + len);
}

// Texts: set where the user changed what the occurrence showed; the overrides that shared the
// series' old text follow it.
void editTexts(icalcomponent* master, icalcomponent* shown, const std::vector<icalcomponent*>& overrides,
               const model::CalendarEvent& ev, std::set<icalcomponent*>& touched) {
  // value refers into ev. keepEmpty makes an emptied text stay as an empty property, while the
  // other fields are dropped when emptied.
  struct Field {
    icalproperty_kind kind;
    const std::string& value;
    bool keepEmpty;
    icalproperty* (*make)(const char*);
  };
  const Field fields[] = {{ICAL_SUMMARY_PROPERTY, ev.Summary, true, icalproperty_new_summary},
                          {ICAL_DESCRIPTION_PROPERTY, ev.Description, false, icalproperty_new_description},
                          {ICAL_LOCATION_PROPERTY, ev.Location, false, icalproperty_new_location}};
  for (const auto& f : fields) {
    // Comparing with the shown component leaves fields the user did not touch alone. A missing
    // SUMMARY is still written, even when the new text is empty.
    if (textOf(shown, f.kind) == f.value && (prop(shown, f.kind) || !f.keepEmpty)) continue;
    // The old text must be read before the master is overwritten, since the overrides are compared
    // with it. hadOld keeps a missing property apart from an empty one.
    const std::string old = textOf(master, f.kind);
    const bool hadOld = prop(master, f.kind) != nullptr;
    const auto set = [&](icalcomponent* c) {
      removeAll(c, f.kind);
      if (f.keepEmpty || !f.value.empty()) icalcomponent_add_property(c, f.make(f.value.c_str()));
      touched.insert(c);
    };
    set(master);
    // With a series "Standup", renaming it also renames overrides called "Standup", while one
    // called "Demo" keeps its title unless it is the one being edited.
    for (icalcomponent* o : overrides)
      if (o == shown || (textOf(o, f.kind) == old && (prop(o, f.kind) != nullptr) == hadOld)) set(o);
  }
}

// Each check that can refuse the edit comes before editTexts, so an error from here leaves the
// object unchanged.
Status editSeries(icalcomponent* vcal, icalcomponent* master, const model::CalendarEvent& ev, const EditTimes& want) {
  auto firstRead = readTime(prop(master, ICAL_DTSTART_PROPERTY));
  if (!firstRead || !prop(master, ICAL_DTSTART_PROPERTY))
    return Error("începutul seriei nu poate fi citit" +
                 (firstRead ? std::string() : ": " + firstRead.error().message()));
  const TimeValue first = *firstRead;
  const bool date = first.kind == TimeKind::Date;
  // Shift moves times but cannot change their kind, so the all-day flag must agree with DTSTART.
  if (want.allDay != date)
    return Error("o serie nu poate trece între „toată ziua” și oră fixă; schimbați doar acest eveniment");

  // Without a recurrence id the first occurrence stands for the series.
  TimeValue rid = first;
  if (!ev.RecurrenceID.empty()) {
    auto r = occurrenceId(&first, ev.RecurrenceID);
    if (!r) return r.error();
    rid = *r;
  }
  const auto overrides = overridesOf(vcal, ev.UID);
  icalcomponent* ov = ev.RecurrenceID.empty() ? nullptr : findOverride(vcal, ev.UID, rid);
  icalcomponent* shown = ov ? ov : master;

  // Where the occurrence is now, and how long; then how far the user moved it.
  TimeValue occStart = rid;
  // The move is measured from where the override stands now, not from its original slot. If it had
  // been moved from 09:00 to 10:00 and the form says 11:00, the series moves by one hour.
  if (ov)
    if (auto s = readTime(prop(ov, ICAL_DTSTART_PROPERTY)); s && prop(ov, ICAL_DTSTART_PROPERTY)) occStart = *s;
  std::set<icalcomponent*> touched;
  editTexts(master, shown, overrides, ev, touched);

  Shift shift{first};
  int64_t oldLen = 0, newLen = 0;
  if (date) {
    const icaltimetype curDay = occStart.kind == TimeKind::Date ? occStart.wall : wallAt(first, occStart.at.unix);
    shift.days = daysBetween(curDay, want.startDay);
    shift.sec = shift.days * 86400;
    oldLen = ov ? daysBetween(occStart.wall, endDay(ov, occStart)) : daysBetween(first.wall, endDay(master, first));
    newLen = daysBetween(want.startDay, want.endDay);
  } else {
    // Both times are put on the clock of DTSTART. From Monday 23:00 to Tuesday 01:00, days is 1
    // and sec is 86400 + 3600 - 82800 = 7200.
    const WallTime cur = wallOf(wallAt(first, occStart.at.unix));
    const WallTime now = wallOf(wallAt(first, want.start.unix));
    shift.days = now.day - cur.day;
    shift.sec = shift.days * 86400 + (now.sec - cur.sec);
    auto shownEnd = eventEnd(shown);
    auto masterEnd = eventEnd(master);
    // Lengths are elapsed seconds; an end that is missing or not after the start counts as length
    // 0.
    const int64_t masterLen = masterEnd && first.at < *masterEnd ? masterEnd->unix - first.at.unix : 0;
    oldLen = ov ? (shownEnd && occStart.at < *shownEnd ? shownEnd->unix - occStart.at.unix : 0) : masterLen;
    newLen = want.end.unix - want.start.unix;
    // A series without a length of its own (DTEND = DTSTART) keeps none when the form only said
    // "an hour" for it.
    if (!ov && masterLen == 0 && newLen == 3600) newLen = 0;
  }
  const bool lengthChanged = newLen != oldLen;

  // The overrides' own starts, read before anything moves: one still at its original place moves
  // with the series, one the user moved elsewhere stays there.
  std::vector<std::pair<icalcomponent*, bool>> unmoved;
  for (icalcomponent* o : overrides) {
    auto r = readTime(prop(o, ICAL_RECURRENCEID_PROPERTY));
    auto s = readTime(prop(o, ICAL_DTSTART_PROPERTY));
    // sameOccurrence accepts a timed start on the day of a date id, so equal instants are required
    // too. An override with unreadable times counts as moved.
    unmoved.emplace_back(o, r && s && sameOccurrence(*r, *s) && r->at.unix == s->at.unix);
  }

  if (!shift.none() || lengthChanged) {
    // Both new starts come from first, a copy taken before DTSTART is rewritten below.
    const int64_t newStart = shift.moved(first.at.unix);
    const icaltimetype newDay = plusDays(first.wall, shift.days);
    icalproperty* dtend = prop(master, ICAL_DTEND_PROPERTY);
    // DTEND moves with DTSTART unless the length changed.
    if (!lengthChanged) shift.apply(dtend);
    shift.apply(prop(master, ICAL_DTSTART_PROPERTY));
    if (lengthChanged) setLength(master, first, newStart, newDay, newLen);
    // Exclusions must land on the moved occurrences, otherwise the excluded ones would reappear.
    shiftAll(master, ICAL_EXDATE_PROPERTY, shift);
    shiftAll(master, ICAL_RDATE_PROPERTY, shift);
    // The walk relies on master's property iterator, so nothing in the loop may call prop on
    // master.
    for (icalproperty* r = prop(master, ICAL_RRULE_PROPERTY); r;
         r = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY))
      shiftRule(r, shift);
    touched.insert(master);
    for (const auto& [o, still] : unmoved) {
      // When only the length changed, overrides the user had moved need no update. With a real
      // shift even those get a new RECURRENCE-ID, because the slot they replace has moved.
      if (shift.none() && !still) continue;
      shift.apply(prop(o, ICAL_RECURRENCEID_PROPERTY));
      // The edited override is left out here, as its own times are written from the form further
      // down.
      if (still && o != ov) {
        auto s = readTime(prop(o, ICAL_DTSTART_PROPERTY));
        auto e = eventEnd(o);
        const int64_t len = s && e && s->at < *e ? e->unix - s->at.unix : 0;
        // Only overrides that had the old length follow the new one: if the series goes from one
        // hour to two, a 30-minute override stays at 30 minutes.
        const bool followLength =
            lengthChanged && (date ? s && daysBetween(s->wall, endDay(o, *s)) == oldLen : len == oldLen);
        if (!followLength) shift.apply(prop(o, ICAL_DTEND_PROPERTY));
        shift.apply(prop(o, ICAL_DTSTART_PROPERTY));
        if (followLength && s) {
          // The start is read again after its shift, so that the new end is measured from the
          // moved start.
          auto moved = readTime(prop(o, ICAL_DTSTART_PROPERTY));
          if (moved) setLength(o, *moved, moved->at.unix, moved->wall, newLen);
        }
      }
      touched.insert(o);
    }
  }
  // The occurrence the user edited takes the times the form gave.
  if (ov) {
    applyEventFields(ov, want, ev);
    touched.insert(ov);
  }
  // The set holds each component once, however many steps changed it.
  for (icalcomponent* c : touched) touch(c);
  return okStatus();
}

// master may be null when only the override exists; the id text then sets its own kind, and
// without a matching override the result is not found.
Status editOccurrence(icalcomponent* vcal, icalcomponent* master, const model::CalendarEvent& ev,
                      const EditTimes& want) {
  std::optional<TimeValue> first;
  if (master) {
    auto f = readTime(prop(master, ICAL_DTSTART_PROPERTY));
    if (!f || !prop(master, ICAL_DTSTART_PROPERTY)) return Error("începutul seriei nu poate fi citit");
    first = *f;
  }
  auto rid = occurrenceId(first ? &*first : nullptr, ev.RecurrenceID);
  if (!rid) return rid.error();
  icalcomponent* ov = findOverride(vcal, ev.UID, *rid);
  if (!ov) {
    if (!master) return notFound();
    // A copy of the series at this occurrence, without the series' own rules and dates.
    ov = icalcomponent_new_clone(master);
    // Left in the copy, these rules would make the override recur itself. The UID stays, since it
    // ties the override to its series.
    for (auto kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY,
                      ICAL_RECURRENCEID_PROPERTY})
      removeAll(ov, kind);
    auto masterEnd = eventEnd(master);
    const bool date = first->kind == TimeKind::Date;
    const int64_t len = date ? daysBetween(first->wall, endDay(master, *first))
                             : (masterEnd && first->at < *masterEnd ? masterEnd->unix - first->at.unix : 0);
    icalproperty* dtstart = prop(ov, ICAL_DTSTART_PROPERTY);
    if (date)
      setDateValue(dtstart, rid->wall);
    else
      setTimeValue(dtstart, *first, rid->at.unix);
    // Only DTEND is absolute and has to follow the new start; a DURATION stays correct by itself.
    if (prop(ov, ICAL_DTEND_PROPERTY)) setLength(ov, *first, rid->at.unix, rid->wall, len);
    // The id holds the original start of the occurrence, not the time the user chose, so the
    // override keeps replacing the right slot.
    icalcomponent_add_property(ov, timeProperty(ICAL_RECURRENCEID_PROPERTY, *first, rid->at.unix, rid->wall));
    // From here vcal owns the copy, and ov remains usable for the edits below.
    icalcomponent_add_component(vcal, ov);
  }
  applyEventFields(ov, want, ev);
  touch(ov);
  return okStatus();
}

}  // namespace

std::string recurrenceIdText(const TimeValue& first, int64_t unix) {
  icaltimetype w = wallAt(first, unix);
  if (first.kind == TimeKind::Date) {
    w.is_date = 1;
    w.hour = w.minute = w.second = 0;
  }
  // With the UTC zone set, libical prints a trailing Z; zoned and floating times are written
  // without one.
  w.zone = first.kind == TimeKind::UTC ? icaltimezone_get_utc_timezone() : nullptr;
  char* s = icaltime_as_ical_string_r(w);
  std::string out = s ? s : "";
  // The _r variant hands its buffer to the caller, who has to free it.
  free(s);
  return out;
}

icalcomponent* findMaster(icalcomponent* vcal, const std::string& uid) {
  for (icalcomponent* c = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT))
    if (uidOf(c) == uid && !prop(c, ICAL_RECURRENCEID_PROPERTY)) return c;
  return nullptr;
}

Status editEvent(icalcomponent* vcal, const model::CalendarEvent& ev, EditScope scope) {
  auto want = editTimes(ev);
  if (!want) return want.error();
  icalcomponent* master = findMaster(vcal, ev.UID);
  // scope matters only with a recurrence id. Without one, a recurring event is edited as a series,
  // measured from its first occurrence.
  if (!ev.RecurrenceID.empty() && scope == EditScope::Occurrence) return editOccurrence(vcal, master, ev, *want);
  if (!master) {
    // An override whose series is not in the object can only be edited on its own.
    if (!ev.RecurrenceID.empty()) return editOccurrence(vcal, nullptr, ev, *want);
    return notFound();
  }
  // Extra dates alone make a series too, even without a rule.
  const bool series = prop(master, ICAL_RRULE_PROPERTY) || prop(master, ICAL_RDATE_PROPERTY);
  if (!series) {
    applyEventFields(master, *want, ev);
    touch(master);
    return okStatus();
  }
  return editSeries(vcal, master, ev, *want);
}

Result<bool> removeOccurrence(icalcomponent* vcal, const model::CalendarEvent& ev) {
  if (ev.RecurrenceID.empty()) return Error("evenimentul nu face parte dintr-o serie");
  icalcomponent* master = findMaster(vcal, ev.UID);
  std::optional<TimeValue> first;
  if (master) {
    auto f = readTime(prop(master, ICAL_DTSTART_PROPERTY));
    if (!f || !prop(master, ICAL_DTSTART_PROPERTY)) return Error("începutul seriei nu poate fi citit");
    first = *f;
  }
  auto rid = occurrenceId(first ? &*first : nullptr, ev.RecurrenceID);
  if (!rid) return rid.error();
  icalcomponent* ov = findOverride(vcal, ev.UID, *rid);
  if (!master && !ov) return notFound();
  if (ov) {
    // Removing a component only detaches it, so it has to be freed separately.
    icalcomponent_remove_component(vcal, ov);
    icalcomponent_free(ov);
  }
  // The exclusion is needed even when an override was removed, because the rule would otherwise
  // produce the original occurrence again.
  if (master) {
    icalcomponent_add_property(master, timeProperty(ICAL_EXDATE_PROPERTY, *first, rid->at.unix, rid->wall));
    touch(master);
  }
  return icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT) == nullptr;
}

}  // namespace kestro::calendar
