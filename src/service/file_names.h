// File-name helpers for files the program writes from names found in mail.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::service {

// A name safe as one file-name component: NUL " * / : < > ? \ | become "_", and a name made
// only of dots becomes underscores, so it can never name the folder itself or its parent.
std::string safeFile(std::string_view name);

// path itself when nothing exists there, else "stem (n)ext" for the first free n. A candidate
// whose check fails for another reason than "does not exist" ends the search with that error.
Result<std::filesystem::path> uniqueFilePath(const std::filesystem::path& path);

}  // namespace kestro::service
