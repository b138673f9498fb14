/*
 * Keeps each message in a file of its own and decides which directory a folder's messages go into.
 * Write finds or claims the folder's directory, writes the bytes to a temporary file there and
 * renames it into place; Path, Exists and RemoveFolder use the same lookup but claim nothing.
 * Ownership rests on marker files on disk, and a mutex-guarded map spares reading them again while
 * a marker's identity is unchanged. Temporary names carry the writer's process id, by which
 * RemoveLeftovers tells abandoned files from those still in use.
 */
#include "storage/eml_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "storage/data_dir.h"

namespace kestro::storage {
namespace {

// The error number is a parameter so that callers can save errno before cleanup calls such as
// close or unlink overwrite it.
Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// 32-bit FNV-1a, wrapping modulo 2^32. The result becomes part of directory names on disk, so a
// change here would make folderDir miss directories already assigned.
uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// kUnclaimed means the directory exists but its marker could not be opened; folderDir offers such
// a directory for claiming, as it does a missing one.
enum class Owner { kMissing, kUnclaimed, kSelf, kOther };

// Whose directory dir is, for the folder named folder.
Owner ownerOf(const std::string& dir, std::string_view folder) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Owner::kMissing;
  const std::string marker = dir + "/" + std::string(EMLStore::kOwnerFile);
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Owner::kUnclaimed;
  std::string text;
  char buf[1024];
  ssize_t n;
  // Once the text is longer than the folder name it cannot match, so the rest of an oversized
  // marker is left unread.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= folder.size())
    text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text == folder ? Owner::kSelf : Owner::kOther;
}

Status writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // write may accept only part of the data; the accepted bytes are cut off the front and the
    // rest goes round again.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Temporary files are named <final name>.tmp-<pid>-<counter>-<random>.
constexpr std::string_view kTempMark = ".tmp-";

// A name for a temporary file that no other writer (thread or process) picks.
std::string tempName(const std::string& final) {
  // The pid separates processes and the counter separates calls within one; the random tail guards
  // against a name left by an earlier process that had the same pid.
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The longest result fits: 5 characters of mark, 10 of pid, 20 of counter, 16 hex digits, two
  // dashes and the closing zero make 54.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%d-%llu-%llx", kTempMark.data(), static_cast<int>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)), static_cast<unsigned long long>(rng()));
  return final + buf;
}

// The process that named a temporary file, or 0 when the name isn't one of tempName's.
pid_t tempOwner(std::string_view name) {
  const auto at = name.rfind(kTempMark);
  if (at == std::string_view::npos) return 0;
  // For "7.eml.tmp-1234-0-9f" the digits after the mark give 1234. The loop stops once the value
  // reaches 2^32, long before it could overflow, and a value above INT32_MAX yields 0 rather than
  // being cut to a wrong pid.
  int64_t pid = 0;
  size_t i = at + kTempMark.size();
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < (int64_t(1) << 32); ++i)
    pid = pid * 10 + (name[i] - '0');
  return i < name.size() && name[i] == '-' && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

bool running(pid_t pid) {
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
  // this user may not signal it.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Writes bytes to a fresh temporary file beside target; returns its name.
Result<std::string> writeTemp(const std::string& target, std::string_view bytes, bool doSync) {
  const std::string tmp = tempName(target);
  // O_EXCL makes an existing name an error, so another writer's file is not overwritten.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", tmp, errno);
  Status st = writeAll(fd, tmp, bytes);
  if (st.ok() && doSync && ::fsync(fd) != 0) st = sysError("sync", tmp, errno);
  // close can report a failed write too, so it counts as a failure, but an earlier error takes
  // precedence. On success the caller has to rename or unlink the file.
  if (::close(fd) != 0 && st.ok()) st = sysError("close", tmp, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st.error();
  }
  return tmp;
}

bool markerStat(const std::string& dir, struct stat& st) {
  return ::lstat((dir + "/" + std::string(EMLStore::kOwnerFile)).c_str(), &st) == 0;
}

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

EMLStore::EMLStore(std::string dataDir, bool fsyncFiles) : dataDir_(std::move(dataDir)), fsync_(fsyncFiles) {}

std::string EMLStore::ownKey(std::string_view account, std::string_view folder) {
  std::string key(account);
  // The zero byte keeps pairs such as ("ab", "c") and ("a", "bc") from sharing a key.
  key.push_back('\0');
  key.append(folder);
  return key;
}

std::string EMLStore::knownDir(const std::string& key) const {
  // The entry is copied out so that the file system is asked without holding the lock.
  OwnDir own;
  {
    std::lock_guard lock(ownMu_);
    auto it = ownDirs_.find(key);
    if (it == ownDirs_.end()) return {};
    own = it->second;
  }
  struct stat st {};
  if (markerStat(own.dir, st) && st.st_dev == own.dev && st.st_ino == own.ino && mtimeNs(st) == own.mtimeNs)
    return own.dir;
  // Another thread may have refreshed the entry since the check; erasing it then costs only
  // another lookup.
  std::lock_guard lock(ownMu_);
  ownDirs_.erase(key);
  return {};
}

void EMLStore::remember(const std::string& key, const std::string& dir) const {
  struct stat st {};
  if (!markerStat(dir, st)) return;
  std::lock_guard lock(ownMu_);
  ownDirs_[key] = OwnDir{dir, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), mtimeNs(st)};
}

std::string EMLStore::folderDir(std::string_view account, std::string_view folder) const {
  const std::string key = ownKey(account, folder);
  if (std::string known = knownDir(key); !known.empty()) return known;
  const std::string plain = FolderDir(dataDir_, account, folder);
  char hash[16];
  std::snprintf(hash, sizeof hash, "~%08x", fnv1a(folder));
  std::string firstFree;
  // For the folder Archive/2023 the candidates are Archive_2023, then Archive_2023~ with eight hex
  // digits, then the same with -2, -3 and so on.
  for (int i = 0; i < 64; ++i) {
    std::string dir = plain;
    if (i > 0) dir.append(hash);
    if (i > 1) dir.append("-").append(std::to_string(i));
    switch (ownerOf(dir, folder)) {
      case Owner::kSelf:
        remember(key, dir);
        return dir;
      case Owner::kMissing:
        // A missing plain directory does not end the search, because the folder may already own a
        // suffixed one.
        if (firstFree.empty()) firstFree = dir;
        // The suffixed directories are taken in order; past the first missing one there are none.
        if (i >= 1) return firstFree;
        break;
      case Owner::kUnclaimed:
        if (firstFree.empty()) firstFree = dir;
        break;
      case Owner::kOther:
        break;
    }
  }
  // When other folders own all 64 candidates the plain directory comes back, and Write's ownership
  // check then refuses it.
  return firstFree.empty() ? plain : firstFree;
}

// Records folder as the owner of dir unless a marker is there already; link() makes the first
// of two racing claims win.
Status EMLStore::claim(const std::string& dir, std::string_view folder) const {
  const std::string marker = dir + "/" + std::string(kOwnerFile);
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) return {};
  auto tmp = writeTemp(marker, folder, fsync_);
  if (!tmp) return tmp.error();
  // The marker is written in full under a temporary name first, so it never appears half written.
  // Unlike rename, link fails when the name exists; EEXIST counts as success here, so the caller
  // must check who owns the directory.
  const int rc = ::link(tmp->c_str(), marker.c_str());
  const int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0 && err != EEXIST) return sysError("link", marker, err);
  return {};
}

