// Calendar accounts and the calendar operations of the Service, against Radicale.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "auth/secret_store.h"
#include "calendar/caldav_http.h"
#include "service/accounts.h"
#include "service_env.h"
#include "storage/kv.h"

namespace kestro::service {
namespace {

using testenv::Env;

// Empty when the variable is not set, so tests call this after KESTRO_REQUIRE_SERVERS.
std::string caldavURL() {
  return kestro::testing::testenvVar("KESTRO_CALDAV_URL").value_or("");
}

// Follows the test server's rule for passwords: user cal12 logs in with cal12-pw. ID, Name and
// Color stay empty, so AddCalendarAccount has to derive them unless a test fills them in.
model::CalendarAccount calAccount(const std::string& user) {
  model::CalendarAccount a;
  a.URL = caldavURL();
  a.Username = user;
  a.Password = user + "-pw";
  return a;
}

// Calendar "Work" of the user, emptied, holding the given objects (name -> iCalendar).
void freshWork(const std::string& user, const std::vector<std::pair<std::string, std::string>>& objects) {
  // This helper returns void because the ASSERT macros leave the function they stand in with a
  // plain return.
  auto h = calendar::Http::Open(caldavURL(), user, user + "-pw", false);
  ASSERT_TRUE(h.ok());
  auto& http = **h;
  (void)http.request("DELETE", "/" + user + "/work/", "", {});
  // The result of the DELETE before this is ignored, as the calendar may not exist yet. The 201
  // here is what proves a new, empty calendar, because MKCALENDAR fails on a path that is already
  // taken.
  auto mk = http.request(
      "MKCALENDAR", "/" + user + "/work/",
      R"(<?xml version="1.0" encoding="utf-8"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop><D:displayname>Work</D:displayname></D:prop></D:set></C:mkcalendar>)",
      {"Content-Type: application/xml"});
  ASSERT_TRUE(mk.ok());
  ASSERT_EQ(mk->status, 201);
  // Each object is given as a bare component and wrapped in a VCALENDAR here, so its text has to
  // end with CRLF for END:VCALENDAR to start on a line of its own.
  for (const auto& [name, ics] : objects) {
    auto r = http.request("PUT", "/" + user + "/work/" + name,
                          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\n" + ics + "END:VCALENDAR\r\n",
                          {"Content-Type: text/calendar"});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 201);
  }
}

TEST(ServiceCalendar, AddListDeleteAccounts) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto in = calAccount("cal09");
  in.Username = "cal09";
  auto a = env.svc->AddCalendarAccount(in);
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The identifier is the user name with "cal-" in front: cal09 becomes cal-cal09. The name falls
  // back to the user name, and the colour is computed from the identifier, not from the user name.
  EXPECT_EQ(a->ID, "cal-cal09");
  EXPECT_EQ(a->Name, "cal09");
  EXPECT_EQ(a->Color, accountColor("cal-cal09"));
  EXPECT_EQ(a->Password, "");
  EXPECT_EQ(a->URL, caldavURL());
  // Calendar passwords are stored under the same kind as mail passwords, so the account identifier
  // is what keeps the entries apart.
  EXPECT_EQ(*auth::GetSecret("cal-cal09", auth::kKindPassword), "cal09-pw");
  EXPECT_EQ(env.svc->context().kv.GetCalendarAccount("cal-cal09")->Password, "");

  // The same user again gets an identifier of its own instead of replacing the first account.
  in.Name = "Second";
  in.Color = "#123456";
  auto b = env.svc->AddCalendarAccount(in);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->ID, "cal-cal09-2");
  EXPECT_EQ(b->Name, "Second");
  EXPECT_EQ(b->Color, "#123456");

  auto list = env.svc->ListCalendarAccounts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  for (const auto& x : *list) EXPECT_EQ(x.Password, "");
  // The password key stays in the JSON with an empty value; it is not left out.
  const std::string json = model::encode((*list)[0]);
  EXPECT_NE(json.find("\"password\":\"\""), std::string::npos) << json;

  ASSERT_TRUE(env.svc->DeleteCalendarAccount(b->ID).ok());
  // A deleted secret reads as an empty value, not as an error.
  EXPECT_EQ(*auth::GetSecret(b->ID, auth::kKindPassword), "");
  EXPECT_TRUE(env.svc->DeleteCalendarAccount("never-existed").ok());
  ASSERT_TRUE(env.svc->DeleteCalendarAccount(a->ID).ok());
  EXPECT_TRUE(env.svc->ListCalendarAccounts()->empty());
}

