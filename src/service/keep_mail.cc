/*
 * Turns an account's choice of how much mail to keep from text to value and back, and stores it as
 * one setting per account. Both directions pass through parse: setKeepMail checks the text before
 * writing it, and keepMailOf checks the stored text again when reading.
 */
#include "service/keep_mail.h"

#include <charconv>

#include "storage/kv.h"

namespace kestro::service {

namespace {

constexpr int64_t kMostNewest = 10'000'000;

std::string settingName(const std::string& account) {
  return "keepMail:" + account;
}

// Takes the text only as a whole: "12x", an empty text or a number too big for int64_t gives
// nullopt. A minus sign is read, so the caller checks the range.
std::optional<int64_t> number(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<KeepMail> KeepMail::parse(std::string_view text) {
  const Error bad("what to keep must be all, months:12 or newest:N, not \"" + std::string(text.substr(0, 40)) + "\"");
  if (text == "all") return KeepMail{};
  if (text == "months:12") return KeepMail{Kind::Months, 12};
  if (text.rfind("newest:", 0) == 0) {
    auto n = number(text.substr(7));
    if (!n || *n < 1 || *n > kMostNewest) return bad;
    return KeepMail{Kind::Newest, *n};
  }
  return bad;
}

std::string KeepMail::text() const {
  switch (kind) {
    case Kind::All:
      return "all";
    case Kind::Months:
      return "months:" + std::to_string(n);
    case Kind::Newest:
      return "newest:" + std::to_string(n);
  }
  return "all";
}

// With n = 12 the bound lies 31,556,952 seconds back, about 365.24 days.
std::optional<int64_t> KeepMail::since(int64_t nowUnix) const {
  if (kind != Kind::Months) return std::nullopt;
  // A month as 30.44 days: the server compares whole days anyway.
  return nowUnix - n * 2629746;
}

KeepMail keepMailOf(storage::KV& kv, const std::string& account) {
  auto k = KeepMail::parse(kv.GetSetting(settingName(account)));
  return k ? *k : KeepMail{};
}

Status setKeepMail(storage::KV& kv, const std::string& account, std::string_view text) {
  auto k = KeepMail::parse(text);
  if (!k) return k.error();
  // The text is written anew from the parsed value, so "newest:007" is stored as "newest:7".
  return kv.SetSetting(settingName(account), k->text());
}

Status forgetKeepMail(storage::KV& kv, const std::string& account) {
  return kv.SetSetting(settingName(account), "");
}

}  // namespace kestro::service
