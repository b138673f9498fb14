// The address book behind recipient completion: the contacts folder, with a copy of the last
// listing in the key-value store so that the interface gets its list at once.
#pragma once

#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"

namespace kestro::service {

class Contacts {
 public:
  explicit Contacts(const Context& ctx) : ctx_(ctx) {}
  Contacts(const Contacts&) = delete;
  Contacts& operator=(const Contacts&) = delete;

  Result<std::vector<model::Contact>> List();
  // On a listing error the cached list comes back in *cached as well as the error.
  Result<std::vector<model::Contact>> Refresh(std::vector<model::Contact>* cached = nullptr);
  Status Add(const std::string& name, const std::string& email);
  // Edits or removes a contact in the contacts folder, then refreshes the cache from it.
  Status Update(const std::string& oldEmail, const std::string& name, const std::string& email);
  Status Delete(const std::string& email);
  // Addresses to suggest for recipients: those of the stored messages' senders and recipients
  // (the accounts' own addresses left out), most frequent first, then most recent, named as
  // the address book names them, else as the messages did; then the address book's other
  // contacts in its order. At most kMaxSuggestions. Fails only when the message index cannot
  // be read ("address suggestions: ...").
  Result<std::vector<model::Contact>> Suggestions();
  static constexpr size_t kMaxSuggestions = 5000;

 private:
  const Context& ctx_;
};

}  // namespace kestro::service
