// Faults a real server will not produce, from a scripted TLS server on loopback (the certificate of
// scripts/testenv): stalls, connections cut in mid-literal, malformed replies, refusals of single
// commands, and servers without APPENDUID.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "imap_env.h"

namespace kestro::mail::imap {
namespace {

using namespace std::chrono_literals;

// One step of a script: wait for a client line equal to `expect` once its tag is removed (no wait
// when empty), answer `reply` with "$TAG" replaced by the client's tag, then go on, hang (until the
// client goes away) or cut the connection.
struct Step {
  // A leading "=" asks for the raw line: nothing is cut off as a tag, and the last tag seen is
  // kept. So "=hello" matches a bare literal, and "=DONE" matches the untagged end of IDLE while
  // "$TAG" in its reply is still the tag of IDLE.
  std::string expect;
  std::string reply;
  enum After { Next, Hang, Cut } after = Next;
};

// Plays its steps to one client on a thread of its own. A line that differs from the script is
// only recorded and its reply is sent all the same, so a test checks both the client's result and
// mismatches().
class ScriptServer {
 public:
  explicit ScriptServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    // Needs KESTRO_TESTENV to be set; the fixture skips the test before a server is made when it
    // is not.
    std::string tls = *kestro::testing::testenvVar("KESTRO_TESTENV") + "/tls/";
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (tls + "server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (tls + "server.key").c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so the system picks a free one; getsockname below
    // reads it back for account().
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because serve() uses ctx_ and fd_. The socket is listening already, so a
    // client may dial before the thread reaches accept.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept() that no client ever came to. The join must precede SSL_CTX_free
  // and the end of the members, since serve() uses them until it returns.
  ~ScriptServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  model::Account account() const {
    model::Account a;
    a.ID = "scripted";
    a.Email = "s@kestro.test";
    a.IMAPHost = "127.0.0.1";
    a.IMAPPort = port_;
    return a;
  }
  // Lines that did not match the script ("" when all did).
  std::string mismatches() {
    // The server thread may still be in run() while the test reads this.
    std::lock_guard<std::mutex> l(mu_);
    return mismatches_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{10, 0};  // the longest a hang lasts
    // Counts for each receive, the handshake included: 10 s without a byte make SSL_read fail,
    // readLine return false and the script end, so the join in the destructor is not held up for
    // good.
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // When the handshake fails no step is played and the connection is just closed.
    if (SSL_accept(ssl) == 1) run(ssl);
    // There is no SSL_shutdown before this, so the client gets no TLS goodbye: the connection
    // simply ends, as a Cut step wants.
    SSL_free(ssl);
    ::close(c);
  }
  // Gives the next line without its CRLF. One SSL_read may bring half a line or several, so what
  // follows the first CRLF waits in buf_ for the next call. False means closed, failed or timed
  // out; a half line is then dropped.
  bool readLine(SSL* ssl, std::string& line) {
    line.clear();
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      char tmp[4096];
      int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  void run(SSL* ssl) {
    // Stands until the first tagged line arrives; the greeting is sent before that.
    std::string tag = "*";
    for (const Step& s : steps_) {
      if (!s.expect.empty()) {
        std::string line;
        // A client that leaves early ends the script without a mismatch: steps that were not
        // reached are not reported.
        if (!readLine(ssl, line)) return;
        size_t sp = line.find(' ');
        std::string body = line;
        // The tag ends at the first space: "K0 STARTTLS" gives the tag "K0" and the body
        // "STARTTLS". A line without a space is compared whole and leaves the tag as it was.
        if (s.expect.rfind("=", 0) != 0 && sp != std::string::npos) {
          tag = line.substr(0, sp);
          body = line.substr(sp + 1);
        }
        std::string want = s.expect.rfind("=", 0) == 0 ? s.expect.substr(1) : s.expect;
        if (body != want) {
          // Recorded before the reply goes out, so a test that has seen the answer to a step also
          // sees that step's mismatch.
          std::lock_guard<std::mutex> l(mu_);
          mismatches_ += "got [" + body + "] want [" + want + "]\n";
        }
      }
      std::string reply = s.reply;
      for (size_t p; (p = reply.find("$TAG")) != std::string::npos;) reply.replace(p, 4, tag);
      // Sent by size and not as a C string, so a NUL byte inside a reply reaches the client.
      if (!reply.empty()) SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      if (s.after == Step::Cut) return;
      if (s.after == Step::Hang) {
        std::string line;
        // Lines are read and dropped without an answer; the connection stays open, so only the
        // client's own limit can end its wait.
        while (readLine(ssl, line)) {
        }
        return;
      }
    }
    // After the last step further lines are neither checked nor answered. A test that must prove a
    // command was not sent needs a step that the command would collide with.
    std::string line;
    while (readLine(ssl, line)) {
    }
  }

  std::vector<Step> steps_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string buf_;
  std::mutex mu_;
  std::string mismatches_;
};

// Capabilities come with the greeting and again with the login, so the scripts hold no CAPABILITY
// step. LITERAL+ is not listed, which is why APPEND has to wait for "+" before its literal.
const Step kGreeting{"", "* OK [CAPABILITY IMAP4rev1 IDLE] scripted\r\n"};
const Step kLogin{"LOGIN \"u\" \"p\"", "$TAG OK [CAPABILITY IMAP4rev1 IDLE] in\r\n"};
// The third field, the token, is empty, so the login is LOGIN with the password.
const Creds kCreds{"u", "p", ""};

SessionOptions quick() {
  SessionOptions o;
  // Appears in the expected error texts as "400 ms"; change both together.
  o.stallLimit = 400ms;
  return o;
}

// The UIDVALIDITY 7 is the one ServerSearchFaults stores as already synchronised.
Step select(int exists) {
  return {"SELECT \"INBOX\"",
          "* " + std::to_string(exists) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n$TAG OK [READ-WRITE] done\r\n"};
}
// Compared to the letter, so the order of the items counts. The range is by sequence number: one
// message gives 1:1.
const char* kMetaFetch = "FETCH 1:1 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)";
// UID 42 is the one expectNothingStored looks for, and the size of 1000 agrees with the literal
// announced in ConnectionCutInMidLiteral.
const char* kMetaReply =
    "* 1 FETCH (UID 42 FLAGS () INTERNALDATE \"01-Jan-2024 00:00:00 +0000\" RFC822.SIZE 1000 ENVELOPE (NIL \"s\" "
    "NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 1000 1))\r\n$TAG OK f\r\n";

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kestro::testing::testenvVar("KESTRO_TESTENV")) GTEST_SKIP() << "needs the certificate of scripts/testenv";
  }
  testenv::Stores st;

