// links: kestro_calendar
// Recurrence expansion of an arbitrary rule and start (first line: DTSTART's parameters and
// value, the rest: RRULE) under small caps: no crash, no hang, occurrences ascending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "calendar/expand.h"
#include "calendar/ical_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro;
  std::string in(reinterpret_cast<const char*>(data), size);
  // With CR and NUL blanked here and later newlines turned into semicolons below, the input cannot
  // end a content line and add properties of its own: "20240101\nFREQ=DAILY\nCOUNT=3" yields the
  // rule FREQ=DAILY;COUNT=3.
  for (char& c : in)
    if (c == '\r' || c == '\0') c = ' ';
  const auto nl = in.find('\n');
  std::string dtstart = in.substr(0, nl), rrule = nl == std::string::npos ? "" : in.substr(nl + 1);
  for (char& c : rrule)
    if (c == '\n') c = ';';
  // Input that opens with parameters or a colon is kept; anything else, even nothing, becomes the
  // bare value, so 20240101 gives DTSTART:20240101.
  if (dtstart.empty() || (dtstart[0] != ';' && dtstart[0] != ':')) dtstart = ":" + dtstart;
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fuzz//EN\r\nBEGIN:VEVENT\r\nUID:f\r\nDTSTART" +
                          dtstart + "\r\nRRULE:" + rrule + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto cal = calendar::parseCalendar(ics);
  if (!cal) return 0;
  calendar::ExpandLimits limits;
  limits.perEvent = 2000;
  limits.perListing = 4000;
  limits.stepsPerEvent = 50000;
  std::vector<model::CalendarEvent> out;
  std::vector<std::string> notes;
  // The window runs from the start of 2000 to the start of 2030, UTC.
  calendar::expandObject(cal->get(), calendar::ObjectSource{}, model::Instant::fromUnix(946684800),
                         model::Instant::fromUnix(1893456000), limits, out, notes);
  if (out.size() > limits.perListing) abort();
  int64_t last = INT64_MIN;
  for (const auto& e : out) {
    auto at = model::Instant::parse(e.Start);
    // Equal starts abort too, so a duplicated occurrence counts as a failure, as does a Start that
    // does not parse back.
    if (!at.ok() || at->unix <= last) abort();
    last = at->unix;
  }
  return 0;
}
