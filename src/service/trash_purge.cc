// The 30-day trash purge of the background work.
#include <ctime>
#include <set>

#include "mail/imap/client.h"
#include "service/accounts.h"
#include "service/background.h"
#include "service/mailbox_ops.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

constexpr int kTrashDays = 30;

// The UIDs that have a first-seen record for the account. The records are the fields
// "<account>|<uid>" of the hash "trashseen".
std::set<uint32_t> recordedUIDs(storage::KV& kv, const std::string& account) {
  std::set<uint32_t> out;
  auto all = kv.HGetAll("trashseen");
  if (!all) return out;
  const std::string prefix = account + "|";
  for (const auto& [field, value] : *all) {
    if (field.size() <= prefix.size() || field.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = field.substr(prefix.size());
    if (rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 10) continue;
    const uint64_t uid = std::stoull(rest);
    if (uid <= UINT32_MAX) out.insert(static_cast<uint32_t>(uid));
  }
  return out;
}

}  // namespace

std::chrono::system_clock::time_point trashCutoff(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_mday -= kTrashDays;
  local.tm_isdst = -1;  // the same wall-clock time, across a daylight-saving change too
  const std::time_t back = std::mktime(&local);
  const auto sub = now - std::chrono::system_clock::from_time_t(t);  // keep the sub-second part
  return std::chrono::system_clock::from_time_t(back) + sub;
}

void Background::purgeOldTrash() {
  if (ctx_.isOffline()) return;
  auto accounts = ctx_.kv.ListAccounts();
  if (!accounts) return;
  const auto current = ctx_.clock.now();
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(current.time_since_epoch()).count();
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>(trashCutoff(current).time_since_epoch()).count();
  for (const auto& a : *accounts) {
    const std::string trash = mailbox_.specialFolder(a.ID, "trash");
    if (trash.empty()) continue;
    auto metas = ctx_.mi.AllMetas(a.ID, trash);
    if (!metas) continue;
    // A record whose message has left Trash is cleared, so that it never dates a later message
    // that comes to carry the same UID (after a UIDVALIDITY change, for instance).
    std::set<uint32_t> present;
    for (const auto& m : *metas) present.insert(m.UID);
    for (uint32_t uid : recordedUIDs(ctx_.kv, a.ID))
      if (!present.count(uid)) ctx_.kv.ClearTrashSeen(a.ID, uid);

    bool purged = false;
    for (const auto& m : *metas) {
      const auto seen = ctx_.kv.TrashSeenAt(a.ID, m.UID);
      if (!seen) {
        (void)ctx_.kv.SetTrashSeen(a.ID, m.UID, nowSec);
        continue;
      }
      if (*seen > cutoff) continue;
      if (ctx_.isOffline() || ctx_.isClosing()) return;
      Status st = accounts_.withIMAP(
          a.ID, [&](mail::imap::IMAPClient& c) { return c.DeleteMessagesPermanent(trash, {m.UID}); });
      if (!st) continue;
      mailbox_.dropStored(a.ID, trash, m);
      ctx_.kv.ClearTrashSeen(a.ID, m.UID);
      purged = true;
    }
    if (purged) {
      mailbox_.recountUnread(a.ID, trash);
      ctx_.newMail(a.ID);
    }
  }
}

}  // namespace kestro::service
