// The search index against the message index: the message index is the truth, the search
// index is derived from it and the raw files, so whatever the search index lost or kept too
// much is mended from there.
#include <set>
#include <tuple>

#include "mail/imap/client.h"
#include "search/index.h"
#include "service/service.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

Result<Service::IndexRepair> Service::RepairSearchIndex(bool all,
                                                        const std::function<void(size_t, size_t)>& progress) {
  auto rows = mi_->Keys();
  if (!rows) return Error::wrap("message index", rows.error());
  std::vector<search::Index::Key> keys;
  keys.reserve(rows->size());
  for (const auto& r : *rows) keys.push_back({r.Account, r.Folder, r.UID});
  auto reconciled = index_->Reconcile(keys);
  if (!reconciled) return Error::wrap("search index", reconciled.error());

  std::vector<size_t> todo;
  if (all) {
    todo.resize(keys.size());
    for (size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  } else {
    todo = std::move(reconciled->Missing);
  }
  IndexRepair out;
  out.Removed = reconciled->Removed;
  for (size_t n = 0; n < todo.size(); ++n) {
    if (closing_->closed()) break;
    const auto& row = (*rows)[todo[n]];
    // A message deleted meanwhile has nothing left to index.
    if (auto meta = mi_->Get(row.Account, row.Folder, row.UID)) {
      indexMeta(std::move(*meta));
      ++out.Indexed;
    }
    if (progress) progress(n + 1, todo.size());
  }
  // A message stored and indexed between the reading of the keys and the check looked like an
  // entry of a deleted message and lost its document: the rows that appeared meanwhile are indexed.
  if (out.Removed > 0 && !closing_->closed()) {
    auto now = mi_->Keys();
    if (!now) return Error::wrap("message index", now.error());
    std::set<std::tuple<std::string_view, std::string_view, uint32_t>> before;
    for (const auto& r : *rows) before.emplace(r.Account, r.Folder, r.UID);
    for (const auto& r : *now) {
      if (before.count({r.Account, r.Folder, r.UID})) continue;
      if (auto meta = mi_->Get(r.Account, r.Folder, r.UID)) {
        indexMeta(std::move(*meta));
        ++out.Indexed;
      }
    }
  }
  if (auto st = index_->Flush(); !st) return Error::wrap("search index", st.error());
  return out;
}

// Raised when indexing learns to read stored messages better (raw 8-bit headers: 2): the first
// start after such a change indexes every message again, which also mends the stored texts.
constexpr std::string_view kIndexedBy = "2";

void Service::checkSearchIndex() {
  const bool all = kv_->GetSetting("search_indexed_by") != kIndexedBy;
  auto r = RepairSearchIndex(all);
  if (!r) return logFailure("search index check: " + r.error().message());
  if (all && !closing_->closed()) {
    if (auto st = kv_->SetSetting("search_indexed_by", kIndexedBy); !st)
      logFailure("search index check: " + st.error().message());
  }
}

}  // namespace kestro::service
