// The Beast/Asio part of the browser front, kept in this one file because it compiles slowly.
#include <utility>  // before asio: awaitable.hpp uses std::exchange

#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cctype>
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include "app/assets.h"
#include "app/methods.h"
#include "app/serve.h"

namespace kestro::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using RequestHead = http::request_header<>;
using Response = http::response<http::string_body>;

namespace {

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

// Turns 24 random bytes into 48 hex digits, high half of each byte first, so 0xAF becomes "af". An
// empty result means the random source failed, and start refuses to serve then.
std::string randomToken() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

// The comparison takes the same time wherever the first difference lies. The sizes must be equal
// before CRYPTO_memcmp reads both buffers, and an empty secret matches nothing, not even another
// empty one.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of name in a "a=1&b=2" query, or nullopt.
std::optional<std::string_view> queryParam(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view kv = rest.substr(0, amp);
    const auto eq = kv.find('=');
    // For "/?token=ab&x=1" and "token" this gives "ab". The first match wins, a bare name without
    // "=" gives an empty value, and nothing is percent-decoded. The view points into target, so it
    // lives no longer than the request.
    if (kv.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

// Walks a header such as "a=1; b=2", dropping the spaces after each semicolon. Unlike queryParam
// it skips a part without "=", and the view it returns points into the header.
std::optional<std::string_view> cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view kv = header.substr(0, semi);
    while (!kv.empty() && kv.front() == ' ') kv.remove_prefix(1);
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos && kv.substr(0, eq) == name) return kv.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header = header.substr(semi + 1);
  }
  return std::nullopt;
}

std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// Above this a request body, WebSocket message or reply counts as large: once it is gone its
// memory is handed back to the system rather than kept by the allocator for the next one.
constexpr size_t kLargeMessage = 1024 * 1024;

void releaseFreedMemory() {
  ::malloc_trim(0);
}

// What a call gave: the JSON result, or the error (text and code) for the reply.
struct CallOutcome {
  // Tells which of the other two fields is filled: text on success, error on failure.
  bool ok = false;
  std::string text;
  Error error;
};

// One open WebSocket and its queue of outgoing messages. It is held by shared_ptr because a write
// in progress needs it after the connection's coroutine has ended. Its state has no lock, so other
// threads must post to the I/O thread to reach it.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, std::function<void()> onLargeSent)
      : ws(std::move(stream)), onLargeSent_(std::move(onLargeSent)) {}

  // Queues one text message; one write at a time. Runs on the I/O thread only.
  void send(std::string msg) {
    if (closed_) return;
    queuedBytes_ += msg.size();
    // A page that stops reading must not make the process grow without end.
    if (queuedBytes_ > kMaxQueued) {
      // The queue is not cleared here, because a write in progress still reads its front message.
      // Closing the socket makes that write finish with an error, and its handler clears the rest.
      closed_ = true;
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
      return;
    }
    queue_.push_back(std::move(msg));
    // If a write is under way, its handler picks this message up in turn; the WebSocket stream
    // allows only one write at a time.
    if (!writing_) writeNext();
  }
  void close() {
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  websocket::stream<beast::tcp_stream> ws;

 private:
  static constexpr size_t kMaxQueued = 256u * 1024 * 1024;

  void writeNext() {
    writing_ = true;
    ws.text(true);
    // The buffer refers to the message inside the deque, so it must stay at the front until the
    // handler runs. Adding messages at the back does not move it, and self keeps the session alive
    // meanwhile.
    ws.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      const size_t sent = self->queue_.front().size();
      self->queuedBytes_ -= sent;
      self->queue_.pop_front();
      if (sent > kLargeMessage && self->onLargeSent_) self->onLargeSent_();
      // An error ends the chain and drops what is left. An empty queue ends it too, and the next
      // send starts a new one.
      if (ec || self->queue_.empty()) {
        self->writing_ = false;
        if (ec) self->queue_.clear();
        return;
      }
      self->writeNext();
    });
  }

  std::function<void()> onLargeSent_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

// The state shared by the I/O thread and the workers. Sockets, sessions and HTTP parsing belong to
// the single I/O thread, while calls into the App run on the pool and their results travel back to
// the I/O thread. The coroutines hold a plain pointer to this object, so stop must end the I/O
// thread before it is destroyed.
struct ServeFront::Impl {
  Impl(App& a, ServeConfig c)
      : app(a),
        cfg(std::move(c)),
        ioc(std::make_shared<asio::io_context>(1)),
        acceptor(*ioc),
        pool(std::make_unique<asio::thread_pool>(std::max<size_t>(1, cfg.workers))) {}

