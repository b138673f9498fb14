/*
 * Looks up an embedded file by a linear scan over assets().
 */
#include "app/assets.h"

namespace kestro::app {

const Asset* findAsset(std::string_view urlPath) {
  if (auto cut = urlPath.find_first_of("?#"); cut != std::string_view::npos) urlPath = urlPath.substr(0, cut);
  // Tested after the cut, so "/?x=1" also gets the index page.
  if (urlPath.empty() || urlPath == "/") urlPath = "/index.html";
  for (const Asset& a : assets())
    if (a.path == urlPath) return &a;
  return nullptr;
}

}  // namespace kestro::app
