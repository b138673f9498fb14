/*
 * Parses typed address lists, defuses headers whose groups nest too deep for GMime, and formats
 * single addresses for a header. One scanner of list structure serves the first two jobs: its
 * nesting depth decides whether GMime may see a text at all, and its entry count is compared with
 * what GMime returned. The depth check has to come before the parser call, since the parser
 * recurses with each level.
 */
#include "mail/mime/addresses.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "mail/mime/charset.h"
#include "mail/mime/header_encoding.h"
#include "mail/mime/init.h"
#include "mail/mime/text.h"

namespace kestro::mail::mime {
namespace {

// Wants text on both sides of the last @ and none of the characters that delimit addresses in a
// list. Bytes above 0x7F pass, so an address in UTF-8 is accepted.
bool validAddr(std::string_view a) {
  size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
  for (char c : a) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '(' || c == ')')
      return false;
  }
  return true;
}

// atext plus space: a display name made of these needs no quoting.
bool plainPhrase(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
              std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The result of one scan. "Team: a, b;, c" has two entries, because a group counts once whatever
// its members, and a depth of 1.
struct ListShape {
  int entries = 0;     // non-blank top-level entries
  int groupDepth = 0;  // the deepest nesting of groups
};

// Commas inside quoted strings, angle brackets, comments and groups do not separate entries.
ListShape listShape(std::string_view s) {
  ListShape shape;
  int angle = 0, paren = 0, groups = 0;
  bool quoted = false, content = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Within quotes only the backslash and the closing quote matter. The character after a
    // backslash is skipped, so \" does not end the string and a comma in a quoted name separates
    // nothing.
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      continue;
    }
    // Comments nest, unlike quotes, so their depth is counted.
    if (paren > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++paren;
      else if (c == ')')
        --paren;
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        content = true;
        break;
      // A comment doesn't set content: "(x), a" has one entry, not two.
      case '(':
        ++paren;
        break;
      case '<':
        ++angle;
        content = true;
        break;
      case '>':
        if (angle > 0) --angle;
        break;
      case ':':
        // A colon within angle brackets belongs to the address and opens no group.
        if (angle == 0) shape.groupDepth = std::max(shape.groupDepth, ++groups);
        content = true;
        break;
      case ';':
        if (angle == 0 && groups > 0) --groups;
        break;
      case ',':
        if (angle == 0 && groups == 0) {
          if (content) ++shape.entries;
          content = false;
        }
        break;
      default:
        if (!isSpace(c)) content = true;
    }
  }
  // The last entry has no comma after it, so it is counted here.
  if (content) ++shape.entries;
  return shape;
}

Error addrError(const char* what, const std::string& text) {
  std::string m = "mail: ";
  m += what;
  m += " \"";
  m += text;
  m += '"';
  return Error(std::move(m));
}

}  // namespace

Result<std::vector<Address>> parseAddrs(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  std::vector<Address> out;
  if (b == e) return out;
  ensureGMime();
  std::string input(text.substr(b, e - b));
  const ListShape shape = listShape(input);
  // The error quotes at most 200 bytes, as a text nested this deep can be very long.
  if (shape.groupDepth > kMaxGroupDepth) return addrError("invalid address", input.substr(0, 200));
  InternetAddressList* list = internet_address_list_parse(nullptr, input.c_str());
  if (!list) return addrError("no address in", input);
  std::string bad;
  auto add = [&](InternetAddress* a) {
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return;
    const char* name = internet_address_get_name(a);
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    std::string as = addr ? addr : "";
    if (!validAddr(as)) {
      // Only the first bad entry is reported, by its display name when it has no address.
      if (bad.empty()) bad = !as.empty() ? as : std::string(name ? name : "?");
      return;
    }
    // GMime decodes encoded words in names itself and passes on the bytes of a charset it
    // does not know.
    out.push_back({headerBytesToUTF8(name ? name : "", ""), headerBytesToUTF8(as, "")});
  };
  int n = internet_address_list_length(list);
  // GMime skips what it cannot read; a list that lost entries on the way is refused.
  if (n != shape.entries) bad = input;
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
      int m = members ? internet_address_list_length(members) : 0;
      for (int j = 0; j < m; ++j) add(internet_address_list_get_address(members, j));
    } else {
      add(a);
    }
  }
  g_object_unref(list);
  // One bad entry refuses the whole list, even when others were good.
  if (!bad.empty()) return addrError("invalid address", bad);
  if (out.empty()) return addrError("no address in", input);
  return out;
}

bool tooDeepForGMime(std::string_view list) {
  return listShape(list).groupDepth > kMaxGroupDepth;
}

namespace {

// Header names match in any letter case. Only the name from the message is folded, so the entries
// of kNames must stay lower case.
bool addressHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "from",        "sender",        "reply-to",        "to",        "cc",        "bcc",
      "resent-from", "resent-sender", "resent-reply-to", "resent-to", "resent-cc", "resent-bcc"};
  for (std::string_view n : kNames)
    if (name.size() == n.size() && std::equal(name.begin(), name.end(), n.begin(),
                                              [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; }))
      return true;
  return false;
}

}  // namespace

// Splits the bytes into units of one line plus the lines folded under it, without tracking where
// headers end and bodies begin. That is how the headers of attached messages are reached as well.
std::optional<std::string> withoutDeepGroups(std::string_view raw) {
  std::optional<std::string> out;
  size_t at = 0;
  while (at < raw.size()) {
    // One header with its folded lines (or any other line: only address headers are looked into).
    size_t end = at;
    int colons = 0;
    do {
      size_t nl = raw.find('\n', end);
      end = nl == std::string_view::npos ? raw.size() : nl + 1;
      if (colons <= kMaxGroupDepth) colons += static_cast<int>(std::count(raw.begin() + at, raw.begin() + end, ':'));
    } while (end < raw.size() && (raw[end] == ' ' || raw[end] == '\t'));
    // Each group level takes a colon, so a unit with 32 or fewer can't nest too deep and skips the
    // costlier scan. The count is only a filter; the test below decides.
    if (colons > kMaxGroupDepth) {
      const std::string_view unit = raw.substr(at, end - at);
      const size_t colon = unit.find(':');
      if (addressHeader(unit.substr(0, colon)) && tooDeepForGMime(unit.substr(colon + 1))) {
        // The copy is made at the first header that needs it. A colon gives way to exactly one
        // space, so offsets found in raw stay valid in the copy. The colon ending the header name
        // is kept.
        if (!out) out.emplace(raw);
        std::replace(out->begin() + static_cast<std::ptrdiff_t>(at + colon + 1),
                     out->begin() + static_cast<std::ptrdiff_t>(end), ':', ' ');
      }
    }
    at = end;
  }
  return out;
}

std::string formatAddress(const Address& a) {
  std::string out;
  if (!a.Name.empty()) {
    // Tested first, so the two branches below see printable ASCII only. There, Jane Doe stays as
    // it is, while Doe, Jane is quoted because of its comma.
    if (!isPrintableASCII(a.Name)) {
      out = encodeWordsQ(a.Name);
    } else if (plainPhrase(a.Name)) {
      out = a.Name;
    } else {
      out.push_back('"');
      for (char c : a.Name) {
        // Unescaped, a quote in the name would end the quoted string early.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += "\"";
    }
    out.push_back(' ');
  }
  // Control characters never reach a header, whatever the caller passed.
  out.push_back('<');
  for (char c : a.Addr)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
  out.push_back('>');
  return out;
}

}  // namespace kestro::mail::mime
