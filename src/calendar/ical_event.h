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
  model::Instant at;
};

// Reads a DATE or DATE-TIME property: DATE at local midnight, "Z" in UTC, TZID in that zone of the
// system's database (an unknown name is an error), no zone in local time. A missing property reads
// as the zero instant.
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

// The record of a VEVENT; start and end are left empty when they cannot be read.
model::CalendarEvent toEvent(const std::string& accountID, const std::string& path, icalcomponent* vevent,
                             const std::string& calendarName, const std::string& calendarPath);

// Writes summary, description, location and the times into the VEVENT; a DURATION goes (the
// written DTEND replaces it), every other property stays.
void applyEventFields(icalcomponent* vevent, const model::Instant& start, const model::Instant& end,
                      const model::CalendarEvent& ev);

// 32 random hex digits and "@kestro".
std::string newUID();

// The start and end to write: the start must be RFC 3339 ("dată început invalidă: %w"); an end
// that is unreadable or not after it becomes start + 1 hour.
Result<std::pair<model::Instant, model::Instant>> editTimes(const model::CalendarEvent& ev);

// A VCALENDAR (PRODID, VERSION) holding one new VEVENT with UID, DTSTAMP and the edited fields.
IcalPtr newCalendarObject(const std::string& uid, const model::Instant& start, const model::Instant& end,
                          const model::CalendarEvent& ev);

// RFC 5545 text of the component.
std::string serialize(icalcomponent* c);

}  // namespace kestro::calendar
