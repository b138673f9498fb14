#include "service/context.h"

#include <iostream>

#include "mail/imap/client.h"

namespace kestro::service {

bool Context::isClosing() const {
  return closing.closed();
}

void Context::logFailure(const std::string& text) const {
  // One line per failure even when several parts log at once.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cerr << "kestro: " << text << std::endl;
}

}  // namespace kestro::service
