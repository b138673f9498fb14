// Connecting to IMAP servers: STARTTLS on the plain port (the way a local bridge such as Proton's
// is reached), and each failure said in words with its code within the step deadline: plain text
// where TLS was expected, a server waiting for TLS from the first byte, an untrusted certificate
// (Dovecot of scripts/testenv), no STARTTLS on offer (a scripted loopback server). User u23 only
// logs in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "imap_env.h"
#include "model/connect_error_codes.h"
#include "model/error_codes.h"
#include "service/guess_settings.h"
#include "support/line_server.h"

namespace kestro::mail::imap {
namespace {

using namespace std::chrono_literals;
using namespace testenv;

SessionOptions quick(std::optional<bool> startTLS) {
  SessionOptions o;
  o.connectTimeout = 2s;
  o.stallLimit = 2s;
  o.startTLS = startTLS;
  return o;
}

// The failure of one Dial, which must end within the deadline of a few steps.
Error failed(const model::Account& a, SessionOptions opts) {
  const auto start = std::chrono::steady_clock::now();
  auto c = Dial(a, creds("u23"), opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "a step ran past its deadline";
  EXPECT_FALSE(c.ok());
  if (c.ok()) c->Close();
  return c.ok() ? Error("connected") : c.error();
}

void expectCoded(const Error& e, std::string_view code, const std::string& detail, const std::string& words) {
  SCOPED_TRACE(e.message());
  ASSERT_NE(e.coded(), nullptr);
  EXPECT_EQ(e.coded()->code(), code);
  ASSERT_NE(e.coded()->cause(), nullptr);
  EXPECT_EQ(e.coded()->cause()->message(), detail);
  EXPECT_NE(e.message().find(words), std::string::npos);
}

TEST(ImapConnect, PortsThatStartInPlainText) {
  for (int p : {143, 1143}) EXPECT_TRUE(startTLSPort(static_cast<uint16_t>(p))) << p;
  for (int p : {993, 994, 0, 1025, 27143}) EXPECT_FALSE(startTLSPort(static_cast<uint16_t>(p))) << p;
  // Proton's bridge: STARTTLS on loopback for both protocols (SMTP upgrades on any port but 465).
  for (const char* email : {"ana@proton.me", "ana@pm.me", "ana@protonmail.com"}) {
    const auto a = service::GuessSettings(email);
    EXPECT_EQ(a.IMAPHost, "127.0.0.1");
    EXPECT_TRUE(startTLSPort(static_cast<uint16_t>(a.IMAPPort))) << email;
    EXPECT_EQ(a.SMTPHost, "127.0.0.1");
    EXPECT_NE(a.SMTPPort, 465) << email;
  }
}

TEST(ImapConnect, StartTLSOnThePlainPortLogsIn) {
  KESTRO_REQUIRE_SERVERS();
  auto c = Dial(account("u23", "KESTRO_IMAP_PLAIN_PORT"), creds("u23"), quick(true));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto folders = c->ListFolders();
  EXPECT_TRUE(folders.ok()) << folders.error().message();
  c->Close();
}

TEST(ImapConnect, PlainTextWhereTLSWasExpected) {
  KESTRO_REQUIRE_SERVERS();
  const auto a = account("u23", "KESTRO_IMAP_PLAIN_PORT");
  expectCoded(failed(a, quick(false)), errc::kNotTLS, "127.0.0.1:" + std::to_string(a.IMAPPort),
              "does not speak TLS on this port");
}

TEST(ImapConnect, ImplicitTLSServerDialledForSTARTTLS) {
  KESTRO_REQUIRE_SERVERS();
  const auto a = account("u23");
  expectCoded(failed(a, quick(true)), errc::kTLSExpected, "127.0.0.1:" + std::to_string(a.IMAPPort),
              "sent no greeting within 2 s");
}

TEST(ImapConnect, UntrustedCertificateNamesTheHost) {
  KESTRO_REQUIRE_SERVERS();
  const std::string saved = kestro::testing::testenvVar("SSL_CERT_FILE").value_or("");
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  for (bool startTLS : {false, true}) {
    SCOPED_TRACE(startTLS);
    auto a = account("u23", startTLS ? "KESTRO_IMAP_PLAIN_PORT" : "KESTRO_IMAPS_PORT");
    a.IMAPHost = "localhost";
    expectCoded(failed(a, quick(startTLS)), errc::kCertUntrusted, "localhost",
                "the certificate of localhost is not trusted");
  }
  ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
}

TEST(ImapConnect, NoSTARTTLSOnOffer) {
  kestro::testing::LineServer refuses("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] scripted\r\n",
                                      {{"K0 STARTTLS", "K0 BAD unknown command\r\n"}});
  model::Account a;
  a.IMAPHost = "127.0.0.1";
  a.IMAPPort = refuses.port();
  const Error e = failed(a, quick(true));
  expectCoded(e, errc::kNoStartTLS, "127.0.0.1:" + std::to_string(refuses.port()), "the server offers no STARTTLS");
  EXPECT_NE(e.message().find("unknown command"), std::string::npos) << e.message();
  // Nothing else was said in plain text: no login, no password.
  EXPECT_EQ(refuses.lines(), std::vector<std::string>{"K0 STARTTLS"});
}

TEST(ImapConnect, AServerThatStopsAnsweringTimesOut) {
  // Greets in plain text and never answers STARTTLS.
  kestro::testing::LineServer stalls("* OK scripted\r\n", {});
  model::Account a;
  a.IMAPHost = "127.0.0.1";
  a.IMAPPort = stalls.port();
  const Error e = failed(a, quick(true));
  ASSERT_TRUE(e.is(errc::kTimeout)) << e.message();
  EXPECT_NE(e.message().find("STARTTLS"), std::string::npos) << e.message();
}

}  // namespace
}  // namespace kestro::mail::imap
