// Plain text in the format=flowed form (RFC 3676) with DelSp=yes, for the text part of
// outgoing mail.
#pragma once

#include <string>
#include <vector>

#include "mail/mime/html_text.h"

namespace kestro::mail::mime {

// The lines written with LF line ends: quoted lines start with one ">" per level and a space;
// an unquoted line that starts with a space, ">" or "From " gets one more space in front
// (space-stuffing). A line wider than width columns (East Asian wide characters count two)
// is broken at the line-break opportunities of Unicode's rules into soft lines, each ending
// with one extra space that a reader of flowed text deletes when it joins them; a run with
// no opportunity stays whole unless it would make a line longer than the 998 octets mail
// allows, and is then cut between characters. No line of the result is longer than 998
// octets; only soft lines end with a space.
std::string flowText(const std::vector<TextLine>& lines, size_t width = 78);

// Display columns of a UTF-8 text: wide and full-width characters two, combining marks and
// format characters none, everything else one.
size_t textColumns(std::string_view s);

}  // namespace kestro::mail::mime
