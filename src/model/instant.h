// A point in time with a zone offset, as records carry it (RFC 3339 on the wire).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::model {

struct Instant {
  // Seconds since 1970-01-01T00:00:00Z; the default is the empty instant, 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t unix = kZeroUnix;
  int32_t nanos = 0;   // 0..999,999,999
  int32_t offset = 0;  // seconds east of UTC used when writing the text form

  bool isZero() const { return unix == kZeroUnix && nanos == 0; }
  int64_t unixMillis() const { return unix * 1000 + nanos / 1000000; }

  static Instant fromUnix(int64_t sec, int32_t nanos = 0, int32_t offset = 0);
  // Milliseconds since the epoch in the machine's local zone.
  static Instant fromUnixMillisLocal(int64_t ms);
  static Instant nowLocal();
  // The same instant shown in the machine's local zone.
  Instant local() const;

  // RFC 3339 with fractional seconds only when non-zero (trailing zeros dropped) and "Z" for offset 0.
  std::string rfc3339() const;
  // RFC 3339 with whole seconds (the event and report time form).
  std::string rfc3339Seconds() const;
  static Result<Instant> parse(std::string_view text);

  friend bool operator==(const Instant& a, const Instant& b) { return a.unix == b.unix && a.nanos == b.nanos; }
  friend bool operator<(const Instant& a, const Instant& b) {
    return a.unix != b.unix ? a.unix < b.unix : a.nanos < b.nanos;
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);

// Local zone offset in seconds east of UTC at the given instant.
int32_t localOffsetAt(int64_t unix);

}  // namespace kestro::model
