/*
 * Answers contact questions from a copy of the address book in the key-value store, and lists the
 * contacts folder when that copy is empty. Refresh carries the folder's state into the store: it
 * lists, compares, saves and then announces a change, and Update and Delete end by running it. Add
 * extends the stored copy itself, without a new listing. Suggestions joins the message index's
 * address counts with the contacts List returns.
 */
#include "service/contacts.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/contacts.h"
#include "platform/text.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

// The sizes are compared first because std::equal takes b to be as long as a. The casts matter
// too: tolower is undefined for a negative char, which a non-ASCII byte can be.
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
    // The store still holds the last good listing here, since a failed one returns before anything
    // is saved.
    if (cached) *cached = ctx_.kv.GetContacts();
    return list.error();
  }
  // Only a real change is announced: the interface reloads its list on the event, and that
  // reload lists (so refreshes) an empty address book again.
  const bool changed = *list != ctx_.kv.GetContacts();
  (void)ctx_.kv.SaveContacts(*list);
  // Announced after the save, so that a listener calling List meets the new contacts.
  if (changed) ctx_.contactsChanged();
  return list;
}

// Success does not mean that a contact was added: a blank address, one without "@", and one
// already in the cache in whatever case all return success with nothing done.
Status Contacts::Add(const std::string& name, const std::string& email) {
  const std::string addr(platform::trimSpace(email));
  if (addr.empty() || addr.find('@') == std::string::npos) return {};
  auto cache = ctx_.kv.GetContacts();
  for (const auto& c : cache)
    if (equalsIgnoringCase(c.Email, addr)) return {};
  // The checking entry point: it names the file by the address when there is no name.
  Status st = platform::AddContact(name, addr);
  // The cache is extended only after the folder has taken the contact.
  if (!st) return st;
  cache.push_back(model::Contact{name.empty() ? addr : name, addr});
  (void)ctx_.kv.SaveContacts(cache);
  ctx_.contactsChanged();
  return {};
}

Status Contacts::Update(const std::string& oldEmail, const std::string& name, const std::string& email) {
  KESTRO_TRY_STATUS(platform::updateContactWindows(oldEmail, name, email));
  (void)Refresh();
  return {};
}

Status Contacts::Delete(const std::string& email) {
  KESTRO_TRY_STATUS(platform::deleteContactWindows(email));
  (void)Refresh();
  return {};
}

Result<std::vector<model::Contact>> Contacts::Suggestions() {
  auto uses = ctx_.mi.AddressUses();
  if (!uses) return Error::wrap("address suggestions", uses.error());
  struct Seen {
    std::string addr, name;
    int64_t count = 0, last = 0;
  };
  // Keyed by the lower-cased address, so that spellings differing only in case share one entry.
  // The first spelling and the first non-empty name met are kept, counts add up, and the latest
  // date wins.
  std::unordered_map<std::string, Seen> seen;
  auto note = [&](std::string_view addr, const std::string& name, int64_t count, int64_t last) {
    addr = platform::trimSpace(addr);
    if (addr.empty() || addr.find('@') == std::string_view::npos) return;
    Seen& s = seen[platform::toLower(addr)];
    if (s.addr.empty()) s.addr = std::string(addr);
    if (s.name.empty()) s.name = name;
    s.count += count;
    s.last = std::max(s.last, last);
  };
  for (const auto& u : *uses) {
    // A nameless row with commas is a list, and each address in it gets the row's whole count: "a,
    // b" with count 3 adds 3 to both. The blank after the comma is trimmed in note.
    if (!u.Name.empty() || u.Addresses.find(',') == std::string::npos) {
      note(u.Addresses, u.Name, u.Count, u.LastDate);
      continue;
    }
    std::string_view line = u.Addresses;
    while (!line.empty()) {
      size_t comma = line.find(',');
      note(line.substr(0, comma), {}, u.Count, u.LastDate);
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    }
  }
  if (auto accounts = ctx_.kv.ListAccounts())
    for (const auto& a : *accounts) seen.erase(platform::toLower(platform::trimSpace(a.Email)));

  std::vector<Seen> ranked;
  ranked.reserve(seen.size());
  for (auto& [_, s] : seen) ranked.push_back(std::move(s));
  // Map order is arbitrary, so the address settles the remaining ties and the same data gives the
  // same order.
  std::sort(ranked.begin(), ranked.end(), [](const Seen& a, const Seen& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.last != b.last) return a.last > b.last;
    return a.addr < b.addr;
  });

  auto book = List();
  std::vector<model::Contact> contacts = book ? std::move(*book) : std::vector<model::Contact>{};
  // Points into contacts, which must stay unchanged while this map is in use. Where two contacts
  // share an address, emplace keeps the first.
  std::unordered_map<std::string, const model::Contact*> byAddr;
  for (const auto& c : contacts) byAddr.emplace(platform::toLower(platform::trimSpace(c.Email)), &c);

  std::vector<model::Contact> out;
  std::unordered_set<std::string> taken;
  for (const Seen& s : ranked) {
    if (out.size() == kMaxSuggestions) return out;
    std::string key = platform::toLower(s.addr);
    auto it = byAddr.find(key);
    out.push_back(it != byAddr.end() ? *it->second : model::Contact{s.name, s.addr});
    taken.insert(std::move(key));
  }
  for (const auto& c : contacts) {
    if (out.size() == kMaxSuggestions) break;
    // insert reports false for an address already suggested above, and for a repeat within the
    // book.
    if (taken.insert(platform::toLower(platform::trimSpace(c.Email))).second) out.push_back(c);
  }
  return out;
}

}  // namespace kestro::service
