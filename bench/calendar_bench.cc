// links: kestro_calendar
// Listing one month of a calendar of 2,000 events (a third of them recurring) on the Radicale of
// scripts/testenv (user cal14, calendar "bench", filled once per run).
//   ListMonth   — Events for June 2024, discovery included (what every calendar view costs).
//   ExpandMonth — the expansion alone, over the same objects already fetched: its share of the above.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "calendar/caldav_http.h"
#include "calendar/client.h"
#include "calendar/expand.h"
#include "calendar/ical_event.h"
#include "calendar/multistatus.h"

namespace cal = kestro::calendar;

namespace {

// The same name is the first segment of the calendar's path and, with "-pw" added, the password,
// so all three change together.
const char* kUser = "cal14";

// An unset variable gives an empty string, which both benchmarks test before they connect; a
// std::string may not be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The parse result is dereferenced untested, so pass well-formed timestamps only.
kestro::model::Instant at(const char* s) { return *kestro::model::Instant::parse(s); }

// The object depends on i alone. For i = 30 the day is 3, the month 2 and the hour 8, giving
// 20240203T080000Z, and 30 % 9 == 3 makes it weekly. Days stop at 28, so each date exists in every
// month.
std::string object(int i) {
  char start[32];
  // Spread over 2024; every third event recurs (daily, weekly or monthly).
  const int day = 1 + i % 28, month = 1 + (i / 28) % 12, hour = 8 + i % 10;
  std::snprintf(start, sizeof start, "2024%02d%02dT%02d0000Z", month, day, hour);
  std::string rule;
  // Multiples of 3 leave 0, 3 or 6 modulo 9, one rule for each. The daily rule ends: from 1
  // January its 60th occurrence is 29 February. The other two have no end, so only the queried
  // window bounds them.
  if (i % 3 == 0) rule = i % 9 == 0 ? "RRULE:FREQ=DAILY;COUNT=60\r\n" : i % 9 == 3 ? "RRULE:FREQ=WEEKLY\r\n" : "RRULE:FREQ=MONTHLY\r\n";
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\nUID:bench-" + std::to_string(i) +
         "\r\nSUMMARY:Event " + std::to_string(i) + "\r\nDTSTART:" + start + "\r\nDURATION:PT45M\r\n" + rule +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The static runs the lambda on the first call only and keeps its answer, so a failed fill is not
// tried again in this process.
bool fill() {
  static const bool done = [] {
    auto h = cal::Http::Open(env("KESTRO_CALDAV_URL"), kUser, std::string(kUser) + "-pw", false);
    if (!h) return false;
    auto& http = **h;
    const std::string path = std::string("/") + kUser + "/bench/";
    // Depth 0 asks about the collection itself; 207 Multi-Status is the WebDAV answer when it
    // exists.
    auto probe = http.request("PROPFIND", path, "", {"Depth: 0"});
    if (probe && probe->status == 207) return true;  // filled by an earlier run of this testenv
    (void)http.request("MKCALENDAR", path, "", {});
    // The answer to MKCALENDAR is ignored, so a calendar that could not be created shows up here
    // as a failed PUT.
    for (int i = 0; i < 2000; ++i)
      if (auto r = http.request("PUT", path + "e" + std::to_string(i) + ".ics", object(i), {"Content-Type: text/calendar"});
          !r || r->status >= 300)
        return false;
    return true;
  }();
  return done;
}

void ListMonth(benchmark::State& state) {
  if (env("KESTRO_CALDAV_URL").empty() || !fill()) {
    state.SkipWithError("Radicale not running (scripts/testenv run ...)");
    return;
  }
  size_t events = 0;
  for (auto _ : state) {
    // Connecting inside the loop is what puts discovery into each measured iteration.
    auto c = cal::Client::Connect("bench", env("KESTRO_CALDAV_URL"), kUser, std::string(kUser) + "-pw", false);
    auto list = (*c)->Events(at("2024-06-01T00:00:00Z"), at("2024-07-01T00:00:00Z"));
    events = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["events"] = static_cast<double>(events);
}

// The REPORT and the parsing of its XML come before the loop and are not timed. parseCalendar is
// inside it, so the figure covers reading the iCalendar text too.
void ExpandMonth(benchmark::State& state) {
  if (env("KESTRO_CALDAV_URL").empty() || !fill()) {
    state.SkipWithError("Radicale not running (scripts/testenv run ...)");
    return;
  }
  auto h = cal::Http::Open(env("KESTRO_CALDAV_URL"), kUser, std::string(kUser) + "-pw", false);
  // The time-range must match the June window given to expandObject below.
  const std::string body =
      R"(<?xml version="1.0"?><C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/><C:calendar-data/></D:prop><C:filter><C:comp-filter name="VCALENDAR"><C:comp-filter name="VEVENT"><C:time-range start="20240601T000000Z" end="20240701T000000Z"/></C:comp-filter></C:comp-filter></C:filter></C:calendar-query>)";
  auto r = (*h)->request("REPORT", std::string("/") + kUser + "/bench/", body, {"Depth: 1"});
  auto ms = cal::Multistatus::Parse(r->body);
  std::vector<std::string> objects;
  for (const auto& resp : ms->responses)
    if (auto d = resp.prop("calendar-data")) objects.push_back(d.text().get());
  size_t events = 0;
  for (auto _ : state) {
    // Fresh for each iteration: out gathers the events of all objects, and would otherwise grow
    // with every pass.
    cal::ExpandLimits limits;
    std::vector<kestro::model::CalendarEvent> out;
    std::vector<std::string> notes;
    for (const auto& ics : objects) {
      auto vcal = cal::parseCalendar(ics);
      cal::expandObject(vcal->get(), cal::ObjectSource{}, at("2024-06-01T00:00:00Z"), at("2024-07-01T00:00:00Z"),
                        limits, out, notes);
    }
    events = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["objects"] = static_cast<double>(objects.size());
  state.counters["events"] = static_cast<double>(events);
}

}  // namespace

BENCHMARK(ListMonth)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ExpandMonth)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
