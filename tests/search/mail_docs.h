// Search documents from raw messages, parsed just well enough for tests and benchmarks:
// unfolded headers, the first text part (quoted-printable or base64 decoded, HTML tags
// stripped), the Date header. Not the program's MIME parser.
#pragma once

#include "model/base64.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "search/doc.h"

namespace kestro::search::testdocs {

// Works byte by byte on ASCII letters in the default C locale, so the result has the same length
// as the input. param relies on that to use an offset found in the lower-cased copy on the
// original string. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes of UTF-8 text can be.
inline std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One message, or one part of a multipart body. The body is a view into the text given to
// splitPart, so that text must outlive the Part.
struct Part {
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case name, unfolded value
  std::string_view body;
  std::string header(std::string_view name) const {
    // The first header of a repeated name wins. Names were stored in lower case, so the caller
    // must ask in lower case; a missing header and an empty one both give an empty string.
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
};

inline Part splitPart(std::string_view raw) {
  Part p;
  size_t pos = 0;
  // An mbox envelope line is no header, yet the time in it has colons, so it would otherwise be
  // stored as one.
  if (raw.substr(0, 5) == "From ") pos = raw.find('\n') == std::string_view::npos ? raw.size() : raw.find('\n') + 1;
  while (pos < raw.size()) {
    size_t eol = raw.find('\n', pos);
    if (eol == std::string_view::npos) eol = raw.size();
    std::string_view line = raw.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    if (line.empty()) break;
    // A folded line joins the header before it with a single space: "Subject: Hello" followed by "
    // world" gives "Hello world". A line of blanks only adds nothing and doesn't end the headers.
    if ((line[0] == ' ' || line[0] == '\t') && !p.headers.empty()) {
      size_t text = line.find_first_not_of(" \t");
      if (text == std::string_view::npos) continue;
      p.headers.back().second += " ";
      p.headers.back().second += std::string(line.substr(text));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value(line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(" \t"));
    p.headers.emplace_back(lowerAscii(std::string(line.substr(0, colon))), value);
  }
  // When the last line has no newline, pos is one past the end, where substr would throw; such a
  // message has an empty body.
  p.body = pos < raw.size() ? raw.substr(pos) : std::string_view();
  return p;
}

// The name is looked up in the lower-cased copy but the value is cut from the original, because
// multipart boundaries are case-sensitive. For example, Boundary="aB 1" gives aB 1, while an
// unquoted value ends at a semicolon, space or tab.
inline std::string param(const std::string& header, std::string_view name) {
  std::string low = lowerAscii(header);
  size_t at = low.find(std::string(name) + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 1;
  if (at < header.size() && header[at] == '"') {
    size_t end = header.find('"', at + 1);
    return header.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  size_t end = header.find_first_of("; \t", at);
  return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

inline std::string decodeQP(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A soft line break: "=" and the line end both vanish, so "in=\r\nvoice" becomes "invoice".
    // The loop's own ++i takes the last skipped character.
    if (s[i] == '=' && i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) {
      i += s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n' ? 2 : 1;
    } else if (s[i] == '=' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both digits were checked, so stoi can't throw here; "=C3=A9" becomes the two bytes of "é".
      // Any other "=" is copied as it is.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

inline std::string decodeBase64(std::string_view s) { return model::base64DecodeLoose(s); }

// Each ">" leaves a space so that words parted only by a tag don't run together: "<b>pay</b>now"
// becomes " pay now". Text between tags is kept and entities aren't decoded.
inline std::string stripTags(std::string_view html) {
  std::string out;
  bool inTag = false;
  for (char c : html) {
    if (c == '<')
      inTag = true;
    else if (c == '>') {
      inTag = false;
      out.push_back(' ');
    } else if (!inTag)
      out.push_back(c);
  }
  return out;
}

// The text of the first text/plain part (else the first text/html part, tags stripped).
inline bool bodyText(const Part& p, std::string& out, bool wantHtml, int depth = 0) {
  std::string type = lowerAscii(p.header("content-type"));
  if (type.empty()) type = "text/plain";
  // At depth 8 a multipart is no longer opened; it then matches neither text type below and gives
  // false, which bounds the recursion.
  if (type.rfind("multipart/", 0) == 0 && depth < 8) {
    std::string boundary = param(p.header("content-type"), "boundary");
    if (boundary.empty()) return false;
    std::string delim = "--" + boundary;
    std::string_view b = p.body;
    size_t at = b.find(delim);
    while (at != std::string_view::npos) {
      // The chunk starts after the rest of the boundary line and runs to the next delimiter, or to
      // the end if there is none. It is split and searched like a message of its own, depth first,
      // and the first match ends the search.
      size_t start = b.find('\n', at);
      if (start == std::string_view::npos) break;
      size_t next = b.find(delim, start);
      std::string_view chunk =
          b.substr(start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
      if (bodyText(splitPart(chunk), out, wantHtml, depth + 1)) return true;
      at = next;
    }
    return false;
  }
  bool plain = type.rfind("text/plain", 0) == 0, html = type.rfind("text/html", 0) == 0;
  if (!(wantHtml ? html : plain)) return false;
  std::string cte = lowerAscii(p.header("content-transfer-encoding"));
  std::string text = cte.find("quoted-printable") != std::string::npos ? decodeQP(p.body)
                     : cte.find("base64") != std::string::npos         ? decodeBase64(p.body)
                                                                       : std::string(p.body);
  out = html ? stripTags(text) : text;
  return true;
}

// "Name <user@host>" → address and name.
inline void splitAddress(const std::string& h, std::string& addr, std::string& name) {
  size_t lt = h.find('<'), gt = h.find('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
    addr = h.substr(lt + 1, gt - lt - 1);
    name = h.substr(0, lt);
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    while (!name.empty() && name.back() == ' ') name.pop_back();
  } else {
    addr = h.substr(0, h.find(' '));
    size_t p = h.find('('), q = h.find(')');
    if (p != std::string::npos && q != std::string::npos && q > p) name = h.substr(p + 1, q - p - 1);
  }
}

// "Thu, 21 Aug 2002 10:54:46 -0500" → Unix seconds; 0 when it doesn't read.
inline int64_t parseDate(const std::string& h) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // The weekday is optional and is dropped with its comma. The zone is read apart from the other
  // fields, since a date without one still counts.
  std::istringstream in(h.find(',') != std::string::npos ? h.substr(h.find(',') + 1) : h);
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  std::string mon, time, zone;
  if (!(in >> day >> mon >> year >> time)) return 0;
  in >> zone;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (lowerAscii(mon).rfind(kMonths[i], 0) == 0) m = i;
  // Two fields are enough, so "10:54" reads with 0 seconds. The month matches by prefix, so
  // "August" works as well as "Aug".
  if (m < 0 || sscanf(time.c_str(), "%d:%d:%d", &hh, &mm, &ss) < 2) return 0;
  // Two-digit years split at 50: 02 becomes 2002 and 99 becomes 1999.
  if (year < 100) year += year < 50 ? 2000 : 1900;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = m;
  t.tm_mday = day;
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = ss;
  int64_t unix = timegm(&t);
  // timegm took the local time as UTC, so the offset is undone with the opposite sign: 10:54:46
  // -0500 adds 18000 seconds and gives 15:54:46 UTC. A zone in another form, such as GMT, changes
  // nothing.
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    int off = std::atoi(zone.substr(1, 2).c_str()) * 3600 + std::atoi(zone.substr(3, 2).c_str()) * 60;
    unix += zone[0] == '+' ? -off : off;
  }
  return unix;
}

inline Doc docFromMessage(std::string_view raw, std::string account, std::string folder, uint32_t uid) {
  Part p = splitPart(raw);
  Doc d;
  d.Account = std::move(account);
  d.Folder = std::move(folder);
  d.UID = uid;
  splitAddress(p.header("from"), d.From, d.FromName);
  d.To = p.header("to");
  d.Subject = p.header("subject");
  // The whole part tree is searched for plain text before HTML is tried, so a plain part wins even
  // when it comes after an HTML one. With neither, Body isn't set.
  if (!bodyText(p, d.Body, false)) bodyText(p, d.Body, true);
  if (d.Body.size() > 64 * 1024) d.Body.resize(64 * 1024);
  std::string type = lowerAscii(p.header("content-type"));
  // Only the outermost content type is looked at; no part is opened to find an attachment or its
  // name.
  d.HasAttach = type.find("multipart/mixed") != std::string::npos;
  if (d.HasAttach) d.AttachNames = "attachment";
  d.Date = model::Instant::fromUnix(parseDate(p.header("date")));
  return d;
}

// Binary mode keeps the bytes and line ends as they are on disk. A file that can't be opened gives
// an empty string.
inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The *.eml files under dir, sorted, at most max (every n-th to spread over the sets).
inline std::vector<std::filesystem::path> messageFiles(const std::filesystem::path& dir, size_t max = SIZE_MAX) {
  std::vector<std::filesystem::path> all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".eml") all.push_back(e.path());
  // Directory order is unspecified; sorting makes the choice below the same on each run over the
  // same files.
  std::sort(all.begin(), all.end());
  if (all.size() <= max) return all;
  std::vector<std::filesystem::path> picked;
  // The step is above 1 here, so no file is picked twice: 10 files with max 4 give step 2.5 and
  // indexes 0, 2, 5 and 7.
  double step = static_cast<double>(all.size()) / static_cast<double>(max);
  for (size_t i = 0; i < max; ++i) picked.push_back(all[static_cast<size_t>(static_cast<double>(i) * step)]);
  return picked;
}

}  // namespace kestro::search::testdocs
