#include "service/index_repair.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "search/index.h"
#include "service/index_doc.h"
#include "service/ordered_work.h"
#include "service/syncing.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

std::string rawlessReport(size_t n) {
  std::string digits = std::to_string(n), count;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) count += ',';
    count += digits[i];
  }
  return n == 1 ? "1 message has no raw file; it will be downloaded again"
                : count + " messages have no raw file; they will be downloaded again";
}

namespace {

// Parsing, the costly part, runs on one worker per core; the rows and the index are written by
// the calling thread alone, in the order of the rows, so that documents get the same numbers
// whatever the workers' timing.
size_t indexWorkers() {
  return std::max(1u, std::thread::hardware_concurrency());
}
// Messages written to the rows in one transaction, then to the search index. The rows go first:
// a process killed between the two leaves messages missing from the index, which the next start
// finds and indexes, never documents whose rows lack what their raw files taught.
constexpr size_t kWriteBatch = 128;

// One stored message made ready for the writer: no row when it was deleted meanwhile.
struct Prepared {
  std::optional<model::MessageMeta> meta;
  Result<search::Doc> doc = Error("not parsed");
  std::string_view failedAt;
};

}  // namespace

Status SearchIndexUpkeep::indexRows(const std::vector<storage::MsgKey>& rows, const std::vector<size_t>& todo,
                                    IndexRepair& out, const std::function<void(size_t, size_t)>& progress) {
  // Failures skip the message, as a synchronisation does; the next check finds it missing.
  const auto failed = [&](const model::MessageMeta& m, std::string_view what, const Error& e) {
    ctx_.logFailure("indexing " + m.AccountID + "|" + m.Folder + "|" + std::to_string(m.UID) + ": " +
                    std::string(what) + ": " + e.message());
  };
  std::vector<Prepared> batch;
  const auto write = [&]() -> Status {
    std::vector<model::MessageMeta> metas;
    for (auto& p : batch)
      if (p.doc) metas.push_back(*p.meta);
    if (!metas.empty())
      if (auto st = ctx_.mi.UpdateTexts(metas); !st) return Error::wrap("message index", st.error());
    for (auto& p : batch)
      if (p.doc)
        if (auto st = ctx_.index.IndexDoc(*p.doc); !st) failed(*p.meta, "search index", st.error());
    batch.clear();
    return {};
  };
  Status status;
  const std::function<Prepared(size_t)> make = [&](size_t n) {
    Prepared p;
    const auto& row = rows[todo[n]];
    if (ctx_.isClosing()) return p;
    auto meta = ctx_.mi.Get(row.Account, row.Folder, row.UID);
    if (!meta) return p;
    p.meta = std::move(*meta);
    auto raw = storage::EMLStore::Read(p.meta->Path);
    if (!raw) {
      p.failedAt = "reading the raw file";
      p.doc = raw.error();
      return p;
    }
    p.doc = docForIndex(*p.meta, *raw);
    if (!p.doc) p.failedAt = "parsing";
    return p;
  };
  const std::function<bool(size_t, Prepared&)> take = [&](size_t n, Prepared& p) {
    if (ctx_.isClosing()) return false;
    if (p.meta) {
      ++out.Indexed;
      if (!p.doc) failed(*p.meta, p.failedAt, p.doc.error());
      batch.push_back(std::move(p));
      if (batch.size() >= kWriteBatch) status = write();
    }
    if (progress) progress(n + 1, todo.size());
    return status.ok();
  };
  orderedWork<Prepared>(todo.size(), indexWorkers(), 4 * indexWorkers() + kWriteBatch, make, take);
  if (status.ok() && !ctx_.isClosing()) status = write();
  return status;
}

Result<IndexRepair> SearchIndexUpkeep::Repair(bool all, const std::function<void(size_t, size_t)>& progress) {
  auto rows = ctx_.mi.Keys();
  if (!rows) return Error::wrap("message index", rows.error());
  std::vector<search::Index::Key> keys;
  keys.reserve(rows->size());
  for (const auto& r : *rows) keys.push_back({r.Account, r.Folder, r.UID});
  auto reconciled = ctx_.index.Reconcile(keys);
  if (!reconciled) return Error::wrap("search index", reconciled.error());

  IndexRepair out;
  // A row whose raw file is gone has nothing to index from: its folder's next synchronisation
  // fetches the body again (the mark is written again at every start while the file lacks, so a
  // kill at any moment loses nothing). Its search entry, if any, stays: it is the same message.
  std::vector<bool> rawless(keys.size(), false);
  std::map<std::pair<std::string, std::string>, std::vector<uint32_t>> marks;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& r = (*rows)[i];
    if (ctx_.eml.Exists(r.Account, r.Folder, r.UID)) continue;
    rawless[i] = true;
    marks[{r.Account, r.Folder}].push_back(r.UID);
    ++out.Rawless;
  }
  for (const auto& [where, uids] : marks)
    if (auto st = ctx_.kv.SetRawless(where.first, where.second, uids); !st)
      return Error::wrap("marking messages to download again", st.error());

  std::vector<size_t> todo;
  if (all) {
    todo.resize(keys.size());
    for (size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  } else {
    todo = std::move(reconciled->Missing);
  }
  std::erase_if(todo, [&](size_t i) { return rawless[i]; });
  out.Removed = reconciled->Removed;
  if (auto st = indexRows(*rows, todo, out, progress); !st) return st.error();
  // A message stored and indexed between the reading of the keys and the check looked like an
  // entry of a deleted message and lost its document: the rows that appeared meanwhile are indexed.
  if (out.Removed > 0 && !ctx_.isClosing()) {
    auto now = ctx_.mi.Keys();
    if (!now) return Error::wrap("message index", now.error());
    std::set<std::tuple<std::string_view, std::string_view, uint32_t>> before;
    for (const auto& r : *rows) before.emplace(r.Account, r.Folder, r.UID);
    for (const auto& r : *now) {
      if (before.count({r.Account, r.Folder, r.UID})) continue;
      if (auto meta = ctx_.mi.Get(r.Account, r.Folder, r.UID)) {
        sync_.indexMeta(std::move(*meta));
        ++out.Indexed;
      }
    }
  }
  if (auto st = ctx_.index.Flush(); !st) return Error::wrap("search index", st.error());
  return out;
}

// Raised when indexing learns to read stored messages better (raw 8-bit headers: 2; words also
// with their diacritics folded: 3): the first start after such a change indexes every message
// again in the background, which also mends the stored texts.
constexpr std::string_view kIndexedBy = "3";

void SearchIndexUpkeep::check() {
  checking_ = true;
  ++checkers_;
  struct Done {
    SearchIndexUpkeep* u;
    ~Done() {
      if (--u->checkers_ == 0) u->checking_ = false;
    }
  } done{this};
  const bool all = ctx_.kv.GetSetting("search_indexed_by") != kIndexedBy;
  auto r = Repair(all);
  if (!r) return ctx_.logFailure("search index check: " + r.error().message());
  if (r->Rawless > 0) ctx_.logFailure(rawlessReport(r->Rawless));
  if (all && !ctx_.isClosing()) {
    if (auto st = ctx_.kv.SetSetting("search_indexed_by", kIndexedBy); !st)
      ctx_.logFailure("search index check: " + st.error().message());
  }
}

}  // namespace kestro::service
