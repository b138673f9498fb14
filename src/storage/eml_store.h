// Raw messages, one file each: <data dir>/accounts/<account>/<folder dir>/<uid>.eml, holding the
// bytes exactly as the server sent them. Directories 0700, files 0600.
//
// Folder directories. A folder normally lives in FolderDir's plain directory (INBOX → INBOX,
// Archive/2023 → Archive_2023). Names that differ only in the characters FolderDir replaces map to
// the same plain directory, so each folder directory records its owner: a file ".kestro-folder"
// holding the server's folder name exactly. The first folder to store a message claims the plain
// directory; another name that maps there gets "<plain>~<8 hex digits of FNV-1a of its name>"
// (then "-2", "-3"... on the unlikely clash of hashes). A directory without the marker (written
// before markers existed) belongs to whichever folder claims it first. The assignment never
// changes once made, so the paths recorded in the message index stay valid.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::storage {

class EMLStore {
 public:
  // fsyncFiles: flush each file before its rename (durable across power loss; slower).
  explicit EMLStore(std::string dataDir, bool fsyncFiles = false);

  // The message's file path. Reads ownership markers but writes nothing.
  std::string Path(std::string_view account, std::string_view folder, uint32_t uid) const;
  // Creates the folder directory (and parents), then writes the file through a temporary name in
  // the same directory and a rename, so the final name never holds a partial message.
  Result<std::string> Write(std::string_view account, std::string_view folder, uint32_t uid, std::string_view bytes);
  // True when anything exists at Path.
  bool Exists(std::string_view account, std::string_view folder, uint32_t uid) const;
  // The whole file at a stored path.
  static Result<std::string> Read(const std::string& path);
  // The file's header block (up to and with the blank line that ends it), or its first 256 KiB
  // when no blank line comes before.
  static Result<std::string> ReadHead(const std::string& path);
  // Deletes the file; a missing file is not an error.
  static Status Remove(const std::string& path);

  // Deletes every message file of the folder (its directory and ownership marker stay); the
  // number removed. A missing directory is not an error.
  Result<size_t> RemoveFolder(std::string_view account, std::string_view folder) const;

  // Deletes the temporary files that writers which no longer run left in the folder directories
  // (a process killed between creating a file and renaming it); the number removed. Files of a
  // running writer, this process or another, are kept.
  size_t RemoveLeftovers() const;

  const std::string& dataDir() const { return dataDir_; }

  static constexpr std::string_view kOwnerFile = ".kestro-folder";

 private:
  // The folder's directory under the ownership rule above.
  std::string folderDir(std::string_view account, std::string_view folder) const;
  Status claim(const std::string& dir, std::string_view folder) const;
  // A directory seen to be its folder's own, with the identity of its marker file then.
  struct OwnDir {
    std::string dir;
    uint64_t dev = 0, ino = 0;
    int64_t mtimeNs = 0;
  };
  static std::string ownKey(std::string_view account, std::string_view folder);
  // The remembered directory of the folder when its marker is still the one seen, else "".
  std::string knownDir(const std::string& key) const;
  void remember(const std::string& key, const std::string& dir) const;

  std::string dataDir_;
  bool fsync_;
  // By ownKey. The assignment never changes, so a marker that is still the same file need
  // not be read again for every message; only a directory removed from outside (and maybe
  // claimed anew) changes it, and then its marker is another file.
  mutable std::mutex ownMu_;
  mutable std::map<std::string, OwnDir, std::less<>> ownDirs_;
};

}  // namespace kestro::storage
