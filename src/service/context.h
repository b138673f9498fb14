// What the parts of the Service share: the local stores, the shell's hooks, the clock of the
// background work, the offline switch and the signal that the Service is closing. The Service
// owns all of it; the parts hold this by reference for as long as the Service lives.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "model/records.h"
#include "service/tombstones.h"

namespace kestro::storage {
class KV;
class MsgIndex;
class EMLStore;
}  // namespace kestro::storage
namespace kestro::search {
class Index;
}  // namespace kestro::search
namespace kestro::mail::imap {
class StopSignal;
}  // namespace kestro::mail::imap

namespace kestro::service {

// Set by the shell before the Service is published; each may be empty.
struct ShellHooks {
  std::function<void(const std::string& accountID)> OnNewMail;
  std::function<void()> OnContactsChanged;
  std::function<void(const model::SyncEvent&)> OnSyncEvent;
};

// Time as the background work sees it: the wall clock for the 30-day rule and the sign-in's
// token times, and the length of one minute for the loop periods (polling interval, 6-hour
// purge, 12-hour contacts refresh). Tests shrink both so that days and hours pass in
// milliseconds.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  void set(std::function<TimePoint()> now) {
    std::lock_guard lock(mu_);
    now_ = std::move(now);
  }
  TimePoint now() {
    std::lock_guard lock(mu_);
    return now_ ? now_() : std::chrono::system_clock::now();
  }
  void setMinute(std::chrono::milliseconds minute) { minute_ = minute; }
  std::chrono::milliseconds minute() const { return minute_.load(); }

 private:
  std::mutex mu_;
  std::function<TimePoint()> now_;
  std::atomic<std::chrono::milliseconds> minute_{std::chrono::minutes(1)};
};

// Offline: synchronisations do nothing, server-side changes are refused, watchers stop.
class OfflineSwitch {
 public:
  void set(bool offline) {
    std::unique_lock lock(mu_);
    offline_ = offline;
  }
  bool on() const {
    std::shared_lock lock(mu_);
    return offline_;
  }

 private:
  mutable std::shared_mutex mu_;
  bool offline_ = false;
};

struct Context {
  storage::KV& kv;
  storage::MsgIndex& mi;
  storage::EMLStore& eml;
  search::Index& index;
  const ShellHooks& hooks;
  Clock& clock;
  const OfflineSwitch& offline;
  mail::imap::StopSignal& closing;
  Tombstones& gone;
  const std::string& dataDir;

  bool isOffline() const { return offline.on(); }
  bool isClosing() const;
  void newMail(const std::string& account) const {
    if (hooks.OnNewMail) hooks.OnNewMail(account);
  }
  void contactsChanged() const {
    if (hooks.OnContactsChanged) hooks.OnContactsChanged();
  }
  // A failure that must not stop the operation at hand but must not vanish either.
  void logFailure(const std::string& text) const;
};

}  // namespace kestro::service
