// Submitting one built message over SMTP.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "model/result.h"

namespace kestro::mail::smtp {

// The envelope recipients: the bare addresses of To, then Cc, then Bcc, each in its own
// order, duplicates kept. The first list that does not parse gives its error unchanged.
Result<std::vector<std::string>> allRecipients(const model::ComposeMessage& msg);

// Sends message (as built by BuildMIME) through the account's SMTP server: TLS from the first
// byte on port 465, otherwise a required STARTTLS before anything else; certificates are
// always checked (against $SSL_CERT_FILE when set, else the system's roots). EHLO localhost;
// XOAUTH2 with the access token when there is one, otherwise PLAIN with user and password.
// MAIL FROM the account's address, RCPT TO every envelope recipient, DATA with the message
// less its top-level Bcc field. Errors name the step and carry the server's reply to it:
// "no recipients", "connect smtp <host>:<port>: ..." (in words, with the codes no-starttls,
// tls-expected (no greeting in time: the server may want TLS from the first byte), not-tls,
// cert-untrusted and timeout where they apply), "smtp auth: ...", "send: the server refused
// the sender|recipient <address>: <reply>" (sender-refused, recipient-refused), "send: the server
// refused the message: <reply>" (send-refused). A connection lost before the whole message went out
// is connection-closed (not sent); lost after it and before the server's answer is
// may-have-been-sent: the message may have been delivered.
Status Send(const std::string& username, const std::string& password, const std::string& accessToken,
            std::string_view message, const model::Account& account, const model::ComposeMessage& msg);

// Send with the transport chosen by the caller instead of by the port number (implicit TLS
// when implicitTLS, required STARTTLS otherwise). Send uses it with SMTPPort == 465; tests use
// it to reach an implicit-TLS listener on another port.
Status sendWithTransport(const std::string& username, const std::string& password, const std::string& accessToken,
                         std::string_view message, const model::Account& account, const model::ComposeMessage& msg,
                         bool implicitTLS);

// The longest wait of any one step (connecting, the TLS handshake, each reply, a stalled upload):
// 30 seconds unless set (tests set short ones). Any thread.
std::chrono::milliseconds stepDeadline();
void setStepDeadline(std::chrono::milliseconds limit);

// The message without the Bcc field of its top-level header (with its folded lines).
std::string withoutBcc(std::string_view message);

}  // namespace kestro::mail::smtp
