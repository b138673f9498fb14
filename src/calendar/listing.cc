// Listing the events of a time range: one calendar-query per calendar, expanded here (servers
// such as Radicale ignore a request to expand).
#include <ctime>

#include "calendar/client.h"
#include "calendar/expand.h"
#include "calendar/ical_event.h"
#include "calendar/multistatus.h"

namespace kestro::calendar {

namespace {

std::string utcStamp(const model::Instant& t) {
  const std::time_t tt = static_cast<std::time_t>(t.unix);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string queryBody(const model::Instant& start, const model::Instant& end) {
  return R"(<?xml version="1.0" encoding="utf-8"?>)"
         R"(<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/>)"
         R"(<C:calendar-data><C:comp name="VCALENDAR"><C:prop name="PRODID"/><C:prop name="VERSION"/>)"
         R"(<C:comp name="VEVENT"><C:allprop/><C:allcomp/></C:comp>)"
         // Zones the system does not know are placed by the object's own VTIMEZONE.
         R"(<C:comp name="VTIMEZONE"><C:allprop/><C:allcomp/></C:comp></C:comp></C:calendar-data></D:prop>)"
         R"(<C:filter><C:comp-filter name="VCALENDAR"><C:comp-filter name="VEVENT"><C:time-range start=")" +
         utcStamp(start) + R"(" end=")" + utcStamp(end) +
         R"("/></C:comp-filter></C:comp-filter></C:filter></C:calendar-query>)";
}

model::CalendarEvent problem(const std::string& accountID, const Calendar& cal, std::string text) {
  model::CalendarEvent e;
  e.AccountID = accountID;
  e.CalendarName = cal.Name;
  e.CalendarPath = cal.Path;
  e.Color = cal.Color;
  e.Error = std::move(text);
  return e;
}

}  // namespace

std::vector<model::CalendarEvent> Client::listCalendar(const Calendar& cal, const model::Instant& start,
                                                       const model::Instant& end, ExpandLimits& limits) {
  std::vector<model::CalendarEvent> out;
  auto r = http_->request("REPORT", cal.Path, queryBody(start, end),
                          {"Depth: 1", "Content-Type: application/xml; charset=utf-8"});
  if (r && r->status != 207) r = statusError(*r);
  if (!r) {
    out.push_back(problem(accountID_, cal, "calendar query: " + r.error().message()));
    return out;
  }
  auto ms = Multistatus::Parse(r->body);
  if (!ms) {
    out.push_back(problem(accountID_, cal, "calendar query: " + ms.error().message()));
    return out;
  }
  std::vector<std::string> notes;
  size_t unreadable = 0;
  const std::string base = cal.Path.empty() ? http_->endpointPath() : cal.Path;
  for (const auto& resp : ms->responses) {
    const auto data = resp.prop("calendar-data");
    if (!data) continue;
    const std::string ics = data.text().get();
    if (ics.empty()) continue;
    auto vcal = parseCalendar(ics);
    if (!vcal) {
      ++unreadable;
      continue;
    }
    ObjectSource src{accountID_, http_->pathOf(resp.href, base), "", cal.Name, cal.Path, cal.Color};
    if (auto etag = resp.prop("getetag")) src.etag = etag.text().get();
    expandObject(vcal->get(), src, start, end, limits, out, notes);
  }
  if (unreadable > 0) notes.push_back(std::to_string(unreadable) + " obiecte din calendar nu au putut fi citite");
  for (auto& n : notes) out.push_back(problem(accountID_, cal, std::move(n)));
  return out;
}

std::vector<model::CalendarEvent> Client::Events(const model::Instant& start, const model::Instant& end) {
  auto cals = Calendars();
  const bool noCalendars = cals && cals->empty();
  std::vector<Calendar> list;
  if (cals && !cals->empty()) {
    listed_ = *cals;
    list = std::move(*cals);
  } else {
    // The address may point straight at a calendar collection.
    list.push_back(Calendar{});
  }
  ExpandLimits limits;
  std::vector<model::CalendarEvent> out;
  for (const auto& cal : list) {
    auto part = listCalendar(cal, start, end, limits);
    // When the endpoint stood in for a calendar that discovery could not find, its failure
    // is told with the discovery's reason, which says more.
    if (!cals && part.size() == 1 && !part[0].Error.empty()) part[0].Error = cals.error().message();
    // An account without calendars has nothing to show, which is no failure.
    if (noCalendars && part.size() == 1 && !part[0].Error.empty()) part.clear();
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

}  // namespace kestro::calendar
