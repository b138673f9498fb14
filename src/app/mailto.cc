/*
 * Turns a mailto: link into the five fields of a new message. The scheme and any "#" part are cut
 * off, then the rest is split at "?", "&", "=" and "," while still percent-encoded; each piece is
 * decoded only after its split, so an encoded separator stays inside its value. Line ends are then
 * normalised and the texts checked as UTF-8, so the caller gets either all five strings, empty
 * where the link gave none, or one error.
 */
#include "app/mailto.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "model/mailto_error_codes.h"
#include "model/percent.h"

namespace kestro::app {

namespace {

// The pieces are views into s and last only as long as its text. Empty pieces are kept: "a,,b"
// gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string trimmed(std::string s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte such as 0x80 gives 0 and is refused, as is a sequence cut short by the end.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Addresses are separated by commas before decoding: an encoded "%2C" belongs to an address.
void addAddresses(std::string& list, std::string_view raw) {
  for (std::string_view part : split(raw, ',')) {
    std::string a = trimmed(model::percentDecode(part));
    if (a.empty()) continue;
    if (!list.empty()) list += ", ";
    list += a;
  }
}

}  // namespace

Result<Json> parseMailto(std::string_view uri) {
  if (uri.size() < 7 || !std::equal(uri.begin(), uri.begin() + 7, "mailto:", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    return Error("not a mailto: address", std::string(errc::kBadMailto));
  uri.remove_prefix(7);
  if (const auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  if (model::badPercentEscape(uri) != std::string_view::npos)
    return Error("mailto: address with a bad % escape", std::string(errc::kBadMailto));
  std::string to, cc, bcc, subject, body;
  const auto q = uri.find('?');
  // Without a "?" q is npos, and substr then takes the whole rest as addresses.
  addAddresses(to, uri.substr(0, q));
  if (q != std::string_view::npos) {
    for (std::string_view field : split(uri.substr(q + 1), '&')) {
      const auto eq = field.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name = model::percentDecode(field.substr(0, eq));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::string_view value = field.substr(eq + 1);
      // Repeated address fields add up, also with those before the "?"; a repeated subject or body
      // replaces the earlier one.
      if (name == "to")
        addAddresses(to, value);
      else if (name == "cc")
        addAddresses(cc, value);
      else if (name == "bcc")
        addAddresses(bcc, value);
      else if (name == "subject")
        subject = model::percentDecode(value);
      else if (name == "body")
        body = model::percentDecode(value);
    }
  }
  // "a\r\nb\rc" becomes "a\nb\nc": a CRLF pair counts as one line end.
  std::string lf;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      lf += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      lf += body[i];
    }
  }
  // A subject is one line.
  std::replace_if(
      subject.begin(), subject.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  // Checked after decoding, since escapes such as "%FF" can produce bytes that the encoded link
  // does not show.
  for (const std::string* s : {&to, &cc, &bcc, &subject, &lf})
    if (!validUtf8(*s)) return Error("mailto: address whose text is not UTF-8", std::string(errc::kBadMailto));
  Json j = Json::object();
  j["to"] = to;
  j["cc"] = cc;
  j["bcc"] = bcc;
  j["subject"] = subject;
  j["body"] = lf;
  return j;
}

}  // namespace kestro::app
