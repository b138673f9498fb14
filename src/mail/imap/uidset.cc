/*
 * Turns UIDs into the text of an IMAP set and back, and reads from a server's copy response where
 * each message went. The copy lookup expands both of its sets with the same parser and pairs them
 * by position, so expansion has to keep the written order. Malformed text gives an empty or
 * zero-filled vector, not an error.
 */
#include "mail/imap/uidset.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace kestro::mail::imap {

std::string compactUIDSet(std::vector<uint32_t> uids) {
  // Runs are found by comparing neighbours, which needs sorted input. Duplicates have to go too:
  // 5,5,6 would otherwise come out as "5,5:6".
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  size_t i = 0;
  while (i < uids.size()) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out.push_back(',');
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

namespace {

bool parseUID(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole part must be digits of a 32-bit number other than 0, so "12x" and "*" fail.
  return ec == std::errc() && p == s.data() + s.size() && out > 0;
}

}  // namespace

std::vector<uint32_t> expandUIDSet(std::string_view set, size_t limit) {
  std::vector<uint32_t> out;
  while (!set.empty()) {
    size_t comma = set.find(',');
    std::string_view part = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    size_t colon = part.find(':');
    uint32_t a = 0, b = 0;
    if (!parseUID(part.substr(0, colon), a)) return {};
    if (colon == std::string_view::npos)
      b = a;
    else if (!parseUID(part.substr(colon + 1), b))
      return {};
    const uint64_t n = (a <= b ? uint64_t(b) - a : uint64_t(a) - b) + 1;
    // Checked before anything is appended: a text as short as "1:4294967295" must not allocate
    // billions of entries.
    if (out.size() + n > limit) return {};
    for (uint64_t i = 0; i < n; ++i) out.push_back(a <= b ? uint32_t(a + i) : uint32_t(a - i));
  }
  return out;
}

std::vector<uint32_t> copiedUIDs(std::string_view code, const std::vector<uint32_t>& sources) {
  std::vector<uint32_t> out(sources.size(), 0);
  constexpr std::string_view head = "COPYUID ";
  if (code.size() < head.size()) return out;
  for (size_t i = 0; i < head.size(); ++i)
    if ((code[i] & ~0x20) != (head[i] & ~0x20) && head[i] != ' ') return out;
  std::string_view rest = code.substr(head.size());
  size_t sp1 = rest.find(' ');
  if (sp1 == std::string_view::npos) return out;
  size_t sp2 = rest.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return out;
  size_t end = rest.find(' ', sp2 + 1);
  auto from = expandUIDSet(rest.substr(sp1 + 1, sp2 - sp1 - 1));
  auto to = expandUIDSet(rest.substr(sp2 + 1, end == std::string_view::npos ? end : end - sp2 - 1));
  // Sets of different lengths can't be paired, so every source then keeps its 0.
  if (from.empty() || from.size() != to.size()) return out;
  std::unordered_map<uint32_t, uint32_t> map;
  for (size_t i = 0; i < from.size(); ++i) map[from[i]] = to[i];
  for (size_t i = 0; i < sources.size(); ++i)
    if (auto it = map.find(sources[i]); it != map.end()) out[i] = it->second;
  return out;
}

}  // namespace kestro::mail::imap
