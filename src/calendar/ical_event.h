// iCalendar events: reading their times the way the calendar shows them, turning a VEVENT into
// the record the interface gets, and writing the fields the user edits.
#pragma once

#include <libical/ical.h>

#include <memory>
#include <string>

#include "model/instant.h"
#include "model/records.h"
#include "model/result.h"

namespace kestro::calendar {

struct IcalDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using IcalPtr = std::unique_ptr<icalcomponent, IcalDeleter>;

// The VCALENDAR of an iCalendar text (a bare VEVENT is wrapped), or an error.
Result<IcalPtr> parseCalendar(const std::string& ics);

// How a time value is anchored.
enum class TimeKind { Date, UTC, Zoned, Floating };

// A DTSTART-like value: the wall time as written, its anchoring and the instant it stands for
// (with the offset it is shown in).
struct TimeValue {
  icaltimetype wall = icaltime_null_time();
  TimeKind kind = TimeKind::Floating;
  icaltimezone* zone = nullptr;  // for Zoned
  std::string tzid;              // for Zoned: the TZID as written, which edits keep
  model::Instant at;
};

// Reads a DATE or DATE-TIME property: DATE at local midnight, "Z" in UTC, TZID in that zone (the
// system's database, a Windows zone name, or the object's VTIMEZONE; a zone none of them places is
// an error), no zone in local time. A missing property reads as the zero instant.
Result<TimeValue> readTime(icalproperty* p);
// The same for one value of a multi-valued or PERIOD property (EXDATE, RDATE).
Result<TimeValue> readTimeValue(icalproperty* p, icaltimetype t);
// The instant of a wall time anchored as v is.
model::Instant anchor(const TimeValue& v, icaltimetype wall);
// The wall time, anchored as v is, of an instant.
icaltimetype wallAt(const TimeValue& v, int64_t unix);
// Shows the instant with the offset v's anchoring has at that moment.
model::Instant shownLike(const TimeValue& v, int64_t unix);

// The end of a VEVENT: DTEND, else DTSTART + DURATION, else a day after a DATE start, else the start.
Result<model::Instant> eventEnd(icalcomponent* vevent);

// Minutes before the start of the VEVENT's first reminder relative to its start, or -1.
int64_t reminderOf(icalcomponent* vevent);
// Adds a VALARM that shows text `minutes` before the start.
void addReminder(icalcomponent* vevent, int64_t minutes, const std::string& text);

// The record of a VEVENT; start and end are left empty when they cannot be read.
model::CalendarEvent toEvent(const std::string& accountID, const std::string& path, icalcomponent* vevent,
                             const std::string& calendarName, const std::string& calendarPath);

// The times an edit asks for. An all-day event is its days (the end exclusive and after the
// start); its instants are then the local midnights of those days.
struct EditTimes {
  model::Instant start, end;
  bool allDay = false;
  icaltimetype startDay = icaltime_null_date(), endDay = icaltime_null_date();
};

// The start and end to write: the start must be RFC 3339, or a "YYYY-MM-DD" date for an all-day
// event ("dată început invalidă: %w"); an end that is unreadable or not after it becomes start + 1
// hour (a day for an all-day event). An RFC 3339 text of an all-day event names its local day.
Result<EditTimes> editTimes(const model::CalendarEvent& ev);

// Writes summary, description, location and the times into the VEVENT, touching only what differs
// from what it holds: an unchanged time keeps its property as written, a changed one keeps its
// TZID (or UTC, or date) form; a DURATION stays a DURATION. A VEVENT without times gets UTC
// times, or dates for an all-day event.
void applyEventFields(icalcomponent* vevent, const EditTimes& t, const model::CalendarEvent& ev);

// Sets a time property to an instant in the form like has (a zoned time keeps its TZID as
// written); a date form takes the local day of the instant.
void setTimeValue(icalproperty* p, const TimeValue& like, int64_t unix);
// Sets a property to a DATE value (VALUE=DATE, no TZID).
void setDateValue(icalproperty* p, icaltimetype day);

// 32 random hex digits and "@kestro".
std::string newUID();

// A VCALENDAR (PRODID, VERSION) holding one new VEVENT with UID, DTSTAMP and the edited fields.
IcalPtr newCalendarObject(const std::string& uid, const EditTimes& t, const model::CalendarEvent& ev);

// The text of a component's first property of that kind (TEXT values unescaped), or empty.
std::string textOf(icalcomponent* c, icalproperty_kind kind);
void removeAll(icalcomponent* c, icalproperty_kind kind);

// RFC 5545 text of the component.
std::string serialize(icalcomponent* c);

// Adds a VTIMEZONE for each TZID the object's events name without defining it (as iCalendar
// requires), from the zone the name is read in; names no rule places are left alone.
void addMissingTimezones(icalcomponent* vcal);

// The serialized form of an edited object with every recurrence rule the edit left alone written
// as the original text had it (libical writes a rule's parts in an order of its own).
std::string keepRuleTexts(const std::string& original, const std::string& serialized);

}  // namespace kestro::calendar
