// The browser front over real sockets: the token on every request, refusal of other origins and
// hosts, the embedded files only, size limits, malformed input, calls and events on the WebSocket.
#include <utility>  // before asio

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/serve.h"
#include "app_fixture.h"

namespace kestro::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The parts of one HTTP response that the tests compare. A status of 0 means no response could be
// read, and body then holds the error text; a header the response lacks leaves its string empty.
struct Reply {
  int status = 0;
  std::string body;
  std::string setCookie;
  std::string policy;
};

void limitWaits(tcp::socket& s) {
  // timeval counts seconds and microseconds, so this is five seconds, set for receiving and for
  // sending alike.
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

class ServeTest : public ::testing::Test {
 protected:
  // The front has to start before the app does, because startup takes it as an argument; WaitReady
  // then holds the test back until the core can take calls.
  void SetUp() override {
    app = std::make_unique<App>(testing::optionsAt(dir.str()));
    ServeConfig cfg;
    // Limits of a few kilobytes let the tests pass them cheaply: a 5000-byte header against 4096,
    // a body of 9004 bytes and a message of 10040 against 8192.
    cfg.maxHeader = 4096;
    cfg.maxBody = 8192;
    cfg.maxMessage = 8192;
    auto f = ServeFront::start(*app, cfg);
    ASSERT_TRUE(f.ok()) << f.error().message();
    front = std::move(*f);
    app->startup(front.get());
    ASSERT_TRUE(app->WaitReady().ok());
    host = "127.0.0.1:" + std::to_string(front->port());
  }
  // Reverse of the start: the front stops first, so no new call comes in while the app shuts down,
  // and waitIdle comes last.
  void TearDown() override {
    front->stop();
    app->shutdown();
    app->waitIdle();
  }

  tcp::socket connect() {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(front->port())});
    limitWaits(s);
    return s;
  }

  Reply read(tcp::socket& s) {
    // Bytes received past the end of this response are dropped with the buffer. A second read on
    // the same socket therefore works only when the server has nothing more to send until the
    // client acts, as with the 100 reply to an upload.
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    // Beast stops a response body at 8 MB unless told otherwise; this raises the limit to 64 MB.
    p.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    http::read(s, buf, p, ec);
    // A failed read becomes status 0 instead of an exception, so the status check in the test
    // fails and the reason can be printed from body.
    if (ec) return {0, ec.message(), {}, {}};
    auto res = p.release();
    return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::set_cookie]),
            std::string(res["Content-Security-Policy"])};
  }

  // Sends one request on a connection of its own and waits for the reply. With withHost false the
  // Host header is left out, which HTTP/1.1 forbids and the server has to refuse.
  Reply send(http::verb verb, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string body = {}, bool withHost = true) {
    auto s = connect();
    http::request<http::string_body> req{verb, target, 11};
    if (withHost) req.set(http::field::host, host);
    // set replaces a field of the same name, so a Host given by the caller wins over the default
    // above. The order matters: the foreign-host check depends on it.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is in place.
    req.prepare_payload();
    http::write(s, req);
    return read(s);
  }
  Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send(http::verb::get, target, std::move(headers));
  }
  // Sends the bytes exactly as given, for requests that the message class in send would not
  // produce, such as a negative Content-Length.
  Reply raw(const std::string& bytes) {
    auto s = connect();
    asio::write(s, asio::buffer(bytes));
    return read(s);
  }
  // Begins the query string itself, so it fits only behind a target that has no query yet.
  std::string tok() const { return "?token=" + front->token(); }

  using Ws = websocket::stream<tcp::socket>;
  // Opens a WebSocket and leaves the outcome in ec, so that a refusal can be compared instead of
  // thrown. The stream is returned either way and is usable only when ec is clear. An empty origin
  // sends no Origin header, as a client other than a browser would.
  std::unique_ptr<Ws> ws(const std::string& target, const std::string& origin, beast::error_code& ec) {
    auto w = std::make_unique<Ws>(connect());
    // The decorator edits the upgrade request while the handshake builds it, so it has to be set
    // before the handshake.
    w->set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
      if (!origin.empty()) r.set(http::field::origin, origin);
    }));
    w->handshake(host, target, ec);
    return w;
  }
  // The reply to one call. Events pushed meanwhile are passed over, as the page's bridge does:
  // "app:ready" is sent just after WaitReady lets the fixture go on, so it may come first.
  Json roundTrip(Ws& w, const std::string& text) {
    w.write(asio::buffer(text));
    for (;;) {
      Json m = nextMessage(w);
      // The first frame without an "event" key is taken as the reply, whatever its id. This holds
      // only while one call is outstanding; the pipelined test matches the ids itself.
      if (!m.contains("event")) return m;
    }
  }
  // The next event other than the start-up's "app:ready".
  Json nextEvent(Ws& w) {
    for (;;) {
      Json m = nextMessage(w);
      // A frame without "event" yields "" here and is returned as well, so a stray reply fails the
      // caller's comparison instead of being skipped.
      if (m.value("event", "") != "app:ready") return m;
    }
  }
  // Blocks for one whole message. Without an error code argument, a closed connection throws, and
  // gtest reports that as a failure of the test.
  Json nextMessage(Ws& w) {
    beast::flat_buffer buf;
    w.read(buf);
    return Json::parse(beast::buffers_to_string(buf.data()));
  }

  // Members are destroyed in reverse order, so the directory outlives the app that works in it,
  // and the app outlives the front started on it.
  kestro::testing::TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<ServeFront> front;
  // Never run: the client side uses blocking calls only, and this just gives the sockets their
  // context.
  asio::io_context io;
  std::string host;
};

