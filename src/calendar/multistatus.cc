/*
 * Parses a reply into one pugixml tree and keeps, per response element, its href as text and its
 * accepted prop elements as nodes. Those nodes are handles into the tree, not copies, so they are
 * valid only while a Multistatus still shares the document. A lookup that finds nothing gives an
 * empty node, which tests as false.
 */
#include "calendar/multistatus.h"

#include <memory>

#include "platform/text.h"

namespace kestro::calendar {

namespace {

bool goodStatus(const pugi::xml_node& propstat) {
  const auto st = childByLocal(propstat, "status");
  if (!st) return true;
  // "HTTP/1.1 200 OK"
  const std::string text(platform::trimSpace(st.text().get()));
  // The digit after the first space decides: "HTTP/1.1 404 Not Found" gives '4' and is refused, as
  // is a text with no space.
  const auto sp = text.find(' ');
  return sp != std::string::npos && text.size() > sp + 1 && text[sp + 1] == '2';
}

}  // namespace

std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node childByLocal(const pugi::xml_node& n, std::string_view local) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == local) return c;
  return {};
}

std::string hrefIn(const pugi::xml_node& n) {
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (localName(c) == "href") return std::string(platform::trimSpace(c.text().get()));
    // The search is depth first. An empty href ends its own level only; the level above goes on
    // with later siblings.
    if (auto inner = hrefIn(c); !inner.empty()) return inner;
  }
  return {};
}

pugi::xml_node DavResponse::prop(std::string_view local) const {
  for (const auto& p : props)
    if (auto c = childByLocal(p, local)) return c;
  return {};
}

Result<Multistatus> Multistatus::Parse(const std::string& xml) {
  auto doc = std::make_shared<pugi::xml_document>();
  const auto res = doc->load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!res) return Error(std::string("malformed multistatus: ") + res.description());
  const auto root = doc->document_element();
  if (localName(root) != "multistatus") return Error("malformed multistatus: no multistatus element");
  Multistatus ms;
  // Shared ownership keeps the tree in place when the Multistatus is moved or copied, so the
  // stored nodes stay valid.
  ms.doc_ = doc;
  for (auto r = root.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || localName(r) != "response") continue;
    DavResponse d;
    if (auto h = childByLocal(r, "href")) d.href = platform::trimSpace(h.text().get());
    for (auto ps = r.first_child(); ps; ps = ps.next_sibling()) {
      if (ps.type() != pugi::node_element || localName(ps) != "propstat" || !goodStatus(ps)) continue;
      if (auto p = childByLocal(ps, "prop")) d.props.push_back(p);
    }
    ms.responses.push_back(std::move(d));
  }
  return ms;
}

}  // namespace kestro::calendar
