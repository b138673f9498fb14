// The recurrence cases and the real calendars of ../shared/corpus.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "calendar/expand.h"
#include "calendar/ical_event.h"
#include "caldav_env.h"

namespace kestro::calendar {
namespace {

namespace fs = std::filesystem;

// "19970902T090000", "...Z" or "19970902" as the listing shows it when the local zone is UTC.
std::string shown(const std::string& v) {
  std::string out = v.substr(0, 4) + "-" + v.substr(4, 2) + "-" + v.substr(6, 2) + "T";
  out += v.size() >= 15 ? v.substr(9, 2) + ":" + v.substr(11, 2) + ":" + v.substr(13, 2) : "00:00:00";
  return out + "Z";
}

std::string property(const std::string& name, const std::string& v) {
  return v.size() == 8 ? name + ";VALUE=DATE:" + v : name + ":" + v;
}

struct Case {
  std::string id, dtstart, rrule;
  std::vector<std::string> expected;
  bool error = false;
};

std::vector<Case> loadCases(const fs::path& corpus) {
  std::vector<Case> out;
  const auto lib = nlohmann::json::parse(kestro::testing::readFile(corpus / "calendar/rrule-cases-libical.json"));
  int n = 0;
  for (const auto& c : lib["cases"]) {
    Case k{"libical#" + std::to_string(++n), c["dtstart"], c["rrule"], {}, c.contains("error")};
    for (const auto& i : c["instances"]) k.expected.push_back(i);
    out.push_back(std::move(k));
  }
  const auto du = nlohmann::json::parse(kestro::testing::readFile(corpus / "calendar/rrule-cases-dateutil.json"));
  for (const auto& c : du["cases"]) {
    Case k{"dateutil " + c["name"].get<std::string>(), c["dtstart"], c["rrule"], {}, false};
    for (const auto& i : c["expected"]) k.expected.push_back(i);
    out.push_back(std::move(k));
  }
  return out;
}

// Cases whose expectation we do not follow, because the two suites contradict each other or the
// expectation only mirrors a gap of libical. Each is checked to still differ, so that a change of
// behaviour shows up here.
const std::set<std::string>& disputedCases() {
  static const std::set<std::string> s = {
      // A yearly rule with BYMONTHDAY and no BYMONTH: libical's suite takes the month from
      // DTSTART; the rule expands BYMONTHDAY over every month of the year (dateutil's
      // testYearlyByMonthDay and testYearlyByMonthDayAndWeekDay expect that and pass).
      "libical#77",
      "libical#78",
      // BYWEEKNO alone: dateutil gives every day of the week; libical's suite (#102-#111, #130,
      // #131, #142) takes the weekday from DTSTART, as a rule does for every part it leaves open.
      "dateutil testYearlyByWeekNo",
      // BYWEEKNO with BYMONTH and BYMONTHDAY is a valid rule that libical refuses as not
      // implemented; we expand it.
      "libical#80",
      // INTERVAL=90061: libical's RRULE parser keeps INTERVAL in a short, so the rule reaches us
      // as INTERVAL=24525 and the written value is lost.
      "dateutil testSecondlyIntervalLarge",
  };
  return s;
}

TEST(CalendarCorpus, RecurrenceCasesGiveTheExpectedOccurrences) {
  KESTRO_REQUIRE_CORPUS(corpus);
  testenv::useZone("UTC");
  const auto cases = loadCases(corpus);
  ASSERT_GT(cases.size(), 200u);
  std::vector<std::string> failed;
  for (const auto& c : cases) {
    const std::string ics = testenv::vcal("BEGIN:VEVENT\nUID:case\n" + property("DTSTART", c.dtstart) +
                                          "\nRRULE:" + c.rrule + "\nEND:VEVENT\n");
    auto cal = parseCalendar(ics);
    if (!cal) {
      if (!c.error) failed.push_back(c.id + ": " + cal.error().message());
      continue;
    }
    const auto from = *model::Instant::parse(shown(c.dtstart));
    const auto to = c.expected.empty() ? model::Instant::fromUnix(from.unix + 86400LL * 3660)
                                       : *model::Instant::parse(shown(c.expected.back()));
    ExpandLimits limits;
    limits.perEvent = limits.perListing = 100000;
    std::vector<model::CalendarEvent> events;
    std::vector<std::string> notes;
    expandObject(cal->get(), ObjectSource{}, from, to, limits, events, notes);
    std::vector<std::string> got, want;
    for (const auto& e : events) got.push_back(e.Start);
    for (const auto& i : c.expected) want.push_back(shown(i));
    const bool known = disputedCases().count(c.id) > 0;
    if (c.error) {
      // A rule the grammar refuses leaves the event single.
      if (!known && got.size() > 1)
        failed.push_back(c.id + ": expected the rule to be refused, got " + std::to_string(got.size()));
      if (known && got.size() <= 1) failed.push_back(c.id + " is now refused: remove it from the disputed cases");
      continue;
    }
    if (known && got == want) failed.push_back(c.id + " now passes: remove it from the disputed cases");
    if (!known && got != want) {
      std::string detail = c.id + " [" + c.rrule + " from " + c.dtstart + "]: got " + std::to_string(got.size()) +
                           ", want " + std::to_string(want.size());
      for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const std::string g = i < got.size() ? got[i] : "-", w = i < want.size() ? want[i] : "-";
        if (g != w) {
          detail += "; first difference at " + std::to_string(i) + ": " + g + " vs " + w;
          break;
        }
      }
      failed.push_back(detail);
    }
  }
  std::string all;
  for (const auto& f : failed) all += f + "\n";
  EXPECT_TRUE(failed.empty()) << failed.size() << " cases differ:\n" << all;
}

// Inputs of the corpus that are not calendars on purpose: parser crash reproducers, calendars cut
// short or with broken nesting, and files holding a lone component (VALARM, VTODO, ...) instead
// of a VCALENDAR. They must be refused, without a crash.
const std::set<std::string> kNotCalendars = {
    "calendar/libical/test-data/overlaps.ics", "calendar/libical/test-data/issue252.ics",
    "calendar/libical/test-data/crash.ics", "calendar/libical/test-data/issue339.ics",
    "calendar/libical/test-data/zday.ics", "calendar/libical/test-data/issue251.ics",
    "calendar/libical/test-data/caltime.ics", "calendar/libical/test-data/issue253.ics",
    "calendar/libical/test-data/issue250.ics", "calendar/libical/test-data/get_char_test.ics",
    "calendar/libical/test-data/spanlist.ics", "calendar/libical/test-data/recur-errors.ics",
    "calendar/libical/test-data/malloc.ics", "calendar/libical/src-test/2446.ics",
    "calendar/python-icalendar/tests/todos/example.ics", "calendar/python-icalendar/tests/journals/example.ics",
    "calendar/python-icalendar/tests/freebusy/example.ics",
    "calendar/python-icalendar/tests/timezones/issue_53_tzid_parsed_properly.ics",
    "calendar/python-icalendar/tests/timezones/issue_55_parse_error_on_utc_offset_with_seconds.ics",
    "calendar/python-icalendar/tests/timezones/pacific_fiji.ics",
    "calendar/python-icalendar/tests/timezones/issue_237_brazilia_standard.ics",
    "calendar/python-icalendar/tests/alarms/rfc_5545_end.ics", "calendar/python-icalendar/tests/alarms/example.ics",
    "calendar/python-icalendar/tests/alarms/rfc_5545_absolute_alarm_example.ics",
    "calendar/python-icalendar/tests/alarms/start_date.ics",
    "calendar/python-icalendar/tests/availabilities/rfc_7953_1.ics",
    "calendar/python-icalendar/tests/availabilities/rfc_7953_2.ics",
    "calendar/python-icalendar/tests/calendars/pr_480_summary_with_colon.ics",
    "calendar/python-icalendar/tests/calendars/small_bad_calendar.ics",
    "calendar/python-icalendar/tests/calendars/issue_178_component_with_invalid_name_represented.ics",
    "calendar/python-icalendar/tests/calendars/issue_178_custom_component_contains_other.ics",
    "calendar/python-icalendar/tests/calendars/big_bad_calendar.ics",
};

// Every calendar of the corpus is read and expanded without a crash, and every one that is a
// calendar at all is read.
TEST(CalendarCorpus, RealCalendarsParseAndExpand) {
  KESTRO_REQUIRE_CORPUS(corpus);
  testenv::useZone("Europe/Bucharest");
  size_t files = 0, events = 0;
  std::vector<std::string> unreadable;
  for (const auto& entry : fs::recursive_directory_iterator(corpus / "calendar")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".ics") continue;
    const std::string rel = fs::relative(entry.path(), corpus).string();
    if (rel.find("/zoneinfo/") != std::string::npos) continue;
    ++files;
    auto cal = parseCalendar(kestro::testing::readFile(entry.path()));
    const bool fuzz = rel.find("fuzz") != std::string::npos || kNotCalendars.count(rel) > 0;
    if (!cal) {
      if (!fuzz) unreadable.push_back(rel + ": " + cal.error().message());
      continue;
    }
    ExpandLimits limits;
    std::vector<model::CalendarEvent> out;
    std::vector<std::string> notes;
    ObjectSource src{"acc", rel, "", "Corpus", "/", ""};
    expandObject(cal->get(), src, *model::Instant::parse("1990-01-01T00:00:00Z"),
                 *model::Instant::parse("2030-01-01T00:00:00Z"), limits, out, notes);
    for (const auto& e : out) {
      EXPECT_FALSE(e.Start.empty()) << rel;
      EXPECT_TRUE(model::Instant::parse(e.Start).ok()) << rel << ": " << e.Start;
      EXPECT_TRUE(e.End.empty() || model::Instant::parse(e.End).ok()) << rel << ": " << e.End;
    }
    events += out.size();
  }
  EXPECT_GT(files, 300u);
  EXPECT_GT(events, 1000u);
  std::string all;
  for (const auto& u : unreadable) all += u + "\n";
  EXPECT_TRUE(unreadable.empty()) << all;
}

}  // namespace
}  // namespace kestro::calendar
