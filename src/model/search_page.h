// Search results a page at a time, with how many the index matched in all.
#pragma once

#include <cstdint>
#include <vector>

#include "model/records.h"

namespace kestro::model {

struct SearchPage {
  std::vector<SearchHit> Items;
  int64_t Total = 0;  // documents the index matched (before the flag and size filters)
  int64_t Next = -1;  // offset of the next page in the index's order; -1 when there is none
  bool operator==(const SearchPage&) const = default;
};

// {"items": [SearchHit, ...], "total": n, "next": n}
Json toJson(const SearchPage& p);

// What a search on the server found of a folder's messages not yet on this computer: a page of
// them, newest first, with their metadata (no file, no fragments), how many there are in all, the
// validity of their UIDs, which opening one hands back, and where the next page starts (the UIDs
// below Next; 0 when there is none).
struct ServerHits {
  std::vector<SearchHit> Items;
  int64_t Total = 0;
  uint32_t UIDValidity = 0;
  uint32_t Next = 0;
  bool operator==(const ServerHits&) const = default;
};

// {"items": [SearchHit, ...], "total": n, "uidValidity": n, "next": n}
Json toJson(const ServerHits& h);

}  // namespace kestro::model
