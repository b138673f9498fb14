// Creating, changing and deleting events. Writes are conditional on the object's entity tag, so
// a change someone else made meanwhile is reported instead of overwritten; edits only ever touch
// event objects inside this account's own calendars.
#include <ctime>

#include "calendar/client.h"
#include "calendar/ical_event.h"
#include "model/percent.h"

namespace kestro::calendar {

namespace {

const std::vector<std::string> kPutHeaders = {"Content-Type: text/calendar; charset=utf-8"};

std::string withSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

std::string withoutSlashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

bool success(const HttpReply& r) { return r.status >= 200 && r.status < 300; }

Error conflict(std::string_view context, std::string text = kConflictText) {
  return Error::wrap(context, Error(std::move(text), std::string(kErrConflict)));
}

Error foreignPath(const std::string& path) {
  return Error("calea \"" + path + "\" nu este un eveniment din calendarele acestui cont",
               std::string(errc::kForeignPath));
}

// The event to edit: the series itself (no RECURRENCE-ID) among those of the UID, else the
// first of the UID; none when no VEVENT carries the UID.
icalcomponent* findEvent(icalcomponent* vcal, const std::string& uid) {
  icalcomponent* firstMatch = nullptr;
  for (icalcomponent* c = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT)) {
    icalproperty* p = icalcomponent_get_first_property(c, ICAL_UID_PROPERTY);
    const char* u = p ? icalproperty_get_uid(p) : nullptr;
    if (uid != (u ? u : "")) continue;
    if (!icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) return c;
    if (!firstMatch) firstMatch = c;
  }
  return firstMatch;
}

}  // namespace

Result<std::vector<Calendar>> Client::editableCalendars() {
  auto cals = Calendars();
  if (cals) return cals;
  Calendar endpoint;
  endpoint.Path = http_->endpointPath();
  return std::vector<Calendar>{endpoint};
}

Result<std::string> Client::ownObjectPath(const std::string& path) {
  if (path.empty()) return Error("eveniment fără cale (path)");
  const std::string p = http_->pathOf(path, "/");
  if (p.empty()) return foreignPath(path);
  const std::string decoded = model::percentDecode(p);
  if (decoded.back() == '/') return foreignPath(path);  // a collection, not an object
  size_t from = 0;
  while (from <= decoded.size()) {
    const size_t to = decoded.find('/', from);
    const std::string seg = decoded.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (seg == "." || seg == "..") return foreignPath(path);
    if (to == std::string::npos) break;
    from = to + 1;
  }
  const std::string parent = decoded.substr(0, decoded.rfind('/') + 1);
  auto cals = editableCalendars();
  if (!cals) return cals.error();
  for (const auto& c : *cals)
    if (withSlash(model::percentDecode(c.Path)) == parent) return p;
  return foreignPath(path);
}

Result<std::string> Client::CreateEvent(const std::string& calendarPath, const model::CalendarEvent& ev) {
  std::string calPath;
  if (calendarPath.empty()) {
    auto def = DefaultCalendarPath();
    if (!def) return def.error();
    calPath = *def;
  } else {
    auto cals = editableCalendars();
    if (!cals) return cals.error();
    const std::string want = withSlash(model::percentDecode(http_->pathOf(calendarPath, "/")));
    for (const auto& c : *cals)
      if (withSlash(model::percentDecode(c.Path)) == want) calPath = c.Path;
    if (calPath.empty())
      return Error("calendarul \"" + calendarPath + "\" nu aparține acestui cont", std::string(errc::kForeignPath));
  }
  auto times = editTimes(ev);
  if (!times) return times.error();
  const std::string uid = ev.UID.empty() ? newUID() : ev.UID;
  IcalPtr obj = newCalendarObject(uid, times->first, times->second, ev);
  const std::string objPath = withoutSlashes(calPath) + "/" + model::percentEncode(uid, "@") + ".ics";
  auto headers = kPutHeaders;
  headers.push_back("If-None-Match: *");
  auto r = http_->request("PUT", objPath, serialize(obj.get()), headers);
  if (!r) return Error::wrap("creare eveniment", r.error());
  if (r->status == 412) return conflict("creare eveniment", "în calendar există deja un eveniment cu același UID");
  if (!success(*r)) return Error::wrap("creare eveniment", statusError(*r));
  return objPath;
}

