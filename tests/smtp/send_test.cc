// Send against the Postfix of scripts/testenv; delivery is checked by reading the message
// back from Dovecot over IMAPS (libcurl's IMAP, as a fixture only).
//
// Users: alice@kestro.test sends; u37..u40 receive (reserved for this file). Parallel test
// cases find their own message by a unique token in the subject.
#include "mail/smtp/send.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "cut_proxy.h"
#include "mail/mime/compose.h"
#include "model/error_codes.h"
#include "support/testing.h"

namespace kestro::mail::smtp {
namespace {

using testing::testenvVar;

size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// One IMAPS request as user; the response body.
std::string imap(const std::string& user, const std::string& path, const std::string& command) {
  CURL* c = curl_easy_init();
  std::string out;
  std::string url = "imaps://127.0.0.1:" + *testenvVar("KESTRO_IMAPS_PORT") + "/" + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, (user + "@kestro.test").c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, (user + "-pw").c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, testenvVar("KESTRO_TEST_CA")->c_str());
  if (!command.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, command.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  return out;
}

// The messages in user's INBOX whose subject holds token, waiting up to 15 s for at least
// `want` of them.
std::vector<std::string> delivered(const std::string& user, const std::string& token, size_t want = 1) {
  std::vector<std::string> msgs;
  for (int i = 0; i < 150; ++i) {
    std::string res = imap(user, "INBOX", "UID SEARCH SUBJECT " + token);
    std::vector<std::string> uids;
    std::smatch m;
    if (std::regex_search(res, m, std::regex("\\* SEARCH([ 0-9]*)"))) {
      std::string list = m[1];
      std::regex num("[0-9]+");
      for (auto it = std::sregex_iterator(list.begin(), list.end(), num); it != std::sregex_iterator(); ++it)
        uids.push_back(it->str());
    }
    if (uids.size() >= want) {
      for (const auto& u : uids) msgs.push_back(imap(user, "INBOX;UID=" + u, ""));
      return msgs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return msgs;
}

std::string token() {
  std::random_device rd;
  return "kt" + std::to_string(rd()) + std::to_string(rd());
}

// The header block of a message (up to the first empty line).
std::string headerOf(const std::string& m) {
  size_t e = m.find("\r\n\r\n");
  return m.substr(0, e == std::string::npos ? m.size() : e + 2);
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRO_REQUIRE_SERVERS();
    ready_ = true;
    tok_ = token();
  }
  model::Account account(const char* portVar) {
    model::Account a;
    a.Name = "Alice";
    a.Email = "alice@kestro.test";
    a.SMTPHost = "127.0.0.1";
    a.SMTPPort = std::stoll(*testenvVar(portVar));
    return a;
  }
  model::ComposeMessage compose(const std::string& to, const std::string& cc = "", const std::string& bcc = "") {
    model::ComposeMessage m;
    m.To = to;
    m.Cc = cc;
    m.Bcc = bcc;
    m.Subject = "test " + tok_;
    m.HTML = "<p>hello " + tok_ + "</p>";
    return m;
  }
  Status send(const model::Account& a, const model::ComposeMessage& m, const std::string& password = "alice-pw",
              const std::string& tokenValue = "") {
    auto raw = mime::BuildMIME(a, m);
    EXPECT_TRUE(raw.ok());
    return Send("alice@kestro.test", password, tokenValue, *raw, a, m);
  }
  bool ready_ = false;
  std::string tok_;
};

TEST_F(SendTest, SubmissionDeliversWithoutBcc) {
  auto a = account("KESTRO_SUBMISSION_PORT");
  auto m = compose("u37@kestro.test", "", "Hidden Person <u38@kestro.test>");
  Status st = send(a, m);
  ASSERT_TRUE(st.ok()) << st.error().message();
  for (const char* user : {"u37", "u38"}) {
    auto got = delivered(user, tok_);
    ASSERT_EQ(got.size(), 1u) << user;
    std::string h = headerOf(got[0]);
    EXPECT_EQ(h.find("\r\nBcc:"), std::string::npos) << h;
    EXPECT_EQ(h.find("u38@kestro.test>\r\n"), std::string::npos) << "the Bcc address must not show: " << h;
    EXPECT_NE(h.find("\r\nTo: <u37@kestro.test>"), std::string::npos) << h;
    EXPECT_NE(got[0].find(tok_), std::string::npos);
  }
}

TEST_F(SendTest, OnlyBccHasNeitherBccNorTo) {
  auto a = account("KESTRO_SUBMISSION_PORT");
  auto m = compose("", "", "u39@kestro.test, u40@kestro.test");
  ASSERT_TRUE(send(a, m).ok());
  for (const char* user : {"u39", "u40"}) {
    auto got = delivered(user, tok_);
    ASSERT_EQ(got.size(), 1u) << user;
    std::string h = headerOf(got[0]);
    EXPECT_EQ(h.find("\r\nBcc:"), std::string::npos) << h;
    EXPECT_EQ(h.find("\r\nTo:"), std::string::npos) << h;
  }
}

TEST_F(SendTest, SameAddressTwiceIsAccepted) {
  auto a = account("KESTRO_SUBMISSION_PORT");
  auto m = compose("u37@kestro.test", "U37 again <u37@kestro.test>");
  Status st = send(a, m);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The server folds the duplicate envelope recipient into one delivery.
  EXPECT_GE(delivered("u37", tok_).size(), 1u);
}

TEST_F(SendTest, ImplicitTLSListener) {
  auto a = account("KESTRO_SUBMISSIONS_PORT");
  auto m = compose("u38@kestro.test");
  auto raw = mime::BuildMIME(a, m);
  ASSERT_TRUE(raw.ok());
  Status st = sendWithTransport("alice@kestro.test", "alice-pw", "", *raw, a, m, true);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(delivered("u38", tok_).size(), 1u);
}

TEST_F(SendTest, RefusesServerWithoutSTARTTLS) {
  auto a = account("KESTRO_SMTP_NOTLS_PORT");
  Status st = send(a, compose("u39@kestro.test"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("connect smtp 127.0.0.1:" + std::to_string(a.SMTPPort) + ": ", 0), 0u)
      << st.error().message();
}

TEST_F(SendTest, WrongPasswordAndTokenPaths) {
  auto a = account("KESTRO_SUBMISSION_PORT");
  Status st = send(a, compose("u39@kestro.test"), "wrong-pw");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("smtp auth: 535", 0), 0u) << st.error().message();
  // With a token the password is never used: the server refuses a token its identity provider
  // never issued, and the right password alone would have worked but must not be tried.
  Status tok = send(a, compose("u39@kestro.test"), "alice-pw", "some-access-token");
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().message().rfind("smtp auth: ", 0), 0u) << tok.error().message();
}

TEST_F(SendTest, ServerWithoutAuthIsRefusedBeforeData) {
  auto a = account("KESTRO_SMTP_PORT");  // STARTTLS on offer, no AUTH
  Status st = send(a, compose("u40@kestro.test"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "smtp auth: server offers no authentication");
  std::string res = imap("u40", "INBOX", "UID SEARCH SUBJECT " + tok_);
  EXPECT_EQ(res.find_first_of("0123456789", res.find("SEARCH")), std::string::npos) << res;
}

TEST_F(SendTest, RefusedRecipientIsNamedWithTheServersReply) {
  auto a = account("KESTRO_SUBMISSION_PORT");
  Status st = send(a, compose("u40@kestro.test, nobody-here@kestro.test"));
  ASSERT_FALSE(st.ok());
  const std::string want = "send: the server refused the recipient nobody-here@kestro.test: 550";
  EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << st.error().message();
  ASSERT_NE(st.error().coded(), nullptr);
  EXPECT_EQ(st.error().coded()->code(), errc::kRecipientRefused);
  // The detail the interface shows: the address and the reply, never an earlier reply.
  EXPECT_EQ(st.error().coded()->cause()->message().rfind("nobody-here@kestro.test: 550", 0), 0u);
  EXPECT_EQ(st.error().message().find("250"), std::string::npos) << st.error().message();
}

// A message large enough that its upload alone passes the proxy's threshold.
model::ComposeMessage bigMessage(const std::string& to, const std::string& tok, int lines = 4000) {
  model::ComposeMessage m;
  m.To = to;
  m.Subject = "cut " + tok;
  for (int i = 0; i < lines; ++i) m.HTML += "<p>line " + std::to_string(i) + " of the long message " + tok + "</p>\n";
  return m;
}

// The connection is lost after the whole message went out and before the server's answer: the
// server did take it, so the user is told it may have been sent rather than that it failed.
TEST_F(SendTest, ConnectionLostAfterTheDataMayHaveBeenSent) {
  auto a = account("KESTRO_SUBMISSION_PORT");
  const auto m = bigMessage("u39@kestro.test", tok_);
  auto raw = mime::BuildMIME(a, m);
  ASSERT_TRUE(raw.ok());
  testing::CutProxy proxy(static_cast<int>(a.SMTPPort), raw->size(), testing::CutProxy::Cut::BeforeAnswer);
  a.SMTPPort = proxy.port();
  Status st = Send("alice@kestro.test", "alice-pw", "", *raw, a, m);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(proxy.cut());
  EXPECT_TRUE(st.error().is(errc::kMaybeSent)) << st.error().message();
  EXPECT_NE(st.error().message().find("may have been sent: check Sent before sending again"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(st.error().message().find("354"), std::string::npos) << st.error().message();
  EXPECT_EQ(delivered("u39", tok_).size(), 1u);
}

// Lost halfway through the message: nothing was delivered, and the error says so.
TEST_F(SendTest, ConnectionLostDuringTheDataWasNotSent) {
  auto a = account("KESTRO_SUBMISSION_PORT");
  // Megabytes more than the socket buffers between us and the relay can hold, cut early: the
  // message cannot have left in full when the connection goes.
  const auto m = bigMessage("u40@kestro.test", tok_, 60000);
  auto raw = mime::BuildMIME(a, m);
  ASSERT_TRUE(raw.ok());
  ASSERT_GT(raw->size(), 6u << 20);
  testing::CutProxy proxy(static_cast<int>(a.SMTPPort), 64 * 1024, testing::CutProxy::Cut::DuringUpload);
  a.SMTPPort = proxy.port();
  Status st = Send("alice@kestro.test", "alice-pw", "", *raw, a, m);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(proxy.cut());
  EXPECT_FALSE(st.error().is(errc::kMaybeSent)) << st.error().message();
  EXPECT_TRUE(st.error().is(errc::kConnClosed)) << st.error().message();
  EXPECT_NE(st.error().message().find("it was not sent"), std::string::npos) << st.error().message();
  EXPECT_EQ(st.error().message().find("354"), std::string::npos) << st.error().message();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string res = imap("u40", "INBOX", "UID SEARCH SUBJECT " + tok_);
  EXPECT_EQ(res.find_first_of("0123456789", res.find("SEARCH")), std::string::npos) << res;
}

// A peer that answers with something that is not SMTP: a connection error, no crash.
TEST(SendGarbled, NonSMTPGreetingIsAConnectionError) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread peer([l] {
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    const int c = ::accept(l, nullptr, nullptr);
    // A reply code no SMTP server gives; a line without a code at all would only make the client
    // wait for its reply timeout.
    const char junk[] = "999 garbage, not a greeting\r\n";
    [[maybe_unused]] auto n = ::write(c, junk, sizeof junk - 1);
    char buf[512];
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  });
  model::Account a;
  a.Email = "alice@kestro.test";
  a.SMTPHost = "127.0.0.1";
  a.SMTPPort = ntohs(addr.sin_port);
  model::ComposeMessage m;
  m.To = "u40@kestro.test";
  Status st = Send("alice@kestro.test", "alice-pw", "", "Subject: x\r\n\r\nbody\r\n", a, m);
  peer.join();
  ::close(l);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(errc::kConnectFailed)) << st.error().message();
}

TEST(AllRecipients, OrderDuplicatesAndErrors) {
  model::ComposeMessage m;
  m.To = "B <b@x.org>, a@x.org";
  m.Cc = "a@x.org";
  m.Bcc = "c@x.org";
  auto r = allRecipients(m);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"b@x.org", "a@x.org", "a@x.org", "c@x.org"}));
  m.Cc = "not an address";
  auto bad = allRecipients(m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("mail: ", 0), 0u) << "unchanged parser error";

  model::ComposeMessage none;
  model::Account acc;
  Status st = Send("u", "p", "", "x", acc, none);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no recipients");
}

TEST(WithoutBcc, RemovesOnlyTheTopLevelField) {
  std::string m =
      "Subject: s\r\nBcc: a@x.org,\r\n b@x.org,\r\n\tc@x.org\r\nbcc: d@x.org\r\nTo: t@x.org\r\n\r\n"
      "Bcc: stays in the body\r\n";
  EXPECT_EQ(withoutBcc(m), "Subject: s\r\nTo: t@x.org\r\n\r\nBcc: stays in the body\r\n");
  EXPECT_EQ(withoutBcc("To: a\r\n\r\nbody"), "To: a\r\n\r\nbody");
}

}  // namespace
}  // namespace kestro::mail::smtp
