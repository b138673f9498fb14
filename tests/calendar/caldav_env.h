// Helpers for the calendar tests: the Radicale of scripts/testenv, calendars made afresh for a
// test user, raw objects put and read the way another client would, and a fixed local zone.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "calendar/caldav_http.h"
#include "calendar/client.h"
#include "support/testing.h"

namespace kestro::calendar::testenv {

inline std::string url() {
  return kestro::testing::testenvVar("KESTRO_CALDAV_URL").value_or("");
}
inline std::string tlsURL() {
  return kestro::testing::testenvVar("KESTRO_CALDAVS_URL").value_or("");
}
inline std::string password(const std::string& user) {
  return user + "-pw";
}

// Another client of the same user: plain requests with no conditions of its own.
struct Raw {
  std::unique_ptr<Http> http;
  explicit Raw(const std::string& user, const std::string& base = url()) {
    auto h = Http::Open(base, user, password(user), false);
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message());
    if (h) http = std::move(*h);
  }
  HttpReply req(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::string> headers = {}) {
    auto r = http->request(method, path, body, headers);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : HttpReply{};
  }
  // Deletes the collection when present and makes it again as a calendar with that name.
  void freshCalendar(const std::string& path, const std::string& name) {
    req("DELETE", path);
    const auto r = req(
        "MKCALENDAR", path,
        R"(<?xml version="1.0" encoding="utf-8"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop><D:displayname>)" +
            name +
            R"(</D:displayname><C:supported-calendar-component-set><C:comp name="VEVENT"/><C:comp name="VTODO"/></C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>)",
        {"Content-Type: application/xml; charset=utf-8"});
    EXPECT_EQ(r.status, 201) << "MKCALENDAR " << path << ": " << r.body;
  }
  // Puts an object (LF line ends become CRLF) and gives its entity tag.
  std::string put(const std::string& path, std::string ics) {
    std::string crlf;
    for (char c : ics) {
      if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
      crlf += c;
    }
    const auto r = req("PUT", path, crlf, {"Content-Type: text/calendar; charset=utf-8"});
    EXPECT_TRUE(r.status == 201 || r.status == 204) << "PUT " << path << ": " << r.status << " " << r.body;
    return r.etag;
  }
  std::string get(const std::string& path) { return req("GET", path).body; }
};

// Every test of a user starts from the same calendars: /USER/work/ ("Work") and /USER/home/ ("Home").
inline void resetUser(const std::string& user) {
  Raw raw(user);
  raw.freshCalendar("/" + user + "/work/", "Work");
  raw.freshCalendar("/" + user + "/home/", "Home");
}

inline std::unique_ptr<Client> connect(const std::string& user, const std::string& base = url()) {
  auto c = Client::Connect("acc-" + user, base, user, password(user), false);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return c.ok() ? std::move(*c) : nullptr;
}

// Pins the process's local zone for a test (ctest runs each test in a process of its own).
inline void useZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// The second client of tests/calendar/caldav_peer.py (Python, written apart from Kestro): its
// output; the input goes to its stdin. A failure of the script fails the test.
inline std::string peer(const std::string& args, const std::string& in = "") {
  kestro::testing::TempDir dir;
  const std::string input = dir.str() + "/in.ics";
  std::ofstream(input) << in;
  const std::string cmd =
      std::string("python3 ") + KESTRO_SOURCE_DIR + "/tests/calendar/caldav_peer.py " + args + " < " + input + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

inline std::string vcal(const std::string& body) {
  return "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Test//EN\n" + body + "END:VCALENDAR\n";
}

}  // namespace kestro::calendar::testenv
