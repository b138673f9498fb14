// Sets of UIDs in the compact range form the server is sent ("5:7,10").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::mail::imap {

// Sorted, duplicates dropped, consecutive UIDs as ranges. Empty input gives "".
std::string compactUIDSet(std::vector<uint32_t> uids);

}  // namespace kestro::mail::imap
