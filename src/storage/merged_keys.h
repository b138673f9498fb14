// Offset paging over several folders' key lists as one list: date descending, then the folder's
// place among the lists, then uid descending. The position is found by ranking within each list,
// so a deep offset costs about as much as the first page.
#pragma once

#include <cstddef>
#include <vector>

#include "storage/ordered_keys.h"

namespace kestro::storage {

struct MergedWindow {
  // Per list: the position of its first key in the window, and how many of its keys the window holds.
  std::vector<size_t> start, take;
  // Per row of the window, in merged order: the list it comes from.
  std::vector<size_t> from;
};

// The window [offset, offset + limit) of the merged order (shorter at the end, empty past it).
MergedWindow mergedWindow(const std::vector<const OrderedKeys*>& lists, size_t offset, size_t limit);

}  // namespace kestro::storage
