/*
 * Turns the text of a query into Conditions. parseQuery lower-cases one token at a time and tries
 * it as a flag, then as a date bound read by parseDay, and last as words with an optional field
 * prefix. The first form that fits takes the token, and repeated words or dates each add their own
 * condition.
 */
#include "search/query.h"

#include "model/instant.h"
#include "search/analysis.h"

namespace kestro::search {

namespace {

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int64_t clampDate(int64_t t) {
  return t < kMinDate ? kMinDate : (t > kMaxDate ? kMaxDate : t);
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

unsigned prefixFields(std::string_view prefix) {
  if (prefix == "from") return kFrom | kFromName;
  if (prefix == "to") return kTo;
  if (prefix == "subject") return kSubject;
  if (prefix == "body") return kBody;
  return 0;
}

}  // namespace

bool parseDay(std::string_view text, int64_t& out) {
  text = trimBlanks(text);
  // The length check comes first, so the fixed positions read here and in num lie within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  auto num = [&](size_t at, size_t len, int64_t& v) {
    v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  int64_t y, m, d;
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // February has 28 days in 1900 and 29 in 2000.
  int maxDay = kDays[m - 1] + (m == 2 && isLeap(y) ? 1 : 0);
  if (d > maxDay) return false;
  out = model::daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400;
  return true;
}

Conditions parseQuery(std::string_view text) {
  Conditions c;
  for (std::string_view tok : splitFields(text)) {
    std::string low = lowerCase(tok);
    if (low == "is:read") {
      c.read = true;
      continue;
    }
    if (low == "is:unread") {
      c.unread = true;
      continue;
    }
    if (low == "has:attachment" || low == "has:attachments") {
      c.attach = true;
      continue;
    }
    if (startsWith(low, "after:")) {
      int64_t day;
      // A date that doesn't read still uses up the token, so it is not searched for as words.
      if (parseDay(tok.substr(6), day)) c.dates.push_back({clampDate(day), kMaxDate});
      continue;
    }
    if (startsWith(low, "before:")) {
      int64_t day;
      // The named day is included: before:1970-01-02 gives day 86400 and an exclusive end of
      // 172800.
      if (parseDay(tok.substr(7), day)) c.dates.push_back({kMinDate, clampDate(day + 86400)});
      continue;
    }
    unsigned fields = kDefaultFields;
    std::string_view term = low;
    size_t colon = term.find(':');
    // A colon at either end, or an unknown prefix, leaves the whole token to splitWords under the
    // default fields.
    if (colon != std::string_view::npos && colon > 0 && colon + 1 < term.size()) {
      if (unsigned f = prefixFields(term.substr(0, colon))) {
        fields = f;
        term = term.substr(colon + 1);
      }
    }
    for (std::string_view w : splitWords(term)) c.words.push_back({fields, std::string(w)});
  }
  return c;
}

}  // namespace kestro::search
