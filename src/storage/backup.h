// Daily copies of the SQLite stores (the key-value store and the message index) in the data
// folder's "backups" folder, made with SQLite's backup API from a connection of their own, the
// newest three kept; and the check at start that a store was not emptied or damaged behind our
// back while the folder still holds mail.
#pragma once

#include <string>
#include <string_view>

#include "model/result.h"

namespace kestro::storage {

// "<backupDir>/<stem>-<day>.db" for the store at dbPath (day: YYYYMMDD), made unless it exists;
// copies beyond the newest three removed.
Status BackupDaily(const std::string& dbPath, const std::string& backupDir, std::string_view day);

// The newest copy of the store at dbPath; empty when there is none.
std::string NewestBackup(const std::string& dbPath, const std::string& backupDir);

// True when the file exists but holds no database: empty, or not an SQLite file.
bool EmptyOrForeign(const std::string& dbPath);

// The newest copy put in place of the store; the file it replaces is kept beside it as
// "<name>.damaged-<Unix seconds>". Gives the copy's path.
Result<std::string> RestoreNewest(const std::string& dbPath, const std::string& backupDir);

}  // namespace kestro::storage
