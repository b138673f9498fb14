/*
 * Finds a key by a binary search over the blocks' last keys, then a second one inside the chosen
 * block; insert and erase share that path and adjust size_ themselves, while position lookups walk
 * the blocks and subtract their sizes. Every search reads a block's last key, so no block may stay
 * empty. Nothing here locks, so callers must keep writes apart from other use.
 */
#include "storage/ordered_keys.h"

#include <algorithm>

namespace kestro::storage {

void OrderedKeys::assign(const std::vector<ListKey>& keys) {
  blocks_.clear();
  for (size_t i = 0; i < keys.size(); i += kBlock)
    blocks_.emplace_back(keys.begin() + static_cast<ptrdiff_t>(i),
                         keys.begin() + static_cast<ptrdiff_t>(std::min(keys.size(), i + kBlock)));
  size_ = keys.size();
}

// The first block whose last key does not come before k (or the last block).
size_t OrderedKeys::blockFor(const ListKey& k) const {
  auto it = std::partition_point(blocks_.begin(), blocks_.end(),
                                 [&](const std::vector<ListKey>& b) { return listBefore(b.back(), k); });
  // A key after all others belongs in the last block; with no blocks the subtraction would wrap,
  // so callers check for that first.
  if (it == blocks_.end()) return blocks_.size() - 1;
  return static_cast<size_t>(it - blocks_.begin());
}

void OrderedKeys::insert(const ListKey& k) {
  if (blocks_.empty()) {
    blocks_.push_back({k});
    size_ = 1;
    return;
  }
  const size_t bi = blockFor(k);
  auto& b = blocks_[bi];
  auto pos = std::lower_bound(b.begin(), b.end(), k, listBefore);
  if (pos != b.end() && *pos == k) return;
  b.insert(pos, k);
  ++size_;
  // A block reaching 2048 keys splits into 1024 and 1024. Adding to blocks_ can invalidate b, so
  // it comes last.
  if (b.size() >= 2 * kBlock) {
    std::vector<ListKey> tail(b.begin() + static_cast<ptrdiff_t>(kBlock), b.end());
    b.resize(kBlock);
    blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(bi) + 1, std::move(tail));
  }
}

bool OrderedKeys::erase(const ListKey& k) {
  if (blocks_.empty()) return false;
  const size_t bi = blockFor(k);
  auto& b = blocks_[bi];
  auto pos = std::lower_bound(b.begin(), b.end(), k, listBefore);
  if (pos == b.end() || !(*pos == k)) return false;
  b.erase(pos);
  --size_;
  if (b.empty()) blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(bi));
  return true;
}

// With blocks of 1024, 1024 and 452 keys, position 1500 becomes 476 in the second. Past the end
// the result is a zero key.
ListKey OrderedKeys::at(size_t i) const {
  for (const auto& b : blocks_) {
    if (i < b.size()) return b[i];
    i -= b.size();
  }
  return {};
}

std::vector<ListKey> OrderedKeys::all() const {
  std::vector<ListKey> out;
  out.reserve(size_);
  for (const auto& b : blocks_) out.insert(out.end(), b.begin(), b.end());
  return out;
}

size_t OrderedKeys::rank(const ListKey& k) const {
  size_t before = 0;
  for (const auto& b : blocks_) {
    if (listBefore(b.back(), k)) {
      before += b.size();
      continue;
    }
    return before + static_cast<size_t>(std::lower_bound(b.begin(), b.end(), k, listBefore) - b.begin());
  }
  return before;
}

std::vector<ListKey> OrderedKeys::slice(size_t pos, size_t n) const {
  std::vector<ListKey> out;
  for (const auto& b : blocks_) {
    if (out.size() >= n) break;
    if (pos >= b.size()) {
      pos -= b.size();
      continue;
    }
    // With full blocks of 1024, 100 keys from position 1000 take 24 here and 76 from the next
    // block.
    const size_t take = std::min(n - out.size(), b.size() - pos);
    out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(pos), b.begin() + static_cast<ptrdiff_t>(pos + take));
    pos = 0;
  }
  return out;
}

}  // namespace kestro::storage
