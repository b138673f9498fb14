/*
 * Turns search result pages into JSON objects whose keys keep the order written here, since Json
 * is ordered.
 */
#include "model/search_page.h"

namespace kestro::model {

Json toJson(const SearchPage& p) {
  return {{"items", toJsonList(p.Items)}, {"total", p.Total}, {"next", p.Next}};
}

Json toJson(const ServerHits& h) {
  return {{"items", toJsonList(h.Items)}, {"total", h.Total}, {"uidValidity", h.UIDValidity}, {"next", h.Next}};
}

}  // namespace kestro::model
