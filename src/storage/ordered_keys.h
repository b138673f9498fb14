// The keys (date, uid) of one folder in list order (date descending, then uid descending), with
// position lookup. Kept in blocks so that inserts and deletes move at most one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestro::storage {

struct ListKey {
  int64_t date = 0;
  int64_t uid = 0;
  bool operator==(const ListKey&) const = default;
};

// True when a comes before b in list order.
inline bool listBefore(const ListKey& a, const ListKey& b) {
  return a.date != b.date ? a.date > b.date : a.uid > b.uid;
}

class OrderedKeys {
 public:
  // keys must already be in list order and distinct.
  void assign(const std::vector<ListKey>& keys);
  void insert(const ListKey& k);  // no-op when already present
  bool erase(const ListKey& k);   // false when absent
  size_t size() const { return size_; }
  // The key at position i (i < size()).
  ListKey at(size_t i) const;
  std::vector<ListKey> all() const;
  // How many keys come before k in list order (k need not be present).
  size_t rank(const ListKey& k) const;
  // Up to n keys from position pos on.
  std::vector<ListKey> slice(size_t pos, size_t n) const;

 private:
  static constexpr size_t kBlock = 1024;
  size_t blockFor(const ListKey& k) const;
  std::vector<std::vector<ListKey>> blocks_;
  size_t size_ = 0;
};

}  // namespace kestro::storage
