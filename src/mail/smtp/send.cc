#include "mail/smtp/send.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "mail/mime/addresses.h"
#include "model/connect_error_codes.h"

namespace kestro::mail::smtp {
namespace {

constexpr int kImplicitTLSPort = 465;
std::atomic<long long> stepMs{30'000};

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the dialogue had reached when it stopped, read from the commands libcurl sent: after
// DATA, Body once the server said to go on, Handed once the whole message was given to libcurl.
enum class Phase { Connect, Greeting, StartTLS, Secured, Auth, Mail, Rcpt, Data, Body, Handed };

struct Transfer {
  std::string_view data;
  size_t pos = 0;
  Phase phase = Phase::Connect;
  bool authenticated = false;    // a 235 reply arrived
  bool authOffered = false;      // the last EHLO listed AUTH
  bool startTLSOffered = false;  // the last EHLO listed STARTTLS
  bool greeted = false;          // the server said anything at all
  bool refusedNoAuth = false;    // data withheld because no authentication took place
  std::string lastReply;         // the server's reply to the current command (or to the message), CR LF removed
  std::string recipient;         // the address of the last RCPT command
  std::string pendingReply;
  bool quitting = false;
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != prefix[i]) return false;
  }
  return true;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Only the command word is looked at; credentials in AUTH lines are never kept.
    if (startsWithFold(text, "EHLO") || startsWithFold(text, "HELO")) {
      if (t->phase == Phase::Connect) t->phase = Phase::Greeting;
      if (t->phase == Phase::StartTLS) t->phase = Phase::Secured;
    } else if (startsWithFold(text, "STARTTLS"))
      t->phase = Phase::StartTLS;
    else if (startsWithFold(text, "AUTH"))
      t->phase = Phase::Auth;
    else if (startsWithFold(text, "MAIL"))
      t->phase = Phase::Mail;
    else if (startsWithFold(text, "RCPT")) {
      t->phase = Phase::Rcpt;
      // "RCPT TO:<address>": the address only, for the error that names it.
      const size_t open = text.find('<'), close = text.rfind('>');
      t->recipient = open != std::string_view::npos && close != std::string_view::npos && close > open
                         ? std::string(text.substr(open + 1, close - open - 1))
                         : std::string();
    } else if (startsWithFold(text, "DATA"))
      t->phase = Phase::Data;
    else if (startsWithFold(text, "QUIT"))
      t->quitting = true;  // the reply that explains a failure came before
    if (startsWithFold(text, "EHLO")) t->authOffered = t->startTLSOffered = false;
    // Each command's reply is its own: an earlier one never explains a later failure.
    if (!t->quitting) {
      t->lastReply.clear();
      t->pendingReply.clear();
    }
    return 0;
  }
  if (type != CURLINFO_HEADER_IN || t->quitting) return 0;
  // One call per reply line: "250-..." continues, "250 ..." ends the reply.
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  t->greeted = true;
  if (line.size() >= 4 && startsWithFold(line.substr(4), "AUTH")) t->authOffered = true;
  if (line.size() >= 4 && startsWithFold(line.substr(4), "STARTTLS")) t->startTLSOffered = true;
  if (line.size() >= 3 && line.compare(0, 3, "235") == 0) t->authenticated = true;
  if (!t->pendingReply.empty()) t->pendingReply += " ";
  t->pendingReply += line;
  if (line.size() < 4 || line[3] != '-') {
    t->lastReply = std::move(t->pendingReply);
    t->pendingReply.clear();
    // "354 go ahead": what follows is the message; its own reply comes after it.
    if (t->phase == Phase::Data && t->lastReply.compare(0, 3, "354") == 0) {
      t->phase = Phase::Body;
      t->lastReply.clear();
    }
  }
  return 0;
}

size_t onRead(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl asks for the message only after MAIL and RCPT were accepted. A server that let us
  // this far without authenticating is refused: nothing is handed over.
  if (!t->authenticated) {
    t->refusedNoAuth = true;
    return CURL_READFUNC_ABORT;
  }
  size_t n = std::min(size * nitems, t->data.size() - t->pos);
  std::memcpy(buf, t->data.data() + t->pos, n);
  t->pos += n;
  if (t->pos == t->data.size()) t->phase = Phase::Handed;
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool hasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// A TLS handshake that met plain text: the server speaks no TLS on this port.
bool plainTextAnswer(std::string_view why) {
  return why.find("wrong version number") != std::string_view::npos ||
         why.find("packet length too long") != std::string_view::npos ||
         why.find("record layer failure") != std::string_view::npos;
}

}  // namespace

