// File-name helpers for files the program writes from names found in mail.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "model/result.h"

namespace kestro::service {

// A name safe as one file-name component: NUL " * / : < > ? \ | become "_", and a name made
// only of dots becomes underscores, so it can never name the folder itself or its parent.
std::string safeFile(std::string_view name);

// path itself when nothing exists there, else "stem (n)ext" for the first free n. A candidate
// whose check fails for another reason than "does not exist" ends the search with that error.
Result<std::filesystem::path> uniqueFilePath(const std::filesystem::path& path);

// Writes data to path (created or emptied, never through a symbolic link) with the given mode.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

// Makes the folder when missing; fails when something else than a folder is there.
Status ensureDir(const std::string& dir, mode_t mode);

}  // namespace kestro::service
