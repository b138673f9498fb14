// The Service: the one object behind every bound method. It owns the local stores, the shared
// locks of the core, the callbacks to the shell and the offline switch.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "model/records.h"
#include "model/result.h"

namespace kestro::service {

class Service {
 public:
  // Resolves the data directory and builds the Service there ("data dir: %w" when it can't).
  static Result<std::unique_ptr<Service>> New();
  // Opens the stores in dir in their fixed order; on failure closes what it had opened.
  static Result<std::unique_ptr<Service>> NewAt(const std::string& dir);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops watchers and closes the stores; idempotent.
  void Close();

  void SetOffline(bool offline);
  bool IsOffline() const;

  const std::string& dataDirPath() const { return dataDir_; }

  // Set by the shell before the Service is published; each may be empty.
  std::function<void(const std::string& accountID)> OnNewMail;
  std::function<void()> OnContactsChanged;
  std::function<void(const model::SyncEvent&)> OnSyncEvent;

 private:
  explicit Service(std::string dir);

  std::string dataDir_;
  mutable std::shared_mutex offlineMu_;
  bool offline_ = false;
  std::once_flag closeOnce_;
};

// The identifier-safe form of a text: a-z and 0-9 kept, "-", ".", "@", "_" become "-",
// everything else dropped, "-" trimmed at both ends.
std::string slug(std::string_view text);

}  // namespace kestro::service