  // The local store holds nothing of the scripted account.
  void expectNothingStored() {
    // The index is checked for the whole folder, the raw file for UID 42 only.
    EXPECT_EQ(*st.index->Count("scripted", "INBOX"), 0);
    EXPECT_FALSE(st.emls->Exists("scripted", "INBOX", 42));
  }
};

TEST_F(Faults, GreetingNeverComes) {
  ScriptServer srv({{"", "", Step::Hang}});
  auto t0 = std::chrono::steady_clock::now();
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_FALSE(c.ok());
  // Well above the 400 ms limit and well below the 10 s after which the server gives up, so it is
  // the client that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(c.error().message(), "connect 127.0.0.1:" + std::to_string(srv.account().IMAPPort) +
                                     ": reading the greeting: no answer from the server for 400 ms");
  EXPECT_TRUE(c.error().is(errc::kTimeout));
}

TEST_F(Faults, StallInMetadataFetch) {
  // The reply stops in the middle of a word with no line end: some bytes have come, but the stall
  // limit must still apply to the rest.
  ScriptServer srv({kGreeting, kLogin, select(1), {kMetaFetch, "* 1 FETCH (UID 42 FLA", Step::Hang}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto r = c->SyncFolder(*st.sink, "INBOX", 80);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fetch metadata INBOX: no answer from the server for 400 ms");
  expectNothingStored();
  // The session is dead; further commands fail at once, and Close does not hang.
  EXPECT_FALSE(c->ListFolders().ok());
  c->Close();
  EXPECT_EQ(srv.mismatches(), "");
}

TEST_F(Faults, ConnectionCutInMidLiteral) {
  // The literal announces 1000 bytes and only 11 follow before the cut.
  ScriptServer srv({kGreeting,
                    kLogin,
                    select(1),
                    {kMetaFetch, kMetaReply},
                    {"UID FETCH 42 (UID BODY.PEEK[])", "* 1 FETCH (UID 42 BODY[] {1000}\r\nFrom: a@b\r\n", Step::Cut}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok());
  // Starts at a value the server never gives, so the 1 checked below must have been set from
  // EXISTS although the call itself fails.
  uint32_t count = 99;
  auto r = c->syncWindow(*st.sink, "INBOX", 0, 80, &count);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fetch bodies INBOX: connection closed by the server");
  EXPECT_EQ(count, 1u);
  expectNothingStored();
  EXPECT_EQ(srv.mismatches(), "");
}

TEST_F(Faults, CutAfterOneWholeMessageKeepsItsFileOnly) {
  const char* meta2 =
      "* 1 FETCH (UID 41 FLAGS () RFC822.SIZE 10 ENVELOPE (NIL \"a\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n"
      "* 2 FETCH (UID 42 FLAGS () RFC822.SIZE 10 ENVELOPE (NIL \"b\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n$TAG OK "
      "f\r\n";
  // "Subject: a" is exactly the 10 bytes announced, so message 41 is whole; message 42 breaks off
  // after 4 of its 10.
  ScriptServer srv(
      {kGreeting,
       kLogin,
       select(2),
       {"FETCH 1:2 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)", meta2},
       {"UID FETCH 41:42 (UID BODY.PEEK[])",
        "* 1 FETCH (UID 41 BODY[] {10}\r\nSubject: a)\r\n* 2 FETCH (UID 42 BODY[] {10}\r\nSubj", Step::Cut}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok());
  auto r = c->SyncFolder(*st.sink, "INBOX", 80);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fetch bodies INBOX: connection closed by the server");
  // The message that arrived whole was written as it came; no index row, no partial file.
  EXPECT_EQ(*storage::EMLStore::Read(st.emls->Path("scripted", "INBOX", 41)), "Subject: a");
  EXPECT_FALSE(st.emls->Exists("scripted", "INBOX", 42));
  EXPECT_EQ(*st.index->Count("scripted", "INBOX"), 0);
  EXPECT_EQ(srv.mismatches(), "");
}

TEST_F(Faults, ByeThenCut) {
  ScriptServer srv({kGreeting, kLogin, {"SELECT \"INBOX\"", "* BYE shutting down\r\n", Step::Cut}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok());
  auto r = c->storeFlag("INBOX", 1, "\\Seen", true);
  ASSERT_FALSE(r.ok());
  // The text of the BYE is reported instead of the plain "connection closed by the server".
  EXPECT_EQ(r.error().message(), "select INBOX: server closed the connection: shutting down");
}

// One case of a parameterised suite. The name becomes part of the test's name, where googletest
// takes only letters, digits and underscores.
struct BadReply {
  const char* name;
  const char* reply;
};

class MalformedFetch : public Faults, public ::testing::WithParamInterface<BadReply> {};

TEST_P(MalformedFetch, EndsTheCommandStoresNothing) {
  std::string reply = GetParam().reply;
  // The table holds C strings, which would end at a real NUL, so the byte is put in here, once the
  // text is a std::string.
  if (auto p = reply.find("<NUL>"); p != std::string::npos) reply.replace(p, 5, std::string(1, '\0'));
  ScriptServer srv({kGreeting, kLogin, select(1), {kMetaFetch, reply}, {"NOOP", "$TAG OK\r\n"}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok());
  auto r = c->SyncFolder(*st.sink, "INBOX", 80);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("fetch metadata INBOX: ", 0), 0u) << r.error().message();
  // Rules out a timeout as the reason. The huge_literal case has no tagged end, so the client must
  // refuse it on the announced size instead of waiting for the bytes. The number in absurd_uid is
  // beyond the 32 bits of a UID (4294967295).
  EXPECT_NE(r.error().message().find("malformed server response"), std::string::npos) << r.error().message();
  expectNothingStored();
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedFetch,
                         ::testing::Values(BadReply{"unbalanced", "* 1 FETCH (UID 42 FLAGS (\\Seen)\r\n$TAG OK f\r\n"},
                                           BadReply{"absurd_uid", "* 1 FETCH (UID 99999999999)\r\n$TAG OK f\r\n"},
                                           BadReply{"uid_zero", "* 1 FETCH (UID 0)\r\n$TAG OK f\r\n"},
                                           BadReply{"nul_byte", "* 1 FETCH (UID 42 <NUL>FLAGS ())\r\n$TAG OK f\r\n"},
                                           BadReply{"huge_literal", "* 1 FETCH (UID 42 BODY[] {999999999999}\r\n"},
                                           BadReply{"bad_date",
                                                    "* 1 FETCH (UID 42 INTERNALDATE \"yesterday\")\r\n$TAG OK f\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Faults, UnreadableCompletionEndsTheSessionAtOnce) {
  // The server hangs after this line, so a client that went on waiting for a readable completion
  // would report a timeout and not the text expected below.
  ScriptServer srv({kGreeting, kLogin, {"SELECT \"INBOX\"", "$TAG MAYBE [x\r\n", Step::Hang}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok());
  auto r = c->storeFlag("INBOX", 1, "\\Seen", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "select INBOX: malformed server response: tagged response with status MAYBE");
  EXPECT_FALSE(c->session().usable());
}

TEST_F(Faults, UidExpungeRefusedFallsBackToExpunge) {
  ScriptServer srv({kGreeting,
                    kLogin,
                    select(10),
                    {"UID STORE 5:7,10 +FLAGS.SILENT (\\Deleted)", "$TAG OK s\r\n"},
                    {"UID EXPUNGE 5:7,10", "$TAG BAD unknown command\r\n"},
                    {"EXPUNGE", "* 5 EXPUNGE\r\n$TAG OK e\r\n"}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok());
  // Asked for as 10, 5, 6, 7, the UIDs go out sorted with neighbours joined: 5:7,10. The refusal
  // of UID EXPUNGE does not show in the result, as the plain EXPUNGE succeeds.
  EXPECT_TRUE(c->DeleteMessagesPermanent("INBOX", {10, 5, 6, 7}).ok());
  EXPECT_EQ(srv.mismatches(), "");
}

TEST_F(Faults, BothExpungesRefusedGivesTheUidExpungeError) {
  ScriptServer srv({kGreeting,
                    kLogin,
                    select(10),
                    {"UID STORE 3 +FLAGS.SILENT (\\Deleted)", "$TAG OK s\r\n"},
                    {"UID EXPUNGE 3", "$TAG BAD first\r\n"},
                    {"EXPUNGE", "$TAG NO second\r\n"}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok());
  auto r = c->DeleteMessagesPermanent("INBOX", {3});
  ASSERT_FALSE(r.ok());
  // The first refusal is the one reported, not the "NO second" of the fallback.
  EXPECT_EQ(r.error().message(), "BAD first");
}

TEST_F(Faults, EmptyFolderOnEmptyMailboxSendsSelectOnly) {
  // LOGOUT follows SELECT directly, so a STORE or EXPUNGE in between would be read against it and
  // show up as a mismatch.
  ScriptServer srv({kGreeting, kLogin, select(0), {"LOGOUT", "* BYE\r\n$TAG OK bye\r\n"}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->EmptyFolder("INBOX").ok());
  c->Close();
  EXPECT_EQ(srv.mismatches(), "");
}

TEST_F(Faults, AppendWithoutAppendUidAndWithSynchronisingLiteral) {
  // "{5}" is the length of "hello". The client holds the text back until "+ go", then sends it
  // without a tag, hence the "=" in the next step.
  ScriptServer srv(
      {kGreeting, kLogin, {"APPEND \"Sent\" (\\Seen \\Flagged) {5}", "+ go\r\n"}, {"=hello", "$TAG OK appended\r\n"}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok());
  auto uid = c->appendFlags("Sent", "hello", {"\\Seen", "\\Flagged"});
  ASSERT_TRUE(uid.ok()) << uid.error().message();
  // The append succeeded but the OK carried no APPENDUID, so the UID is unknown and given as 0.
  EXPECT_EQ(*uid, 0u);
  EXPECT_EQ(srv.mismatches(), "");
}

TEST_F(Faults, AppendRefusedBeforeTheLiteral) {
  ScriptServer srv({kGreeting,
                    kLogin,
                    {"APPEND \"Nope\" () {5}", "$TAG NO [TRYCREATE] no such mailbox\r\n"},
                    {"NOOP", "$TAG OK\r\n"}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok());
  auto r = c->AppendRaw("Nope", "hello", false, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "NO [TRYCREATE] no such mailbox");
  // Had "hello" been sent after the refusal, it would have used up the NOOP step and been answered
  // with the old tag of APPEND; the real NOOP would then get no answer and fail.
  EXPECT_TRUE(c->session().run(Command("NOOP")).ok());  // still in step with the server
}

TEST_F(Faults, XOAuth2ChallengeIsARejection) {
  // Without SASL-IR the client waits for the empty "+" before it sends its response. The second
  // "+" carries the server's reason, and the client has to cancel with "*" to get the tagged end
  // of the command.
  ScriptServer srv({{"", "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] x\r\n"},
                    {"AUTHENTICATE XOAUTH2", "+ \r\n"},
                    {"=dXNlcj11AWF1dGg9QmVhcmVyIHQBAQ==", "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"},
                    {"=*", "$TAG BAD aborted\r\n"}});
  auto c = Dial(srv.account(), Creds{"u", "ignored", "t"}, quick());
  ASSERT_FALSE(c.ok());
  // The reason comes from the challenge, not from the BAD after it, and the address is the
  // account's, not the user name "u".
  EXPECT_EQ(c.error().message(), "login XOAUTH2 s@kestro.test: XOAUTH2 rejected: {\"status\":\"401\"}");
  EXPECT_EQ(srv.mismatches(), "");
}

TEST_F(Faults, XOAuth2WithSaslIR) {
  // With SASL-IR the same response as in the test above goes out on the command line itself, which
  // saves one round trip.
  ScriptServer srv(
      {{"", "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] x\r\n"},
       {"AUTHENTICATE XOAUTH2 dXNlcj11AWF1dGg9QmVhcmVyIHQBAQ==", "$TAG OK [CAPABILITY IMAP4rev1] in\r\n"}});
  auto c = Dial(srv.account(), Creds{"u", "", "t"}, quick());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(srv.mismatches(), "");
}

TEST_F(Faults, IdleRefusedIsAnError) {
  ScriptServer srv({kGreeting, kLogin, select(0), {"IDLE", "$TAG NO not today\r\n"}});
  StopSignal stop;
  IdleTimings t;
  t.session = quick();
  auto s = idleOnce(
      srv.account(), [] { return Result<Creds>(kCreds); }, "INBOX", [] {}, stop, t);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "NO not today");
}

TEST_F(Faults, IdleConnectionLostIsAnError) {
  // The wait has begun when the connection drops; the loss must come back as an error and not as a
  // normal end of IDLE.
  ScriptServer srv({kGreeting, kLogin, select(0), {"IDLE", "+ idling\r\n", Step::Cut}});
  StopSignal stop;
  IdleTimings t;
  t.session = quick();
  auto s = idleOnce(
      srv.account(), [] { return Result<Creds>(kCreds); }, "INBOX", [] {}, stop, t);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "connection closed by the server");
}

TEST_F(Faults, IdleWaitIsNotAStall) {
  // The IDLE wait is bounded by the renewal, not by the stall limit.
  ScriptServer srv({kGreeting,
                    kLogin,
                    select(0),
                    {"IDLE", "+ idling\r\n"},
                    {"=DONE", "$TAG OK done\r\n"},
                    {"IDLE", "+ idling\r\n", Step::Hang}});
  StopSignal stop;
  IdleTimings t;
  t.session = quick();
  t.renew = 1200ms;  // three stall limits
  // Counted while idleOnce runs on the other thread and read by the loop below.
  std::atomic<int> idles{0};
  t.onIdling = [&] { ++idles; };
  std::thread th([&] {
    auto s = idleOnce(
        srv.account(), [] { return Result<Creds>(kCreds); }, "INBOX", [] {}, stop, t);
    EXPECT_TRUE(s.ok()) << s.error().message();
  });
  // Bounds the polling, so a missing renewal fails the count below instead of looping forever.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (idles.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Must come before the join, as the stop is what ends idleOnce. The script hangs in the second
  // IDLE, so nothing the client sends now is answered, and the result must still be ok.
  stop.close();
  th.join();
  EXPECT_GE(idles.load(), 2) << "IDLE was not renewed within the deadline";
  EXPECT_EQ(srv.mismatches(), "");
}

// A search on the server of a folder synchronised under UIDVALIDITY 7 (that of select()).
class ServerSearchFaults : public Faults {
 protected:
  void SetUp() override {
    // A skip in there only returns from that function; the lines below still run, and they need
    // just the local store.
    Faults::SetUp();
    model::SyncState state;
    state.UIDValidity = 7;
    state.MaxUID = 40;
    st.sink->saveSyncState("scripted", "INBOX", state);
  }
  const std::vector<IMAPClient::Criterion> zebra{{"TEXT", std::string("zebra"), std::nullopt}};
  // What the client must make of the zebra criterion, quotes included.
  static constexpr const char* kSearch = "UID SEARCH TEXT \"zebra\"";
};

TEST_F(ServerSearchFaults, StallEndsAtTheDeadline) {
  // The hit 4 arrives without a line end and the rest never comes; it must not be passed off as a
  // result.
  ScriptServer srv({kGreeting, kLogin, select(3), {kSearch, "* SEARCH 4", Step::Hang}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok()) << c.error().message();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c->searchServer(*st.sink, "INBOX", zebra);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(r.error().message(), "search INBOX on the server: no answer from the server for 400 ms");
  EXPECT_TRUE(r.error().is(errc::kTimeout));
  c->Close();
  EXPECT_EQ(srv.mismatches(), "");
}

class MalformedSearch : public ServerSearchFaults, public ::testing::WithParamInterface<BadReply> {};

TEST_P(MalformedSearch, IsAClearErrorNotAResult) {
  ScriptServer srv({kGreeting, kLogin, select(3), {kSearch, GetParam().reply}, {"NOOP", "$TAG OK\r\n"}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto r = c->searchServer(*st.sink, "INBOX", zebra);
  ASSERT_FALSE(r.ok()) << r->size();
  // Only the prefix is checked, because the "refused" case is a proper NO and not a malformed
  // reply. In "word" the valid numbers 4 and 9 do not save the reply: one bad item refuses it all.
  EXPECT_EQ(r.error().message().rfind("search INBOX on the server: ", 0), 0u) << r.error().message();
  c->Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedSearch,
                         ::testing::Values(BadReply{"word", "* SEARCH 4 x 9\r\n$TAG OK s\r\n"},
                                           BadReply{"absurd_uid", "* SEARCH 99999999999\r\n$TAG OK s\r\n"},
                                           BadReply{"uid_zero", "* SEARCH 0\r\n$TAG OK s\r\n"},
                                           BadReply{"refused", "$TAG NO [BADCHARSET] no\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerSearchFaults, RenumberedFolderIsRefusedBeforeSearching) {
  // The folder was stored under UIDVALIDITY 7 and now reports 8, so the stored UIDs no longer name
  // the same messages.
  ScriptServer srv({kGreeting,
                    kLogin,
                    {"SELECT \"INBOX\"", "* 3 EXISTS\r\n* OK [UIDVALIDITY 8] ok\r\n$TAG OK [READ-WRITE] done\r\n"}});
  auto c = Dial(srv.account(), kCreds, quick());
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto r = c->searchServer(*st.sink, "INBOX", zebra);
  ASSERT_FALSE(r.ok());
  // A UID SEARCH sent here would meet no step and end in a timeout, so this word shows that the
  // refusal came before the search.
  EXPECT_NE(r.error().message().find("renumbered"), std::string::npos) << r.error().message();
  c->Close();
  EXPECT_EQ(srv.mismatches(), "");
}

}  // namespace
}  // namespace kestro::mail::imap
