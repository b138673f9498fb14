/*
 * Counts how often each term is added, in a hash table with linear probing. slots_ holds positions
 * in entries_ plus one, with 0 for a free slot, and the terms' text lies end to end in bytes_.
 * Clearing keeps the table's size for the next text.
 */
#include "search/term_counts.h"

#include <algorithm>
#include <functional>

namespace kestro::search {

void TermCounts::clear() {
  // Only the slots in use, so that one huge text doesn't make every later one pay.
  for (const Entry& e : entries_) slots_[e.slot] = 0;
  entries_.clear();
  bytes_.clear();
}

void TermCounts::add(std::string_view term) {
  // At most half the slots are filled, so the probe below ends at a match or a free slot; 256
  // slots hold up to 128 terms.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  size_t hash = std::hash<std::string_view>{}(term);
  size_t mask = slots_.size() - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    uint32_t at = slots_[s];
    if (at == 0) {
      Entry e{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(term.size()), 1, static_cast<uint32_t>(s),
              hash};
      bytes_.append(term);
      entries_.push_back(e);
      slots_[s] = static_cast<uint32_t>(entries_.size());
      return;
    }
    Entry& e = entries_[at - 1];
    if (e.hash == hash && termOf(e) == term) {
      ++e.count;
      return;
    }
  }
}

void TermCounts::grow() {
  // Doubling from 256 keeps the size a power of two, which the mask needs.
  size_t n = slots_.empty() ? 256 : slots_.size() * 2;
  slots_.assign(n, 0);
  size_t mask = n - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t s = entries_[i].hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(i + 1);
    entries_[i].slot = static_cast<uint32_t>(s);
  }
}

const std::vector<TermCounts::Counted>& TermCounts::sorted() {
  sorted_.clear();
  sorted_.reserve(entries_.size());
  for (const Entry& e : entries_) sorted_.push_back({termOf(e), e.count});
  std::sort(sorted_.begin(), sorted_.end(), [](const Counted& a, const Counted& b) { return a.term < b.term; });
  return sorted_;
}

}  // namespace kestro::search
