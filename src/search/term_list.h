// The terms of one text field held in memory, for substring matching without scanning the
// engine's term dictionary. It may hold terms that the index no longer has (a deleted or
// replaced document's); expanding to such a term matches nothing, so results stay exact as
// long as every indexed term is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::search {

class TermList {
 public:
  TermList() = default;
  TermList(const TermList&) = delete;
  TermList& operator=(const TermList&) = delete;

  bool contains(std::string_view term) const;
  // Adds the terms not yet held. Views into the list stay valid for its lifetime.
  void add(const std::vector<std::string_view>& terms);
  void add(std::string_view term) { add(std::vector<std::string_view>{term}); }
  // Makes room for n more terms at once, so that loading many doesn't rebuild the table again
  // and again.
  void reserve(size_t n);

  // Every held term that contains needle (a term equal to it included).
  std::vector<std::string_view> containing(std::string_view needle) const;
  // Every held term, each followed by '\0', in the order they were added.
  std::string packed() const;
  size_t size() const;
  size_t bytes() const;

 private:
  // Every indexed document looks up all its words here, mostly ones already held: an
  // open-addressing table of the packed terms, with a part of each hash kept beside them so
  // that a lookup rarely reads a term that doesn't match.
  struct Slot {
    const char* data = nullptr;  // nullptr: free
    uint32_t size = 0;
    uint32_t hash = 0;
  };
  static uint32_t hashOf(std::string_view term);
  // The slot holding term, or the free one where it would go. Needs a table.
  size_t slotOf(std::string_view term, uint32_t hash) const;
  bool containsLocked(std::string_view term, uint32_t hash) const;
  void addLocked(std::string_view term, uint32_t hash);
  void grow();
  void rehash(size_t slots);

  // Terms packed as "\0term\0term\0..." in fixed chunks, so that one memmem pass per chunk
  // finds every occurrence and chunks never move.
  static constexpr size_t kChunk = 1 << 18;
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t used = 0;
  };
  mutable std::shared_mutex mu_;
  std::vector<Chunk> chunks_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  size_t count_ = 0;
};

}  // namespace kestro::search
