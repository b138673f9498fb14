/*
 * Resolves the data directory from the environment and a pointer file, moves it elsewhere, and
 * builds the paths of message folders. A move runs in a fixed order: refuse a target inside the
 * current tree, create it, copy everything, and only then replace the pointer. A failure before
 * that last step therefore leaves the old directory in use. The copy walks the tree by recursion,
 * sending top-level databases through SQLite's backup and other files through a plain byte copy.
 * Nothing is cached between calls.
 */
#include "storage/data_dir.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "model/file_name.h"
#include "storage/sqlite_db.h"

namespace kestro::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  // Blank text has no first character to keep and gives an empty view.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

Result<std::string> configDir() {
  // A relative value is passed over and HOME is used instead.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return (fs::path(home) / ".config").string();
}

Result<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) break;  // a pointer is one path; never slurp a huge file
  }
  ::close(fd);
  return out;
}

Status writeWhole(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data; the loop goes on with the remainder.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Plain byte copy; the destination is created or emptied, 0600.
Status copyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", from, errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return sysError("open", to, err);
  }
  Status st;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = sysError("read", from, errno);
      break;
    }
    if (n == 0) break;
    st = writeWhole(out, to, std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!st) break;
  }
  // Closing can report a write error that was delayed until then. It counts only when no earlier
  // error is held, so the first cause is the one returned.
  if (::close(out) != 0 && st.ok()) st = sysError("close", to, errno);
  ::close(in);
  return st;
}

bool isSQLiteFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[16] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  // The literal has 15 characters; its closing NUL makes the 16th byte compared. A shorter file
  // fails on n.
  return n == 16 && std::memcmp(head, "SQLite format 3", 16) == 0;
}

// A consistent copy of a database that may be open and written meanwhile: SQLite's online backup
// reads one snapshot (WAL readers do not block the writer).
Status backupDatabase(const std::string& from, const std::string& to) {
  // A journal left beside an earlier copy could otherwise be applied to the new file.
  for (const char* side : {"", "-wal", "-shm", "-journal"}) ::unlink((to + side).c_str());
  auto src = sql::Conn::open(from, SQLITE_OPEN_READWRITE);
  if (!src) return Error(from + ": " + src.error().message());
  sqlite3_busy_timeout(src->get(), 5000);
  // Created here so that the copy has mode 0600 from the start; the open below then finds an
  // existing file.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", to, errno);
  ::close(fd);
  auto dst = sql::Conn::open(to, SQLITE_OPEN_READWRITE);
  if (!dst) return Error(to + ": " + dst.error().message());
  sqlite3_backup* b = sqlite3_backup_init(dst->get(), "main", src->get(), "main");
  if (!b) return Error(to + ": " + sqlite3_errmsg(dst->get()));
  int rc;
  for (int attempt = 0;; ++attempt) {
    // -1 asks for all remaining pages in one step, so no writer can change the source between
    // steps.
    rc = sqlite3_backup_step(b, -1);
    // A busy or locked database is tried again up to 100 times, 50 ms apart: 5 seconds of pauses,
    // besides the time SQLite itself waits under the busy timeout.
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    break;
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return Error(from + ": backup: " + sqlite3_errstr(rc));
  // Read after the finish, which leaves an error of the destination on its connection.
  const int frc = sqlite3_errcode(dst->get());
  if (frc != SQLITE_OK) return Error(to + ": backup: " + sqlite3_errmsg(dst->get()));
  dst->close();  // checkpoints the copy's WAL into the file and removes the side files
  return {};
}

// Depth first, names in lexical order. Top-level SQLite databases go through the online backup;
// their side files (-wal, -shm, -journal) are not copied, the backup already holds their content.
Status copyTree(const fs::path& from, const fs::path& to, const fs::path& rel, const std::set<std::string>& skip) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The whole listing is read before anything in it is copied, so an error while listing stops
  // this directory before its first file.
  for (fs::directory_iterator it(from / rel, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return Error("open " + (from / rel).string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    const fs::path r = rel / e.path().filename();
    const std::string src = (from / r).string(), dst = (to / r).string();
    // The names to skip apply at the top level only; a file of the same name deeper down is
    // copied.
    if (rel.empty() && skip.count(r.string())) continue;
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      KESTRO_TRY_STATUS(makeDirs(dst));
      KESTRO_TRY_STATUS(copyTree(from, to, r, skip));
    } else if (rel.empty() && r.extension() == ".db" && isSQLiteFile(src)) {
      KESTRO_TRY_STATUS(backupDatabase(src, dst));
    } else {
      KESTRO_TRY_STATUS(copyFile(src, dst));
    }
  }
  return {};
}

// The side files of the top-level databases, which the backup replaces.
std::set<std::string> sideFilesOf(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    // Side files are left out only beside a real database. Those next to a .db file with other
    // content are copied as plain files, since no backup stands in for them.
    if (p.extension() == ".db" && isSQLiteFile(p.string()))
      for (const char* side : {"-wal", "-shm", "-journal"}) out.insert(p.filename().string() + side);
  }
  return out;
}

