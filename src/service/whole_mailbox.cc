#include "service/whole_mailbox.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "auth/secret_store.h"
#include "mail/imap/client.h"
#include "service/accounts.h"
#include "service/keep_mail.h"
#include "service/store_sink.h"
#include "service/synchronisation.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

// New mail is brought by the synchronisation; a pass now and then fills what it left (more mail
// arrived while away than its window holds).
constexpr auto kPassEvery = std::chrono::hours(1);
// A pass starts this long after what woke it, so that the work the user waits for at that moment
// (the start's first lists, an added account's first synchronisation and its settings) goes first.
constexpr auto kSettle = std::chrono::seconds(2);

}  // namespace

std::vector<std::string> downloadOrder(const std::vector<model::Folder>& folders) {
  std::vector<const model::Folder*> rest;
  std::vector<std::string> out;
  for (const char* special : {"inbox", "sent"})
    for (const auto& f : folders)
      if (!f.NoSelect && f.Special == special) out.push_back(f.Name);
  for (const auto& f : folders)
    if (!f.NoSelect && std::find(out.begin(), out.end(), f.Name) == out.end()) rest.push_back(&f);
  std::stable_sort(rest.begin(), rest.end(), [](const model::Folder* x, const model::Folder* y) {
    return x->Total != y->Total ? x->Total < y->Total : x->Name < y->Name;
  });
  for (const auto* f : rest) out.push_back(f->Name);
  return out;
}

void WholeMailbox::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void WholeMailbox::drop(const std::string& account) {
  std::lock_guard lock(mu_);
  dropped_ = account;
}

bool WholeMailbox::halted(const std::string& account) {
  std::lock_guard lock(mu_);
  return dropped_ == account;
}

void WholeMailbox::run() {
  auth::NoUnlockPrompts quiet;
  const int closingWake = ctx_.closing.subscribe([this] { wake(); });
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kPassEvery, [&] { return woken_ || ctx_.isClosing(); });
      if (ctx_.isClosing()) break;
      woken_ = false;
      dropped_.clear();
    }
    if (ctx_.closing.waitFor(kSettle)) break;
    // Offline, the pass waits for the wake of going online.
    if (ctx_.isOffline()) continue;
    if (pass()) passes_++;
  }
  ctx_.closing.unsubscribe(closingWake);
}

bool WholeMailbox::pass() {
  auto listed = ctx_.kv.ListAccounts();
  if (!listed) {
    ctx_.logFailure("background download: " + listed.error().message());
    return true;
  }
  // One account at a time: the server and the machine are shared with what the user does.
  std::deque<model::Account> queue(listed->begin(), listed->end());
  while (!queue.empty()) {
    // The account of a folder the user opened goes first, even when its turn has passed.
    if (auto opened = sync_.peekOpened()) {
      auto it =
          std::find_if(queue.begin(), queue.end(), [&](const model::Account& a) { return a.ID == opened->first; });
      if (it != queue.end()) {
        std::rotate(queue.begin(), it, std::next(it));
      } else {
        auto known = std::find_if(listed->begin(), listed->end(),
                                  [&](const model::Account& a) { return a.ID == opened->first; });
        if (known != listed->end())
          queue.push_front(*known);
        else
          sync_.takeOpened();  // an account deleted since
      }
    }
    const model::Account a = queue.front();
    queue.pop_front();
    switch (account(a)) {
      case Turn::Stopped:
        return false;
      case Turn::Yielded:
        // Taken up again where it stopped, once the opened folder is whole.
        queue.push_front(a);
        break;
      case Turn::Done:
        break;
    }
  }
  return true;
}

WholeMailbox::Turn WholeMailbox::account(const model::Account& a) {
  // A folder of this account the user opened is this turn's to serve, whatever becomes of it.
  std::optional<std::string> openedFirst;
  if (auto opened = sync_.peekOpened(); opened && opened->first == a.ID) {
    sync_.takeOpened();
    openedFirst = opened->second;
  }
  const auto stopping = [&] { return ctx_.isOffline() || ctx_.isClosing(); };
  if (stopping()) return Turn::Stopped;
  if (halted(a.ID)) return Turn::Done;
  const auto failed = [&](const std::string& folder, const Error& e) {
    ctx_.logFailure("background download of " + a.ID + "/" + folder + ": " + e.message());
    sync_.emitSync(folder, "error", e.message(), true, a);
  };
  auto c = accounts_.creds(a);
  if (!c) {
    failed("", c.error());
    return Turn::Done;
  }
  auto client = mail::imap::Dial(a, *c);
  if (!client) {
    failed("", client.error());
    return Turn::Done;
  }
  // The server's listing, with each folder's count for the order.
  auto folders = client->ListFolders();
  if (!folders) {
    failed("", folders.error());
    client->Close();
    return Turn::Done;
  }
  if (auto st = StoreSink(ctx_.kv, ctx_.mi, ctx_.eml, false, &ctx_.index).saveListing(a.ID, *folders); !st)
    ctx_.logFailure("folders of " + a.ID + ": " + st.error().message());
  const KeepMail keep = keepMailOf(ctx_.kv, a.ID);
  Synchronisation::Tally tally;
  const std::vector<std::string> names = downloadOrder(*folders);
  std::deque<std::string> order(names.begin(), names.end());
  for (const auto& name : names) {
    int64_t total = 0;
    for (const auto& f : *folders)
      if (f.Name == name) total = f.Total;
    if (keep.kind == KeepMail::Kind::Newest) total = std::min(total, keep.n);
    const int64_t held = ctx_.mi.Count(a.ID, name).valueOr(0);
    tally.folders[name] = {std::min(held, total), std::max(held, total)};
  }
  // The folder being downloaded gives way at its next window to a folder the user opens; the
  // folder the user opened is not given way to (that open is taken as served).
  std::string current;
  const auto preempted = [&] {
    auto opened = sync_.peekOpened();
    if (!opened) return false;
    if (*opened == std::pair{a.ID, current}) {
      sync_.takeOpened();
      return false;
    }
    return true;
  };
  const auto putFirst = [&](const std::string& folder) {
    order.erase(std::remove(order.begin(), order.end(), folder), order.end());
    // A folder no longer on the server, or one that cannot hold messages, has nothing to download.
    if (std::find(names.begin(), names.end(), folder) != names.end()) order.push_front(folder);
  };
  if (openedFirst) putFirst(*openedFirst);
  Turn turn = Turn::Done;
  while (!order.empty()) {
    if (auto opened = sync_.peekOpened()) {
      if (opened->first != a.ID) {
        turn = Turn::Yielded;
        break;
      }
      sync_.takeOpened();
      putFirst(opened->second);
    }
    current = order.front();
    order.pop_front();
    auto r = sync_.downloadRest(a, *client, current, keep, tally, [&] { return halted(a.ID) || preempted(); });
    if (r && !*r) {
      if (stopping()) {
        turn = Turn::Stopped;
        break;
      }
      if (halted(a.ID)) break;
      // Given way to an opened folder: this one is taken up again after it.
      order.push_front(current);
      continue;
    }
    if (!r) {
      failed(current, r.error());
      // The connection may be what failed: the next folder gets a fresh one.
      client->Close();
      auto again = mail::imap::Dial(a, *c);
      if (!again) {
        failed("", again.error());
        return Turn::Done;
      }
      *client = std::move(*again);
    }
  }
  client->Close();
  return turn;
}

}  // namespace kestro::service
