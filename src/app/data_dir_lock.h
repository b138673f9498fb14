// One front per data directory: each front holds an exclusive lock on DIR/kestro.lock for its
// whole run, so a second one started on the same directory stops at once with a clear message
// instead of running on without its stores.
#pragma once

#include <string>

#include "model/result.h"

namespace kestro::app {

class DataDirLock {
 public:
  // Takes the lock without waiting. Error code errc::kDataDirInUse when another process holds it.
  static Result<DataDirLock> take(const std::string& dir);
  // The lock on the current data directory (storage::DataDir).
  static Result<DataDirLock> takeCurrent();

  DataDirLock(DataDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& o) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestro::app
