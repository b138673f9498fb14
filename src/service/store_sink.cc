/*
 * Puts what a folder synchronisation learns into the local stores: raw message files, index rows,
 * key-value records and, when there is one, search documents. held() tells whether a message still
 * has to be fetched, takeRaw() stores fetched bytes, and saveMetas() writes the rows. The sizes
 * noted by held() and the bytes kept by takeRaw() wait in two maps under keptMu_, until
 * saveMetas() and takeKept() take them out. Removals work the other way round and leave the rows
 * until last.
 */
#include "service/store_sink.h"

#include <filesystem>
#include <set>

#include "mail/imap/client.h"
#include "search/index.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

model::SyncState StoreSink::syncState(const std::string& account, const std::string& folder) {
  // When the store yields no state, the caller gets a default-constructed one and no sign of the
  // difference.
  auto st = kv_.GetSyncState(account, folder);
  return st ? *st : model::SyncState{};
}

void StoreSink::saveSyncState(const std::string& account, const std::string& folder, const model::SyncState& s) {
  (void)kv_.SetSyncState(account, folder, s);
}

StoreSink::Held StoreSink::held(const std::string& account, const std::string& folder, uint32_t uid) {
  if (gone_ && gone_->has(account, folder, uid)) return Held::Whole;  // nothing to fetch
  if (!emls_.Exists(account, folder, uid)) return Held::Nothing;
  auto row = index_.Get(account, folder, uid);
  // The bytes are on disk but no row describes them, so only the metadata is lacking.
  if (!row) return Held::RawOnly;
  // A file cut or emptied since it was stored is fetched again.
  std::error_code ec;
  const auto size = std::filesystem::file_size(row->Path, ec);
  // A row size of 0 switches the comparison off. With a row size of 5000, a file of 1200 bytes
  // counts as Nothing; with 0, a file of any length passes.
  if (ec || (row->Size > 0 && size != static_cast<uintmax_t>(row->Size))) return Held::Nothing;
  std::lock_guard lock(keptMu_);
  heldSizes_[{account, folder, uid}] = row->Size;
  return Held::Whole;
}

Result<std::string> StoreSink::takeRaw(const std::string& account, const std::string& folder, uint32_t uid,
                                       std::string bytes) {
  auto path = emls_.Write(account, folder, uid, bytes);
  if (path && keepRaw_) {
    std::lock_guard lock(keptMu_);
    // The bytes are moved only after Write() has used them, and only if it succeeded. They stay in
    // memory until takeKept() is called.
    kept_[*path] = std::move(bytes);
  }
  return path;
}

std::string StoreSink::rawPath(const std::string& account, const std::string& folder, uint32_t uid) {
  return emls_.Path(account, folder, uid);
}

Status StoreSink::saveMetas(const std::vector<model::MessageMeta>& metas) {
  std::vector<model::MessageMeta> kept;
  kept.reserve(metas.size());
  std::lock_guard lock(keptMu_);
  for (const auto& m : metas) {
    // Without this check, a message removed while its metadata was under way would get its row
    // back.
    if (gone_ && gone_->has(m.AccountID, m.Folder, m.UID)) continue;
    kept.push_back(m);
    // A row keeps the size of the bytes stored, which some servers report otherwise.
    if (auto it = heldSizes_.find({m.AccountID, m.Folder, m.UID}); it != heldSizes_.end()) {
      // If held() noted 5000 and the incoming metadata says 5120, the row is saved with 5000. The
      // note is then erased, so it serves one save only.
      kept.back().Size = it->second;
      heldSizes_.erase(it);
    }
  }
  return index_.UpsertMetas(kept);
}

Result<std::vector<uint32_t>> StoreSink::storedUIDs(const std::string& account, const std::string& folder) {
  return index_.UIDs(account, folder);
}

bool StoreSink::isTrash(const std::string& account, const std::string& folder) {
  auto list = kv_.ListFolders(account);
  // An unreadable folder list counts as "not trash", as does a folder missing from it.
  if (!list) return false;
  for (const auto& f : *list)
    if (f.Name == folder) return f.Special == "trash";
  return false;
}