  App& app;
  ServeConfig cfg;
  // Shared because each queued WebSocket call keeps its own reference for posting the reply.
  std::shared_ptr<asio::io_context> ioc;
  tcp::acceptor acceptor;
  // Declared after the I/O context: it goes first, while replies may still be posted there.
  std::unique_ptr<asio::thread_pool> pool;
  int port = 0;
  std::thread thread;
  std::set<std::shared_ptr<WsSession>> sessions;  // I/O thread only
  // Touched only by stop on the calling thread, not by the I/O thread.
  bool stopped = false;

  bool allowedHost(std::string_view host) const {
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
  }
  bool allowedOrigin(std::string_view origin) const {
    const std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
  }
  // Browsers do not keep cookies apart by port, so the port in the name stops two servers on this
  // computer from overwriting each other's token.
  std::string cookieName() const { return "kestro_token_" + std::to_string(port); }

  Response plain(const RequestHead& req, http::status st, std::string body) const {
    Response res{st, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
  }

  // The refusal for a request that may not go on, or nullopt when it may. tokenFromQuery tells
  // whether the page was opened with the token in its address.
  std::optional<Response> refuse(const RequestHead& req, bool& tokenFromQuery) const {
    if (!allowedHost(sv(req[http::field::host]))) return plain(req, http::status::forbidden, "unknown host\n");
    // A missing Origin passes, since plain page loads and scripts outside a browser often send
    // none; the token check below still applies to them.
    if (auto o = sv(req[http::field::origin]); !o.empty() && !allowedOrigin(o))
      return plain(req, http::status::forbidden, "cross-origin requests are refused\n");
    // The query comes first, then the header, then the cookie, and the first one present decides.
    // A wrong token in the address is therefore refused even when the cookie holds the right one.
    std::optional<std::string_view> tok = queryParam(sv(req.target()), "token");
    tokenFromQuery = tok.has_value();
    if (!tok) {
      if (auto h = sv(req["X-Kestro-Token"]); !h.empty()) tok = h;
    }
    if (!tok) tok = cookie(sv(req[http::field::cookie]), cookieName());
    if (!tok) return plain(req, http::status::unauthorized, "token required\n");
    if (!sameSecret(*tok, cfg.token)) return plain(req, http::status::forbidden, "wrong token\n");
    return std::nullopt;
  }

  // The page's policy. A message frame (srcdoc) inherits it, so it admits the frame's one inline
  // script by its hash (computed at build time) and remote images and fonts, which the frame's own
  // policy still refuses until the user allows them.
  std::string policy() const {
    std::string script = "'self'";
    if (const Asset* h = findAsset("/frame-hash.txt")) {
      std::string_view hash = h->text();
      while (!hash.empty() && std::isspace(static_cast<unsigned char>(hash.back()))) hash.remove_suffix(1);
      // The search starts at 7, just past "sha256-". Only base64 characters may follow, because a
      // quote, space or semicolon in the asset would change the meaning of the policy it is pasted
      // into. Without a usable hash the policy admits only the server's own scripts.
      const bool base64 = hash.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
                                                 7) == std::string_view::npos;
      if (hash.starts_with("sha256-") && hash.size() > 7 && base64) script += " '" + std::string(hash) + "'";
    }
    const std::string p = std::to_string(port);
    return "default-src 'self'; script-src " + script + "; connect-src 'self' ws://127.0.0.1:" + p +
           " ws://localhost:" + p +
           "; img-src 'self' data: blob: http: https:; style-src 'self' 'unsafe-inline'; font-src 'self' data: http: "
           "https:; frame-src 'self' blob: data: about:; frame-ancestors 'none'";
  }

  // Every HTTP response that httpSession writes with a final status passes through here, refusals
  // and parse errors included. The no-referrer rule matters because the page's address may hold
  // the token, which would otherwise travel in the Referer header.
  void harden(Response& res) const {
    res.set(http::field::server, "kestro");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Frame-Options", "DENY");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
  }

