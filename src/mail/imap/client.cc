/*
 * Takes an account from host and port to a logged-in session, and ends it again. Dial connects a
 * Session, passes it through authenticate, and only then hands it to an IMAPClient, which owns it
 * from there. Failures carry a code that separates refused credentials from a lost connection.
 */
#include "mail/imap/client.h"

#include "model/connect_error_codes.h"

namespace kestro::mail::imap {

Result<SaslClient::Initial> xoauth2Client::Start() {
  // The control characters are joined as separate chars because "\x01auth" in one literal would
  // read the "a" as a third hex digit. No base64 is applied here.
  std::string ir = "user=" + username + '\x01' + "auth=Bearer " + token + '\x01' + '\x01';
  return Initial{"XOAUTH2", std::move(ir)};
}

Result<std::string> xoauth2Client::Next(std::string_view challenge) {
  return Error("XOAUTH2 rejected: " + std::string(challenge));
}

namespace {

// A refused login is worded for the user; a login cut short by the connection keeps its own code.
Error loginFailed(const std::string& context, const Error& cause) {
  if (cause.is(errc::kTimeout) || cause.is(errc::kConnClosed) || cause.is(errc::kInterrupted))
    return Error::wrap(context, cause);
  return Error::wrap(context, cause, errc::kAuthFailed);
}

}  // namespace

Status authenticate(Session& session, const Creds& creds, const model::Account& account) {
  if (!creds.AccessToken.empty()) {
    xoauth2Client mech(creds.Username, creds.AccessToken);
    auto s = session.authenticate(mech);
    if (!s) return loginFailed("login XOAUTH2 " + account.Email, s.error());
    return {};
  }
  auto s = session.login(creds.Username, creds.Password);
  if (!s) return loginFailed("login " + account.Email, s.error());
  return {};
}

Result<IMAPClient> Dial(const model::Account& account, const Creds& creds, SessionOptions opts) {
  std::string addr = account.IMAPHost + ":" + std::to_string(account.IMAPPort);
  auto session = std::make_unique<Session>(opts);
  // Checked before the cast below, which would turn 65536 into 0.
  if (account.IMAPPort <= 0 || account.IMAPPort > 65535)
    return Error::wrap("connect " + addr, Error("invalid port"), errc::kConnectFailed);
  auto c = session->connect(account.IMAPHost, static_cast<uint16_t>(account.IMAPPort));
  if (!c) {
    // A failure already said in words keeps its own code; the rest is "could not connect".
    for (auto code : {errc::kNoStartTLS, errc::kTLSExpected, errc::kNotTLS, errc::kCertUntrusted, errc::kTimeout})
      if (c.error().is(code)) return Error::wrap("connect " + addr, c.error());
    return Error::wrap("connect " + addr, c.error(), errc::kConnectFailed);
  }
  auto a = authenticate(*session, creds, account);
  if (!a) {
    // The session never reaches an IMAPClient here, so nobody else would close it.
    session->close();
    return a.error();
  }
  return IMAPClient(std::move(session), account);
}

IMAPClient::~IMAPClient() {
  if (session_) session_->close();
}

void IMAPClient::Close() {
  if (!session_) return;
  // LOGOUT needs a working connection; a broken one is just closed.
  if (session_->usable()) (void)session_->logout();
  session_->close();
  // With session_ null, a second Close and the destructor do nothing.
  session_.reset();
}

}  // namespace kestro::mail::imap
