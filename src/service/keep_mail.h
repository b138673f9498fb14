// How much of each folder an account keeps on this computer: all its mail, the last 12 months,
// or the newest N messages per folder. Kept in the key-value store's settings, one per account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::storage {
class KV;
}  // namespace kestro::storage

namespace kestro::service {

struct KeepMail {
  enum class Kind { All, Months, Newest };
  Kind kind = Kind::All;
  int64_t n = 0;  // months or messages

  // "all", "months:12", "newest:N" (N from 1 to 10,000,000).
  static Result<KeepMail> parse(std::string_view text);
  std::string text() const;
  // The first Unix second kept (Months), from now.
  std::optional<int64_t> since(int64_t nowUnix) const;
  bool operator==(const KeepMail&) const = default;
};

// The account's setting; all mail when none is stored or it does not read.
KeepMail keepMailOf(storage::KV& kv, const std::string& account);
Status setKeepMail(storage::KV& kv, const std::string& account, std::string_view text);
Status forgetKeepMail(storage::KV& kv, const std::string& account);

}  // namespace kestro::service
