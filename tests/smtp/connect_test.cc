// Connecting to SMTP servers that cannot be used, each failure said in words with its code and
// within the step deadline: no STARTTLS on offer, a server that waits for TLS from the first byte,
// plain text where TLS was expected, an untrusted certificate, and a server that stops answering.
// Postfix of scripts/testenv where it produces the fault, a scripted loopback server otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "mail/smtp/send.h"
#include "model/connect_error_codes.h"
#include "model/error_codes.h"
#include "support/line_server.h"
#include "support/testing.h"

namespace kestro::mail::smtp {
namespace {

using namespace std::chrono_literals;
using kestro::testing::testenvVar;

class Connect : public ::testing::Test {
 protected:
  void SetUp() override { setStepDeadline(2s); }
  void TearDown() override { setStepDeadline(30s); }

  static model::Account account(int port) {
    model::Account a;
    a.Email = "alice@kestro.test";
    a.SMTPHost = "127.0.0.1";
    a.SMTPPort = port;
    return a;
  }
  static int port(const char* var) { return std::stoi(*testenvVar(var)); }

  // The outcome of one send, which must end within the deadline of a few steps.
  static Error failed(const model::Account& a, bool implicitTLS) {
    model::ComposeMessage m;
    m.To = "u37@kestro.test";
    m.Subject = "never sent";
    const auto start = std::chrono::steady_clock::now();
    Status st = sendWithTransport("alice@kestro.test", "alice-pw", "", "Subject: x\r\n\r\nx\r\n", a, m, implicitTLS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "a step ran past its deadline";
    EXPECT_FALSE(st.ok());
    return st.ok() ? Error("sent") : st.error();
  }
  static void expectCoded(const Error& e, std::string_view code, const std::string& detail, const std::string& words) {
    SCOPED_TRACE(e.message());
    ASSERT_NE(e.coded(), nullptr);
    EXPECT_EQ(e.coded()->code(), code);
    ASSERT_NE(e.coded()->cause(), nullptr);
    EXPECT_EQ(e.coded()->cause()->message(), detail);
    EXPECT_NE(e.message().find(words), std::string::npos);
  }
};

TEST_F(Connect, NoSTARTTLSOnOfferIsSaidInWords) {
  KESTRO_REQUIRE_SERVERS();
  const auto a = account(port("KESTRO_SMTP_NOTLS_PORT"));
  const Error e = failed(a, false);
  const std::string server = "127.0.0.1:" + std::to_string(a.SMTPPort);
  expectCoded(e, errc::kNoStartTLS, server, "the server offers no STARTTLS");
  EXPECT_EQ(e.message().rfind("connect smtp " + server + ": ", 0), 0u) << e.message();
  // Not the server's capability list.
  EXPECT_EQ(e.message().find("250"), std::string::npos) << e.message();
}

TEST_F(Connect, ImplicitTLSServerOnAnotherPortEndsAtTheDeadline) {
  KESTRO_REQUIRE_SERVERS();
  // Postfix's implicit-TLS listener, dialled as a STARTTLS port: it waits for a TLS hello.
  const auto a = account(port("KESTRO_SUBMISSIONS_PORT"));
  expectCoded(failed(a, false), errc::kTLSExpected, "127.0.0.1:" + std::to_string(a.SMTPPort),
              "it may expect TLS from the first byte");
  // A scripted server that accepts and never speaks.
  kestro::testing::LineServer silent("", {});
  expectCoded(failed(account(silent.port()), false), errc::kTLSExpected, "127.0.0.1:" + std::to_string(silent.port()),
              "sent no greeting within 2 s");
}

TEST_F(Connect, PlainTextWhereTLSWasExpected) {
  KESTRO_REQUIRE_SERVERS();
  // The submission port (STARTTLS) dialled with TLS from the first byte: it greets in plain text.
  const auto a = account(port("KESTRO_SUBMISSION_PORT"));
  expectCoded(failed(a, true), errc::kNotTLS, "127.0.0.1:" + std::to_string(a.SMTPPort),
              "does not speak TLS on this port");
}

TEST_F(Connect, UntrustedCertificateNamesTheHost) {
  KESTRO_REQUIRE_SERVERS();
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string keep = saved ? saved : "";
  // The system's roots, which do not hold the test CA.
  ASSERT_TRUE(std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) << "ca-certificates is missing";
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  for (bool implicitTLS : {false, true}) {
    SCOPED_TRACE(implicitTLS);
    auto a = account(port(implicitTLS ? "KESTRO_SUBMISSIONS_PORT" : "KESTRO_SUBMISSION_PORT"));
    a.SMTPHost = "localhost";
    expectCoded(failed(a, implicitTLS), errc::kCertUntrusted, "localhost",
                "the certificate of localhost is not trusted");
  }
  if (saved)
    ::setenv("SSL_CERT_FILE", keep.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

TEST_F(Connect, AServerThatStopsAnsweringTimesOut) {
  // Greets and answers EHLO with STARTTLS on offer, then never answers STARTTLS.
  kestro::testing::LineServer stalls("220 scripted ESMTP\r\n",
                                     {{"EHLO", "250-scripted\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"}});
  const Error e = failed(account(stalls.port()), false);
  expectCoded(e, errc::kTimeout, "127.0.0.1:" + std::to_string(stalls.port()), "no answer within 2 s");
  const auto lines = stalls.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "STARTTLS");
}

}  // namespace
}  // namespace kestro::mail::smtp
