/*
 * Searches one folder on the IMAP server for messages that are not stored locally, and downloads
 * such a hit when it is opened. Search turns the query into criteria, leaves out the UIDs already
 * held or marked as gone, and fetches metadata for one page. The UIDValidity it returns goes to
 * Open together with a hit's UID; Open checks that the numbering still holds, stores and indexes
 * the message, and lets Reading produce the body.
 */
#include "service/server_search.h"

#include <algorithm>
#include <set>

#include "model/search_error_codes.h"
#include "search/query.h"
#include "service/accounts.h"
#include "service/reading.h"
#include "service/store_sink.h"
#include "service/syncing.h"
#include "service/tombstones.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

using Criterion = mail::imap::IMAPClient::Criterion;

constexpr int64_t kServerHitLimit = 200;

Criterion keyOnly(std::string key) {
  return Criterion{std::move(key), std::nullopt, std::nullopt};
}
Criterion withText(std::string key, std::string text) {
  return Criterion{std::move(key), std::move(text), std::nullopt};
}
Criterion withNumber(std::string key, int64_t n) {
  return Criterion{std::move(key), std::nullopt, n};
}

}  // namespace

// IMAP joins criteria with AND, so each one added here narrows the result. An empty query without
// filters gives an empty list.
std::vector<Criterion> serverCriteria(const std::string& query, const std::string& flagFilter, int64_t minSize,
                                      int64_t maxSize) {
  const search::Conditions c = search::parseQuery(query);
  std::vector<Criterion> out;
  for (const search::WordCond& w : c.words) {
    if (w.fields == search::kDefaultFields) {
      out.push_back(withText("TEXT", w.word));
    } else if (w.fields == (search::kFrom | search::kFromName)) {
      out.push_back(withText("FROM", w.word));
    } else if (w.fields == search::kTo) {
      out.push_back(withText("TO", w.word));
    } else if (w.fields == search::kSubject) {
      out.push_back(withText("SUBJECT", w.word));
    } else if (w.fields == search::kBody) {
      out.push_back(withText("BODY", w.word));
    } else {
      // A set of fields without a branch of its own falls back to TEXT, which covers headers and
      // body. It may therefore match in places the query did not name.
      out.push_back(withText("TEXT", w.word));
    }
  }
  if (c.read) out.push_back(keyOnly("SEEN"));
  if (c.unread) out.push_back(keyOnly("UNSEEN"));
  for (const search::DateCond& d : c.dates) {
    if (d.from > search::kMinDate) out.push_back(withNumber("SENTSINCE", d.from));
    // The bound is the exclusive midnight after the last day: SENTBEFORE excludes that day too.
    if (d.to < search::kMaxDate) out.push_back(withNumber("SENTBEFORE", d.to));
  }
  if (flagFilter == "flagged") out.push_back(keyOnly("FLAGGED"));
  if (flagFilter == "unflagged") out.push_back(keyOnly("UNFLAGGED"));
  // LARGER and SMALLER are strict in IMAP while the bounds here are inclusive, hence the shift by
  // one: minSize 1000 becomes LARGER 999, and maxSize 5000 becomes SMALLER 5001.
  if (minSize > 0) out.push_back(withNumber("LARGER", minSize - 1));
  if (maxSize > 0) out.push_back(withNumber("SMALLER", maxSize + 1));
  return out;
}

