/*
 * Answers searches from the local index and filters the hits by their stored metadata. Search is
 * SearchAdvanced with no folder and with the filters switched off. Hits keep the order the index
 * gave, because the loop drops some but moves none.
 */
#include "search/index.h"
#include "service/service.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {
constexpr int kSearchLimit = 200;
}

Result<std::vector<model::SearchHit>> Service::Search(const std::string& account, const std::string& query) {
  return SearchAdvanced(account, "", query, "", 0, 0);
}

Result<std::vector<model::SearchHit>> Service::SearchAdvanced(const std::string& account, const std::string& folder,
                                                              const std::string& query, const std::string& flagFilter,
                                                              int64_t minSize, int64_t maxSize) {
  auto hits = index_->Search(account, folder, query, kSearchLimit);
  if (!hits) return hits.error();
  std::vector<model::SearchHit> out;
  out.reserve(hits->size());
  for (auto& h : *hits) {
    auto meta = mi_->Get(h.Account, h.Folder, h.UID);
    // The index can still name a message whose metadata row cannot be read; such a hit is dropped.
    if (!meta) continue;
    if (flagFilter == "flagged" && !meta->Flagged) continue;
    if (flagFilter == "unflagged" && meta->Flagged) continue;
    // A bound of 0 is off, and both bounds are inclusive: minSize 1000 keeps a message of exactly
    // 1000.
    if (minSize > 0 && meta->Size < minSize) continue;
    if (maxSize > 0 && meta->Size > maxSize) continue;
    model::SearchHit sh;
    sh.Meta = std::move(*meta);
    sh.Score = h.Score;
    sh.Fragments = std::move(h.Fragments);
    out.push_back(std::move(sh));
  }
  return out;
}

}  // namespace kestro::service
