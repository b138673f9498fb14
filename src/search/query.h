// The search query language: whitespace-separated tokens, operators in any letter case,
// date bounds, field prefixes and free words. Parsing never fails; malformed parts drop out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::search {

// Text fields of a document, as a bit set.
enum Field : unsigned {
  kFrom = 1u << 0,
  kFromName = 1u << 1,
  kTo = 1u << 2,
  kSubject = 1u << 3,
  kBody = 1u << 4,
  kAttachNames = 1u << 5,
};
inline constexpr unsigned kDefaultFields = kSubject | kBody | kFrom | kFromName | kTo | kAttachNames;

// Date bounds of queries, in Unix seconds (UTC midnights).
inline constexpr int64_t kMinDate = -2208988800;  // 1900-01-01
inline constexpr int64_t kMaxDate = 7258118400;   // 2200-01-01

struct WordCond {
  unsigned fields = 0;
  std::string word;  // lower-case letters and digits
  bool operator==(const WordCond&) const = default;
};

struct DateCond {
  int64_t from = 0;  // inclusive
  int64_t to = 0;    // exclusive
  bool operator==(const DateCond&) const = default;
};

struct Conditions {
  std::vector<WordCond> words;
  std::vector<DateCond> dates;
  bool read = false;    // is:read
  bool unread = false;  // is:unread
  bool attach = false;  // has:attachment(s)
  bool operator==(const Conditions&) const = default;
};

Conditions parseQuery(std::string_view text);

// "YYYY-MM-DD" (blanks around ignored) as Unix seconds of its UTC midnight; false when it doesn't read.
bool parseDay(std::string_view text, int64_t& unixOut);

}  // namespace kestro::search
