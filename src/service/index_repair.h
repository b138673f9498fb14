// The search index against the message index: the message index is the truth, the search
// index is derived from it and the raw files, so whatever the search index lost or kept too
// much is mended from there.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "model/result.h"
#include "service/context.h"

namespace kestro::storage {
struct MsgKey;
}  // namespace kestro::storage

namespace kestro::service {

class Syncing;

struct IndexRepair {
  size_t Indexed = 0;
  size_t Removed = 0;
  // Rows whose raw files are gone: left unindexed, marked for their folder's next
  // synchronisation to fetch again.
  size_t Rawless = 0;
};

// "1 message has no raw file; it will be downloaded again", the count with thousands separators.
std::string rawlessReport(size_t n);

class SearchIndexUpkeep {
 public:
  SearchIndexUpkeep(const Context& ctx, Syncing& sync) : ctx_(ctx), sync_(sync) {}
  SearchIndexUpkeep(const SearchIndexUpkeep&) = delete;
  SearchIndexUpkeep& operator=(const SearchIndexUpkeep&) = delete;

  // Indexes the stored messages the search index lacks (a crash can lose its last uncommitted
  // changes) and removes documents of messages that are gone; with all, indexes every message
  // again. Rows whose raw files are gone are counted and marked, not indexed. Stops early, without error, when the
  // Service closes. progress(done, total) follows the messages being indexed.
  Result<IndexRepair> Repair(bool all = false, const std::function<void(size_t done, size_t total)>& progress = {});
  // The check that runs in the background once per start: a full repair the first time this
  // version of the indexing runs, else a repair of what is missing.
  void check();
  // True while a check runs: searches may then miss messages it has yet to index.
  bool checking() const { return checking_.load(); }

 private:
  // Indexes rows[todo[...]] again from their raw files, parsing on workers; progress as Repair's.
  Status indexRows(const std::vector<storage::MsgKey>& rows, const std::vector<size_t>& todo, IndexRepair& out,
                   const std::function<void(size_t done, size_t total)>& progress);

  const Context& ctx_;
  Syncing& sync_;
  std::atomic<int> checkers_{0};
  std::atomic<bool> checking_{false};
};

}  // namespace kestro::service