Status Client::UpdateEvent(const model::CalendarEvent& ev) {
  if (ev.Path.empty()) return Error("eveniment fără cale (path)");
  auto times = editTimes(ev);
  if (!times) return times.error();
  auto objPath = ownObjectPath(ev.Path);
  if (!objPath) return objPath.error();

  auto got = http_->request("GET", *objPath, "", {});
  if (!got) return Error::wrap("actualizare eveniment", got.error());
  if (got->status == 404) {
    // Gone from the server: stored anew, unless someone put another object there meanwhile.
    IcalPtr obj = newCalendarObject(ev.UID, times->first, times->second, ev);
    auto headers = kPutHeaders;
    headers.push_back("If-None-Match: *");
    auto r = http_->request("PUT", *objPath, serialize(obj.get()), headers);
    if (!r) return r.error();
    if (r->status == 412) return conflict("actualizare eveniment");
    if (!success(*r)) return statusError(*r);
    return okStatus();
  }
  // An object that can't be read is never replaced by one holding only this event.
  if (!success(*got))
    return Error::wrap("actualizare eveniment", Error::wrap("obiectul CalDAV nu poate fi citit", statusError(*got)));
  if (!ev.ETag.empty() && !got->etag.empty() && got->etag != ev.ETag) return conflict("actualizare eveniment");
  auto vcal = parseCalendar(got->body);
  if (!vcal) return Error::wrap("actualizare eveniment", Error::wrap("obiectul CalDAV nu poate fi citit", vcal.error()));
  icalcomponent* vevent = findEvent(vcal->get(), ev.UID);
  if (!vevent) return Error("evenimentul nu a fost găsit în obiectul CalDAV");

  applyEventFields(vevent, times->first, times->second, ev);
  while (icalproperty* p = icalcomponent_get_first_property(vevent, ICAL_LASTMODIFIED_PROPERTY)) {
    icalcomponent_remove_property(vevent, p);
    icalproperty_free(p);
  }
  icalcomponent_add_property(vevent, icalproperty_new_lastmodified(icaltime_from_timet_with_zone(
                                         std::time(nullptr), 0, icaltimezone_get_utc_timezone())));

  auto headers = kPutHeaders;
  const std::string etag = !got->etag.empty() ? got->etag : ev.ETag;
  if (!etag.empty()) headers.push_back("If-Match: " + etag);
  auto r = http_->request("PUT", *objPath, serialize(vcal->get()), headers);
  if (!r) return Error::wrap("actualizare eveniment", r.error());
  if (r->status == 412) return conflict("actualizare eveniment");
  if (!success(*r)) return Error::wrap("actualizare eveniment", statusError(*r));
  return okStatus();
}

Status Client::DeleteEvent(const std::string& path) {
  if (path.empty()) return Error("eveniment fără cale (path)");
  auto objPath = ownObjectPath(path);
  if (!objPath) return objPath.error();
  // Only an event object goes: read it first, and delete exactly what was read.
  auto got = http_->request("GET", *objPath, "", {});
  if (!got) return Error::wrap("ștergere eveniment", got.error());
  if (!success(*got)) return Error::wrap("ștergere eveniment", statusError(*got));
  auto vcal = parseCalendar(got->body);
  if (!vcal || !icalcomponent_get_first_component(vcal->get(), ICAL_VEVENT_COMPONENT))
    return Error::wrap("ștergere eveniment", Error("obiectul CalDAV nu este un eveniment"));
  std::vector<std::string> headers;
  if (!got->etag.empty()) headers.push_back("If-Match: " + got->etag);
  auto r = http_->request("DELETE", *objPath, "", headers);
  if (!r) return Error::wrap("ștergere eveniment", r.error());
  if (r->status == 412) return conflict("ștergere eveniment");
  if (!success(*r)) return Error::wrap("ștergere eveniment", statusError(*r));
  return okStatus();
}

}  // namespace kestro::calendar
