/*
 * Resolves a TZID by trying sources in a fixed order: the name itself, its Windows mapping, then
 * the definition inside the calendar. Both names go through builtin, so a name found there wins
 * over a VTIMEZONE of the same TZID. The zones returned stay owned by libical or by the calendar
 * and are not for the caller to free.
 */
#include "calendar/zones.h"

#include <unicode/ucal.h>
#include <unicode/ustring.h>

namespace kestro::calendar {

namespace {

constexpr std::string_view kBuiltinPrefix = "/freeassociation.sourceforge.net/";

icaltimezone* builtin(std::string_view name) {
  std::string n(name);
  if (n.starts_with(kBuiltinPrefix)) n = n.substr(kBuiltinPrefix.size());
  // Five spellings share libical's one UTC zone.
  if (n == "UTC" || n == "Etc/UTC" || n == "Z" || n == "GMT" || n == "Etc/GMT") return icaltimezone_get_utc_timezone();
  return icaltimezone_get_builtin_timezone(n.c_str());
}

// The VCALENDAR a property belongs to, through its VEVENT.
icalcomponent* calendarOf(icalproperty* p) {
  if (!p) return nullptr;
  icalcomponent* c = icalproperty_get_parent(p);
  while (c && icalcomponent_isa(c) != ICAL_VCALENDAR_COMPONENT) c = icalcomponent_get_parent(c);
  return c;
}

}  // namespace

std::string ianaForWindowsZone(std::string_view windowsName) {
  // UTF-8 never yields more UTF-16 units than it has bytes, so 128 bytes fit the 160 units of win.
  if (windowsName.empty() || windowsName.size() > 128) return {};
  UChar win[160];
  int32_t winLen = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strFromUTF8(win, 160, &winLen, windowsName.data(), static_cast<int32_t>(windowsName.size()), &st);
  if (U_FAILURE(st)) return {};
  UChar id[128];
  // ICU calls return at once when handed a failed status, so each starts from a clean one.
  st = U_ZERO_ERROR;
  const int32_t len = ucal_getTimeZoneIDForWindowsID(win, winLen, nullptr, id, 128, &st);
  if (U_FAILURE(st) || len <= 0) return {};
  char out[256];
  int32_t outLen = 0;
  st = U_ZERO_ERROR;
  u_strToUTF8(out, sizeof out, &outLen, id, len, &st);
  if (U_FAILURE(st)) return {};
  return std::string(out, static_cast<size_t>(outLen));
}

icaltimezone* zoneForTZID(std::string_view tzid, icalproperty* p) {
  if (tzid.empty()) return nullptr;
  if (icaltimezone* z = builtin(tzid)) return z;
  const std::string iana = ianaForWindowsZone(tzid);
  if (!iana.empty())
    if (icaltimezone* z = builtin(iana)) return z;
  // The object's own definition; libical keeps the VTIMEZONEs of a VCALENDAR by their TZID.
  if (icalcomponent* cal = calendarOf(p)) {
    const std::string name(tzid);
    // Looked up by the TZID exactly as written, with any prefix kept.
    if (icaltimezone* z = icalcomponent_get_timezone(cal, name.c_str())) return z;
  }
  return nullptr;
}

}  // namespace kestro::calendar
