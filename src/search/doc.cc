/*
 * Builds the identifier of a message from account, folder and UID, and takes it apart again.
 */
#include "search/doc.h"

#include <charconv>

namespace kestro::search {

std::string docID(std::string_view account, std::string_view folder, uint32_t uid) {
  std::string id;
  // Twelve covers the two bars and the ten digits of the largest UID.
  id.reserve(account.size() + folder.size() + 12);
  id.append(account).append("|").append(folder).append("|").append(std::to_string(uid));
  return id;
}

ParsedDocID parseDocID(std::string_view id) {
  ParsedDocID out;
  size_t a = id.find('|');
  if (a == std::string_view::npos) return out;
  size_t b = id.find('|', a + 1);
  if (b == std::string_view::npos) return out;
  out.Account = std::string(id.substr(0, a));
  out.Folder = std::string(id.substr(a + 1, b - a - 1));
  std::string_view rest = id.substr(b + 1);
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  // The whole rest must be used up: "12x" stops at "x" and leaves UID 0, as does 4294967296, which
  // is out of range.
  if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty()) out.UID = uid;
  return out;
}

}  // namespace kestro::search
