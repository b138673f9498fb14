/*
 * Runs the recurring work of the service on threads that belong to one task group: periodic loops,
 * a check at start and a watcher for the inbox of each account. The loops sleep until their period
 * ends or the service is closing, while a watcher runs until its stop signal is closed. Closing
 * must be announced before stop() and wait(), because stop() ends the watchers but only wakes the
 * loops, which then look at the closing flag themselves.
 */
#include "service/background.h"

#include <algorithm>
#include <ctime>

#include "auth/secret_store.h"
#include "mail/imap/client.h"
#include "service/accounts.h"
#include "service/contacts.h"
#include "service/index_repair.h"
#include "service/synchronisation.h"
#include "service/whole_mailbox.h"
#include "storage/backup.h"
#include "storage/eml_store.h"
#include "storage/kv.h"

namespace kestro::service {

Background::Background(const Context& ctx, Accounts& accounts, MailboxOps& mailbox, Contacts& contacts,
                       SearchIndexUpkeep& searchIndex, Synchronisation& sync)
    : ctx_(ctx),
      accounts_(accounts),
      mailbox_(mailbox),
      contacts_(contacts),
      searchIndex_(searchIndex),
      sync_(sync),
      whole_(std::make_unique<WholeMailbox>(ctx, accounts, sync)),
      syncIntervalMin_(std::max<int64_t>(0, ctx.kv.GetSyncIntervalMin())) {}

// The threads use this object's members, so they must have ended before those are destroyed.
Background::~Background() {
  stop();
  wait();
}

void Background::stop() {
  stopAllWatchers();
  pollCv_.notify_all();
  whole_->wake();
}

void Background::wait() {
  loops_.wait();
}

// The loops start once, but the part below runs on every call: startWatcher passes over accounts
// already watched, so calling this again only adds the watchers that are lacking.
void Background::StartWatchers() {
  if (loopsForbidden_) return;
  std::call_once(startOnce_, [this] {
    loops_.spawn([this] {
      auth::NoUnlockPrompts quiet;
      contactsSyncLoop();
    });
    loops_.spawn([this] {
      auth::NoUnlockPrompts quiet;
      syncPollLoop();
    });
    loops_.spawn([this] {
      auth::NoUnlockPrompts quiet;
      trashPurgeLoop();
    });
    loops_.spawn([this] { backupLoop(); });
    loops_.spawn([this] { whole_->run(); });
    loops_.spawn([this] {
      // Before the search check: a process killed while writing a raw file left its temporary.
      (void)ctx_.eml.RemoveLeftovers();
      searchIndex_.check();
    });
  });
  auto accounts = ctx_.kv.ListAccounts();
  if (!accounts) return;
  for (const auto& a : *accounts) startWatcher(a);
}

void Background::startWatcher(const model::Account& a) {
  if (loopsForbidden_ || ctx_.isOffline() || ctx_.isClosing()) return;
  // A new account, or back online: its folders' rest is downloaded too.
  whole_->wake();
  std::lock_guard lock(watchMu_);
  // Checked and entered under one lock, so two calls at the same time can't start two watchers for
  // one account.
  if (watchers_.count(a.ID)) return;
  // Shared by the map and the thread: stopWatcher erases the entry at once, while the thread may
  // need the signal a little longer.
  auto stop = std::make_shared<mail::imap::StopSignal>();
  watchers_[a.ID] = stop;
  loops_.spawn([this, a, stop] {
    auth::NoUnlockPrompts quiet;
    const std::string id = a.ID;
    // Reads the record again whenever a login is needed, so a changed one is used without
    // restarting the watcher, and a deleted account gives an error instead of a login.
    mail::imap::CredsFunc credsFn = [this, id]() -> Result<mail::imap::Creds> {
      auto fresh = ctx_.kv.GetAccount(id);
      if (!fresh) return fresh.error();
      return accounts_.creds(*fresh);
    };
    mail::imap::WatchIdle(
        a, credsFn, "INBOX",
        [this, id] {
          // A superseded synchronisation brought nothing in: the one that supersedes it reports.
          auto ran = sync_.syncFolderIfNewest(id, "INBOX");
          if (ran && *ran) ctx_.newMail(id);
        },
        *stop);
  });
}

// Closes the signal without waiting for the thread to end. As the entry is gone, startWatcher can
// begin a new watcher for the same account straight away.
void Background::stopWatcher(const std::string& account) {
  whole_->drop(account);
  std::lock_guard lock(watchMu_);
  auto it = watchers_.find(account);
  if (it == watchers_.end()) return;
  it->second->close();
  watchers_.erase(it);
}

void Background::stopAllWatchers() {
  std::lock_guard lock(watchMu_);
  for (auto& [id, stop] : watchers_) stop->close();
  watchers_.clear();
}

size_t Background::watcherCount() {
  std::lock_guard lock(watchMu_);
  return watchers_.size();
}

int64_t Background::GetSyncInterval() {
  std::lock_guard lock(pollMu_);
  return syncIntervalMin_;
}

// The new interval applies in memory before it is written, so it holds for this run even when the
// returned status is a failure. Zero, or anything below it, turns polling off.
Status Background::SetSyncInterval(int64_t minutes) {
  if (minutes < 0) minutes = 0;
  {
    std::lock_guard lock(pollMu_);
    syncIntervalMin_ = minutes;
    pollReset_ = true;
  }
  auto st = ctx_.kv.SetSyncIntervalMin(minutes);
  pollCv_.notify_all();
  return st;
}

void Background::syncPollLoop() {
  std::unique_lock lock(pollMu_);
  while (!ctx_.isClosing()) {
    const int64_t minutes = syncIntervalMin_;
    // With polling off the loop still wakes every 60 minutes, but then syncs nothing.
    const auto wait = ctx_.clock.minute() * (minutes > 0 ? minutes : 60);
    pollReset_ = false;
    const bool woken = pollCv_.wait_for(lock, wait, [&] { return pollReset_ || ctx_.isClosing(); });
    if (ctx_.isClosing()) return;
    // A changed interval starts a whole new period: going from 15 minutes to 5 after 10 minutes of
    // waiting polls 5 minutes from now, not at once.
    if (woken) continue;
    const int64_t now = syncIntervalMin_;
    // A sync can take long, and GetSyncInterval and SetSyncInterval need this lock meanwhile.
    lock.unlock();
    if (now > 0 && !ctx_.isOffline()) pollAllInboxes();
    pollPeriods_++;
    lock.lock();
  }
}

void Background::pollAllInboxes() {
  auto accounts = ctx_.kv.ListAccounts();
  if (!accounts) return;
  for (const auto& a : *accounts) {
    // Asked before each account, so that going offline or closing ends the round after the current
    // one. An account whose sync fails is passed over and tried again next period.
    if (ctx_.isOffline() || ctx_.isClosing()) return;
    if (sync_.SyncAccount(a.ID).ok()) ctx_.newMail(a.ID);
  }
}

void Background::trashPurgeLoop() {
  do {
    // Runs at the start and then every 6 hours, until waitFor reports that the service is closing.
    purgeOldTrash();
  } while (!ctx_.closing.waitFor(ctx_.clock.minute() * 360));
}

void Background::backupLoop() {
  do {
    const std::time_t now = std::chrono::system_clock::to_time_t(ctx_.clock.now());
    std::tm local{};
    // The local date names the day's copy, so a new one falls due after local midnight. The two
    // stores are tried separately: a failure with one is logged and the other is still copied.
    localtime_r(&now, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    for (const char* store : {"/kv.db", "/messages.db"})
      if (auto st = storage::BackupDaily(ctx_.dataDir + store, ctx_.dataDir + "/backups", day); !st)
        ctx_.logFailure("backup: " + st.error().message());
    // Looked at every hour; a copy is made once a day.
  } while (!ctx_.closing.waitFor(ctx_.clock.minute() * 60));
}

void Background::contactsSyncLoop() {
  do {
    (void)contacts_.Refresh();
  } while (!ctx_.closing.waitFor(ctx_.clock.minute() * 720));
}

}  // namespace kestro::service
