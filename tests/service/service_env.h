// Helpers for the Service tests: a private data directory and home, a Service on it, test
// accounts of the Dovecot of scripts/testenv and mailboxes filled over IMAP.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail/imap/client.h"
#include "model/records.h"
#include "service/service.h"
#include "support/testing.h"

namespace kestro::service::testenv {

// Each test case uses its own Dovecot user (svc01..svc30) so that parallel tests never share a
// mailbox.
inline model::Account account(const std::string& user) {
  model::Account a;
  a.Email = user + "@kestro.test";
  a.Username = a.Email;
  a.Password = user + "-pw";
  a.IMAPHost = kestro::testing::testenvVar("KESTRO_IMAP_HOST").value_or("127.0.0.1");
  a.IMAPPort = std::stoll(kestro::testing::testenvVar("KESTRO_IMAPS_PORT").value_or("0"));
  a.SMTPHost = a.IMAPHost;
  a.SMTPPort = std::stoll(kestro::testing::testenvVar("KESTRO_SUBMISSION_PORT").value_or("0"));
  return a;
}

inline mail::imap::Creds creds(const std::string& user) {
  return mail::imap::Creds{user + "@kestro.test", user + "-pw", ""};
}

// The server's count of a folder's messages (or of its unread ones); -1 when it cannot be read.
inline int64_t serverCount(const std::string& user, const std::string& folder, bool unread = false) {
  auto c = mail::imap::Dial(account(user), creds(user));
  if (!c) return -1;
  auto folders = c->ListFolders();
  c->Close();
  if (!folders) return -1;
  for (const auto& f : *folders)
    if (f.Name == folder) return unread ? f.Unread : f.Total;
  return -1;
}

// Polls cond until it holds or the limit passes; says whether it held.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A data directory and a home folder of their own, and a Service over them.
struct Env {
  kestro::testing::TempDir dir;
  std::unique_ptr<Service> svc;
  std::mutex mu;
  std::vector<model::SyncEvent> events;

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void setVar(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }

  Env() {
    setVar("HOME", dir.str() + "/home");
    setVar("XDG_CONFIG_HOME", dir.str() + "/home/.config");
    setVar("TMPDIR", dir.str() + "/tmp");
    std::filesystem::create_directories(dir.path() / "tmp");
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dataDir());
    auto s = Service::NewAt(dataDir());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    if (s) svc = std::move(*s);
    if (svc) {
      svc->OnSyncEvent = [this](const model::SyncEvent& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
      };
    }
  }
  ~Env() {
    if (svc) svc->Close();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  std::string dataDir() const { return dir.str() + "/data"; }
  std::vector<model::SyncEvent> takeEvents() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// Appends the messages to a folder of user's mailbox (creating the folder when asked).
inline void fillMailbox(const std::string& user, const std::string& folder, const std::vector<std::string>& messages,
                        bool create = false) {
  auto c = mail::imap::Dial(account(user), creds(user));
  ASSERT_TRUE(c.ok()) << c.error().message();
  if (create) {
    ASSERT_TRUE(c->CreateFolder(folder).ok());
  }
  for (const auto& m : messages) {
    auto st = c->AppendRaw(folder, m, false, false);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  c->Close();
}

inline std::string message(int n, const std::string& subject, const std::string& body = "Hello there.\r\n",
                           const std::string& extraHeaders = "") {
  char date[64];
  std::snprintf(date, sizeof date, "Tue, %d Jan 2023 10:%02d:00 +0000", 1 + n % 28, n % 60);
  return "From: Ana Pop <ana@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-ID: <m" + std::to_string(n) + "-" + subject.substr(0, 8) + "@example.org>\r\n" + extraHeaders +
         "\r\n" + body;
}

// A message with one PDF attachment named name.
inline std::string withAttachment(const std::string& subject, const std::string& name, const std::string& bytesB64) {
  return "From: Ana Pop <ana@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
         "\r\nDate: Tue, 3 Jan 2023 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\nSee the report attached.\r\n--b1\r\nContent-Type: application/pdf; name=\"" +
         name + "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + bytesB64 + "\r\n--b1--\r\n";
}

}  // namespace kestro::service::testenv