std::chrono::milliseconds stepDeadline() {
  return std::chrono::milliseconds(stepMs.load());
}

void setStepDeadline(std::chrono::milliseconds limit) {
  stepMs.store(std::max<long long>(1, limit.count()));
}

Result<std::vector<std::string>> allRecipients(const model::ComposeMessage& msg) {
  std::vector<std::string> out;
  for (const std::string* list : {&msg.To, &msg.Cc, &msg.Bcc}) {
    auto parsed = mime::parseAddrs(*list);
    if (!parsed.ok()) return parsed.error();
    for (auto& a : *parsed) out.push_back(std::move(a.Addr));
  }
  return out;
}

std::string withoutBcc(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  size_t i = 0;
  bool skipping = false;
  while (i < m.size()) {
    size_t nl = m.find('\n', i);
    size_t end = nl == std::string_view::npos ? m.size() : nl + 1;
    std::string_view line = m.substr(i, end - i);
    if (line == "\r\n" || line == "\n") {  // end of the top-level header
      out.append(m.substr(i));
      return out;
    }
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation) skipping = startsWithFold(line, "BCC:");
    if (!skipping) out.append(line);
    i = end;
  }
  return out;
}

Status Send(const std::string& username, const std::string& password, const std::string& accessToken,
            std::string_view message, const model::Account& account, const model::ComposeMessage& msg) {
  return sendWithTransport(username, password, accessToken, message, account, msg,
                           account.SMTPPort == kImplicitTLSPort);
}

