// Sets of UIDs in the compact range form the server is sent ("5:7,10").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::mail::imap {

// Sorted, duplicates dropped, consecutive UIDs as ranges. Empty input gives "".
std::string compactUIDSet(std::vector<uint32_t> uids);

// The UIDs of a set in the order written ("5:7,3" gives 5 6 7 3; "7:5" counts down as the server
// may write it). Nothing for a malformed set, or one of more than `limit` UIDs.
std::vector<uint32_t> expandUIDSet(std::string_view set, size_t limit = 100000);

// Where a COPYUID response code ("COPYUID 38505 304,319:320 3956:3958") says each UID went:
// the destination UID of every source UID given, 0 for those it does not name.
std::vector<uint32_t> copiedUIDs(std::string_view code, const std::vector<uint32_t>& sources);

}  // namespace kestro::mail::imap
