// Recurrence expansion: the occurrences of a calendar object's events within a time range, with
// the rule's dates, the extra dates, the excluded dates and the moved or cancelled occurrences.
#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <string>
#include <vector>

#include "model/instant.h"
#include "model/records.h"

namespace kestro::calendar {

// Where the object comes from; copied into every event.
struct ObjectSource {
  std::string accountID, path, etag, calendarName, calendarPath, color;
};

// Bounds that keep a hostile or mistaken rule (FREQ=SECONDLY with no end) from holding the
// program: occurrences shown per event and per listing, and rule steps tried per event.
struct ExpandLimits {
  size_t perEvent = 5000;
  size_t perListing = 50000;
  size_t stepsPerEvent = 400000;
  size_t used = 0;  // occurrences given so far in this listing
};

// Appends the events of the object's VEVENTs that touch [start, end]; an occurrence counts when
// start - duration <= its start <= end. Texts about cut-short expansions go to notes.
void expandObject(icalcomponent* vcalendar, const ObjectSource& src, const model::Instant& start,
                  const model::Instant& end, ExpandLimits& limits, std::vector<model::CalendarEvent>& out,
                  std::vector<std::string>& notes);

}  // namespace kestro::calendar