// Files and search documents go before the rows: a row is what makes a message local, so an
// interrupted removal leaves rows that the next synchronisation removes again, never a row
// without its file, nor a search hit without its row that the next start would not find.
Status StoreSink::dropMessages(const std::string& account, const std::string& folder,
                               const std::vector<uint32_t>& uids) {
  if (uids.empty()) return {};
  const bool trash = isTrash(account, folder);
  for (uint32_t uid : uids) {
    // A failure here returns before DeleteMany(), so even the messages already handled keep their
    // rows and can be listed again.
    if (auto st = storage::EMLStore::Remove(emls_.Path(account, folder, uid)); !st) return st;
    if (search_)
      if (auto st = search_->Delete(account, folder, uid); !st) return Error::wrap("search index", st.error());
    if (trash) kv_.ClearTrashSeen(account, uid);
  }
  return index_.DeleteMany(account, folder, uids);
}

Status StoreSink::discardFolder(const std::string& account, const std::string& folder) {
  // Read before anything is removed: the rows are the list of search documents to delete.
  auto uids = index_.UIDs(account, folder);
  if (!uids) return uids.error();
  auto removed = emls_.RemoveFolder(account, folder);
  if (!removed) return removed.error();
  const bool trash = isTrash(account, folder);
  for (uint32_t uid : *uids) {
    if (search_)
      if (auto st = search_->Delete(account, folder, uid); !st) return Error::wrap("search index", st.error());
    if (trash) kv_.ClearTrashSeen(account, uid);
  }
  // Messages the rules had still to see are gone; whatever the folder holds next is new to them.
  if (kv_.RulesPendingAfter(account, folder)) (void)kv_.SetRulesPendingAfter(account, folder, 0);
  return index_.DeleteFolder(account, folder);
}

Status StoreSink::forgetFolder(const std::string& account, const std::string& folder) {
  // Has to come before the folder's record is deleted, because isTrash() looks the folder up in
  // the stored list.
  if (auto st = discardFolder(account, folder); !st) return st;
  return kv_.DeleteFolder(account, folder);
}

Status StoreSink::saveListing(const std::string& account, const std::vector<model::Folder>& listed) {
  auto before = kv_.ListFolders(account);
  if (!before) return before.error();
  std::set<std::string> names;
  for (const auto& f : listed) {
    names.insert(f.Name);
    if (auto st = kv_.SaveFolder(account, f); !st) return st;
  }
  // With INBOX and Old stored and INBOX and New listed, Old is forgotten with all its messages. An
  // empty listing would therefore forget every stored folder, so pass only a complete one.
  for (const auto& f : *before)
    if (!names.count(f.Name))
      if (auto st = forgetFolder(account, f.Name); !st) return Error::wrap("forget folder " + f.Name, st.error());
  return {};
}

Status StoreSink::applyFlags(const std::string& account, const std::string& folder, const std::vector<Flags>& flags) {
  std::vector<storage::MsgIndex::FlagUpdate> rows;
  rows.reserve(flags.size());
  for (const auto& f : flags) rows.push_back({f.uid, f.seen, f.flagged});
  auto changed = index_.SetFlags(account, folder, rows);
  if (!changed) return changed.error();
  if (search_ && !changed->empty()) {
    std::map<uint32_t, bool> seen;
    for (const auto& f : flags) seen[f.uid] = f.seen;
    // Only rows that SetFlags() reports as changed reach the search index, and only their seen
    // state; the flagged state stays in the rows.
    for (uint32_t uid : *changed)
      if (auto st = search_->SetSeen(account, folder, uid, seen[uid]); !st)
        return Error::wrap("search index", st.error());
  }
  return {};
}

void StoreSink::saveCounts(const std::string& account, const std::string& folder, std::optional<int64_t> total,
                           std::optional<int64_t> unread) {
  model::Folder rec;
  bool found = false;
  // Starting from the stored record keeps its other fields, such as Special, when it is saved
  // again. A total of 120 without an unread count changes Total alone.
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
  // Leaves an empty map behind, so each kept message is handed over once.
  return std::exchange(kept_, {});
}

}  // namespace kestro::service
