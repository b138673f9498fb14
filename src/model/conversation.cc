/*
 * Writes a page of conversations as JSON in page order; no items give an empty array, not null.
 */
#include "model/conversation.h"

namespace kestro::model {

Json toJson(const ConversationPage& p) {
  Json items = Json::array();
  for (const auto& c : p.Items)
    items.push_back({{"latest", toJson(c.Latest)}, {"count", c.Count}, {"unread", c.Unread}});
  return {{"items", std::move(items)}, {"total", p.Total}};
}

}  // namespace kestro::model
