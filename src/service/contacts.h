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

 private:
  const Context& ctx_;
};

}  // namespace kestro::service
