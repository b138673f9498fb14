// `kestro restore-backup`: the user's consent to put a store back from its daily copy, which the
// error at start names.
#include <iostream>

#include "app/data_dir_lock.h"
#include "app/fronts.h"
#include "storage/backup.h"
#include "storage/data_dir.h"

namespace kestro::app {

int runRestoreBackup() {
  auto dir = storage::DataDir();
  if (!dir) {
    std::cerr << "data dir: " << dir.error().message() << std::endl;
    return 1;
  }
  // Never under a running Kestro, which holds the stores open.
  auto lock = DataDirLock::take(*dir);
  if (!lock.ok()) {
    std::cerr << lock.error().message() << std::endl;
    return 1;
  }
  int restored = 0;
  for (const char* store : {"/kv.db", "/messages.db"}) {
    const std::string path = *dir + store;
    if (!storage::EmptyOrForeign(path)) continue;
    auto from = storage::RestoreNewest(path, *dir + "/backups");
    if (!from) {
      std::cerr << from.error().message() << std::endl;
      return 1;
    }
    std::cout << "restored " << path << " from " << *from << std::endl;
    ++restored;
  }
  if (restored == 0) std::cout << "no store needs restoring" << std::endl;
  return 0;
}

}  // namespace kestro::app
