// Edits inside one calendar object: one occurrence of a series (an override VEVENT with its
// RECURRENCE-ID), the whole series (moved by the offset the user gave, its excluded and extra dates
// and its overrides with it), or one occurrence removed (an EXDATE). Nothing the edit does not
// concern is rewritten: times keep their TZID, unchanged properties stay as written.
#pragma once

#include <libical/ical.h>

#include <string>

#include "calendar/ical_event.h"
#include "model/records.h"
#include "model/result.h"

namespace kestro::calendar {

enum class EditScope {
  Occurrence,  // the VEVENT or the occurrence ev stands for
  Series,      // every occurrence of ev's series
};

// The recurrence id of the occurrence at unix of a series starting at first: its original start
// as an iCalendar value in the form of DTSTART ("20261218T090000" in DTSTART's zone,
// "20261218T090000Z", "20261218").
std::string recurrenceIdText(const TimeValue& first, int64_t unix);

// The first VEVENT of the UID that is no override (the series, or a single event), or null.
icalcomponent* findMaster(icalcomponent* vcal, const std::string& uid);

// Applies ev (texts, times, all-day flag) to the object. With a recurrence id, Occurrence writes
// or updates that occurrence's override; Series edits the series, shifting it by the difference
// between the occurrence's current start and ev's start.
Status editEvent(icalcomponent* vcal, const model::CalendarEvent& ev, EditScope scope);

// Removes ev's occurrence: an EXDATE on the series, and its override goes. True when the object is
// left without any VEVENT (an override without its series was all it held).
Result<bool> removeOccurrence(icalcomponent* vcal, const model::CalendarEvent& ev);

}  // namespace kestro::calendar