Status sendWithTransport(const std::string& username, const std::string& password, const std::string& accessToken,
                         std::string_view message, const model::Account& account, const model::ComposeMessage& msg,
                         bool implicitTLS) {
  auto rcpts = allRecipients(msg);
  if (!rcpts.ok()) return rcpts.error();
  if (rcpts->empty()) return Error("no recipients");
  ensureCurl();

  std::string server = account.SMTPHost + ":" + std::to_string(account.SMTPPort);
  auto connectErr = [&](const std::string& why) {
    return Error::wrap("connect smtp " + server, Error(why), errc::kConnectFailed);
  };
  if (hasControl(account.Email)) return Error::wrap("send", Error("invalid sender address"));

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_SCHEME, implicitTLS ? "smtps" : "smtp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, account.SMTPHost.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, std::to_string(account.SMTPPort).c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, "/localhost", 0) != CURLUE_OK)  // the EHLO name
    return connectErr("invalid server address");
  char* urlText = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &urlText, 0) != CURLUE_OK) return connectErr("invalid server address");
  std::string urlStr(urlText);
  curl_free(urlText);

  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return connectErr("cannot create a connection handle");
  std::string body = withoutBcc(message);
  Transfer t;
  t.data = body;
  std::unique_ptr<curl_slist, SlistDeleter> rcptList;
  for (const std::string& r : *rcpts) {
    if (hasControl(r)) return Error::wrap("send", Error("invalid recipient address"));
    curl_slist* l = curl_slist_append(rcptList.release(), ("<" + r + ">").c_str());
    if (!l) return Error::wrap("send", Error("out of memory"));
    rcptList.reset(l);
  }
  std::string from = "<" + account.Email + ">";
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, urlStr.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!implicitTLS) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read SSL_CERT_FILE itself; the program trusts what it names.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  // Every step is bounded: connecting with its TLS handshake, each reply, and an upload that stalls.
  const long stepMillis = static_cast<long>(stepDeadline().count());
  const long stepSeconds = std::max(1L, (stepMillis + 999) / 1000);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, stepMillis);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, stepSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stepSeconds);
  curl_easy_setopt(c, CURLOPT_USERNAME, username.c_str());
  if (!accessToken.empty()) {
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, accessToken.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcptList.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &t);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds onDebug; nothing is printed
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return okStatus();

  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  std::string reply = t.lastReply;
  auto withReply = [&](const std::string& fallback) { return reply.empty() ? fallback : reply; };

  if (t.refusedNoAuth) {
    return Error::wrap("smtp auth",
                       Error(t.authOffered ? "authentication did not complete" : "server offers no authentication"),
                       errc::kAuthFailed);
  }
  // Connection failures in words, each with its code; the detail is the server (or its host).
  const auto inWords = [&](const std::string& words, const std::string& detail, std::string_view code) {
    return Error::withCause("connect smtp " + server + ": " + words, Error(detail), code);
  };
  const bool connecting = t.phase == Phase::Connect || t.phase == Phase::Greeting || t.phase == Phase::StartTLS;
  if (rc == CURLE_PEER_FAILED_VERIFICATION)
    return inWords("the certificate of " + account.SMTPHost + " is not trusted (" + why + ")", account.SMTPHost,
                   errc::kCertUntrusted);
  if (rc == CURLE_USE_SSL_FAILED && !t.startTLSOffered)
    return inWords("the server offers no STARTTLS, so the connection cannot be encrypted; nothing was sent", server,
                   errc::kNoStartTLS);
  if (rc == CURLE_SSL_CONNECT_ERROR && plainTextAnswer(why))
    return inWords("the server does not speak TLS on this port (it answered in plain text); it may need STARTTLS",
                   server, errc::kNotTLS);
  if (rc == CURLE_OPERATION_TIMEDOUT && connecting) {
    const std::string limit = std::to_string(stepSeconds) + " s";
    curl_off_t connectedAt = 0;  // 0 until the TCP connection stood
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connectedAt);
    if (connectedAt > 0 && !t.greeted && !implicitTLS)
      return inWords(
          "the server sent no greeting within " + limit + "; it may expect TLS from the first byte (port 465)", server,
          errc::kTLSExpected);
    return inWords((connectedAt > 0 ? "no answer within " : "could not connect within ") + limit, server,
                   errc::kTimeout);
  }
  switch (t.phase) {
    case Phase::Connect:
      return connectErr(withReply(why));
    case Phase::Greeting:
      // On 465 the greeting and EHLO belong to authentication; elsewhere to connecting.
      if (implicitTLS) return Error::wrap("smtp auth", Error(withReply(why)), errc::kAuthFailed);
      return connectErr(withReply(why));
    case Phase::StartTLS:
      return connectErr(rc == CURLE_USE_SSL_FAILED ? withReply(why) : why);
    case Phase::Secured:  // connected and upgraded; what failed is choosing a mechanism
      return Error::wrap("smtp auth", Error(why), errc::kAuthFailed);
    case Phase::Auth:
      return Error::wrap("smtp auth", Error(withReply(why)), errc::kAuthFailed);
    default:
      break;
  }
  if (rc == CURLE_LOGIN_DENIED || rc == CURLE_AUTH_ERROR)
    return Error::wrap("smtp auth", Error(withReply(why)), errc::kAuthFailed);
  // Each step names itself and the server's reply to it; without a reply, the connection was lost.
  auto refused = [&](const std::string& what, const std::string& detail, std::string_view code) {
    return Error::withCause("send: the server refused " + what + " " + detail, Error(detail), code);
  };
  const bool answered = !reply.empty() && (reply[0] == '4' || reply[0] == '5');
  switch (t.phase) {
    case Phase::Mail:
      if (answered) return refused("the sender", account.Email + ": " + reply, errc::kSenderRefused);
      break;
    case Phase::Rcpt:
      if (answered) return refused("the recipient", t.recipient + ": " + reply, errc::kRecipientRefused);
      break;
    case Phase::Data:
      if (answered) return Error::wrap("send: the server would not take the message", Error(reply), errc::kSendRefused);
      break;
    case Phase::Body:
    case Phase::Handed:
      if (answered) return Error::wrap("send: the server refused the message", Error(reply), errc::kSendRefused);
      break;
    default:
      break;
  }
  if (t.phase == Phase::Handed)
    return Error::withCause("send: the connection was lost after the message was sent (" + why +
                                "); it may have been sent: check Sent before sending again",
                            Error(why), errc::kMaybeSent);
  return Error::wrap("send: the connection was lost before the message was sent; it was not sent", Error(why),
                     errc::kConnClosed);
}

}  // namespace kestro::mail::smtp