TEST(ServiceCalendar, AddingIsRefusedForBadInput) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  model::CalendarAccount empty;
  auto e = env.svc->AddCalendarAccount(empty);
  // The text is for people and the code is for callers, so both are pinned.
  EXPECT_EQ(e.error().message(), "URL și utilizator sunt obligatorii");
  EXPECT_EQ(e.error().code(), errc::kCalFieldsRequired);

  auto wrong = calAccount("cal10");
  wrong.Password = "nope";
  auto w = env.svc->AddCalendarAccount(wrong);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "conectare CalDAV eșuată: find principal: 401 Unauthorized");
  // The page is given the code and the server's words as the detail.
  ASSERT_NE(w.error().coded(), nullptr);
  EXPECT_EQ(w.error().coded()->code(), errc::kCalConnectFailed);
  EXPECT_EQ(w.error().coded()->cause()->message(), "find principal: 401 Unauthorized");

  auto clear = calAccount("cal10");
  clear.URL = "http://dav.example.org/";
  auto c = env.svc->AddCalendarAccount(clear);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("https://"), std::string::npos) << c.error().message();
  ASSERT_NE(c.error().coded(), nullptr);
  EXPECT_EQ(c.error().coded()->code(), errc::kCalPlainHttp);

  auto offline = calAccount("cal10");
  offline.URL = "http://127.0.0.1:1/";
  auto o = env.svc->AddCalendarAccount(offline);
  ASSERT_FALSE(o.ok());
  // Only the prefix is compared, because the rest is the description of the connection error and
  // can differ between systems.
  EXPECT_EQ(o.error().message().rfind("conectare CalDAV eșuată: find principal: ", 0), 0u) << o.error().message();
  EXPECT_TRUE(o.error().is(errc::kCalConnectFailed));
  EXPECT_TRUE(env.svc->ListCalendarAccounts()->empty());
}

// As with mail accounts, an account whose password can't be kept is not added. (ctest runs each
// test in a process of its own, so libsecret meets this bus first.)
TEST(ServiceCalendar, AddingFailsWhenTheSecretStoreRefuses) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  env.setVar("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + env.dir.str() + "/no-bus");
  auth::setSecretTimeout(std::chrono::milliseconds(500));
  // The server, user and password are all valid, so the failure comes from storing the secret, and
  // the empty list below shows that no record is left behind without its password.
  auto a = env.svc->AddCalendarAccount(calAccount("cal11"));
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(env.svc->ListCalendarAccounts()->empty());
}

