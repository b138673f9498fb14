// The synchronisation's sink over the local stores: raw files, message rows, sync state and
// folder counts. It can also keep the raw bytes of what arrived, so that indexing the new
// messages does not read their files back from disk.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "mail/imap/sync_sink.h"

namespace kestro::storage {
class KV;
class MsgIndex;
class EMLStore;
}  // namespace kestro::storage

namespace kestro::service {

class StoreSink : public mail::imap::SyncSink {
 public:
  StoreSink(storage::KV& kv, storage::MsgIndex& index, storage::EMLStore& emls, bool keepRaw = false)
      : kv_(kv), index_(index), emls_(emls), keepRaw_(keepRaw) {}

  model::SyncState syncState(const std::string& account, const std::string& folder) override;
  void saveSyncState(const std::string& account, const std::string& folder, const model::SyncState& s) override;
  Held held(const std::string& account, const std::string& folder, uint32_t uid) override;
  Result<std::string> takeRaw(const std::string& account, const std::string& folder, uint32_t uid,
                              std::string bytes) override;
  std::string rawPath(const std::string& account, const std::string& folder, uint32_t uid) override;
  Status saveMetas(const std::vector<model::MessageMeta>& metas) override;
  void saveCounts(const std::string& account, const std::string& folder, std::optional<int64_t> total,
                  std::optional<int64_t> unread) override;

  // The raw bytes taken since the last call (when keeping), by raw file path.
  std::map<std::string, std::string> takeKept();

 private:
  storage::KV& kv_;
  storage::MsgIndex& index_;
  storage::EMLStore& emls_;
  const bool keepRaw_;
  std::mutex keptMu_;
  std::map<std::string, std::string> kept_;
};

}  // namespace kestro::service
