/*
 * Keeps CalDAV accounts and passes event operations on to their servers. Each operation reads the
 * account's record, builds a new client with the password from the keyring and makes its calls
 * within one time limit. Operations on a single event return the first error, whereas the two that
 * go through all accounts turn an account's failure into an entry with an error text, so one
 * broken server doesn't hide the others. Calendars without a colour of their own get one from the
 * shared palette.
 */
#include "service/calendar_ops.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "auth/secret_store.h"
#include "calendar/client.h"
#include "model/instant.h"
#include "service/accounts.h"
#include "storage/kv.h"

namespace kestro::service {

namespace {

// One deadline for all that a client does, not for each request. Events and ListCalendars go
// through the accounts in turn, each with its own limit, so several silent servers add up.
constexpr auto kCalendarTimeLimit = std::chrono::seconds(30);

Result<std::unique_ptr<calendar::Client>> calClient(const model::CalendarAccount& a) {
  auto password = auth::GetSecret(a.ID, auth::kKindPassword);
  // A keyring that can't be read must not turn into a login without password.
  if (!password)
    return Error::wrap("parola calendarului " + a.ID + " nu poate fi citită din keychain", password.error(),
                       errc::kCalPasswordUnreadable);
  auto c = calendar::Client::Connect(a.ID, a.URL, a.Username, *password, a.Insecure);
  if (!c) return c.error();
  (*c)->setDeadline(std::chrono::steady_clock::now() + kCalendarTimeLimit);
  return c;
}

// Looks like an event so that it can travel in the same list; a filled Error tells it apart.
model::CalendarEvent accountProblem(const model::CalendarAccount& a, const std::string& text) {
  model::CalendarEvent e;
  e.AccountID = a.ID;
  e.CalendarName = a.Name;
  e.Color = a.Color;
  e.Error = text;
  return e;
}

// The colour of each of an account's calendars: the server's own, else (in the order of their
// paths, so that it stays the same from one run to the next) the account's colour for the first
// and the palette's next colours not yet taken for the others.
std::map<std::string, std::string> calendarColors(const model::CalendarAccount& a,
                                                  const std::vector<calendar::Calendar>& cals) {
  std::map<std::string, std::string> out;
  std::set<std::string> taken;
  // The servers' colours are collected before any is given out, so that a made-up choice can't
  // take one that a later calendar brings along.
  for (const auto& c : cals)
    if (!c.Color.empty()) {
      out[c.Path] = c.Color;
      taken.insert(c.Color);
    }
  const auto& palette = colorPalette();
  // The search begins at the account's own place in the palette, or at the first entry when its
  // colour isn't there.
  size_t next = 0;
  for (size_t i = 0; i < palette.size(); ++i)
    if (palette[i] == a.Color) next = i;
  std::vector<std::string> paths;
  for (const auto& c : cals)
    if (c.Color.empty()) paths.push_back(c.Path);
  std::sort(paths.begin(), paths.end());
  bool first = true;
  for (const auto& p : paths) {
    // For an account coloured "#107C10" (entry 1) with three plain calendars, the first path gets
    // that colour, the second finds entry 1 taken and gets entry 2, and the third gets entry 3.
    std::string color = first && !a.Color.empty() && !taken.count(a.Color) ? a.Color : "";
    // next is not reset between calendars, so each search goes on where the last one ended; after
    // a full turn of the palette without a free colour it gives up.
    for (size_t tries = 0; color.empty() && tries < palette.size(); ++tries, ++next)
      if (!taken.count(palette[next % palette.size()])) color = palette[next % palette.size()];
    if (color.empty()) color = palette[next++ % palette.size()];  // more calendars than colours
    first = false;
    taken.insert(color);
    out[p] = color;
  }
  return out;
}

}  // namespace

// The password is stored, and then the record saved, only after the server has answered for the
// principal, so a failed connection leaves nothing behind.
Result<model::CalendarAccount> Calendars::AddAccount(model::CalendarAccount a) {
  if (a.URL.empty() || a.Username.empty())
    return Error("URL și utilizator sunt obligatorii", std::string(errc::kCalFieldsRequired));
  if (a.ID.empty()) {
    // Unique among mail and calendar accounts alike.
    const std::string base = slug(a.Username).empty() ? "account" : slug(a.Username);
    // A candidate must be free in both stores. If a mail account "work" exists, "cal-work" is
    // passed over even when free, and the result is "cal-work-2". An error other than not found
    // ends the search, since it doesn't show that the name is free.
    for (uint64_t n = 1;; ++n) {
      const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
      auto mail = ctx_.kv.GetAccount(candidate);
      if (!mail && !mail.error().is(errc::kNotFound)) return mail.error();
      auto cal = ctx_.kv.GetCalendarAccount("cal-" + candidate);
      if (!cal && !cal.error().is(errc::kNotFound)) return cal.error();
      if (!mail && !cal) {
        a.ID = "cal-" + candidate;
        break;
      }
    }
  }
  if (a.Name.empty()) a.Name = a.Username;
  // The sum runs over the whole identifier, "cal-" included, so the colour can differ from that of
  // a mail account with the same base. Colours in use are not looked at here.
  if (a.Color.empty()) a.Color = accountColor(a.ID);

  auto client = calendar::Client::Connect(a.ID, a.URL, a.Username, a.Password, a.Insecure);
  if (!client) return client.error();
  (*client)->setDeadline(std::chrono::steady_clock::now() + kCalendarTimeLimit);
  if (auto p = (*client)->Principal(); !p)
    return Error::wrap("conectare CalDAV eșuată", p.error(), errc::kCalConnectFailed);

  if (!a.Password.empty()) {
    // As for mail accounts: without its password stored the account would not work later.
    auto st = auth::SetSecret(a.ID, auth::kKindPassword, a.Password);
    if (!st) return st.error();
  }
  a.Password.clear();
  auto saved = ctx_.kv.SaveCalendarAccount(a);
  if (!saved) return saved.error();
  return a;
}

Result<std::vector<model::CalendarAccount>> Calendars::ListAccounts() {
  auto list = ctx_.kv.ListCalendarAccounts();
  if (!list) return list.error();
  for (auto& a : *list) a.Password.clear();
  return list;
}

// A password that can't be deleted doesn't keep the record from going; only the record's status is
// returned.
Status Calendars::DeleteAccount(const std::string& id) {
  (void)auth::DeleteSecret(id, auth::kKindPassword);
  return ctx_.kv.DeleteCalendarAccount(id);
}

// Bad bounds or an unreadable account list fail the whole call, and the bounds are checked before
// any server is contacted. Events come out grouped by account, in the order of the account list.
Result<std::vector<model::CalendarEvent>> Calendars::Events(const std::string& start, const std::string& end) {
  auto from = model::Instant::parse(start);
  if (!from) return Error::wrap("dată început invalidă", from.error());
  auto to = model::Instant::parse(end);
  if (!to) return Error::wrap("dată sfârșit invalidă", to.error());
  auto accounts = ctx_.kv.ListCalendarAccounts();
  if (!accounts) return accounts.error();
  std::vector<model::CalendarEvent> out;
  for (const auto& a : *accounts) {
    auto client = calClient(a);
    if (!client) {
      out.push_back(accountProblem(a, client.error().message()));
      continue;
    }
    auto events = (*client)->Events(*from, *to);
    // Must follow the Events call, since it uses the calendars that the client listed on the way.
    const auto colors = calendarColors(a, (*client)->listedCalendars());
    for (auto& ev : events) {
      // The event's own colour wins, then its calendar's, then the account's. The last also covers
      // error entries that belong to no calendar.
      if (ev.Color.empty())
        if (auto it = colors.find(ev.CalendarPath); it != colors.end()) ev.Color = it->second;
      if (ev.Color.empty()) ev.Color = a.Color;
      // A failure that is not one calendar's (the server unreachable, discovery refused) is the
      // account's: named so the user can tell which one.
      if (!ev.Error.empty() && ev.CalendarPath.empty() && ev.CalendarName.empty()) ev.CalendarName = a.Name;
      out.push_back(std::move(ev));
    }
  }
  return out;
}

Status Calendars::CreateEvent(const std::string& account, const model::CalendarEvent& ev) {
  auto a = ctx_.kv.GetCalendarAccount(account);
  if (!a) return a.error();
  auto client = calClient(*a);
  if (!client) return client.error();
  // The path of the new event is dropped, so a caller who needs it has to fetch the events again.
  auto path = (*client)->CreateEvent(ev.CalendarPath, ev);
  if (!path) return path.error();
  return okStatus();
}

// The account comes from the event itself, so ev must carry the AccountID that it was listed with;
// the same holds for UpdateSeries and DeleteOccurrence.
Status Calendars::UpdateEvent(const model::CalendarEvent& ev) {
  auto a = ctx_.kv.GetCalendarAccount(ev.AccountID);
  if (!a) return a.error();
  auto client = calClient(*a);
  if (!client) return client.error();
  return (*client)->UpdateEvent(ev);
}

Status Calendars::UpdateSeries(const model::CalendarEvent& ev) {
  auto a = ctx_.kv.GetCalendarAccount(ev.AccountID);
  if (!a) return a.error();
  auto client = calClient(*a);
  if (!client) return client.error();
  return (*client)->UpdateSeries(ev);
}

Status Calendars::DeleteOccurrence(const model::CalendarEvent& ev) {
  auto a = ctx_.kv.GetCalendarAccount(ev.AccountID);
  if (!a) return a.error();
  auto client = calClient(*a);
  if (!client) return client.error();
  return (*client)->DeleteOccurrence(ev);
}

Result<std::vector<model::CalendarInfo>> Calendars::ListCalendars() {
  auto accounts = ctx_.kv.ListCalendarAccounts();
  if (!accounts) return accounts.error();
  std::vector<model::CalendarInfo> out;
  for (const auto& a : *accounts) {
    // Serves twice: with Error filled it stands for an account that failed, and with Error still
    // empty it is the base that each calendar's entry is copied from.
    model::CalendarInfo problem;
    problem.AccountID = a.ID;
    problem.AccountName = a.Name.empty() ? a.Username : a.Name;
    problem.Color = a.Color;
    auto client = calClient(a);
    if (!client) {
      problem.Error = client.error().message();
      out.push_back(problem);
      continue;
    }
    auto cals = (*client)->Calendars();
    if (!cals) {
      problem.Error = cals.error().message();
      out.push_back(problem);
      continue;
    }
    // Worked out over all the calendars, before those without events are left out, so one that
    // isn't shown still uses up a colour.
    const auto colors = calendarColors(a, *cals);
    for (const auto& c : *cals) {
      // Only calendars that hold events can take a new one.
      if (!c.Components.empty() && std::find(c.Components.begin(), c.Components.end(), "VEVENT") == c.Components.end())
        continue;
      model::CalendarInfo info = problem;
      info.Path = c.Path;
      info.Name = c.Name.empty() ? c.Path : c.Name;
      // at() can't throw here, because calendarColors gives a colour to each calendar of the list
      // it was handed.
      info.Color = colors.at(c.Path);
      out.push_back(std::move(info));
    }
  }
  return out;
}

// A path alone doesn't tell which server it belongs to, so the account is passed beside it.
Status Calendars::DeleteEvent(const std::string& account, const std::string& path) {
  auto a = ctx_.kv.GetCalendarAccount(account);
  if (!a) return a.error();
  auto client = calClient(*a);
  if (!client) return client.error();
  return (*client)->DeleteEvent(path);
}

}  // namespace kestro::service
