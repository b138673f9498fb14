#include "service/service.h"

#include <unicode/unistr.h>

namespace kestro::service {

Service::Service(std::string dir) : dataDir_(std::move(dir)) {}

Service::~Service() { Close(); }

Result<std::unique_ptr<Service>> Service::New() { return Error("data dir: not available yet"); }

Result<std::unique_ptr<Service>> Service::NewAt(const std::string& dir) {
  return std::unique_ptr<Service>(new Service(dir));
}

void Service::Close() {
  std::call_once(closeOnce_, [] {});
}

void Service::SetOffline(bool offline) {
  std::unique_lock lock(offlineMu_);
  offline_ = offline;
}

bool Service::IsOffline() const {
  std::shared_lock lock(offlineMu_);
  return offline_;
}

std::string slug(std::string_view text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  std::string out;
  for (unsigned char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else if (c == '-' || c == '.' || c == '@' || c == '_')
      out += '-';
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

}  // namespace kestro::service
