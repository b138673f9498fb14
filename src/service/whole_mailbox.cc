#include "service/whole_mailbox.h"

#include <algorithm>
#include <deque>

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
  auto accounts = ctx_.kv.ListAccounts();
  if (!accounts) {
    ctx_.logFailure("background download: " + accounts.error().message());
    return true;
  }
  // One account at a time: the server and the machine are shared with what the user does.
  for (const auto& a : *accounts)
    if (!account(a)) return false;
  return true;
}

bool WholeMailbox::account(const model::Account& a) {
  const auto stopping = [&] { return ctx_.isOffline() || ctx_.isClosing(); };
  if (stopping()) return false;
  if (halted(a.ID)) return true;
  const auto failed = [&](const std::string& folder, const Error& e) {
    ctx_.logFailure("background download of " + a.ID + "/" + folder + ": " + e.message());
    sync_.emitSync(folder, "error", e.message(), true, a);
  };
  auto c = accounts_.creds(a);
  if (!c) {
    failed("", c.error());
    return true;
  }
  auto client = mail::imap::Dial(a, *c);
  if (!client) {
    failed("", client.error());
    return true;
  }
  // The server's listing, with each folder's count for the order.
  auto folders = client->ListFolders();
  if (!folders) {
    failed("", folders.error());
    client->Close();
    return true;
  }
  if (auto st = StoreSink(ctx_.kv, ctx_.mi, ctx_.eml, false, &ctx_.index).saveListing(a.ID, *folders); !st)
    ctx_.logFailure("folders of " + a.ID + ": " + st.error().message());
  const KeepMail keep = keepMailOf(ctx_.kv, a.ID);
  Synchronisation::Tally tally;
  std::deque<std::string> order;
  for (const auto& name : downloadOrder(*folders)) {
    order.push_back(name);
    int64_t total = 0;
    for (const auto& f : *folders)
      if (f.Name == name) total = f.Total;
    if (keep.kind == KeepMail::Kind::Newest) total = std::min(total, keep.n);
    const int64_t held = ctx_.mi.Count(a.ID, name).valueOr(0);
    tally.folders[name] = {std::min(held, total), std::max(held, total)};
  }
  bool whole = true;
  while (!order.empty()) {
    if (auto opened = sync_.takeOpened(); opened && opened->first == a.ID) {
      auto it = std::find(order.begin(), order.end(), opened->second);
      if (it != order.end()) {
        order.erase(it);
        order.push_front(opened->second);
      }
    }
    const std::string folder = order.front();
    order.pop_front();
    auto r = sync_.downloadRest(a, *client, folder, keep, tally, [&] { return halted(a.ID); });
    if (r && !*r) {
      whole = false;
      break;
    }
    if (!r) {
      failed(folder, r.error());
      // The connection may be what failed: the next folder gets a fresh one.
      client->Close();
      auto again = mail::imap::Dial(a, *c);
      if (!again) {
        failed("", again.error());
        return true;
      }
      *client = std::move(*again);
    }
  }
  client->Close();
  return whole || !stopping();
}

}  // namespace kestro::service
