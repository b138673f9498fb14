// The address book behind recipient completion: the contacts folder, with a copy of the last
// listing in the key-value store so that the interface gets its list at once.
#include <algorithm>

#include "platform/contacts.h"
#include "service/service.h"
#include "storage/kv.h"

namespace kestro::service {

namespace {

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<std::vector<model::Contact>> Service::ListContacts() {
  auto cached = kv_->GetContacts();
  if (!cached.empty()) return cached;
  return RefreshContacts();
}

Result<std::vector<model::Contact>> Service::RefreshContacts(std::vector<model::Contact>* cached) {
  auto list = platform::listContactsWindows();
  if (!list) {
    if (cached) *cached = kv_->GetContacts();
    return list.error();
  }
  // Only a real change is announced: the interface reloads its list on the event, and that
  // reload lists (so refreshes) an empty address book again.
  const bool changed = *list != kv_->GetContacts();
  (void)kv_->SaveContacts(*list);
  if (changed && OnContactsChanged) OnContactsChanged();
  return list;
}

Status Service::AddContact(const std::string& name, const std::string& email) {
  const std::string addr = trimmed(email);
  if (addr.empty() || addr.find('@') == std::string::npos) return {};
  auto cache = kv_->GetContacts();
  for (const auto& c : cache)
    if (equalsIgnoringCase(c.Email, addr)) return {};
  Status st = platform::addContactWindows(name, addr);
  if (!st) return st;
  cache.push_back(model::Contact{name.empty() ? addr : name, addr});
  (void)kv_->SaveContacts(cache);
  if (OnContactsChanged) OnContactsChanged();
  return {};
}

}  // namespace kestro::service
