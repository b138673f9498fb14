// Reading WebDAV multistatus replies. pugixml knows no namespaces and servers choose their own
// prefixes (or none), so elements are matched by their local name.
#pragma once

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace kestro::calendar {

struct DavResponse {
  std::string href;
  // The <prop> elements of the propstats whose status is 2xx (or that carry no status).
  std::vector<pugi::xml_node> props;
  // First element of that local name among the good props, or an empty node.
  pugi::xml_node prop(std::string_view local) const;
};

class Multistatus {
 public:
  // "malformed multistatus: ..." for anything that is not a <multistatus> document.
  static Result<Multistatus> Parse(const std::string& xml);
  std::vector<DavResponse> responses;

 private:
  std::shared_ptr<pugi::xml_document> doc_;
};

std::string_view localName(const pugi::xml_node& n);
pugi::xml_node childByLocal(const pugi::xml_node& n, std::string_view local);
// The text of the first <href> below n (trimmed), or an empty text.
std::string hrefIn(const pugi::xml_node& n);

}  // namespace kestro::calendar
