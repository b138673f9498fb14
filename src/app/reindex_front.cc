// `kestro reindex`: the search index built anew from the stored messages, beside the old one,
// checked, and only then put in its place, so that it mends any damage of the old one.
#include <ctime>
#include <filesystem>
#include <iostream>

#include "app/data_dir_lock.h"
#include "app/fronts.h"
#include "app/progress_bar.h"
#include "search/index.h"
#include "service/service.h"
#include "storage/data_dir.h"

namespace kestro::app {

namespace {

namespace fs = std::filesystem;

// The old index moved out of the way; empty when there was none.
Result<std::string> moveOldIndex(const std::string& index) {
  std::error_code ec;
  if (!fs::exists(index, ec)) return std::string();
  {
    // A lock means a running Kestro owns it: never pulled from under it.
    auto open = search::Index::Open(index);
    if (!open && open.error().message().find("DatabaseLockError") != std::string::npos)
      return Error("the search index is in use by a running Kestro; close it first");
    if (open) (void)(*open)->Close();
  }
  const std::string old = index + ".old-" + std::to_string(::time(nullptr));
  fs::rename(index, old, ec);
  if (ec) return Error("move " + index + " aside: " + ec.message());
  return old;
}

// Puts the old index back after a failed rebuild.
void restore(const std::string& index, const std::string& old) {
  if (old.empty()) return;
  std::error_code ec;
  fs::remove_all(index, ec);
  fs::rename(old, index, ec);
  if (ec) std::cerr << "the old index stays at " << old << ": " << ec.message() << std::endl;
}

// Removes the old indexes that rebuilds set aside: this one's, and those of rebuilds killed
// before they could (the index they left half built is whole again by now).
void removeSetAside(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("index.old-", 0) == 0) fs::remove_all(e.path(), ec);
}

}  // namespace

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
  const std::string index = *dir + "/index";
  auto old = moveOldIndex(index);
  if (!old) {
    std::cerr << old.error().message() << std::endl;
    return 1;
  }
  auto svc = service::Service::NewAt(*dir);
  if (!svc) {
    std::cerr << svc.error().message() << std::endl;
    restore(index, *old);
    return 1;
  }
  Progress progress("indexed");
  auto built = (*svc)->RepairSearchIndex(true, [&](size_t done, size_t total) { progress.update(done, total); });
  progress.finish();
  // The check: a second pass finds every stored message indexed and nothing else.
  Result<service::IndexRepair> check = Error("not built");
  if (built) check = (*svc)->RepairSearchIndex(false);
  (*svc)->Close();
  std::string failure;
  if (!built)
    failure = built.error().message();
  else if (!check)
    failure = "check: " + check.error().message();
  else if (check->Indexed != 0 || check->Removed != 0)
    failure = "check: " + std::to_string(check->Indexed) + " messages were missing and " +
              std::to_string(check->Removed) + " entries were left over";
  if (!failure.empty()) {
    std::cerr << "search index not rebuilt: " << failure << std::endl;
    restore(index, *old);
    return 1;
  }
  removeSetAside(*dir);
  std::cout << "search index rebuilt: " << built->Indexed << " messages indexed" << std::endl;
  return 0;
}

}  // namespace kestro::app