TEST(ServiceCalendar, EventsOfAllAccountsWithAnOfflineOneReported) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  // The rule yields two events, on 1 and 2 March, both inside the month queried below.
  freshWork("cal12", {{"a.ics",
                       "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20240301T100000Z\r\n"
                       "DTEND:20240301T110000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\nEND:VEVENT\r\n"}});
  auto a = env.svc->AddCalendarAccount(calAccount("cal12"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  // A second account whose server has gone away since it was added.
  model::CalendarAccount gone;
  gone.ID = "cal-gone";
  gone.Name = "Gone";
  gone.URL = "http://127.0.0.1:1/";
  gone.Username = "x";
  gone.Color = "#A4262C";
  // Written straight to the store, since AddCalendarAccount would refuse a server it cannot reach.
  ASSERT_TRUE(env.svc->context().kv.SaveCalendarAccount(gone).ok());

  // The call succeeds even though one account fails: an unreachable server must not hide the
  // events of the others.
  auto events = env.svc->CalendarEvents("2024-03-01T00:00:00.000Z", "2024-03-31T00:00:00.000Z");
  ASSERT_TRUE(events.ok()) << events.error().message();
  std::vector<model::CalendarEvent> ok, failed;
  // Error is what separates real events from the entries that stand for a failed account.
  for (const auto& e : *events) (e.Error.empty() ? ok : failed).push_back(e);
  ASSERT_EQ(ok.size(), 2u);
  for (const auto& e : ok) {
    EXPECT_EQ(e.AccountID, a->ID);
    EXPECT_EQ(e.Color, a->Color);
  }
  // The failed account yields exactly one entry. It carries the account's identifier and colour
  // and puts the account's name in CalendarName; the path and start stay empty because there is no
  // event behind it.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].AccountID, "cal-gone");
  EXPECT_EQ(failed[0].Color, "#A4262C");
  EXPECT_EQ(failed[0].CalendarName, "Gone");
  EXPECT_EQ(failed[0].CalendarPath, "");
  EXPECT_EQ(failed[0].Start, "");
  EXPECT_NE(failed[0].Error.find("find principal"), std::string::npos) << failed[0].Error;
  const std::string json = model::encode(failed[0]);
  EXPECT_NE(json.find("\"error\":"), std::string::npos) << json;
  // An event without an error has no "error" key at all, so the presence of the key is enough to
  // recognise a failure.
  EXPECT_EQ(model::encode(ok[0]).find("\"error\""), std::string::npos);

  // Each bound has its own message, and an empty end is as invalid as a word that is not a date.
  EXPECT_EQ(
      env.svc->CalendarEvents("ieri", "2024-03-31T00:00:00Z").error().message().rfind("dată început invalidă: ", 0),
      0u);
  EXPECT_EQ(env.svc->CalendarEvents("2024-03-01T00:00:00Z", "").error().message().rfind("dată sfârșit invalidă: ", 0),
            0u);
  ASSERT_TRUE(env.svc->DeleteCalendarAccount(a->ID).ok());
}

TEST(ServiceCalendar, CreateUpdateDeleteThroughTheAccount) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  freshWork("cal13", {});
  auto a = env.svc->AddCalendarAccount(calAccount("cal13"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  // Neither a calendar path nor a UID is set: the service picks /cal13/work/ and makes a UID
  // ending in @kestro, as checked below.
  model::CalendarEvent ev;
  ev.Summary = "Nou";
  ev.Start = "2024-05-01T09:00:00.000Z";
  ev.End = "2024-05-01T10:00:00.000Z";
  ASSERT_TRUE(env.svc->CreateCalendarEvent(a->ID, ev).ok());
  auto listed = env.svc->CalendarEvents("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // A copy and not a reference, because listed is assigned again below while e is still needed for
  // its Path.
  auto e = (*listed)[0];
  EXPECT_EQ(e.Summary, "Nou");
  EXPECT_EQ(e.CalendarPath, "/cal13/work/");
  EXPECT_TRUE(e.UID.ends_with("@kestro"));

  // The listed event is edited and sent back whole. UpdateCalendarEvent takes no account argument,
  // so the AccountID inside the event is what leads to the right server.
  e.Summary = "Schimbat";
  e.Location = "Cluj";
  ASSERT_TRUE(env.svc->UpdateCalendarEvent(e).ok());
  listed = env.svc->CalendarEvents("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
  // Still one event: the update replaced the object and did not add a second one.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Summary, "Schimbat");
  EXPECT_EQ((*listed)[0].Location, "Cluj");

  // The path from the first listing still works, since the update kept the object where it was.
  ASSERT_TRUE(env.svc->DeleteCalendarEvent(a->ID, e.Path).ok());
  EXPECT_TRUE(env.svc->CalendarEvents("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z")->empty());

  // An unknown account is kNotFound here, unlike DeleteCalendarAccount, which accepts an unknown
  // identifier.
  auto unknown = env.svc->DeleteCalendarEvent("cal-nobody", e.Path);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is(errc::kNotFound));
  ASSERT_TRUE(env.svc->DeleteCalendarAccount(a->ID).ok());
}

TEST(ServiceCalendar, OneOccurrenceOrTheWholeSeries) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  // Three weekly occurrences from Monday 6 May: the 6th, the 13th and the 20th.
  freshWork("cal34", {{"w.ics",
                       "BEGIN:VEVENT\r\nUID:w\r\nSUMMARY:Weekly\r\nDTSTART:20240506T090000Z\r\n"
                       "DTEND:20240506T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\nEND:VEVENT\r\n"}});
  auto a = env.svc->AddCalendarAccount(calAccount("cal34"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  // Queries the server afresh on each call. The strings begin with a UTC time in one fixed format,
  // so sorting them as text puts them in time order. EXPECT is used because ASSERT cannot be used
  // in a function that returns a value.
  const auto list = [&] {
    auto l = env.svc->CalendarEvents("2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z");
    EXPECT_TRUE(l.ok());
    std::vector<std::string> out;
    for (const auto& e : *l) out.push_back(e.Start + " " + e.Summary);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto listed = *env.svc->CalendarEvents("2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z");
  ASSERT_EQ(listed.size(), 3u);
  // The order of the listing is not relied on; after sorting, index 1 is 13 May and index 2 is 20
  // May.
  std::sort(listed.begin(), listed.end(), [](auto& x, auto& y) { return x.Start < y.Start; });
  for (const auto& e : listed) EXPECT_TRUE(e.IsSeries);
  // The occurrence is named by its start in the iCalendar form, so 2024-05-13T09:00:00Z becomes
  // 20240513T090000Z.
  EXPECT_EQ(listed[1].RecurrenceID, "20240513T090000Z");
  // The JSON the page gets names the occurrence.
  const std::string json = model::encode(listed[1]);
  EXPECT_NE(json.find("\"recurrenceId\":\"20240513T090000Z\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"isSeries\":true"), std::string::npos) << json;

  // The edit is made on the middle occurrence, yet it must rename all three and leave each at its
  // own date.
  auto renamed = listed[1];
  renamed.Summary = "All renamed";
  ASSERT_TRUE(env.svc->UpdateCalendarSeries(renamed).ok());
  EXPECT_EQ(list(), (std::vector<std::string>{"2024-05-06T09:00:00Z All renamed", "2024-05-13T09:00:00Z All renamed",
                                              "2024-05-20T09:00:00Z All renamed"}));
  // This copy was listed before the series was changed, so its ETag belongs to the older object.
  // It is emptied so that the deletion does not carry an outdated one.
  auto gone = listed[2];
  gone.ETag.clear();
  ASSERT_TRUE(env.svc->DeleteCalendarOccurrence(gone).ok());
  // Only 20 May is gone; the other two keep the new name, so the deletion of one occurrence did
  // not undo the series update.
  EXPECT_EQ(list(), (std::vector<std::string>{"2024-05-06T09:00:00Z All renamed", "2024-05-13T09:00:00Z All renamed"}));

  gone.AccountID = "cal-nobody";
  auto unknown = env.svc->DeleteCalendarOccurrence(gone);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is(errc::kNotFound));
  ASSERT_TRUE(env.svc->DeleteCalendarAccount(a->ID).ok());
}

TEST(ServiceCalendar, EachCalendarItsColourAndNewEventsRepeatAndRemind) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  freshWork("cal35", {});
  // A direct connection beside the service's own: it creates the extra calendars and, at the end,
  // reads the raw stored object.
  auto h = calendar::Http::Open(caldavURL(), "cal35", "cal35-pw", false);
  ASSERT_TRUE(h.ok());
  // With Work from freshWork this makes three calendars. Red alone has a colour on the server,
  // written with an alpha part: #D50000FF is expected back as #D50000.
  for (const auto& [path, prop] : std::vector<std::pair<std::string, std::string>>{
           {"/cal35/home/", "<D:displayname>Home</D:displayname>"},
           {"/cal35/red/", "<D:displayname>Red</D:displayname><A:calendar-color>#D50000FF</A:calendar-color>"}}) {
    (void)(*h)->request("DELETE", path, "", {});
    auto mk = (*h)->request(
        "MKCALENDAR", path,
        R"(<?xml version="1.0" encoding="utf-8"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav" xmlns:A="http://apple.com/ns/ical/"><D:set><D:prop>)" +
            prop + "</D:prop></D:set></C:mkcalendar>",
        {"Content-Type: application/xml"});
    ASSERT_TRUE(mk.ok());
    ASSERT_EQ(mk->status, 201) << mk->body;
  }
  auto in = calAccount("cal35");
  // Chosen explicitly so that the colour passed on to a calendar can be recognised below.
  in.Color = "#107C10";
  auto a = env.svc->AddCalendarAccount(in);
  ASSERT_TRUE(a.ok()) << a.error().message();

  auto cals = env.svc->ListCalendars();
  ASSERT_TRUE(cals.ok()) << cals.error().message();
  std::map<std::string, std::string> colors;
  for (const auto& c : *cals) {
    EXPECT_EQ(c.AccountID, a->ID);
    EXPECT_EQ(c.AccountName, "cal35");
    EXPECT_TRUE(c.Error.empty()) << c.Error;
    // Keyed by name, so the count of three below also shows that no two calendars share one.
    colors[c.Name] = c.Color;
  }
  ASSERT_EQ(colors.size(), 3u);
  // The server's own colour; the account's for the first other calendar; a distinct one after.
  EXPECT_EQ(colors["Red"], "#D50000");
  EXPECT_EQ(colors["Home"], "#107C10");
  // Work has no colour of its own either, but the account's is already used by Home, so it must
  // differ from both others.
  EXPECT_NE(colors["Work"], colors["Home"]);
  EXPECT_NE(colors["Work"], colors["Red"]);
  EXPECT_EQ(*env.svc->ListCalendars(), *cals);  // the same on every listing

  model::CalendarEvent ev;
  ev.Summary = "Gym";
  ev.CalendarPath = "/cal35/home/";
  ev.Start = "2024-07-01T17:00:00.000Z";
  ev.End = "2024-07-01T18:00:00.000Z";
  // Three daily occurrences, 1 to 3 July, all within the week that is queried.
  ev.RRule = "FREQ=DAILY;COUNT=3";
  // Reminder is in minutes before the start: 15 is stored as TRIGGER:-PT15M.
  ev.Reminder = 15;
  ASSERT_TRUE(env.svc->CreateCalendarEvent(a->ID, ev).ok());
  auto listed = env.svc->CalendarEvents("2024-07-01T00:00:00Z", "2024-07-08T00:00:00Z");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& e : *listed) {
    EXPECT_EQ(e.Color, "#107C10");
    EXPECT_EQ(e.RRule, "FREQ=DAILY;COUNT=3");
    EXPECT_EQ(e.Reminder, 15);
    EXPECT_TRUE(e.IsSeries);
  }
  // All three entries are occurrences of one stored object, so the path of any of them would do.
  // The raw text shows that the alarm really reached the server.
  const std::string stored = (*h)->request("GET", (*listed)[0].Path, "", {})->body;
  EXPECT_NE(stored.find("TRIGGER:-PT15M"), std::string::npos) << stored;
  EXPECT_NE(stored.find("ACTION:DISPLAY"), std::string::npos) << stored;

  // The event is otherwise the one accepted above, so the rule alone causes the refusal.
  ev.RRule = "FREQ=SOMETIMES";
  auto bad = env.svc->CreateCalendarEvent(a->ID, ev);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("regulă de repetare invalidă"), std::string::npos) << bad.error().message();
  // Still three occurrences: the refused event was not stored in part.
  EXPECT_EQ(env.svc->CalendarEvents("2024-07-01T00:00:00Z", "2024-07-08T00:00:00Z")->size(), 3u);
  ASSERT_TRUE(env.svc->DeleteCalendarAccount(a->ID).ok());
}

}  // namespace
}  // namespace kestro::service