Result<model::ServerHits> ServerSearch::Search(const std::string& account, const std::string& folder,
                                               const std::string& query, const std::string& flagFilter, int64_t minSize,
                                               int64_t maxSize, int64_t limit, uint32_t before) {
  if (account.empty() || folder.empty()) return Error("a search on the server needs one account and one folder");
  if (ctx_.isOffline()) return Error("offline: the server cannot be searched");
  if (limit <= 0) limit = kServerHitLimit;
  const auto want = static_cast<size_t>(limit);
  const bool needAttach = search::parseQuery(query).attach;
  const auto criteria = serverCriteria(query, flagFilter, minSize, maxSize);
  model::ServerHits out;
  StoreSink sink(ctx_.kv, ctx_.mi, ctx_.eml);
  Status st = accounts_.withIMAP(account, [&](mail::imap::IMAPClient& client) -> Status {
    // A UID has meaning only together with its UIDVALIDITY, so that value is returned with the
    // hits for Open to compare.
    auto found = client.searchServer(sink, folder, criteria, &out.UIDValidity);
    if (!found) return found.error();
    auto stored = ctx_.mi.UIDs(account, folder);
    if (!stored) return stored.error();
    const std::set<uint32_t> held(stored->begin(), stored->end());
    // Newest first: the highest UIDs arrived last.
    std::vector<uint32_t> missing;
    for (auto it = found->rbegin(); it != found->rend(); ++it)
      if (!held.count(*it) && !ctx_.gone.has(account, folder, *it)) missing.push_back(*it);
    // Counted before the cut at `before`, so a later page starts from the count of the whole
    // folder and not from what is left.
    out.Total = static_cast<int64_t>(missing.size());
    auto from = missing.begin();
    // The list is in falling order, so the first UID below `before` starts the page, even if
    // `before` itself is no longer in the list. With 9 7 4 and `before` 7 the page starts at 4.
    if (before > 0) from = std::find_if(missing.begin(), missing.end(), [&](uint32_t u) { return u < before; });
    // The metadata a page at a time; a page left short by has:attachment (checked on what comes)
    // reads on.
    while (out.Items.size() < want && from != missing.end()) {
      // Asks only for what the page still lacks. With has:attachment, want 3 and the list 9 8 7 6
      // 5, where only 8 has none, it asks for 9 8 7 and then for 6; the page ends with Total 4 and
      // Next 6.
      const auto n = std::min<size_t>(want - out.Items.size(), static_cast<size_t>(missing.end() - from));
      const std::vector<uint32_t> asked(from, from + static_cast<std::ptrdiff_t>(n));
      from += static_cast<std::ptrdiff_t>(n);
      auto metas = client.fetchMetas(folder, asked);
      if (!metas) return metas.error();
      // Deleted on the server since its SEARCH answered: not counted either.
      out.Total -= static_cast<int64_t>(asked.size() - metas->size());
      // Each batch lies wholly below the one before it, so sorting batch by batch keeps the whole
      // page newest first.
      std::sort(metas->begin(), metas->end(), [](const auto& a, const auto& b) { return a.UID > b.UID; });
      for (auto& m : *metas) {
        if (needAttach && !m.HasAttach) {
          --out.Total;
          continue;
        }
        model::SearchHit h;
        h.Meta = std::move(m);
        out.Items.push_back(std::move(h));
      }
    }
    // want is at least 1, so the loop has moved from at least once when entries remain, and from -
    // 1 is valid. On the last page Next is left as it was.
    if (from != missing.end()) out.Next = *(from - 1);
    return {};
  });
  if (!st.ok()) return Error::wrap("search on the server", st.error());
  return out;
}

Result<model::MessageBody> ServerSearch::Open(const std::string& account, const std::string& folder, uint32_t uid,
                                              uint32_t uidValidity) {
  const auto gone = [&] { return Error("the message is no longer on the server", std::string(errc::kGoneFromServer)); };
  if (uid == 0) return gone();
  // Downloaded since (by this or the background download): read from here.
  if (ctx_.mi.Get(account, folder, uid)) return reading_.GetMessage(account, folder, uid);
  // Known to be deleted, so the server is not asked. The local read above comes before the offline
  // test, which lets a stored message open offline.
  if (ctx_.gone.has(account, folder, uid)) return gone();
  if (ctx_.isOffline()) return Error("offline: the message cannot be downloaded");
  StoreSink sink(ctx_.kv, ctx_.mi, ctx_.eml, true, &ctx_.index, &ctx_.gone);
  std::vector<model::MessageMeta> fresh;
  Status st = accounts_.withIMAP(account, [&](mail::imap::IMAPClient& client) -> Status {
    // Held until the callback returns, so the check of the numbering and the fetch that relies on
    // it happen under one lock.
    auto lock = sync_.exclusive();
    // The UIDs the search gave must still name the same messages.
    const model::SyncState state = sink.syncState(account, folder);
    // The stored numbering is compared here and the folder on the server is selected with the same
    // value next. After a renumbering the same UID could name another message.
    if (state.UIDValidity != uidValidity)
      return Error("the messages of " + folder + " were renumbered since the search");
    KESTRO_TRY_STATUS(client.selectValid(folder, uidValidity));
    auto got = client.fetchUIDs(sink, folder, {uid});
    if (!got) return got.error();
    fresh = std::move(*got);
    return {};
  });
  if (!st.ok()) return Error::wrap("download the message", st.error());
  if (!fresh.empty()) sync_.indexAll(std::move(fresh), sink.takeKept());
  // A fetch can succeed and still bring nothing when the message was removed meanwhile, so the
  // store is asked again before reading.
  if (!ctx_.mi.Get(account, folder, uid)) return gone();
  return reading_.GetMessage(account, folder, uid);
}

}  // namespace kestro::service
