// Calendar accounts and the calendar operations of the interface. Every operation reads the
// account afresh, makes a CalDAV client for it and runs under a 30-second limit.
#pragma once

#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"

namespace kestro::service {

class Calendars {
 public:
  explicit Calendars(const Context& ctx) : ctx_(ctx) {}
  Calendars(const Calendars&) = delete;
  Calendars& operator=(const Calendars&) = delete;

  // Tests the connection, keeps the password only in the secret store, saves the record.
  Result<model::CalendarAccount> AddAccount(model::CalendarAccount a);
  Result<std::vector<model::CalendarAccount>> ListAccounts();
  Status DeleteAccount(const std::string& id);
  // Events of every account touching [start, end] (RFC 3339). A calendar or account whose listing
  // failed gives one entry with Error set (and no times) in place of its events.
  Result<std::vector<model::CalendarEvent>> Events(const std::string& start, const std::string& end);
  Status CreateEvent(const std::string& account, const model::CalendarEvent& ev);
  // The event ev stands for; with a recurrence id, that occurrence alone.
  Status UpdateEvent(const model::CalendarEvent& ev);
  // The whole series of ev's occurrence, moved by as much as ev was.
  Status UpdateSeries(const model::CalendarEvent& ev);
  // The whole object (a series with every occurrence).
  Status DeleteEvent(const std::string& account, const std::string& path);
  // Only ev's occurrence of its series.
  Status DeleteOccurrence(const model::CalendarEvent& ev);
  // Every account's calendars with their colours; an account whose calendars can't be listed
  // gives one entry with Error set.
  Result<std::vector<model::CalendarInfo>> ListCalendars();

 private:
  const Context& ctx_;
};

}  // namespace kestro::service