// True when target is the current directory itself (in any written form) or lies inside it:
// some existing ancestor of target, target included, is the same file as current.
bool sameOrInside(const fs::path& target, const fs::path& current) {
  std::error_code ec;
  for (fs::path p = target; !p.empty(); p = p.parent_path()) {
    // Parts that do not exist yet are stepped over. With /d/Kestro as current and
    // /d/Kestro/x/Kestro as target, the climb passes two missing levels and matches at /d/Kestro.
    if (fs::exists(p, ec) && fs::equivalent(p, current, ec)) return true;
    // The root is its own parent, so the climb would never end without this.
    if (p == p.parent_path()) break;
  }
  return false;
}

fs::path absoluteOr(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  // Removes "." and ".." from the text alone; links are not followed here, which is why
  // sameOrInside compares the files themselves.
  return ec ? p : a.lexically_normal();
}

}  // namespace

Status makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + dir + ": not a directory");
  }
  const fs::path parent = fs::path(dir).parent_path();
  // Parents are made first, by recursion. The comparison stops it at a path that is its own
  // parent.
  if (!parent.empty() && parent != fs::path(dir)) KESTRO_TRY_STATUS(makeDirs(parent.string()));
  // EEXIST is accepted because another process may have made the directory since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return {};
}

Result<std::string> defaultDataDir() {
  auto c = configDir();
  if (!c) return c.error();
  return (fs::path(*c) / "Kestro").string();
}

Result<std::string> locationPointer() {
  auto c = configDir();
  if (!c) return c.error();
  return (fs::path(*c) / "kestro-location.conf").string();
}

Result<std::string> DataDir() {
  std::string dir;
  if (auto ptr = locationPointer(); ptr) {
    // A pointer that cannot be read leaves dir empty, which leads to the default below.
    if (auto text = readSmallFile(*ptr); text) dir = std::string(trim(*text));
  }
  if (dir.empty()) {
    auto def = defaultDataDir();
    if (!def) return def.error();
    dir = *def;
  }
  KESTRO_TRY_STATUS(makeDirs(dir));
  return dir;
}

Result<std::string> SetDataDir(std::string_view chosen) {
  const std::string_view folder = trim(chosen);
  if (folder.empty()) return Error("folder gol", std::string(errc::kFolderEmpty));
  const std::string newDir = (fs::path(std::string(folder)) / "Kestro").string();
  auto cur = DataDir();
  if (!cur) return cur.error();
  const fs::path absNew = absoluteOr(newDir), absCur = absoluteOr(*cur);
  // The same place once normalised: nothing is copied and the pointer stays as it is.
  if (absNew == absCur) return newDir;
  // Must come before the target is created: a copy into its own source would meet its own output
  // while walking the tree.
  if (sameOrInside(absNew, absCur))
    return Error::wrap("folderul ales este folderul de date curent sau se află în el", Error(absNew.string()),
                       errc::kFolderInsideData);

  if (auto st = makeDirs(absNew.string()); !st) return Error::wrap("creare folder", st.error());

  std::error_code ec;
  if (fs::exists(absCur, ec)) {
    if (auto st = copyTree(absCur, absNew, {}, sideFilesOf(absCur)); !st)
      return Error::wrap("copiere date", st.error());
  }

  auto ptr = locationPointer();
  if (!ptr) return Error::wrap("salvare locație", ptr.error());
  // Written beside the pointer and renamed over it, so a reader finds the old text or the new,
  // never a part. The file is closed before the rename so that a late write error still keeps the
  // old pointer.
  const std::string tmp = *ptr + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::wrap("salvare locație", sysError("open", tmp, errno));
  Status st = writeWhole(fd, tmp, newDir);
  if (::close(fd) != 0 && st.ok()) st = sysError("close", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), ptr->c_str()) != 0) st = sysError("rename", *ptr, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return Error::wrap("salvare locație", st.error());
  }
  return newDir;
}

std::string folderDirName(std::string_view folder) {
  if (folder.empty()) return "_";
  std::string out = model::replaceReservedFileChars(folder);
  // "." and ".." would name the parent or the directory itself.
  if (out == "." || out == "..") out.assign(out.size(), '_');
  return out;
}

std::string FolderDir(std::string_view dataDir, std::string_view account, std::string_view folder) {
  std::string acct(account);
  // An ordinary identifier is used unchanged; only one that could leave its directory is
  // rewritten, so "a/b" becomes "a_b". The length 3 is given because the set ends in a NUL, which
  // a plain literal would drop.
  if (acct.empty() || acct == "." || acct == ".." ||
      acct.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    acct = folderDirName(account);
  return (fs::path(std::string(dataDir)) / "accounts" / acct / folderDirName(folder)).string();
}

}  // namespace kestro::storage
