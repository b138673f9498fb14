// `kestro reindex`: the search index rebuilt from the stored messages, with progress.
#include <chrono>
#include <filesystem>
#include <iostream>

#include "app/fronts.h"
#include "service/service.h"
#include "storage/data_dir.h"

namespace kestro::app {

namespace {

// A damaged index would stop every start; rebuilding is what it is there for, so it is moved
// aside (never deleted) and a new one made. A locked one belongs to a running Kestro: left alone.
bool setDamagedIndexAside(const std::string& dir, const Error& e) {
  const std::string& m = e.message();
  if (!m.starts_with("open index") || m.find("DatabaseLockError") != std::string::npos) return false;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::filesystem::path aside = dir + "/index.damaged-" + std::to_string(now.count());
  std::error_code ec;
  std::filesystem::rename(dir + "/index", aside, ec);
  if (ec) return false;
  std::cerr << "the search index could not be opened (" << m << "); it was moved to " << aside.string() << std::endl;
  return true;
}

}  // namespace

int runReindex() {
  auto dir = storage::DataDir();
  if (!dir) {
    std::cerr << "data dir: " << dir.error().message() << std::endl;
    return 1;
  }
  auto svc = service::Service::NewAt(*dir);
  if (!svc && setDamagedIndexAside(*dir, svc.error())) svc = service::Service::NewAt(*dir);
  if (!svc) {
    std::cerr << svc.error().message() << std::endl;
    return 1;
  }
  size_t shown = 0;
  auto r = (*svc)->RepairSearchIndex(true, [&](size_t done, size_t total) {
    // About a hundred lines for any size, and the last one always.
    if (done != total && done - shown < std::max<size_t>(1, total / 100)) return;
    shown = done;
    std::cerr << "indexed " << done << " / " << total << std::endl;
  });
  (*svc)->Close();
  if (!r) {
    std::cerr << r.error().message() << std::endl;
    return 1;
  }
  std::cout << "search index rebuilt: " << r->Indexed << " messages indexed, " << r->Removed
            << " entries of deleted messages removed" << std::endl;
  return 0;
}

}  // namespace kestro::app
