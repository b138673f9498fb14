#include "service/contacts.h"

#include <algorithm>

#include "platform/contacts.h"
#include "platform/text.h"
#include "storage/kv.h"

namespace kestro::service {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<std::vector<model::Contact>> Contacts::List() {
  auto cached = ctx_.kv.GetContacts();
  if (!cached.empty()) return cached;
  return Refresh();
}

Result<std::vector<model::Contact>> Contacts::Refresh(std::vector<model::Contact>* cached) {
  auto list = platform::listContactsWindows();
  if (!list) {
    if (cached) *cached = ctx_.kv.GetContacts();
    return list.error();
  }
  // Only a real change is announced: the interface reloads its list on the event, and that
  // reload lists (so refreshes) an empty address book again.
  const bool changed = *list != ctx_.kv.GetContacts();
  (void)ctx_.kv.SaveContacts(*list);
  if (changed) ctx_.contactsChanged();
  return list;
}

Status Contacts::Add(const std::string& name, const std::string& email) {
  const std::string addr(platform::trimSpace(email));
  if (addr.empty() || addr.find('@') == std::string::npos) return {};
  auto cache = ctx_.kv.GetContacts();
  for (const auto& c : cache)
    if (equalsIgnoringCase(c.Email, addr)) return {};
  Status st = platform::addContactWindows(name, addr);
  if (!st) return st;
  cache.push_back(model::Contact{name.empty() ? addr : name, addr});
  (void)ctx_.kv.SaveContacts(cache);
  ctx_.contactsChanged();
  return {};
}

}  // namespace kestro::service
