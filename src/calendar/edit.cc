// Creating, changing and deleting events. Writes are conditional on the object's entity tag, so
// a change someone else made meanwhile is reported instead of overwritten; edits only ever touch
// event objects inside this account's own calendars.
#include <ctime>
#include <functional>

#include "calendar/client.h"
#include "calendar/ical_event.h"
#include "calendar/series_edit.h"
#include "model/percent.h"

namespace kestro::calendar {

namespace {

const std::vector<std::string> kPutHeaders = {"Content-Type: text/calendar; charset=utf-8"};

// Lets "/cal/work" and "/cal/work/" compare equal.
std::string withSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// Strips every trailing slash, so "/" becomes empty and a "/name" added to it still starts with a
// single slash.
std::string withoutSlashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

bool success(const HttpReply& r) {
  return r.status >= 200 && r.status < 300;
}

Error conflict(std::string_view context, std::string text = kConflictText) {
  return Error::wrap(context, Error(std::move(text), std::string(kErrConflict)));
}

Error foreignPath(const std::string& path) {
  return Error("calea \"" + path + "\" nu este un eveniment din calendarele acestui cont",
               std::string(errc::kForeignPath));
}

}  // namespace

// Discovery that succeeds without finding a calendar gives an empty list, so nothing can be
// edited. Only a failed discovery, whatever the reason, brings in the endpoint's path.
Result<std::vector<Calendar>> Client::editableCalendars() {
  auto cals = Calendars();
  if (cals) return cals;
  Calendar endpoint;
  endpoint.Path = http_->endpointPath();
  return std::vector<Calendar>{endpoint};
}

// Resolves the path, then compares its parent folder with the calendars. The comparison uses
// decoded text, because the same character may be escaped in one path and plain in the other,
// while the result stays as pathOf gave it, ready for a request. A path that passes the first
// checks costs a full discovery.
Result<std::string> Client::ownObjectPath(const std::string& path) {
  if (path.empty()) return Error("eveniment fără cale (path)");
  const std::string p = http_->pathOf(path, "/");
  if (p.empty()) return foreignPath(path);
  const std::string decoded = model::percentDecode(p);
  if (decoded.back() == '/') return foreignPath(path);  // a collection, not an object
  size_t from = 0;
  // Looks for dot segments after decoding, since an escaped one shows only then. "/a/../b" splits
  // into "", "a" and "..", where it is refused.
  while (from <= decoded.size()) {
    const size_t to = decoded.find('/', from);
    const std::string seg = decoded.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (seg == "." || seg == "..") return foreignPath(path);
    if (to == std::string::npos) break;
    from = to + 1;
  }
  // "/cal/work/x.ics" gives "/cal/work/". The object must lie directly in a calendar, so one in a
  // subfolder is refused.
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
  IcalPtr obj = newCalendarObject(uid, *times, ev);
  icalcomponent* vevent = icalcomponent_get_first_component(obj.get(), ICAL_VEVENT_COMPONENT);
  if (!ev.RRule.empty()) {
    const icalrecurrencetype rule = icalrecurrencetype_from_string(ev.RRule.c_str());
    // libical reports an unreadable rule through this frequency value, not through an exception.
    if (rule.freq == ICAL_NO_RECURRENCE) return Error("regulă de repetare invalidă: \"" + ev.RRule + "\"");
    icalcomponent_add_property(vevent, icalproperty_new_rrule(rule));
  }
  if (ev.Reminder >= 0) {
    // The last value accepted is 40,320 minutes, which is 28 days. 0 is a reminder too, and a
    // negative value means none.
    if (ev.Reminder > 60 * 24 * 28) return Error("memento prea devreme: " + std::to_string(ev.Reminder) + " minute");
    addReminder(vevent, ev.Reminder, ev.Summary);
  }
  // Calendar "/cal/work/" and UID "abc" give "/cal/work/abc.ics". As the name follows from the
  // UID, a second create with the same UID in that calendar meets the same path.
  const std::string objPath = withoutSlashes(calPath) + "/" + model::percentEncode(uid, "@") + ".ics";
  auto headers = kPutHeaders;
  // Allows the PUT only where nothing exists yet; otherwise the server answers 412.
  headers.push_back("If-None-Match: *");
  auto r = http_->request("PUT", objPath, serialize(obj.get()), headers);
  if (!r) return Error::wrap("creare eveniment", r.error(), errc::kCalCreateFailed);
  if (r->status == 412) return conflict("creare eveniment", "în calendar există deja un eveniment cu același UID");
  if (!success(*r)) return Error::wrap("creare eveniment", statusError(*r), errc::kCalCreateFailed);
  return objPath;
}

// Reads, changes and writes back one object, for both update and DeleteOccurrence. change works on
// the parsed tree in place, and its answer picks the final request: DELETE for true, PUT for
// false. Errors from change are returned as they are, without context or code.
Status Client::rewriteObject(const model::CalendarEvent& ev, std::string_view context, std::string_view code,
                             const std::function<Result<bool>(icalcomponent*)>& change) {
  auto objPath = ownObjectPath(ev.Path);
  if (!objPath) return objPath.error();
  auto got = http_->request("GET", *objPath, "", {});
  if (!got) return Error::wrap(context, got.error(), code);
  // An object that can't be read is never replaced by one holding only this event.
  if (!success(*got))
    return Error::wrap(context, Error::wrap("obiectul CalDAV nu poate fi citit", statusError(*got)), code);
  // Catches a change made since the caller got its copy of the event. It needs both tags; when one
  // is unknown, this check is passed over.
  if (!ev.ETag.empty() && !got->etag.empty() && got->etag != ev.ETag) return conflict(context);
  auto vcal = parseCalendar(got->body);
  if (!vcal) return Error::wrap(context, Error::wrap("obiectul CalDAV nu poate fi citit", vcal.error()), code);
  auto empty = change(vcal->get());
  if (!empty) return empty.error();
  addMissingTimezones(vcal->get());

  std::vector<std::string> headers;
  // The tag just read covers the time between this GET and the write; ev's own is used when the
  // GET brought none.
  const std::string etag = !got->etag.empty() ? got->etag : ev.ETag;
  if (!etag.empty()) headers.push_back("If-Match: " + etag);
  Result<HttpReply> r = Error("");
  if (*empty) {
    r = http_->request("DELETE", *objPath, "", headers);
  } else {
    headers.insert(headers.end(), kPutHeaders.begin(), kPutHeaders.end());
    r = http_->request("PUT", *objPath, keepRuleTexts(got->body, serialize(vcal->get())), headers);
  }
  if (!r) return Error::wrap(context, r.error(), code);
  // Tested before success, which would turn the conflict into a general failure.
  if (r->status == 412) return conflict(context);
  if (!success(*r)) return Error::wrap(context, statusError(*r), code);
  return okStatus();
}

Status Client::UpdateEvent(const model::CalendarEvent& ev) {
  return update(ev, EditScope::Occurrence);
}

Status Client::UpdateSeries(const model::CalendarEvent& ev) {
  return update(ev, EditScope::Series);
}

Status Client::update(const model::CalendarEvent& ev, EditScope scope) {
  if (ev.Path.empty()) return Error("eveniment fără cale (path)");
  // Times that editTimes rejects end the call before the first request goes out.
  auto times = editTimes(ev);
  if (!times) return times.error();
  auto objPath = ownObjectPath(ev.Path);
  if (!objPath) return objPath.error();

  // Only an event without a recurrence id is stored anew from ev. An occurrence whose series is
  // gone goes straight to rewriteObject, where the 404 is an error.
  if (ev.RecurrenceID.empty()) {
    // This read only looks for a 404. Any other status is left to rewriteObject, which fetches the
    // object again and works on that later text.
    auto head = http_->request("GET", *objPath, "", {});
    if (!head) return Error::wrap("actualizare eveniment", head.error(), errc::kCalUpdateFailed);
    if (head->status == 404) {
      // Gone from the server: stored anew, unless someone put another object there meanwhile.
      IcalPtr obj = newCalendarObject(ev.UID, *times, ev);
      auto headers = kPutHeaders;
      headers.push_back("If-None-Match: *");
      auto r = http_->request("PUT", *objPath, serialize(obj.get()), headers);
      if (!r) return r.error();
      if (r->status == 412) return conflict("actualizare eveniment");
      if (!success(*r)) return statusError(*r);
      return okStatus();
    }
  }
  return rewriteObject(ev, "actualizare eveniment", errc::kCalUpdateFailed, [&](icalcomponent* vcal) -> Result<bool> {
    auto st = editEvent(vcal, ev, scope);
    if (!st) return st.error();
    // An update never asks for the object's removal, so rewriteObject stores the result with PUT.
    return false;
  });
}

Status Client::DeleteOccurrence(const model::CalendarEvent& ev) {
  if (ev.Path.empty()) return Error("eveniment fără cale (path)");
  // The answer of removeOccurrence goes straight through, so when it is true the whole object is
  // deleted.
  return rewriteObject(ev, "ștergere eveniment", errc::kCalDeleteFailed,
                       [&](icalcomponent* vcal) { return removeOccurrence(vcal, ev); });
}

Status Client::DeleteEvent(const std::string& path) {
  if (path.empty()) return Error("eveniment fără cale (path)");
  auto objPath = ownObjectPath(path);
  if (!objPath) return objPath.error();
  // Only an event object goes: read it first, and delete exactly what was read.
  auto got = http_->request("GET", *objPath, "", {});
  if (!got) return Error::wrap("ștergere eveniment", got.error(), errc::kCalDeleteFailed);
  if (!success(*got)) return Error::wrap("ștergere eveniment", statusError(*got), errc::kCalDeleteFailed);
  auto vcal = parseCalendar(got->body);
  // Refuses text that cannot be parsed as well as an object with no event in it, such as a lone
  // task.
  if (!vcal || !icalcomponent_get_first_component(vcal->get(), ICAL_VEVENT_COMPONENT))
    return Error::wrap("ștergere eveniment",
                       Error("obiectul CalDAV nu este un eveniment", std::string(errc::kCalNotEvent)));
  std::vector<std::string> headers;
  // Ties the DELETE to the text just checked, so a change in between gives 412. Unlike in
  // rewriteObject, the caller passes no earlier tag to compare.
  if (!got->etag.empty()) headers.push_back("If-Match: " + got->etag);
  auto r = http_->request("DELETE", *objPath, "", headers);
  if (!r) return Error::wrap("ștergere eveniment", r.error(), errc::kCalDeleteFailed);
  if (r->status == 412) return conflict("ștergere eveniment");
  if (!success(*r)) return Error::wrap("ștergere eveniment", statusError(*r), errc::kCalDeleteFailed);
  return okStatus();
}

}  // namespace kestro::calendar
