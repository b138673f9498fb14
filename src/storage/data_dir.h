// Where the local state lives: the data directory, its relocation, and the directory of raw
// message files of one account folder.
#pragma once

#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::storage {

// $XDG_CONFIG_HOME / "Kestro" (else ~/.config/Kestro). Fails only when neither variable gives a
// configuration folder. Read from the environment on every call.
Result<std::string> defaultDataDir();
// $XDG_CONFIG_HOME / "kestro-location.conf" (else ~/.config/kestro-location.conf).
Result<std::string> locationPointer();

// The current data directory: the trimmed text of the pointer file, or the default when that is
// missing, unreadable or blank. Created (0700, with parents) when missing. Never cached.
Result<std::string> DataDir();

// Relocates the data directory to chosen/"Kestro": copies the current tree there (databases
// through SQLite's online backup, so live stores give consistent copies), then writes the
// pointer. Returns the new path. The old tree stays. Errors: "folder gol", "creare folder: %w",
// "copiere date: %w", "salvare locație: %w"; a target that is the current directory written
// another way (case, links) or lies inside it is refused before anything is copied.
Result<std::string> SetDataDir(std::string_view chosen);

// dataDir/"accounts"/account/<folder with " * / : < > ? \ | replaced by '_'>; "_" for "".
// Pure: touches nothing on disk. Names that would escape the tree ("", ".", "..", or an account
// identifier with a slash) are neutralised the same way.
std::string FolderDir(std::string_view dataDir, std::string_view account, std::string_view folder);

// The folder directory name alone (the last component of FolderDir).
std::string folderDirName(std::string_view folder);

// Creates dir and its missing parents with mode 0700.
Status makeDirs(const std::string& dir);

}  // namespace kestro::storage
