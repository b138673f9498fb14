#include "mail/imap/client.h"
#include "service/service.h"
#include "storage/eml_store.h"
#include "storage/kv.h"

namespace kestro::service {

void Service::StartWatchers() {
  if (loopsForbidden_) return;
  std::call_once(bgOnce_, [this] {
    loops_.spawn([this] { contactsSyncLoop(); });
    loops_.spawn([this] { syncPollLoop(); });
    loops_.spawn([this] { trashPurgeLoop(); });
    loops_.spawn([this] {
      // Before the search check: a process killed while writing a raw file left its temporary.
      (void)eml_->RemoveLeftovers();
      checkSearchIndex();
    });
  });
  auto accounts = kv_->ListAccounts();
  if (!accounts) return;
  for (const auto& a : *accounts) startWatcher(a);
}

void Service::startWatcher(const model::Account& a) {
  if (loopsForbidden_ || IsOffline() || closing_->closed()) return;
  std::lock_guard lock(watchMu_);
  if (watchers_.count(a.ID)) return;
  auto stop = std::make_shared<mail::imap::StopSignal>();
  watchers_[a.ID] = stop;
  loops_.spawn([this, a, stop] {
    const std::string id = a.ID;
    mail::imap::CredsFunc credsFn = [this, id]() -> Result<mail::imap::Creds> {
      auto fresh = kv_->GetAccount(id);
      if (!fresh) return fresh.error();
      return creds(*fresh);
    };
    mail::imap::WatchIdle(
        a, credsFn, "INBOX",
        [this, id] {
          // A superseded synchronisation brought nothing in: the one that supersedes it reports.
          auto ran = syncFolderIfNewest(id, "INBOX");
          if (ran && *ran && OnNewMail) OnNewMail(id);
        },
        *stop);
  });
}

void Service::stopWatcher(const std::string& account) {
  std::lock_guard lock(watchMu_);
  auto it = watchers_.find(account);
  if (it == watchers_.end()) return;
  it->second->close();
  watchers_.erase(it);
}

void Service::stopAllWatchers() {
  std::lock_guard lock(watchMu_);
  for (auto& [id, stop] : watchers_) stop->close();
  watchers_.clear();
}

size_t Service::watcherCount() {
  std::lock_guard lock(watchMu_);
  return watchers_.size();
}

int64_t Service::GetSyncInterval() {
  std::lock_guard lock(pollMu_);
  return syncIntervalMin_;
}

Status Service::SetSyncInterval(int64_t minutes) {
  if (minutes < 0) minutes = 0;
  {
    std::lock_guard lock(pollMu_);
    syncIntervalMin_ = minutes;
    pollReset_ = true;
  }
  auto st = kv_->SetSyncIntervalMin(minutes);
  pollCv_.notify_all();
  return st;
}

void Service::syncPollLoop() {
  std::unique_lock lock(pollMu_);
  while (!closing_->closed()) {
    const int64_t minutes = syncIntervalMin_;
    const auto wait = minute_.load() * (minutes > 0 ? minutes : 60);
    pollReset_ = false;
    const bool woken = pollCv_.wait_for(lock, wait, [&] { return pollReset_ || closing_->closed(); });
    if (closing_->closed()) return;
    if (woken) continue;
    const int64_t now = syncIntervalMin_;
    lock.unlock();
    if (now > 0 && !IsOffline()) pollAllInboxes();
    pollPeriods_++;
    lock.lock();
  }
}

void Service::pollAllInboxes() {
  auto accounts = kv_->ListAccounts();
  if (!accounts) return;
  for (const auto& a : *accounts) {
    if (IsOffline() || closing_->closed()) return;
    if (SyncAccount(a.ID).ok() && OnNewMail) OnNewMail(a.ID);
  }
}

void Service::trashPurgeLoop() {
  do {
    purgeOldTrash();
  } while (!closing_->waitFor(minute_.load() * 360));
}

void Service::contactsSyncLoop() {
  do {
    (void)RefreshContacts();
  } while (!closing_->waitFor(minute_.load() * 720));
}

}  // namespace kestro::service
