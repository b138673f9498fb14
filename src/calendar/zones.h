// Time zones named by a TZID: the system's database, Windows zone names (as Exchange writes them)
// through ICU's mapping, and otherwise the VTIMEZONE the object itself carries.
#pragma once

#include <libical/ical.h>

#include <string>
#include <string_view>

namespace kestro::calendar {

// The IANA name ICU gives a Windows zone name ("W. Europe Standard Time" -> "Europe/Berlin"), or
// an empty text when it knows none.
std::string ianaForWindowsZone(std::string_view windowsName);

// The zone of a TZID as written by the property p (whose VCALENDAR may hold the VTIMEZONE); null
// when no rule places it. UTC names give libical's UTC zone.
icaltimezone* zoneForTZID(std::string_view tzid, icalproperty* p);

}  // namespace kestro::calendar
