// Connecting and finding the account's calendars: principal, calendar home set, collections.
#include <curl/curl.h>

#include <cctype>

#include "calendar/client.h"
#include "calendar/multistatus.h"
#include "platform/text.h"

namespace kestro::calendar {

namespace {

// Depth 0 asks about the named resource alone, depth 1 about its direct members as well; the
// calendar listing needs the second.
const std::vector<std::string> kDepth0 = {"Depth: 0", "Content-Type: application/xml; charset=utf-8"};
const std::vector<std::string> kDepth1 = {"Depth: 1", "Content-Type: application/xml; charset=utf-8"};

constexpr const char* kPrincipalQuery =
    R"(<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:current-user-principal/></D:prop></D:propfind>)";
constexpr const char* kHomeQuery =
    R"(<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><C:calendar-home-set/></D:prop></D:propfind>)";
constexpr const char* kCalendarsQuery =
    R"(<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:resourcetype/><D:displayname/><C:calendar-description/><C:max-resource-size/><C:supported-calendar-component-set/><A:calendar-color xmlns:A="http://apple.com/ns/ical/"/></D:prop></D:propfind>)";

// "#RRGGBB" of a calendar-color value ("#RRGGBB" or "#RRGGBBAA", as clients write it); empty for
// anything else, so that no server text reaches the page's styles.
std::string cssColor(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  // "#RRGGBB" has 7 characters, "#RRGGBBAA" has 9. The length is tested first, so v[0] is never
  // read from an empty value.
  if ((v.size() != 7 && v.size() != 9) || v[0] != '#') return {};
  for (char ch : v.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return {};
  // Drops the alpha digits: "#1a2b3cff" becomes "#1A2B3C".
  std::string out(v.substr(0, 7));
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// A PROPFIND that must answer 207 with a readable multistatus.
Result<Multistatus> propfind(Http& http, const std::string& path, const char* body, bool depth1) {
  auto r = http.request("PROPFIND", path, body, depth1 ? kDepth1 : kDepth0);
  if (!r) return r.error();
  // Other 2xx answers count as errors too, because 207 is the status that announces a multistatus
  // body.
  if (r->status != 207) return statusError(*r);
  return Multistatus::Parse(r->body);
}

// The first href of the named property among the responses.
Result<std::string> hrefProperty(Http& http, const Multistatus& ms, std::string_view prop, const std::string& base) {
  // The first non-empty href decides: if it does not resolve to a path on this origin, the search
  // ends with an error, even when a later response has a usable one. An empty href is passed over.
  for (const auto& resp : ms.responses) {
    if (auto p = resp.prop(prop)) {
      const std::string href = hrefIn(p);
      if (href.empty()) continue;
      std::string path = http.pathOf(href, base);
      if (path.empty()) return Error(std::string(prop) + " " + href + " lies on another server");
      return path;
    }
  }
  return Error("no " + std::string(prop) + " in the reply");
}

}  // namespace

std::string normalizeURL(std::string_view address) {
  std::string s(platform::trimSpace(address));
  if (!s.empty() && s.find("://") == std::string::npos) s = "https://" + s;
  return s;
}

Result<std::unique_ptr<Client>> Client::Connect(const std::string& accountID, const std::string& url,
                                                const std::string& username, const std::string& password,
                                                bool insecure) {
  const std::string endpoint = normalizeURL(url);
  auto http = Http::Open(endpoint, username, password, insecure);
  if (!http) return Error::wrap("caldav client", http.error());
  if ((*http)->origin().starts_with("http://")) {
    std::string host = (*http)->origin().substr(7);
    // Strips the port without cutting into an IPv6 address: "localhost:8080" gives "localhost",
    // while "[::1]:8080" goes to the second branch and gives "[::1]", with the brackets that
    // isLoopbackHost accepts.
    if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
      host = host.substr(0, colon);
    else if (const auto br = host.find(']'); br != std::string::npos)
      host = host.substr(0, br + 1);
    if (!isLoopbackHost(host))
      return Error::wrap("caldav client", Error("adresa http:// ar trimite parola necriptată; folosiți https://",
                                                std::string(errc::kCalPlainHttp)));
  }
  std::unique_ptr<Client> c(new Client());
  c->accountID_ = accountID;
  c->http_ = std::move(*http);
  return c;
}

Result<std::string> Client::Principal() {
  // The empty path sends the query to the endpoint itself, and a relative href in the answer
  // resolves against the endpoint's path.
  auto ms = propfind(*http_, "", kPrincipalQuery, false);
  if (!ms) return Error::wrap("find principal", ms.error());
  auto p = hrefProperty(*http_, *ms, "current-user-principal", http_->endpointPath());
  if (!p) return Error::wrap("find principal", p.error());
  return p;
}

// Works in three steps, each starting from the path the one before found: the principal, its
// calendar home set, then the collections in that set. A failure at any step ends the call, with
// the step named in the error.
Result<std::vector<Calendar>> Client::Calendars() {
  auto principal = Principal();
  // Principal has already put its context on the error.
  if (!principal) return principal.error();
  auto homeMS = propfind(*http_, *principal, kHomeQuery, false);
  if (!homeMS) return Error::wrap("find calendar home set", homeMS.error());
  auto home = hrefProperty(*http_, *homeMS, "calendar-home-set", *principal);
  if (!home) return Error::wrap("find calendar home set", home.error());

  auto ms = propfind(*http_, *home, kCalendarsQuery, true);
  if (!ms) return Error::wrap("find calendars", ms.error());
  std::vector<Calendar> out;
  for (const auto& resp : ms->responses) {
    const auto type = resp.prop("resourcetype");
    // Depth 1 also covers the home collection itself and members that are no calendars; the
    // resource type sorts these out.
    if (!type || !childByLocal(type, "calendar")) continue;
    Calendar c;
    c.Path = http_->pathOf(resp.href, *home);
    if (c.Path.empty()) continue;  // a calendar elsewhere never gets this account's password
    if (auto n = resp.prop("displayname")) c.Name = n.text().get();
    if (auto d = resp.prop("calendar-description")) c.Description = d.text().get();
    // Text that is no number gives 0, the same as a missing property.
    if (auto m = resp.prop("max-resource-size")) c.MaxResourceSize = m.text().as_llong();
    if (auto col = resp.prop("calendar-color")) c.Color = cssColor(col.text().get());
    if (auto set = resp.prop("supported-calendar-component-set"))
      for (auto comp = set.first_child(); comp; comp = comp.next_sibling())
        if (comp.type() == pugi::node_element && localName(comp) == "comp")
          c.Components.push_back(comp.attribute("name").value());
    out.push_back(std::move(c));
  }
  return out;
}

// Takes the first calendar in the order of the server's reply, and runs the whole discovery again
// on each call. No calendars at all is an error here, though Calendars itself accepts that.
Result<std::string> Client::DefaultCalendarPath() {
  auto cals = Calendars();
  if (!cals) return cals.error();
  if (cals->empty()) return Error("niciun calendar găsit");
  return cals->front().Path;
}

}  // namespace kestro::calendar