  // The method a POST to /api/call/NAME names, or nullopt for any other request.
  static std::optional<std::string> callTarget(const RequestHead& req) {
    const std::string_view path = pathOf(sv(req.target()));
    constexpr std::string_view kCall = "/api/call/";
    // "/api/call/Name?x=1" gives "Name". Another verb on that path also yields nullopt and gets
    // its 405 from handle.
    if (path.substr(0, kCall.size()) != kCall || req.method() != http::verb::post) return std::nullopt;
    return std::string(path.substr(kCall.size()));
  }

  // Runs one call on the pool; the calling coroutine waits without holding the I/O thread.
  asio::awaitable<CallOutcome> callOnPool(std::string method, std::string args) {
    // Both strings move into the spawned coroutine, so nothing on the worker refers to the
    // request. The awaiting coroutine resumes on its own executor, the I/O thread, and may write
    // to the socket again there.
    co_return co_await asio::co_spawn(pool->get_executor(), runCall(app, std::move(method), std::move(args)),
                                      asio::use_awaitable);
  }

  // The call itself, on a worker. Its arguments live in the coroutine's own frame.
  static asio::awaitable<CallOutcome> runCall(App& app, std::string method, std::string args) {
    CallOutcome out;
    {
      // An empty body stands for a call without arguments.
      auto r = invoke(app, method, args.empty() ? std::string_view("[]") : std::string_view(args));
      if (r.ok()) {
        out.ok = true;
        out.text = std::move(*r);
      } else {
        out.error = r.error();
      }
    }
    const bool large = args.size() > kLargeMessage || out.text.size() > kLargeMessage;
    // Swapping with an empty string frees the buffer, which clear would keep. It has to come
    // before the trim, which can hand back only memory already freed, and after large has been
    // worked out from the size.
    std::string().swap(args);
    if (large) releaseFreedMemory();
    co_return out;
  }

  Response callReply(const RequestHead& req, CallOutcome out) const {
    if (!out.ok) return plain(req, http::status::unprocessable_entity, out.error.message());
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(out.text);
    return res;
  }

