// The synchronisation's sink over the local stores: raw files, message rows, sync state and
// folder counts. It can also keep the raw bytes of what arrived, so that indexing the new
// messages does not read their files back from disk.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "mail/imap/sync_sink.h"
#include "service/tombstones.h"

namespace kestro::search {
class Index;
}  // namespace kestro::search

namespace kestro::storage {
class KV;
class MsgIndex;
class EMLStore;
}  // namespace kestro::storage

namespace kestro::service {

class StoreSink : public mail::imap::SyncSink {
 public:
  // search: the full-text index that removals and flag changes keep in step (none: not kept).
  // gone: messages our own operations took away, never stored again (none: not checked).
  StoreSink(storage::KV& kv, storage::MsgIndex& index, storage::EMLStore& emls, bool keepRaw = false,
            search::Index* search = nullptr, const Tombstones* gone = nullptr)
      : kv_(kv), index_(index), emls_(emls), search_(search), gone_(gone), keepRaw_(keepRaw) {}

  model::SyncState syncState(const std::string& account, const std::string& folder) override;
  void saveSyncState(const std::string& account, const std::string& folder, const model::SyncState& s) override;
  Held held(const std::string& account, const std::string& folder, uint32_t uid) override;
  Result<std::string> takeRaw(const std::string& account, const std::string& folder, uint32_t uid,
                              std::string bytes) override;
  std::string rawPath(const std::string& account, const std::string& folder, uint32_t uid) override;
  Status saveMetas(const std::vector<model::MessageMeta>& metas) override;
  Result<std::vector<uint32_t>> storedUIDs(const std::string& account, const std::string& folder) override;
  Status dropMessages(const std::string& account, const std::string& folder,
                      const std::vector<uint32_t>& uids) override;
  Status discardFolder(const std::string& account, const std::string& folder) override;
  Status applyFlags(const std::string& account, const std::string& folder, const std::vector<Flags>& flags) override;
  void saveCounts(const std::string& account, const std::string& folder, std::optional<int64_t> total,
                  std::optional<int64_t> unread) override;

  // A whole folder listing of the server: each folder's record saved, and every folder the
  // server no longer lists forgotten with its messages. Only ever given a complete listing.
  Status saveListing(const std::string& account, const std::vector<model::Folder>& listed);
  // The folder gone locally: its messages from every store, then its records.
  Status forgetFolder(const std::string& account, const std::string& folder);

  // The raw bytes taken since the last call (when keeping), by raw file path.
  std::map<std::string, std::string> takeKept();

 private:
  bool isTrash(const std::string& account, const std::string& folder);

 private:
  storage::KV& kv_;
  storage::MsgIndex& index_;
  storage::EMLStore& emls_;
  search::Index* search_;
  const Tombstones* gone_;
  const bool keepRaw_;
  std::mutex keptMu_;
  std::map<std::string, std::string> kept_;
  // The stored sizes of the messages found whole, until their rows are written again.
  std::map<std::tuple<std::string, std::string, uint32_t>, int64_t> heldSizes_;
};

}  // namespace kestro::service
