// Text part bytes to UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kestro::mail::mime {

// Converts decoded text-part bytes to UTF-8. The charset detected in the bytes is used when
// the detector is more than 84 % sure and the text has at least 100 bytes; otherwise the
// declared charset. An unknown or missing charset falls back to the bytes themselves when
// they are valid UTF-8, else to windows-1252. The result is always valid UTF-8.
std::string toUTF8(std::string_view bytes, std::string_view declaredCharset);

// Header bytes as they came to UTF-8, the way mail clients read raw 8-bit headers: text that
// is already valid UTF-8 stays; otherwise it is read in the message's declared charset, or in
// windows-1252 when none is declared, the declared one is unknown or does not fit. ISO-8859-1
// and US-ASCII labels read as windows-1252, as browsers and mail clients do. RFC 2047 words are
// left alone. The result is always valid UTF-8.
std::string headerBytesToUTF8(std::string_view bytes, std::string_view declaredCharset);

}  // namespace kestro::mail::mime