TEST_F(ServeTest, TokenIsRequiredOnEveryRequest) {
  // No token at all gives 401, and a token that is present but wrong gives 403. An empty "token="
  // already counts as present.
  EXPECT_EQ(get("/").status, 401);
  EXPECT_EQ(get("/app.js").status, 401);
  EXPECT_EQ(get("/?token=").status, 403);
  // The right length with wrong characters, then the right token with one character too many:
  // neither the length nor a matching prefix is enough.
  EXPECT_EQ(get("/?token=" + std::string(front->token().size(), '0')).status, 403);
  EXPECT_EQ(get("/?token=" + front->token() + "x").status, 403);
  EXPECT_EQ(get("/", {{"X-Kestro-Token", "nope"}}).status, 403);
  EXPECT_EQ(get("/", {{"Cookie", "kestro_token_" + std::to_string(front->port()) + "=nope"}}).status, 403);

  const Reply page = get("/" + tok());
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Kestro</title>"), std::string::npos);
  // Keeps the name=value pair and cuts the attributes from the first semicolon on, which is the
  // form a browser sends back. Browsers share cookies between the ports of a host, so the port in
  // the name keeps two fronts apart.
  const std::string cookie = page.setCookie.substr(0, page.setCookie.find(';'));
  EXPECT_EQ(cookie, "kestro_token_" + std::to_string(front->port()) + "=" + front->token());
  EXPECT_NE(page.setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(page.setCookie.find("SameSite=Strict"), std::string::npos);
  // The cookie has to be found among others, and the header works on its own; neither request
  // carries the token in its address.
  EXPECT_EQ(get("/app.js", {{"Cookie", "other=1; " + cookie}}).status, 200);
  EXPECT_EQ(get("/app.css", {{"X-Kestro-Token", front->token()}}).status, 200);
}

// The message frame inherits the page's policy: it may run only the frame script (by its hash)
// and show remote images and fonts; nothing else inline, no eval, no plug-ins.
TEST_F(ServeTest, PagePolicyAdmitsTheFrameScriptByItsHashOnly) {
  const Reply hash = get("/frame-hash.txt" + tok());
  ASSERT_EQ(hash.status, 200);
  // rfind at position 0 tests for a prefix. The body goes between quotes in the policy below as it
  // is, so a trailing newline in it would break the match.
  ASSERT_EQ(hash.body.rfind("sha256-", 0), 0u) << hash.body;
  const Reply page = get("/" + tok());
  ASSERT_EQ(page.status, 200);
  const std::string p = std::to_string(front->port());
  EXPECT_EQ(page.policy, "default-src 'self'; script-src 'self' '" + hash.body +
                             "'; connect-src 'self' ws://127.0.0.1:" + p + " ws://localhost:" + p +
                             "; img-src 'self' data: blob: http: https:; style-src 'self' 'unsafe-inline'; "
                             "font-src 'self' data: http: https:; frame-src 'self' blob: data: about:; "
                             "frame-ancestors 'none'");
  EXPECT_EQ(page.policy.find("unsafe-eval"), std::string::npos);
  // The page carries the script policy itself too, for the desktop window, which has no header.
  EXPECT_NE(page.body.find("<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'self' '" + hash.body +
                           "'; object-src 'none'\">"),
            std::string::npos);
  // Only the page carries the policy header; for a script it is absent, which read reports as an
  // empty string.
  EXPECT_EQ(get("/app.js" + tok()).policy, "");
}

TEST_F(ServeTest, OtherOriginsAndHostsAreRefused) {
  // The token is right in each of these requests, so a 403 can come only from the origin or the
  // host. The same address on another port is another origin, and "null" is what browsers send for
  // an opaque one, such as a sandboxed frame.
  EXPECT_EQ(get("/" + tok(), {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(get("/" + tok(), {{"Origin", "http://127.0.0.1:1"}}).status, 403);
  EXPECT_EQ(get("/" + tok(), {{"Origin", "null"}}).status, 403);
  EXPECT_EQ(get("/" + tok(), {{"Origin", "http://" + host}}).status, 200);
  EXPECT_EQ(get("/" + tok(), {{"Origin", "http://localhost:" + std::to_string(front->port())}}).status, 200);
  EXPECT_EQ(get("/" + tok(), {{"Host", "evil.example"}}).status, 403);  // DNS rebinding
  EXPECT_EQ(send(http::verb::get, "/" + tok(), {}, {}, false).status, 403);
  EXPECT_EQ(send(http::verb::post, "/api/call/IsOffline" + tok(), {{"Origin", "http://evil.example"}}, "[]").status,
            403);
  // A request with no Origin header is let in, as when the address is typed into a browser.
  const Reply page = get("/" + tok());
  EXPECT_TRUE(page.status == 200);
}

TEST_F(ServeTest, OnlyEmbeddedFilesAreServed) {
  // Names must match exactly: dots are not resolved, escapes lead nowhere and case counts, so even
  // "/./index.html" is not found. The token is valid, so the 404 comes from the lookup.
  for (const char* path :
       {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2fetc%2fpasswd", "//etc/passwd",
        "/index.html/..", "/./index.html", "/INDEX.HTML", "/ws.js", "/main.js%00.html", "/CMakeLists.txt"}) {
    const Reply r = get(std::string(path) + tok());
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
  }
  EXPECT_EQ(get("/index.html" + tok()).status, 200);
  EXPECT_EQ(send(http::verb::delete_, "/index.html" + tok()).status, 405);
}

TEST_F(ServeTest, SizeLimitsAndMalformedRequests) {
  // The body is 9000 letters plus four characters of brackets and quotes, 9004 bytes against the
  // limit of 8192.
  const Reply big = send(http::verb::post, "/api/call/BootMark" + tok(), {}, "[\"" + std::string(9000, 'a') + "\"]");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(get("/" + tok(), {{"X-Filler", std::string(5000, 'b')}}).status, 431);
  // Neither this request nor the next carries a token, yet both get 400 and not 401: a header that
  // cannot be parsed is refused before the token is looked at.
  EXPECT_EQ(raw("GARBAGE\r\n\r\n").status, 400);
  EXPECT_EQ(raw("GET / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: -5\r\n\r\n").status, 400);
  // A malformed body is seen only once the token has let the request in.
  EXPECT_EQ(raw("GET /" + tok() + " HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n").status,
            400);
  // The server is still there.
  EXPECT_EQ(get("/" + tok()).status, 200);
}

TEST_F(ServeTest, CallsOverHTTP) {
  const Reply ok = send(http::verb::post, "/api/call/IsOffline" + tok(), {}, "[]");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "false");
  const Reply unknown = send(http::verb::post, "/api/call/Nope" + tok(), {}, "[]");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.body, "unknown method \"Nope\"");
  const Reply bad = send(http::verb::post, "/api/call/IsOffline" + tok(), {}, "{not json");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, "IsOffline: the arguments are not valid JSON");
  EXPECT_EQ(send(http::verb::get, "/api/call/IsOffline" + tok()).status, 405);
}

TEST_F(ServeTest, WebSocketNeedsTheTokenAndTheOrigin) {
  beast::error_code ec;
  // Only ec matters here, so the stream is dropped at once. Beast reports upgrade_declined when
  // the server answers with anything but a switch of protocols. Each attempt has a single thing
  // wrong: token missing, token wrong, origin, path.
  ws("/ws", "http://" + host, ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  ws("/ws?token=wrong", "http://" + host, ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  ws("/ws" + tok(), "http://evil.example", ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  ws("/elsewhere" + tok(), "http://" + host, ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  auto w = ws("/ws" + tok(), "http://" + host, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(roundTrip(*w, R"({"id":1,"method":"IsOffline","args":[]})"), Json::parse(R"({"id":1,"result":false})"));
}

TEST_F(ServeTest, WebSocketCallsErrorsAndEvents) {
  beast::error_code ec;
  auto w = ws("/ws" + tok(), "", ec);
  ASSERT_FALSE(ec) << ec.message();
  w->text(true);
  EXPECT_EQ(roundTrip(*w, R"({"id":"a","method":"GuessSettings","args":["x@y.z"]})")["result"]["email"], "x@y.z");
  EXPECT_EQ(roundTrip(*w, R"({"id":2,"method":"Nope"})"), Json::parse(R"({"id":2,"error":"unknown method \"Nope\""})"));
  EXPECT_EQ(roundTrip(*w, R"({"id":3,"method":"GetMessage","args":["a","INBOX",-1]})")["error"],
            "GetMessage: argument 3: expected a UID (0..4294967295), got -1");
  // Each bad message must still get a reply, or roundTrip would wait for one; the connection stays
  // open, as the next round trip shows.
  for (const char* junk : {"{", "[]", "42", R"({"id":4})", R"({"id":5,"method":7})"}) {
    const Json r = roundTrip(*w, junk);
    EXPECT_TRUE(r.contains("error")) << junk;
  }
  w->binary(true);
  EXPECT_TRUE(roundTrip(*w, "abc").contains("error"));
  w->text(true);

  model::SyncEvent ev;
  ev.AccountID = "acc";
  ev.Folder = "INBOX";
  ev.Phase = "done";
  // Follows an event from the service through the app and the front to the socket. The second one,
  // emitted without a payload, must arrive with no "payload" key at all.
  app->svc()->OnSyncEvent(ev);
  const Json pushed = nextEvent(*w);
  EXPECT_EQ(pushed["event"], "sync:event");
  EXPECT_EQ(pushed["payload"], model::toJson(ev));
  app->emit("menu:compose");
  EXPECT_EQ(nextEvent(*w), Json::parse(R"({"event":"menu:compose"})"));
  EXPECT_EQ(roundTrip(*w, R"({"id":6,"method":"ChooseDataDir"})")["error"].get<std::string>().rfind("ChooseDataDir", 0),
            0u);
}

TEST_F(ServeTest, OversizeMessageClosesOnlyThatConnection) {
  beast::error_code ec;
  auto w = ws("/ws" + tok(), "", ec);
  ASSERT_FALSE(ec);
  w->write(asio::buffer(R"({"id":1,"method":"BootMark","args":[")" + std::string(10000, 'x') + "\"]}"), ec);
  // Events broadcast before the close may still arrive; the oversize call itself is never answered.
  for (int frames = 0; frames < 20 && !ec; ++frames) {
    beast::flat_buffer buf;
    // The close may show up in the write above or in one of these reads; either way ec ends the
    // loop. Twenty frames is the bound in case the connection stays open.
    w->read(buf, ec);
    if (!ec) {
      EXPECT_EQ(beast::buffers_to_string(buf.data()).find(R"("id":1)"), std::string::npos);
    }
  }
  EXPECT_TRUE(ec) << "the connection should be closed";
  auto again = ws("/ws" + tok(), "", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(roundTrip(*again, R"({"id":1,"method":"IsOffline"})")["result"], false);
}

TEST_F(ServeTest, InvalidUTF8TextFrameIsAProtocolErrorForThatConnectionOnly) {
  beast::error_code ec;
  auto w = ws("/ws" + tok(), "", ec);
  ASSERT_FALSE(ec);
  w->text(true);
  // The byte 0xff never occurs in UTF-8. The frame has to be marked as text, since a binary frame
  // may hold any bytes.
  w->write(asio::buffer(std::string("\xff\xfe")), ec);
  beast::flat_buffer buf;
  w->read(buf, ec);
  // This error means a close frame arrived, and only then does reason() hold the server's code.
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(w->reason().code, websocket::close_code::bad_payload);
  auto again = ws("/ws" + tok(), "", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(roundTrip(*again, R"({"id":1,"method":"IsOffline"})")["result"], false);
}

TEST_F(ServeTest, TheTokenNeverReachesTheBootLog) {
  beast::error_code ec;
  auto w = ws("/ws" + tok(), "", ec);
  ASSERT_FALSE(ec);
  // Waiting for the reply makes sure the call has run before the log is read.
  roundTrip(*w, R"({"id":1,"method":"BootMark","args":["page up"]})");
  get("/" + tok());
  const std::string log = kestro::testing::readFile(dir.path() / "boot.log");
  // Shows that the log is being written, without which the absence of the token would prove
  // nothing.
  EXPECT_NE(log.find("FE: page up"), std::string::npos);
  EXPECT_EQ(log.find(front->token()), std::string::npos);
}

// Threads of this process now.
int threadCount() {
  int n = 0;
  // Linux keeps one entry per thread here, beside "." and "..", which are skipped. If the
  // directory cannot be opened the count is 0.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

using Clock = std::chrono::steady_clock;

// A calendar server that takes the connection and never answers: the call waits on it while 300
// other clients, over HTTP and the WebSocket, each get their answer within 100 ms.
TEST_F(ServeTest, AStalledCallHoldsNoOtherClient) {
  tcp::acceptor stalled(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(stalled.local_endpoint().port()) + "/";
  auto caller = connect();
  http::request<http::string_body> req{http::verb::post, "/api/call/AddCalendarAccount" + tok(), 11};
  req.set(http::field::host, host);
  req.body() = Json::array({Json{{"url", url}, {"username", "u"}, {"password", "p"}}}).dump();
  req.prepare_payload();
  http::write(caller, req);
  // The call has reached the server once its connection is there.
  stalled.non_blocking(true);
  // Keeps the accepted connection open. Were it closed early, the waiting call would fail and no
  // longer be stalled during the measurements.
  tcp::socket held(io);
  const auto until = Clock::now() + std::chrono::seconds(20);
  beast::error_code ec;
  do {
    // The acceptor does not block, so with no connection yet this returns an error at once and is
    // tried again every 10 ms, for up to 20 s.
    stalled.accept(held, ec);
    if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (ec && Clock::now() < until);
  ASSERT_FALSE(ec) << "the call never reached the stalled server";

  std::vector<tcp::socket> plain;
  std::vector<std::unique_ptr<Ws>> sockets;
  // All connections are opened before any clock starts, so each time measured covers one request
  // and its reply only.
  for (int i = 0; i < 200; ++i) plain.push_back(connect());
  for (int i = 0; i < 100; ++i) {
    sockets.push_back(ws("/ws" + tok(), "", ec));
    ASSERT_FALSE(ec) << ec.message();
    sockets.back()->text(true);
  }
  const auto deadline = std::chrono::milliseconds(100);
  for (auto& s : plain) {
    const auto t0 = Clock::now();
    http::request<http::string_body> r{http::verb::post, "/api/call/IsOffline" + tok(), 11};
    r.set(http::field::host, host);
    r.body() = "[]";
    r.prepare_payload();
    http::write(s, r);
    const Reply got = read(s);
    EXPECT_EQ(got.status, 200);
    EXPECT_LT(Clock::now() - t0, deadline);
  }
  int n = 0;
  for (auto& w : sockets) {
    const auto t0 = Clock::now();
    const Json got = roundTrip(*w, R"({"id":)" + std::to_string(++n) + R"(,"method":"IsOffline"})");
    EXPECT_EQ(got["id"], n);
    EXPECT_LT(Clock::now() - t0, deadline);
  }
  // The stalled server goes away: the waiting call gets its error.
  held.close();
  // With the listener gone too, a further attempt to connect is refused, so the call cannot stall
  // again.
  stalled.close();
  const Reply failed = read(caller);
  EXPECT_EQ(failed.status, 422) << failed.body;
}

// Calls sent back to back without waiting: each is answered, and the threads that run them are
// a fixed number, not one per call.
TEST_F(ServeTest, PipelinedCallsRunOnBoundedThreads) {
  beast::error_code ec;
  auto w = ws("/ws" + tok(), "", ec);
  ASSERT_FALSE(ec) << ec.message();
  w->text(true);
  const int before = threadCount();
  std::atomic<bool> done{false};
  // Only the watcher writes this until it is joined, so loading and then storing the maximum loses
  // no update.
  std::atomic<int> most{before};
  std::thread watcher([&] {
    while (!done) {
      most = std::max(most.load(), threadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  constexpr int kCalls = 10000;
  for (int i = 1; i <= kCalls; ++i) {
    w->write(asio::buffer(R"({"id":)" + std::to_string(i) + R"(,"method":"IsOffline"})"), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // Ids start at 1, so slot 0 stays unused. Replies may come in any order, but an id out of range
  // or seen twice stops the test.
  std::vector<bool> answered(kCalls + 1, false);
  int count = 0;
  while (count < kCalls) {
    const Json m = nextMessage(*w);
    if (!m.contains("id")) continue;
    const int id = m["id"].get<int>();
    ASSERT_TRUE(id >= 1 && id <= kCalls && !answered[id]) << m.dump();
    EXPECT_EQ(m["result"], false);
    answered[id] = true;
    ++count;
  }
  done = true;
  watcher.join();
  // The pool's threads were there from the start; a little room for the watcher itself.
  EXPECT_LE(most.load(), before + 2);
}

// A request without the token is answered before its body is read: the client sees the refusal
// while it still holds nearly all of a 40 MB upload.
TEST_F(ServeTest, TokenlessUploadIsRefusedBeforeItsBody) {
  // A second front on the same app, with its own port and token; the fixture's host and tok() do
  // not apply to it.
  ServeConfig cfg;  // the real limits: a 40 MB body would be accepted with the token
  auto f = ServeFront::start(*app, cfg);
  ASSERT_TRUE(f.ok()) << f.error().message();
  const unsigned short port = static_cast<unsigned short>((*f)->port());
  const std::string h = "127.0.0.1:" + std::to_string(port);
  constexpr size_t kUpload = 40u * 1024 * 1024;
  for (const std::string& token : {std::string(), std::string("?token=wrong")}) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    limitWaits(s);
    const std::string head = "POST /api/call/BootMark" + token + " HTTP/1.1\r\nHost: " + h +
                             "\r\nContent-Length: " + std::to_string(kUpload) + "\r\n\r\n";
    // Sends 65536 of the 41943040 bytes announced and then waits. A server that read the body
    // first would never reach its answer.
    asio::write(s, asio::buffer(head + std::string(64 * 1024, 'x')));
    const Reply r = read(s);
    EXPECT_EQ(r.status, token.empty() ? 401 : 403) << r.body;
  }
  // With the token, a client that asks first is told to go on, and the call runs.
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  limitWaits(s);
  const std::string body = R"(["big upload"])";
  asio::write(s,
              asio::buffer("POST /api/call/BootMark?token=" + (*f)->token() + " HTTP/1.1\r\nHost: " + h +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // The interim 100 has no body and counts as a response of its own, so the first read returns it
  // and the second gets the result of the call.
  EXPECT_EQ(read(s).status, 100);
  asio::write(s, asio::buffer(body));
  EXPECT_EQ(read(s).status, 200);
  (*f)->stop();
}

// Replies larger than a segment do not wait for the client's delayed acknowledgement (about 40 ms
// each when the server's sockets keep Nagle's algorithm).
TEST_F(ServeTest, LargeWebSocketRepliesAreNotDelayed) {
  beast::error_code ec;
  auto w = ws("/ws" + tok(), "", ec);
  ASSERT_FALSE(ec) << ec.message();
  w->text(true);
  // The client sends without delay itself, so any wait is the server's.
  w->next_layer().set_option(tcp::no_delay(true));
  const std::string email = std::string(6000, 'a') + "@example.org";
  std::vector<Clock::duration> took;
  for (int i = 0; i < 21; ++i) {
    const auto t0 = Clock::now();
    const Json r = roundTrip(*w, R"({"id":1,"method":"GuessSettings","args":[")" + email + R"("]})");
    took.push_back(Clock::now() - t0);
    ASSERT_EQ(r["result"]["email"], email);
  }
  // The median of 21 times is element 10 after sorting, so up to ten slow rounds on a busy machine
  // do no harm, while a delay of 40 ms on every reply still fails the 25 ms limit.
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], std::chrono::milliseconds(25));
}

TEST(Serve, FreshTokenPerRunAndPortInUse) {
  kestro::testing::TempDir dir;
  App app(testing::optionsAt(dir.str()));
  // The app is never started here: a front can listen and have its token without a running core.
  auto f = ServeFront::start(app, {});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->token().size(), 48u);
  EXPECT_EQ((*f)->url(), "http://127.0.0.1:" + std::to_string((*f)->port()) + "/?token=" + (*f)->token());
  auto g = ServeFront::start(app, {});
  EXPECT_NE((*f)->token(), (*g)->token());
  // The first front still holds this port, so start has to return an error and not fall back to
  // another port.
  auto bound = ServeFront::start(app, ServeConfig{(*f)->port(), {}, 1, 1, 1});
  EXPECT_FALSE(bound.ok());  // the port is taken on 127.0.0.1
}

}  // namespace
}  // namespace kestro::app
