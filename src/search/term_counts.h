// The distinct terms of one text with the number of times each occurs, so that a document gets
// one engine term per distinct word instead of one call per occurrence. Meant to be kept and
// reused: clear() keeps the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::search {

class TermCounts {
 public:
  struct Counted {
    std::string_view term;  // valid until the next clear() or add()
    uint32_t count;
  };

  void clear();
  // Counts one occurrence of term.
  void add(std::string_view term);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The terms in byte order with their counts. Valid until the next clear() or add().
  const std::vector<Counted>& sorted();

 private:
  struct Entry {
    uint32_t offset, length;  // in bytes_
    uint32_t count;
    uint32_t slot;  // its place in slots_
    size_t hash;
  };
  std::string_view termOf(const Entry& e) const { return std::string_view(bytes_).substr(e.offset, e.length); }
  void grow();

  std::string bytes_;
  std::vector<Entry> entries_;
  // Open addressing with linear probing: entry index + 1, 0 for a free slot.
  std::vector<uint32_t> slots_;
  std::vector<Counted> sorted_;
};

}  // namespace kestro::search
