// Helpers for the tests that talk to the Dovecot of scripts/testenv: accounts, fresh mailboxes,
// local stores in a temporary folder, LMTP delivery and small messages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "mail/imap/client.h"
#include "service/store_sink.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"
#include "support/testing.h"

namespace kestro::mail::imap::testenv {

inline model::Account account(const std::string& user, const char* portVar = "KESTRO_IMAPS_PORT") {
  model::Account a;
  a.ID = "acct-" + user;
  a.Email = user + "@kestro.test";
  a.Username = a.Email;
  a.IMAPHost = kestro::testing::testenvVar("KESTRO_IMAP_HOST").value_or("127.0.0.1");
  a.IMAPPort = std::stoll(kestro::testing::testenvVar(portVar).value_or("0"));
  return a;
}

inline Creds creds(const std::string& user) {
  return Creds{user + "@kestro.test", user + "-pw", ""};
}

// A mailbox name no other test uses.
inline std::string uniqueName(const std::string& prefix) {
  // One generator per thread, seeded once, so parallel callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Sixteen hex digits for 64 bits, plus the terminating NUL.
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return prefix + "-" + buf;
}

// extraHeaders must end each of its lines with CRLF: the blank line that closes the header block
// is appended right after it. The Message-ID is new on each call, so two messages with the same
// subject still differ.
inline std::string message(const std::string& subject, const std::string& body = "Hello.\r\n",
                           const std::string& extraHeaders = "") {
  return "From: Ana Pop <ana@example.org>\r\nTo: b@example.org\r\nSubject: " + subject +
         "\r\nDate: Tue, 3 Jan 2023 10:00:00 +0000\r\nMessage-ID: <" + uniqueName("m") + "@example.org>\r\n" +
         extraHeaders + "\r\n" + body;
}

// Members are destroyed in reverse order, so the sink goes before the stores it was built from,
// and the folder goes last. Keep that order when adding a member.
struct Stores {
  kestro::testing::TempDir dir;
  std::unique_ptr<storage::KV> kv;
  std::unique_ptr<storage::MsgIndex> index;
  std::unique_ptr<storage::EMLStore> emls;
  Stores() {
    auto k = storage::KV::OpenKV(dir.str() + "/kv.db");
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. A failed open leaves its pointer null, and then sink stays null too.
    EXPECT_TRUE(k.ok());
    if (k) kv = std::move(*k);
    auto m = storage::MsgIndex::OpenMsgIndex(dir.str() + "/messages.db");
    EXPECT_TRUE(m.ok());
    if (m) index = std::move(*m);
    emls = std::make_unique<storage::EMLStore>(dir.str());
    if (kv && index) sink = std::make_unique<service::StoreSink>(*kv, *index, *emls);
  }
  std::unique_ptr<service::StoreSink> sink;
};

// Delivers one message to user@kestro.test over LMTP (plain TCP on loopback).
inline ::testing::AssertionResult lmtpDeliver(const std::string& user, const std::string& msg) {
  auto port = kestro::testing::testenvVar("KESTRO_LMTP_PORT");
  if (!port) return ::testing::AssertionFailure() << "no LMTP port";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(*port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return ::testing::AssertionFailure() << "LMTP connect failed";
  }
  std::string transcript;
  // Reads one byte at a time until a line has a space in fourth place: "250-SIZE" continues the
  // reply, "250 OK" ends it. On end of stream or a read error it returns the complete lines so far
  // and drops a partial one.
  auto readReply = [&]() -> std::string {
    std::string line;
    char c;
    std::string all;
    for (;;) {
      ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) return all;
      line.push_back(c);
      if (c == '\n') {
        all += line;
        if (line.size() >= 4 && line[3] == ' ') return all;
        line.clear();
      }
    }
  };
  // The negation is there because GCC still warns about an ignored write() result under a plain
  // cast to void.
  auto say = [&](const std::string& s) { (void)!::write(fd, s.data(), s.size()); };
  std::string body = msg;
  // Dot-stuffing.
  std::string stuffed;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start + 1);
    // The receiver strips one leading dot, and a line holding a lone dot would end the message
    // early.
    if (!line.empty() && line[0] == '.') stuffed += '.';
    stuffed += line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The closing dot has to stand on a line of its own.
  if (stuffed.size() < 2 || stuffed.substr(stuffed.size() - 2) != "\r\n") stuffed += "\r\n";
  transcript += readReply();
  say("LHLO test.kestro\r\n");
  transcript += readReply();
  say("MAIL FROM:<sender@example.org>\r\n");
  transcript += readReply();
  say("RCPT TO:<" + user + "@kestro.test>\r\n");
  transcript += readReply();
  say("DATA\r\n");
  transcript += readReply();
  say(stuffed + ".\r\n");
  // LMTP answers the message once per recipient; with a single RCPT one reply is the whole answer.
  std::string final = readReply();
  transcript += final;
  say("QUIT\r\n");
  readReply();
  ::close(fd);
  // The verdict rests on this last reply, while the transcript shows at which step a refusal
  // began.
  if (final.rfind("250", 0) != 0) return ::testing::AssertionFailure() << transcript;
  return ::testing::AssertionSuccess();
}

}  // namespace kestro::mail::imap::testenv
