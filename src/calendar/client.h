// The CalDAV client of one calendar account: discovery of its calendars, listing the events of a
// time range with recurrences expanded, and creating, changing and deleting events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calendar/caldav_http.h"
#include "calendar/series_edit.h"
#include "model/instant.h"
#include "model/records.h"
#include "model/result.h"

namespace kestro::calendar {

struct ExpandLimits;

struct Calendar {
  std::string Path, Name, Description;
  int64_t MaxResourceSize = 0;
  std::vector<std::string> Components;  // supported component set, e.g. "VEVENT"
  std::string Color;                    // the server's calendar-color as "#RRGGBB", or empty
};

// Address as it is used: trimmed; "https://" in front when it has no scheme.
std::string normalizeURL(std::string_view address);

class Client {
 public:
  // Makes the client; sends nothing. A plain-http address is accepted only for a loopback host,
  // since basic authentication would carry the password in the clear.
  static Result<std::unique_ptr<Client>> Connect(const std::string& accountID, const std::string& url,
                                                 const std::string& username, const std::string& password,
                                                 bool insecure);

  // Every request of this client ends by then.
  void setDeadline(std::chrono::steady_clock::time_point deadline) { http_->setDeadline(deadline); }

  // The current user's principal path ("find principal: %w").
  Result<std::string> Principal();
  Result<std::vector<Calendar>> Calendars();
  Result<std::string> DefaultCalendarPath();

  // The events that touch [start, end], recurrences expanded, calendars in the server's order.
  // Never fails as a whole: a calendar whose listing fails gives one entry with Error set.
  std::vector<model::CalendarEvent> Events(const model::Instant& start, const model::Instant& end);
  // The calendars the last Events call found (empty when discovery failed).
  const std::vector<Calendar>& listedCalendars() const { return listed_; }

  // The new object's path.
  Result<std::string> CreateEvent(const std::string& calendarPath, const model::CalendarEvent& ev);
  // Changes the event ev stands for: a single event, or with a recurrence id that one occurrence
  // of its series (its override).
  Status UpdateEvent(const model::CalendarEvent& ev);
  // Changes every occurrence of the series ev's occurrence belongs to (moved by as much as ev was).
  Status UpdateSeries(const model::CalendarEvent& ev);
  // Deletes the whole object, a series with all its occurrences.
  Status DeleteEvent(const std::string& path);
  // Deletes only ev's occurrence of its series.
  Status DeleteOccurrence(const model::CalendarEvent& ev);

  Http& http() { return *http_; }

 private:
  Client() = default;
  // The calendars edits may touch: the discovered ones, or the endpoint itself when discovery
  // fails (an address that points straight at a calendar).
  Result<std::vector<Calendar>> editableCalendars();
  // The object path when it names an event object inside one of the account's calendars.
  Result<std::string> ownObjectPath(const std::string& path);
  Status update(const model::CalendarEvent& ev, EditScope scope);
  // Reads ev's object, lets change edit it (true: nothing is left, so the object goes) and stores
  // it back on the condition that nobody changed it meanwhile.
  // `code` marks the server's refusals (a conflict keeps its own).
  Status rewriteObject(const model::CalendarEvent& ev, std::string_view context, std::string_view code,
                       const std::function<Result<bool>(icalcomponent*)>& change);
  std::vector<model::CalendarEvent> listCalendar(const Calendar& cal, const model::Instant& start,
                                                 const model::Instant& end, ExpandLimits& limits);

  std::string accountID_;
  std::unique_ptr<Http> http_;
  std::vector<Calendar> listed_;
};

// Error text and code of an edit refused because someone changed the object meanwhile.
inline constexpr const char* kConflictText =
    "evenimentul a fost modificat pe server între timp; reîncărcați calendarul și încercați din nou";

}  // namespace kestro::calendar
