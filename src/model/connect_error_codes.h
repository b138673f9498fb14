// Codes of the failures to connect to a mail server, said in words (the detail is "host:port", or
// the host for a certificate): the server offers no STARTTLS where it is required; it says nothing
// in plain text, as a server that expects TLS from the first byte does; it answers TLS in plain
// text; its certificate is not trusted for the host dialled. Kept beside error_codes.h (same form,
// each with a text in the interface's catalogue) so that only the mail code depends on them.
#pragma once

#include <string_view>

namespace kestro::errc {

inline constexpr std::string_view kNoStartTLS = "no-starttls";
inline constexpr std::string_view kTLSExpected = "tls-expected";
inline constexpr std::string_view kNotTLS = "not-tls";
inline constexpr std::string_view kCertUntrusted = "cert-untrusted";

}  // namespace kestro::errc
