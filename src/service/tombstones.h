// Messages our own moves and deletions took out of a folder, remembered for a few minutes: a
// synchronisation that listed them on the server just before they went must not store them
// again (the server no longer lists them to any later one).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace kestro::service {

class Tombstones {
 public:
  void add(const std::string& account, const std::string& folder, const std::vector<uint32_t>& uids);
  // The operation failed: the messages may still be there.
  void remove(const std::string& account, const std::string& folder, const std::vector<uint32_t>& uids);
  bool has(const std::string& account, const std::string& folder, uint32_t uid) const;

 private:
  using Key = std::tuple<std::string, std::string, uint32_t>;
  mutable std::mutex mu_;
  std::map<Key, std::chrono::steady_clock::time_point> gone_;
};

}  // namespace kestro::service
