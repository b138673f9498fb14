/*
 * Converts between RFC 3339 text, calendar dates and Unix seconds. Parsing checks the fixed
 * columns, counts days with daysFromCivil and subtracts the offset to reach UTC. Formatting goes
 * the other way: it adds the offset, splits days from seconds and lets civilFromDays find the
 * date. Divisions that may meet negative values round down, so times before 1970 work as well.
 */
#include "model/instant.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kestro::model {

// H. Hinnant's algorithms.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as month 11. For 1970-01-01 the year is 1969 and the
  // month 10, so doy = 306, doe = 135080 and era = 4; 4 * 146097 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 1460 is the 29 February that ends year 3:
  // (1460 - 1) / 365 = 3, where a plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Division rounding down, where C++ rounds towards zero: floorDiv(-1, 1000) is -1. It keeps the
// remainder the callers compute from going negative (for a positive b).
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string format(const Instant& t, bool withFraction) {
  const int64_t local = t.unix + t.offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo, d,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  // Nine digits keep the leading zeros, then trailing ones go: 120000000 nanos become ".12".
  if (withFraction && t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", t.nanos);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    // The sign is written separately, so the magnitude is split: -5400 gives "-01:30". Odd seconds
    // of an offset are not shown.
    const int off = t.offset < 0 ? -t.offset : t.offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

// Reads exactly n decimal digits at pos; false when the text is too short or holds anything else,
// signs and spaces included.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int32_t localOffsetAt(int64_t unix) {
  std::time_t tt = static_cast<std::time_t>(unix);
  std::tm tm{};
  // A time the C library cannot break down counts as UTC.
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Instant Instant::fromUnix(int64_t sec, int32_t nanos, int32_t offset) {
  Instant t;
  t.unix = sec;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

Instant Instant::fromUnixMillisLocal(int64_t ms) {
  // -1 ms becomes second -1 with 999,000,000 nanos, keeping nanos within its range.
  const int64_t sec = floorDiv(ms, 1000);
  const int32_t nanos = static_cast<int32_t>((ms - sec * 1000) * 1000000);
  return fromUnix(sec, nanos, localOffsetAt(sec));
}

Instant Instant::nowLocal() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const int64_t sec = floorDiv(ns, 1000000000);
  return fromUnix(sec, static_cast<int32_t>(ns - sec * 1000000000), localOffsetAt(sec));
}

Instant Instant::local() const {
  Instant t = *this;
  t.offset = localOffsetAt(unix);
  return t;
}

std::string Instant::rfc3339() const {
  return format(*this, true);
}
std::string Instant::rfc3339Seconds() const {
  return format(*this, false);
}

Result<Instant> Instant::parse(std::string_view s) {
  auto bad = [&] { return Error("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid syntax"); };
  int y, mo, d, h, mi, se;
  // The order matters: the size test comes before any direct index. 20 characters is the shortest
  // form, ending in "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  // Second 60, a leap second, is accepted and lands on the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" gives 5, then 500,000,000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time less the offset is UTC: 01:00:00+01:00 on 1970-01-01 gives 0. The offset is kept
  // for writing the text back.
  return fromUnix(days * 86400 + h * 3600 + mi * 60 + se - offset, nanos, offset);
}

}  // namespace kestro::model
