/*
 * Keeps a timed record per account, folder and UID under one mutex. Expired records are swept only
 * when new ones are added, so the lookup checks the age itself.
 */
#include "service/tombstones.h"

namespace kestro::service {

namespace {
// Far longer than one window of a synchronisation takes between listing and storing.
constexpr auto kKeep = std::chrono::minutes(10);
}  // namespace

void Tombstones::add(const std::string& account, const std::string& folder, const std::vector<uint32_t>& uids) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  std::erase_if(gone_, [&](const auto& e) { return now - e.second > kKeep; });
  // Adding a UID again restarts its ten minutes.
  for (uint32_t uid : uids) gone_[{account, folder, uid}] = now;
}

void Tombstones::remove(const std::string& account, const std::string& folder, const std::vector<uint32_t>& uids) {
  std::lock_guard lock(mu_);
  for (uint32_t uid : uids) gone_.erase({account, folder, uid});
}

bool Tombstones::has(const std::string& account, const std::string& folder, uint32_t uid) const {
  std::lock_guard lock(mu_);
  auto it = gone_.find({account, folder, uid});
  // A record 11 minutes old may still be in the map, yet counts as absent here.
  return it != gone_.end() && std::chrono::steady_clock::now() - it->second <= kKeep;
}

}  // namespace kestro::service
