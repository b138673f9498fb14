#include "storage/merged_keys.h"

#include <limits>

namespace kestro::storage {
namespace {

// How many keys of list j come before key k of list i in merged order.
size_t before(const OrderedKeys& list, size_t j, size_t i, const ListKey& k) {
  if (j == i) return list.rank(k);
  // An earlier list wins ties on the date; a later one loses them.
  const int64_t uid = j < i ? -1 : std::numeric_limits<int64_t>::max();
  return list.rank({k.date, uid});
}

size_t mergedRank(const std::vector<const OrderedKeys*>& lists, size_t i, const ListKey& k) {
  size_t r = 0;
  for (size_t j = 0; j < lists.size(); ++j) r += before(*lists[j], j, i, k);
  return r;
}

}  // namespace

MergedWindow mergedWindow(const std::vector<const OrderedKeys*>& lists, size_t offset, size_t limit) {
  MergedWindow w;
  const size_t n = lists.size();
  w.start.assign(n, 0);
  w.take.assign(n, 0);
  size_t total = 0;
  for (const auto* l : lists) total += l->size();
  if (offset >= total || limit == 0) return w;

  // The key at the merged offset: in exactly one list, the last key whose merged rank is <= offset
  // has rank == offset.
  bool found = false;
  for (size_t i = 0; i < n && !found; ++i) {
    const OrderedKeys& l = *lists[i];
    size_t lo = 0, hi = l.size();  // first position whose rank exceeds offset
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (mergedRank(lists, i, l.at(mid)) <= offset)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == 0) continue;
    const ListKey k = l.at(lo - 1);
    if (mergedRank(lists, i, k) != offset) continue;
    for (size_t j = 0; j < n; ++j) w.start[j] = before(*lists[j], j, i, k);
    found = true;
  }
  if (!found) return w;

  std::vector<std::vector<ListKey>> heads(n);
  for (size_t j = 0; j < n; ++j) heads[j] = lists[j]->slice(w.start[j], limit);
  std::vector<size_t> at(n, 0);
  while (w.from.size() < limit) {
    size_t best = n;
    for (size_t j = 0; j < n; ++j) {
      if (at[j] >= heads[j].size()) continue;
      if (best == n || heads[j][at[j]].date > heads[best][at[best]].date) best = j;
    }
    if (best == n) break;
    w.from.push_back(best);
    ++at[best];
  }
  w.take = at;
  return w;
}

}  // namespace kestro::storage
