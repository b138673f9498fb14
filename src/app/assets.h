// The interface files built into the executable, served by every front.
#pragma once

#include <span>
#include <string_view>

namespace kestro::app {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::span<const unsigned char> data;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// Every embedded file (generated at build time).
std::span<const Asset> assets();

// The file for a request path ("/" is the index page; a query or fragment is ignored). Only
// exact names of the embedded set match, so no path can reach anything else; nullptr otherwise.
const Asset* findAsset(std::string_view urlPath);

}  // namespace kestro::app