std::string EMLStore::Path(std::string_view account, std::string_view folder, uint32_t uid) const {
  return folderDir(account, folder) + "/" + std::to_string(uid) + ".eml";
}

bool EMLStore::Exists(std::string_view account, std::string_view folder, uint32_t uid) const {
  struct stat st {};
  return ::lstat(Path(account, folder, uid).c_str(), &st) == 0;
}

Result<std::string> EMLStore::Write(std::string_view account, std::string_view folder, uint32_t uid,
                                    std::string_view bytes) {
  const std::string key = ownKey(account, folder);
  std::string dir = knownDir(key);
  // A concurrent claim by a colliding name can take the directory between the lookup and the
  // claim; look again then.
  for (int attempt = 0; dir.empty(); ++attempt) {
    std::string candidate = folderDir(account, folder);
    KESTRO_TRY_STATUS(makeDirs(candidate));
    KESTRO_TRY_STATUS(claim(candidate, folder));
    // claim also succeeds when another folder holds the marker, so the owner is read back before
    // the directory is used. After four lost attempts the write fails.
    if (ownerOf(candidate, folder) == Owner::kSelf) {
      remember(key, candidate);
      dir = std::move(candidate);
    } else if (attempt == 3) {
      return Error("write message: folder directory " + candidate + " belongs to another folder");
    }
  }
  const std::string path = dir.append("/").append(std::to_string(uid)).append(".eml");
  auto tmp = writeTemp(path, bytes, fsync_);
  if (!tmp) return tmp.error();
  // The rename stays within one directory, so it is atomic, and it replaces a message already
  // stored under this UID.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    return sysError("rename", path, err);
  }
  return path;
}

