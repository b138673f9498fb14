/*
 * Watches one mailbox with IMAP IDLE and calls back when messages arrive or go. WatchIdle runs
 * idleOnce again and again on its caller's thread, with a pause after a failure, until the
 * StopSignal closes or the sign-in has to be renewed. StopSignal is the shared state: closing it
 * wakes the pause through a condition variable and breaks a blocking connection through a
 * subscribed callback. Those callbacks run with its mutex held, so they must not call subscribe,
 * unsubscribe, waitFor or close on the same signal.
 */
#include <atomic>

#include "mail/imap/client.h"

namespace kestro::mail::imap {

void StopSignal::close() {
  std::lock_guard<std::mutex> lock(mu_);
  // The exchange lets just the first close() run the callbacks; later calls return here.
  if (closed_.exchange(true)) return;
  cv_.notify_all();
  // Called under the lock so that unsubscribe() guarantees no callback is still running.
  for (auto& [id, f] : subs_) f();
}

bool StopSignal::waitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // True means the signal closed, at once if it already was; false means the whole time passed.
  return cv_.wait_for(lock, d, [&] { return closed_.load(); });
}

int StopSignal::subscribe(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  // A subscriber that comes after close() would never be called by it, so it is called here. It is
  // still stored, which keeps the returned id valid for unsubscribe().
  if (closed_.load()) f();
  int id = ++nextID_;
  subs_[id] = std::move(f);
  return id;
}

void StopSignal::unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  subs_.erase(id);
}

namespace {

// Unsubscribes when the connection's life ends.
struct Subscription {
  StopSignal& stop;
  int id;
  ~Subscription() { stop.unsubscribe(id); }
};

}  // namespace

// Runs one connection from sign-in to its end. An ok status is returned just when stop is closed;
// anything else that ends the connection comes back as an error, which WatchIdle answers with a
// retry. Failures after a stop count as a normal end, since the interrupt itself makes the pending
// call fail.
Status idleOnce(const model::Account& account, const CredsFunc& creds, const std::string& mailbox,
                const std::function<void()>& onChange, StopSignal& stop, const IdleTimings& t) {
  auto c = creds();
  if (!c) return c.error();

  // The notification queue of capacity one: a pending notification absorbs later ones.
  std::atomic<bool> pending{false};
  bool armed = false;  // the selection's own EXISTS is not a change
  Session session(t.session);
  session.setUntaggedHandler([&](const UntaggedData& d) {
    if (!armed) return;
    if (std::holds_alternative<ExistsData>(d) || std::holds_alternative<ExpungeData>(d)) pending.store(true);
  });
  // Declared after session, so it is destroyed first: unsubscribe() waits for a running close(),
  // and no callback can touch a session that is gone.
  Subscription sub{stop, stop.subscribe([&session] { session.conn().interrupt(); })};

  // Checked before the cast to 16 bits, which would turn 66529 into 993.
  if (account.IMAPPort <= 0 || account.IMAPPort > 65535) return Error("invalid port");
  auto conn = session.connect(account.IMAPHost, static_cast<uint16_t>(account.IMAPPort));
  if (!conn) {
    if (stop.closed()) return {};
    return conn.error();
  }
  auto a = authenticate(session, *c, account);
  if (!a) {
    session.close();
    if (stop.closed()) return {};
    return a.error();
  }
  auto sel = session.select(mailbox);
  if (!sel) {
    session.close();
    if (stop.closed()) return {};
    return sel.error();
  }
  armed = true;

  for (;;) {
    if (stop.closed()) {
      session.close();
      return {};
    }
    auto started = session.idleStart();
    if (!started) {
      session.close();
      if (stop.closed()) return {};
      return started.error();
    }
    if (t.onIdling) t.onIdling();
    auto waited = session.idleWait(Clock::now() + t.renew, [&] { return pending.load(); });
    if (!waited) {
      session.close();
      if (stop.closed()) return {};
      return waited.error();
    }
    // After an interrupt the connection is no longer usable for a polite DONE; after a wake-up or
    // the renewal deadline, IDLE must be ended before another command is sent.
    if (*waited != Session::IdleEnd::Interrupted) (void)session.idleDone();
    if (stop.closed()) {
      session.close();
      return {};
    }
    // Changes may also be reported while DONE is being answered, so pending is read again even
    // when the wait ended at its deadline. It is cleared before the callback, so a change noted
    // during onChange() is kept for the next pass.
    if (*waited == Session::IdleEnd::Woken || pending.load()) {
      pending.store(false);
      onChange();
    }
  }
}

void WatchIdle(const model::Account& account, const CredsFunc& creds, const std::string& mailbox,
               const std::function<void()>& onChange, StopSignal& stop, const IdleTimings& t) {
  while (!stop.closed()) {
    auto s = idleOnce(account, creds, mailbox, onChange, stop, t);
    // A sign-in that only the user can renew ends the watcher instead of asking every 30 s.
    if (!s && s.error().is(errc::kReauth)) return;
    // The pause ends early when stop closes, so closing never has to wait out the retry time.
    if (!s && stop.waitFor(t.retry)) return;
  }
}

}  // namespace kestro::mail::imap
