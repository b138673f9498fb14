// What the test Dovecot's log tells of a user's sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "service_env.h"

namespace kestro::service::testenv {

// The message bodies Dovecot sent to the user's sessions, from its log (each session's
// body_count at its end), once every session that logged in has ended; -1 when they do not end.
inline int64_t bodiesSent(const std::string& user) {
  const auto root = kestro::testing::testenvVar("KESTRO_TESTENV");
  if (!root) return -1;
  const std::string login = "Login: user=<" + user + "@kestro.test>", session = "imap(" + user + "@kestro.test)";
  int64_t bodies = -1;
  const bool ended = waitFor(
      [&] {
        std::ifstream log(*root + "/dovecot/dovecot.log");
        int logins = 0, ends = 0;
        int64_t sum = 0;
        for (std::string line; std::getline(log, line);) {
          if (line.find(login) != std::string::npos) ++logins;
          const auto at = line.find(" body_count=");
          if (line.find(session) == std::string::npos || at == std::string::npos) continue;
          ++ends;
          sum += std::stoll(line.substr(at + 12));
        }
        bodies = sum;
        return logins == ends;
      },
      std::chrono::seconds(10));
  return ended ? bodies : -1;
}

}  // namespace kestro::service::testenv
