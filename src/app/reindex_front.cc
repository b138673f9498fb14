// `kestro reindex`: the search index rebuilt from the stored messages, with progress.
#include <iostream>

#include "app/data_dir_lock.h"
#include "app/fronts.h"
#include "service/service.h"
#include "storage/data_dir.h"

namespace kestro::app {

int runReindex() {
  auto dir = storage::DataDir();
  if (!dir) {
    std::cerr << "data dir: " << dir.error().message() << std::endl;
    return 1;
  }
  auto lock = DataDirLock::take(*dir);
  if (!lock.ok()) {
    std::cerr << lock.error().message() << std::endl;
    return 1;
  }
  // A damaged index is set aside (never deleted) by the Service itself.
  auto svc = service::Service::NewAt(*dir);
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