Result<size_t> EMLStore::RemoveFolder(std::string_view account, std::string_view folder) const {
  namespace fs = std::filesystem;
  const std::string dir = folderDir(account, folder);
  // A directory that another folder owns is never emptied on this one's behalf.
  if (ownerOf(dir, folder) != Owner::kSelf) return size_t{0};
  size_t removed = 0;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(dir, ec)) {
    // This passes over the marker, which has no extension, and temporary files, whose extension
    // starts with ".tmp-".
    if (file.path().extension() != ".eml") continue;
    if (::unlink(file.path().c_str()) == 0)
      ++removed;
    else if (errno != ENOENT)
      return sysError("remove", file.path().string(), errno);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return Error("list " + dir + ": " + ec.message());
  return removed;
}

size_t EMLStore::RemoveLeftovers() const {
  namespace fs = std::filesystem;
  size_t removed = 0;
  std::error_code ec;
  // data directory / accounts / account / folder directory / file
  for (const auto& account : fs::directory_iterator(fs::path(dataDir_) / "accounts", ec)) {
    if (!account.is_directory(ec)) continue;
    for (const auto& folder : fs::directory_iterator(account.path(), ec)) {
      if (!folder.is_directory(ec)) continue;
      for (const auto& file : fs::directory_iterator(folder.path(), ec)) {
        const std::string name = file.path().filename().string();
        const pid_t owner = tempOwner(name);
        // A pid of 0 marks a name not made by tempName, and kill would take it as the caller's
        // process group. If an unrelated process now has the pid, the file stays for a later run.
        if (owner <= 0 || running(owner)) continue;
        if (::unlink(file.path().c_str()) == 0) ++removed;
      }
    }
  }
  return removed;
}

Result<std::string> EMLStore::Read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation; the loop reads to end of file whatever fstat said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> EMLStore::ReadHead(const std::string& path) {
  constexpr size_t kMaxHead = 256 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[1 << 13];
  size_t searched = 0;
  while (out.size() < kMaxHead) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A blank line ends the block; the search resumes a little before the new bytes.
    const size_t from = searched > 2 ? searched - 2 : 0;
    // A separator has at most three bytes, so at most two can lie in the part already searched:
    // after 8192 bytes the next search starts at 8190.
    const size_t lf = out.find("\n\n", from), crlf = out.find("\n\r\n", from);
    if (lf != std::string::npos || crlf != std::string::npos) {
      // npos is the largest value, so the comparison also works when only one form was found. In
      // "A: b\r\n\r\nbody" crlf is 5, and 8 bytes are kept.
      out.resize(lf < crlf ? lf + 2 : crlf + 3);
      break;
    }
    searched = out.size();
  }
  ::close(fd);
  return out;
}

Status EMLStore::Remove(const std::string& path) {
  // ENOENT counts as success, so removing the same path twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return {};
}

}  // namespace kestro::storage
