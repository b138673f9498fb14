// One Kestro per data directory: `kestro call` takes each argument as one JSON value (or their
// array on stdin) and answers through a running `kestro serve` with the same results; the private
// socket refuses other users; mailto: addresses become the fields of a new message.
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/instance.h"
#include "app/mailto.h"
#include "app_fixture.h"

extern char** environ;

namespace kestro::app {
namespace {

using namespace std::chrono_literals;
const auto quote = testing::shellQuote;
using kestro::testing::readFile;

struct Outcome {
  int status;
  std::string out, err;
};

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(runtime());
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path runtime() const { return config.path() / "run"; }
  std::string env() const {
    return "KESTRO_DEBUG_METHODS=1 XDG_CONFIG_HOME=" + quote(config.str()) +
           " XDG_RUNTIME_DIR=" + quote(runtime().string()) + " ";
  }
  Outcome kestro(const std::vector<std::string>& args, const std::string& input = {}) {
    const auto in = scratch.path() / "in", out = scratch.path() / "out", err = scratch.path() / "err";
    std::ofstream(in, std::ios::binary) << input;
    std::string cmd = env() + quote(KESTRO_BIN);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " <" + quote(in.string()) + " >" + quote(out.string()) + " 2>" + quote(err.string());
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(out), readFile(err)};
  }
  // `kestro serve` on this data directory, until stopServe.
  void startServe() {
    serveOut = (scratch.path() / "serve.out").string();
    const std::string cmd = env() + "exec " + quote(KESTRO_BIN) + " serve --port 0 >" + quote(serveOut) + " 2>&1";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&serve, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (printed().find("serving on") == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    ASSERT_NE(printed().find("serving on"), std::string::npos) << printed();
  }
  // What the server printed so far ("" before its shell made the file).
  std::string printed() const {
    std::ifstream in(serveOut);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int stopServe() {
    if (serve <= 0) return -1;
    ::kill(serve, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(serve, &status, WNOHANG) == serve) {
        serve = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(serve, SIGKILL);
    ::waitpid(serve, &status, 0);
    serve = 0;
    return -1;
  }
  void TearDown() override { stopServe(); }

  kestro::testing::TempDir config, scratch;
  pid_t serve = 0;
  std::string serveOut;
};

// Every JSON type, including those an option parser would split, unwrap, drop or take for options.
const std::vector<std::string> kValues = {R"("text")",
                                          R"("")",
                                          R"("with spaces, and [brackets]")",
                                          R"("ü → 日本")",
                                          "0",
                                          "-5",
                                          "4294967295",
                                          "1.5",
                                          "-2.5e-3",
                                          "true",
                                          "false",
                                          "null",
                                          "[]",
                                          "[7]",
                                          "[5,6]",
                                          "[\"a\",[1,{\"b\":null}]]",
                                          "{}",
                                          R"({"a":[1,2],"b":{"c":"d"}})",
                                          " [ 1 , 2 ] "};

std::string echoed(const std::vector<std::string>& args) {
  Json arr = Json::array();
  for (const auto& a : args) arr.push_back(Json::parse(a));
  return arr.dump() + "\n";
}

TEST_F(Instance, EachArgumentIsOneJsonValueInProcessOnStdinAndThroughServe) {
  for (bool through : {false, true}) {
    SCOPED_TRACE(through ? "through serve" : "in-process");
    if (through) startServe();
    // One value per call through the server (quick); every value at once either way.
    for (const auto& v : through ? kValues : std::vector<std::string>{}) {
      SCOPED_TRACE(v);
      const Outcome r = kestro({"call", "DebugEcho", v});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, echoed({v}));
    }
    Outcome r = kestro({"call", "DebugEcho"});
    EXPECT_EQ(r.out, "[]\n") << r.err;
    std::vector<std::string> all(kValues.begin(), kValues.end());
    std::vector<std::string> cmd{"call", "DebugEcho"};
    cmd.insert(cmd.end(), all.begin(), all.end());
    r = kestro(cmd);
    EXPECT_EQ(r.out, echoed(all)) << r.err;
    // The same arguments as one array on standard input.
    r = kestro({"call", "DebugEcho", "-"}, echoed(all));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, echoed(all));
    // Larger than a command line may be.
    const std::string big = Json(std::string(300 * 1024, 'x')).dump();
    r = kestro({"call", "DebugEcho", "-"}, "[" + big + "]");
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "[" + big + "]\n");
    // Errors name the argument, and nothing runs.
    r = kestro({"call", "DebugEcho", "1", "jane@example.org"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("argument 2 is not one JSON value: jane@example.org"), std::string::npos) << r.err;
    for (const char* input : {"", "{\"a\":1}", "[1,", "\"x\""}) {
      SCOPED_TRACE(input);
      r = kestro({"call", "DebugEcho", "-"}, input);
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find("standard input is not one JSON array"), std::string::npos) << r.err;
    }
    r = kestro({"call", "DebugEcho", "-", "-"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("argument 1 is not one JSON value"), std::string::npos) << r.err;
    // A method's own check of its arguments reaches the caller the same way.
    r = kestro({"call", "GetMessage", "\"a\"", "\"INBOX\"", "1.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "GetMessage: argument 3: expected a UID (0..4294967295), got 1.5\n");
    r = kestro({"call"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: kestro call METHOD"), std::string::npos);
  }
}

TEST_F(Instance, ReadAndWriteThroughServeAnswerAsWithout) {
  // The same calls without a running Kestro, on another data directory.
  const auto sequence = [this] {
    std::vector<Outcome> out;
    out.push_back(kestro({"call", "AddContact", "\"Ana Pop\"", "\"ana@kestro.test\""}));
    out.push_back(kestro({"call", "ListContacts"}));
    out.push_back(kestro({"call", "AddContact", "\"\"", "\"not an address\""}));
    return out;
  };
  const std::vector<Outcome> alone = sequence();
  ASSERT_EQ(alone[0].status, 0) << alone[0].err;
  ASSERT_NE(alone[1].out.find("ana@kestro.test"), std::string::npos) << alone[1].out;

  std::filesystem::remove_all(config.path() / "Kestro");
  startServe();
  const std::vector<Outcome> through = sequence();
  for (size_t i = 0; i < alone.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(through[i].status, alone[i].status) << through[i].err;
    EXPECT_EQ(through[i].out, alone[i].out);
    EXPECT_EQ(through[i].err, alone[i].err);
  }
  // A second start, or a second server, prints the address of the running server and succeeds.
  const auto firstUrl = printed().substr(printed().find("http://"));
  const std::string served = firstUrl.substr(0, firstUrl.find_first_of(" \n"));
  Outcome r = kestro({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("already serving this data directory on " + served + "\n"), std::string::npos) << r.out;
  r = kestro({"serve", "--port", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Kestro is already serving this data directory on " + served + "\n");
  EXPECT_EQ(r.err, "");
  r = kestro({"mailto:bob@kestro.test?subject=Hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = kestro({"mailto:bad%zzescape"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bad % escape"), std::string::npos) << r.err;

  // The write went to the running server's stores: read back without it.
  ASSERT_EQ(stopServe(), 0) << printed();
  EXPECT_TRUE(std::filesystem::is_empty(runtime() / "kestro")) << "the socket stays after the server ended";
  r = kestro({"call", "ListContacts"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, alone[1].out);
}

uid_t nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// The socket checks the peer's user id at both ends: a server of another user is not asked, and a
// client of another user is not answered. The test switches user ids, as root does in CI.
TEST_F(Instance, AnotherUserIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "this test switches user ids and must run as root";
  const auto dir = scratch.path() / "other";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), nobody(), nobody()), 0);
  const std::string path = (dir / "k.sock").string();

  // A server of another user (nobody): a fork that drops to that user before it listens.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(nobody()) != 0 || ::setuid(nobody()) != 0) ::_exit(3);
    auto server = InstanceServer::start(path, {nullptr, nullptr, [] { return Json{{"url", "http://other"}}; }});
    if (!server) ::_exit(4);
    [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
    pollfd p{done[0], POLLIN, 0};
    ::poll(&p, 1, 30'000);
    (*server)->stop();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user's server did not start";

  auto asked = askInstance(path, Json{{"op", "raise"}});
  ASSERT_TRUE(asked.has_value());
  ASSERT_FALSE(asked->ok()) << (*asked)->dump();
  EXPECT_NE(asked->error().message().find("belongs to another user"), std::string::npos) << asked->error().message();

  // Its answer to us, asked without our own check: a refusal and nothing else.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = R"({"op":"call","method":"DebugEcho","args":[1]})"
                          "\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[512];
  pollfd rp{fd, POLLIN, 0};
  while (::poll(&rp, 1, 30'000) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(reply.find("refused: the caller is another user"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("http://other"), std::string::npos) << reply;

  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Our own server, asked by another user: the owner-only socket keeps it out.
  const std::string ours = (runtime() / "ours.sock").string();
  auto server = InstanceServer::start(ours, {nullptr, nullptr, [] { return Json{{"url", "http://ours"}}; }});
  ASSERT_TRUE(server.ok()) << server.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const pid_t asker = ::fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    if (::setgid(nobody()) != 0 || ::setuid(nobody()) != 0) ::_exit(3);
    auto r = askInstance(ours, Json{{"op", "raise"}});
    // Refused: either not reachable at all or no answer but a refusal.
    if (r && r->ok() && (*r)->dump().find("http://ours") != std::string::npos) ::_exit(1);
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(asker, &status, 0), asker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // And ours answers us.
  auto mine = askInstance(ours, Json{{"op", "raise"}});
  ASSERT_TRUE(mine && mine->ok());
  EXPECT_EQ((**mine)["url"], "http://ours");
}

TEST(Mailto, FieldsOfTheNewMessage) {
  struct Case {
    std::string uri;
    std::string to, cc, bcc, subject, body;
  };
  const std::vector<Case> cases = {
      {"mailto:ana@kestro.test", "ana@kestro.test", "", "", "", ""},
      {"MAILTO:ana@kestro.test,bob@kestro.test", "ana@kestro.test, bob@kestro.test", "", "", "", ""},
      {"mailto:?to=ana@kestro.test&subject=Hi", "ana@kestro.test", "", "", "Hi", ""},
      {"mailto:ana@kestro.test?to=bob@kestro.test&cc=c%40kestro.test&bcc=d@kestro.test,e@kestro.test"
       "&subject=Caf%C3%A9%20%26%20more%3F&body=line%201%0D%0Aline%202%0Aa+b%25",
       "ana@kestro.test, bob@kestro.test", "c@kestro.test", "d@kestro.test, e@kestro.test", "Café & more?",
       "line 1\nline 2\na+b%"},
      // Field names in any case; a comma inside an encoded local part stays in its address.
      {"mailto:%22a%2Cb%22@kestro.test?SUBJECT=x&Body=y", "\"a,b\"@kestro.test", "", "", "x", "y"},
      // Fields a link must not choose, and the fragment, are ignored; a subject is one line.
      {"mailto:a@kestro.test?from=evil@x&in-reply-to=%3Cm%3E&subject=one%0D%0Atwo#frag", "a@kestro.test", "", "",
       "one  two", ""},
      {"mailto:", "", "", "", "", ""},
      // A link from a message: every field, percent-encoding, markup kept as text, "+" as itself.
      {"MAILTO:ana@x.example,bob@y.example?cc=c%40z.example&bcc=hidden@z.example&Subject=Salut%20%C8%99i%20bun%C4%83"
       "&body=Line%201%0D%0A%3Cb%3E2%3C%2Fb%3E+plus&to=dan@w.example",
       "ana@x.example, bob@y.example, dan@w.example", "c@z.example", "hidden@z.example", "Salut și bună",
       "Line 1\n<b>2</b>+plus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto f = parseMailto(c.uri);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ((*f)["to"], c.to);
    EXPECT_EQ((*f)["cc"], c.cc);
    EXPECT_EQ((*f)["bcc"], c.bcc);
    EXPECT_EQ((*f)["subject"], c.subject);
    EXPECT_EQ((*f)["body"], c.body);
  }
  for (const char* bad :
       {"http://x", "mailto:a@x?subject=%zz", "mailto:a@x?subject=%FF", "mail", "mailto:?subject=%E0%A4%A"}) {
    SCOPED_TRACE(bad);
    auto f = parseMailto(bad);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().code(), "bad-mailto");
  }
}

}  // namespace
}  // namespace kestro::app
