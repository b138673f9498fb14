#include "service/store_sink.h"

#include "mail/imap/client.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

model::SyncState StoreSink::syncState(const std::string& account, const std::string& folder) {
  auto st = kv_.GetSyncState(account, folder);
  return st ? *st : model::SyncState{};
}

void StoreSink::saveSyncState(const std::string& account, const std::string& folder, const model::SyncState& s) {
  (void)kv_.SetSyncState(account, folder, s);
}

StoreSink::Held StoreSink::held(const std::string& account, const std::string& folder, uint32_t uid) {
  if (!emls_.Exists(account, folder, uid)) return Held::Nothing;
  return index_.Get(account, folder, uid) ? Held::Whole : Held::RawOnly;
}

Result<std::string> StoreSink::takeRaw(const std::string& account, const std::string& folder, uint32_t uid,
                                       std::string bytes) {
  auto path = emls_.Write(account, folder, uid, bytes);
  if (path && keepRaw_) {
    std::lock_guard lock(keptMu_);
    kept_[*path] = std::move(bytes);
  }
  return path;
}

std::string StoreSink::rawPath(const std::string& account, const std::string& folder, uint32_t uid) {
  return emls_.Path(account, folder, uid);
}

Status StoreSink::saveMetas(const std::vector<model::MessageMeta>& metas) {
  return index_.UpsertMetas(metas);
}

void StoreSink::saveCounts(const std::string& account, const std::string& folder, std::optional<int64_t> total,
                           std::optional<int64_t> unread) {
  model::Folder rec;
  bool found = false;
  if (auto list = kv_.ListFolders(account)) {
    for (const auto& f : *list)
      if (f.Name == folder) {
        rec = f;
        found = true;
        break;
      }
  }
  if (!found) {
    rec.Name = folder;
    rec.Display = mail::imap::displayName(folder, '/');
  }
  if (total) rec.Total = *total;
  if (unread) rec.Unread = *unread;
  (void)kv_.SaveFolder(account, rec);
}

std::map<std::string, std::string> StoreSink::takeKept() {
  std::lock_guard lock(keptMu_);
  return std::exchange(kept_, {});
}

}  // namespace kestro::service