  // Every request but a call, whose token and origin were checked already.
  Response handle(const Request& req, bool fromQuery) {
    const std::string_view path = pathOf(sv(req.target()));
    if (path.starts_with("/api/call/")) return plain(req, http::status::method_not_allowed, "use POST\n");
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return plain(req, http::status::method_not_allowed, "method not allowed\n");
    const Asset* a = findAsset(path);
    if (!a) return plain(req, http::status::not_found, "not found\n");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, std::string(a->mime));
    if (a->mime.starts_with("text/html")) {
      res.set("Content-Security-Policy", policy());
      // Opening the page with the token in its address leaves a cookie, so the page's later
      // requests need no token of their own. HttpOnly hides it from scripts, and SameSite=Strict
      // keeps requests started by other sites from carrying it.
      if (fromQuery)
        res.set(http::field::set_cookie, cookieName() + "=" + cfg.token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    if (req.method() != http::verb::head) res.body().assign(a->text());
    return res;
  }

  // One WebSocket message from the page.
  void dispatch(const std::shared_ptr<WsSession>& s, const std::string& text) {
    // With exceptions off, bad JSON gives a discarded value, which is tested below.
    Json msg = Json::parse(text, nullptr, false);
    Json id = nullptr;
    // Captures id by reference: a failure before the id is read answers with null, a later one
    // with the page's own id.
    auto fail = [&](const std::string& why) {
      Json reply = {{"id", id}, {"error", why}};
      s->send(model::jsonText(reply));
    };
    if (msg.is_discarded() || !msg.is_object()) return fail("malformed message: expected a JSON object");
    if (auto it = msg.find("id"); it != msg.end() && (it->is_number() || it->is_string())) id = *it;
    auto m = msg.find("method");
    if (m == msg.end() || !m->is_string()) return fail("malformed message: no method");
    Json args = msg.value("args", Json::array());
    // A waiting call does not keep a closed session alive.
    std::weak_ptr<WsSession> weak = s;
    std::shared_ptr<asio::io_context> io = ioc;
    const bool large = text.size() > kLargeMessage;
    asio::post(*pool, [&app = app, weak, io, large, id = std::move(id), method = m->get<std::string>(),
                       args = std::move(args)]() mutable {
      std::string reply;
      {
        // On success the result is already JSON text and is spliced in as it is. On failure the
        // error object loses its opening brace, so that its members follow the id inside one
        // object.
        auto r = invoke(app, method, args);
        if (r.ok())
          reply = "{\"id\":" + model::jsonText(id) + ",\"result\":" + *r + "}";
        else
          reply = "{\"id\":" + model::jsonText(id) + "," + model::jsonText(errorReply(r.error())).substr(1);
      }
      args = Json();
      if (large) releaseFreedMemory();
      // send may run only on the I/O thread, so the reply goes back there. If the session has gone
      // by then, the reply is dropped.
      asio::post(*io, [weak, reply = std::move(reply)]() mutable {
        if (auto live = weak.lock()) live->send(std::move(reply));
      });
    });
  }

  // May be called from any thread, since the set is read only inside the posted handler. A send
  // that closes an overfull session leaves the set alone, so the loop stays valid; wsSession
  // removes the entry later.
  void broadcast(std::string msg) {
    asio::post(*ioc, [this, msg = std::move(msg)] {
      for (const auto& s : sessions) s->send(msg);
    });
  }
};

namespace {

using Impl = ServeFront::Impl;

// Runs one WebSocket from handshake to close. It reads messages in order but does not wait for
// their calls, so replies can come back in another order and the page must match them by id.
asio::awaitable<void> wsSession(Impl* impl, std::shared_ptr<WsSession> s, Request req) {
  beast::error_code ec;
  s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  s->ws.read_message_max(impl->cfg.maxMessage);
  co_await s->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // From here broadcast and stop can reach the session. A failed handshake returned above and has
  // nothing to remove.
  impl->sessions.insert(s);
  beast::flat_buffer buf;
  for (;;) {
    co_await s->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const bool text = s->ws.got_text();
    std::string msg = beast::buffers_to_string(buf.data());
    // Each read appends to the buffer, so the message must be consumed or the next one would be
    // joined to it.
    buf.consume(buf.size());
    if (!text) {
      s->send(R"({"id":null,"error":"malformed message: binary frames are not understood"})");
      continue;
    }
    const bool large = msg.size() > kLargeMessage;
    impl->dispatch(s, msg);
    if (large) {
      // The read buffer stays as large as the largest message until shrunk; the next one grows it
      // again if need be.
      std::string().swap(msg);
      buf.shrink_to_fit();
      // Trimming can take a while, so a worker does it and the I/O thread goes on serving.
      asio::post(*impl->pool, releaseFreedMemory);
    }
  }
  impl->sessions.erase(s);
  s->close();
}

// After a refusal the rest of what the client sends is read and dropped (a little at a time,
// briefly), so closing does not reset the connection before the client has read the answer.
asio::awaitable<void> closeAfterRefusal(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once, outside the loop, so two seconds is the limit for the whole drain and not for each
  // read.
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  for (;;) {
    co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  stream.socket().close(ec);
}

asio::awaitable<void> httpSession(Impl* impl, tcp::socket socket) {
  beast::error_code ec;
  // Small replies (every WebSocket answer) must not wait for the peer's delayed ACK.
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests, because a read may already have brought in the start of the next one.
  // The parser, by contrast, is new for each request.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(impl->cfg.maxHeader));
    parser.body_limit(impl->cfg.maxBody);
    // One deadline covers both the headers and the body.
    stream.expires_after(std::chrono::seconds(30));
    // The request line and headers first: nothing of the body is read before the token is checked.
    co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    bool fromQuery = false;
    std::optional<Response> refusal;
    if (!ec) {
      const RequestHead& head = parser.get();
      refusal = impl->refuse(head, fromQuery);
      if (!refusal && websocket::is_upgrade(head) && pathOf(sv(head.target())) != "/ws")
        refusal = impl->plain(head, http::status::not_found, "not found\n");
      if (refusal) {
        impl->harden(*refusal);
        // The body was not read, so its bytes would be taken for the next request if the
        // connection stayed open.
        refusal->keep_alive(false);
        refusal->prepare_payload();
        co_await http::async_write(stream, *refusal, asio::redirect_error(asio::use_awaitable, ec));
        co_await closeAfterRefusal(stream);
        co_return;
      }
      if (!parser.is_done()) {
        // Such a client holds its body back until it gets this interim answer, which is sent only
        // after the token has passed.
        if (http::token_list(head[http::field::expect]).exists("100-continue")) {
          http::response<http::empty_body> go{http::status::continue_, 11};
          co_await http::async_write(stream, go, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec) co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (ec) {
      // The client left, stayed idle or the operation was cancelled, so no one is waiting for an
      // answer. Other errors get a status: 413 for the body limit, 431 for the header limit,
      // otherwise 400.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted)
        break;
      http::status st = http::status::bad_request;
      if (ec == http::error::body_limit) st = http::status::payload_too_large;
      if (ec == http::error::header_limit) st = http::status::request_header_fields_too_large;
      Response res{st, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::connection, "close");
      res.body() = std::string(http::obsolete_reason(st)) + "\n";
      impl->harden(res);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    Request req = parser.release();
    if (websocket::is_upgrade(req)) {
      // The WebSocket layer has its own timeouts, set in wsSession, and the two must not run
      // together.
      stream.expires_never();
      auto s = std::make_shared<WsSession>(std::move(stream),
                                           [pool = impl->pool.get()] { asio::post(*pool, releaseFreedMemory); });
      co_await wsSession(impl, std::move(s), std::move(req));
      co_return;
    }
    Response res;
    if (auto method = Impl::callTarget(req)) {
      const bool large = req.body().size() > kLargeMessage;
      stream.expires_never();  // a call may take long; the connection waits for it
      // The body is moved out, but callReply needs only the HTTP version from the headers.
      res = impl->callReply(req, co_await impl->callOnPool(std::move(*method), std::move(req.body())));
      if (large && buf.capacity() > kLargeMessage) buf.shrink_to_fit();
    } else {
      res = impl->handle(req, fromQuery);
    }
    impl->harden(res);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    // Replaces the earlier deadline, or the lack of one during a call, with a fresh 30 seconds for
    // the write.
    stream.expires_after(std::chrono::seconds(30));
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> acceptLoop(Impl* impl) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Only a cancelled or closed acceptor ends the loop. Any other error concerns a single
      // attempt, and accepting goes on.
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(impl->acceptor.get_executor(), httpSession(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<ServeFront>> ServeFront::start(App& app, ServeConfig cfg) {
  if (cfg.token.empty()) cfg.token = randomToken();
  if (cfg.token.empty()) return Error("serve: no random token available");
  if (cfg.port < 0 || cfg.port > 65535) return Error("serve: port out of range");
  auto impl = std::make_unique<Impl>(app, std::move(cfg));
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(impl->cfg.port));
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure. The address
  // option has to be set before bind to have an effect.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("serve: listen on 127.0.0.1:" + std::to_string(impl->cfg.port) + ": " + ec.message());
  // With port 0 the system picks the port, so the real one is read back. This happens before the
  // thread starts, because the host, origin and cookie checks read it without a lock.
  impl->port = impl->acceptor.local_endpoint().port();
  // Spawned before run is called, since an I/O context without work returns from run at once.
  asio::co_spawn(*impl->ioc, acceptLoop(impl.get()), asio::detached);
  // Moving the unique_ptr into the ServeFront does not move the Impl, so this pointer stays good.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc->run(); });
  return std::unique_ptr<ServeFront>(new ServeFront(std::move(impl)));
}

ServeFront::ServeFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServeFront::~ServeFront() {
  stop();
}

int ServeFront::port() const {
  return impl_->port;
}
const std::string& ServeFront::token() const {
  return impl_->cfg.token;
}
std::string ServeFront::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->cfg.token;
}

void ServeFront::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The acceptor and sessions belong to the I/O thread, so they are closed there. Stopping the
  // context comes last and makes run return, leaving later handlers unrun.
  asio::post(*impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (const auto& s : impl->sessions) s->close();
    impl->sessions.clear();
    impl->ioc->stop();
  });
  // Joined before the pool is stopped, so no connection can hand over new calls meanwhile.
  if (impl_->thread.joinable()) impl_->thread.join();
  // Calls not started yet are dropped; running ones end before the App may close the Service.
  impl_->pool->stop();
  impl_->pool->join();
}

void ServeFront::sendEvent(const std::string& name, const Json* payload) {
  Json msg = {{"event", name}};
  // A null pointer leaves the "payload" key out altogether, while a pointer to a JSON null sends
  // it as null.
  if (payload) msg["payload"] = *payload;
  impl_->broadcast(model::jsonText(msg));
}

Result<std::string> ServeFront::chooseFolder(const std::string&) {
  return Error(
      "ChooseDataDir: the folder dialog exists only in the desktop window; in the browser the "
      "data folder cannot be chosen");
}

}  // namespace kestro::app
