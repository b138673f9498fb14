/*
 * Claims a data directory through an exclusive flock on its lock file, with the open descriptor as
 * the object's only state. The lock lasts until the owning object closes that descriptor, and the
 * file itself stays on disk.
 */
#include "app/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model/error_codes.h"
#include "storage/data_dir.h"

namespace kestro::app {

Result<DataDirLock> DataDirLock::take(const std::string& dir) {
  const std::string path = dir + "/kestro.lock";
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor and with it the
  // lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("data directory " + dir + ": cannot open its lock file: " + std::strerror(errno));
  // flock belongs to the open file, so it goes with the process however it ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    // Only this case gets the code that runCall() retries on.
    if (err == EWOULDBLOCK)
      return Error::wrap(
          "another Kestro (a window, `kestro serve` or a command) is already using the data directory; close it "
          "first",
          Error(dir), errc::kDataDirInUse);
    return Error("data directory " + dir + ": cannot lock it: " + std::strerror(err));
  }
  return DataDirLock(fd);
}

Result<DataDirLock> DataDirLock::takeCurrent() {
  auto dir = storage::DataDir();
  if (!dir) return Error::wrap("data directory", dir.error());
  return take(*dir);
}

DataDirLock& DataDirLock::operator=(DataDirLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Leaves one owner, so the descriptor is closed once.
    o.fd_ = -1;
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestro::app
