/*
 * Changes messages and folders on the IMAP server first and, once that succeeds, brings the local
 * side into line: raw files, message index, search index and the recorded folder counts. Flag
 * changes run through changeFlag, which queues them while offline; moves and deletions run through
 * takeAway and are refused offline. Creating, renaming or deleting a folder ends by saving a fresh
 * folder listing over the same connection. Renaming and deleting also hold the lock from
 * sync_.exclusive() throughout.
 */
#include "service/mailbox_ops.h"

#include <algorithm>

#include "mail/imap/client.h"
#include "platform/text.h"
#include "search/index.h"
#include "service/accounts.h"
#include "service/store_sink.h"
#include "service/syncing.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

Error offlineMove() {
  return Error("nu poți muta mesaje în mod offline", std::string(errc::kOfflineMove));
}
Error offlineDelete() {
  return Error("nu poți șterge mesaje în mod offline", std::string(errc::kOfflineDelete));
}

// The folder's recorded count without the messages that just left it, so that the list's head
// never shows more on the server than in the list until the next listing.
void lowerTotal(storage::KV& kv, const std::string& account, const std::string& folder, int64_t gone) {
  auto folders = kv.ListFolders(account);
  if (!folders) return;
  for (auto& f : *folders) {
    if (f.Name != folder) continue;
    // Stops at zero, since the recorded count may be older than the removal: a total of 3 with 5
    // messages gone becomes 0, not -2.
    f.Total = std::max<int64_t>(0, f.Total - gone);
    (void)kv.SaveFolder(account, f);
    return;
  }
}

}  // namespace

// Gives the first folder with the tag. An empty text stands both for no such folder and for a
// folder list that could not be read.
std::string MailboxOps::specialFolder(const std::string& account, const std::string& tag) {
  auto folders = ctx_.kv.ListFolders(account);
  if (!folders) return {};
  for (const auto& f : *folders)
    if (f.Special == tag) return f.Name;
  return {};
}

std::string MailboxOps::trashFolder(const std::string& account) {
  return specialFolder(account, "trash");
}

// The row is read before it is deleted because it alone holds the path of the raw file. Without a
// row, both index deletions are still tried. Failures are ignored, as the message has already left
// the folder on the server.
void MailboxOps::dropLocal(const std::string& account, const std::string& folder, uint32_t uid) {
  auto m = ctx_.mi.Get(account, folder, uid);
  if (m && !m->Path.empty()) (void)storage::EMLStore::Remove(m->Path);
  (void)ctx_.mi.Delete(account, folder, uid);
  (void)ctx_.index.Delete(account, folder, uid);
}

// As dropLocal, for a caller that already holds the row and so needs no lookup for the path.
void MailboxOps::dropStored(const std::string& account, const std::string& folder, const model::MessageMeta& m) {
  if (!m.Path.empty()) (void)storage::EMLStore::Remove(m.Path);
  (void)ctx_.mi.Delete(account, folder, m.UID);
  (void)ctx_.index.Delete(account, folder, m.UID);
}

// Counts the stored rows afresh instead of adding or subtracting one, so marking the same message
// seen twice cannot skew the number. It has to run after the rows have changed. If the rows or the
// folder list cannot be read, the recorded count stays as it was.
void MailboxOps::recountUnread(const std::string& account, const std::string& folder) {
  auto metas = ctx_.mi.AllMetas(account, folder);
  if (!metas) return;
  int64_t unread = 0;
  for (const auto& m : *metas)
    if (!m.Seen) unread++;
  auto folders = ctx_.kv.ListFolders(account);
  if (!folders) return;
  for (auto& f : *folders) {
    if (f.Name != folder) continue;
    f.Unread = unread;
    (void)ctx_.kv.SaveFolder(account, f);
    return;
  }
}

// The row is touched only after the change was queued or the server took it, so an error leaves
// the local state as it was. The member pointer field picks which mark of the row is set and has
// to match flag, as in the two callers below.
Status MailboxOps::changeFlag(const std::string& account, const std::string& folder, uint32_t uid,
                              const std::string& flag, bool value, bool model::MessageMeta::*field) {
  if (ctx_.isOffline()) {
    // Kept until the folder's next synchronisation sends it, so that it is not overwritten.
    if (auto st = ctx_.kv.QueueFlag(account, folder, uid, flag, value); !st) return st;
  } else {
    Status st =
        accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) { return c.storeFlag(folder, uid, flag, value); });
    if (!st) return st;
    // The server now has the newest value. A change queued earlier while offline, say seen, would
    // otherwise be sent at the next synchronisation and undo an unseen set here.
    ctx_.kv.UnqueueFlag(account, folder, uid, flag);
  }
  // A message without a local row is no error, since the server or the queue already has the
  // change.
  auto m = ctx_.mi.Get(account, folder, uid);
  if (m) {
    (*m).*field = value;
    sync_.indexMeta(std::move(*m));
  }
  recountUnread(account, folder);
  return {};
}

Status MailboxOps::MarkSeen(const std::string& account, const std::string& folder, uint32_t uid, bool seen) {
  return changeFlag(account, folder, uid, "\\Seen", seen, &model::MessageMeta::Seen);
}

Status MailboxOps::SetFlagged(const std::string& account, const std::string& folder, uint32_t uid, bool flagged) {
  return changeFlag(account, folder, uid, "\\Flagged", flagged, &model::MessageMeta::Flagged);
}

// The frame shared by moves and deletions: op does the server's part and must return an error
// unless the messages really left the folder, because success drops their local copies. The uids
// are entered in ctx_.gone before op starts, so they are already marked while the server works. A
// failure takes the marks back; success leaves them in place.
Status MailboxOps::takeAway(const std::string& account, const std::string& folder, const std::vector<uint32_t>& uids,
                            const std::function<Status()>& op) {
  ctx_.gone.add(account, folder, uids);
  Status st = op();
  if (!st) {
    ctx_.gone.remove(account, folder, uids);
    return st;
  }
  // The rows go before recountUnread, which counts whatever rows remain.
  for (uint32_t uid : uids) dropLocal(account, folder, uid);
  lowerTotal(ctx_.kv, account, folder, static_cast<int64_t>(uids.size()));
  recountUnread(account, folder);
  return {};
}

Result<std::vector<uint32_t>> MailboxOps::MoveMessage(const std::string& account, const std::string& from,
                                                      const std::string& to, uint32_t uid) {
  if (ctx_.isOffline()) return offlineMove();
  // Without this early return, takeAway would drop the local copy of a message that stays in its
  // folder.
  if (from == to) return std::vector<uint32_t>{uid};
  // Filled by the client during the server call, so it is returned only after takeAway reports
  // success.
  std::vector<uint32_t> moved;
  Status st = takeAway(account, from, {uid}, [&] {
    return accounts_.withIMAP(account,
                              [&](mail::imap::IMAPClient& c) { return c.MoveMessages(from, to, {uid}, &moved); });
  });
  if (!st) return st.error();
  return moved;
}

// Between two accounts a move is a copy followed by a deletion. The copy comes first, so a failed
// upload leaves the source untouched; if the deletion fails, the message exists in both accounts,
// which the error text tells the user.
Status MailboxOps::MoveMessageAcross(const std::string& fromAccount, const std::string& fromFolder, uint32_t uid,
                                     const std::string& toAccount, const std::string& toFolder) {
  if (fromAccount == toAccount) {
    auto moved = MoveMessage(fromAccount, fromFolder, toFolder, uid);
    if (!moved) return moved.error();
    return {};
  }
  if (ctx_.isOffline()) return offlineMove();
  auto m = ctx_.mi.Get(fromAccount, fromFolder, uid);
  if (!m) return m.error();
  // The upload is made from the local raw file, so a message whose body is not stored here cannot
  // cross accounts.
  auto raw = storage::EMLStore::Read(m->Path);
  if (!raw) return Error::wrap("mesajul nu este descărcat local", raw.error());
  Status st = accounts_.withIMAP(
      toAccount, [&](mail::imap::IMAPClient& c) { return c.AppendRaw(toFolder, *raw, m->Seen, m->Flagged); });
  if (!st) return Error::wrap("copiere în contul destinație", st.error());
  st = takeAway(fromAccount, fromFolder, {uid}, [&] {
    return accounts_.withIMAP(fromAccount,
                              [&](mail::imap::IMAPClient& c) { return c.DeleteMessagesPermanent(fromFolder, {uid}); });
  });
  if (!st) return Error::wrap("ștergere din contul sursă (mesajul a fost copiat)", st.error());
  // Nothing is stored locally for the destination here; the copy shows up there through this
  // synchronisation.
  sync_.syncLater(toAccount, toFolder);
  return {};
}

Result<std::vector<uint32_t>> MailboxOps::DeleteMessage(const std::string& account, const std::string& folder,
                                                        uint32_t uid) {
  if (ctx_.isOffline()) return offlineDelete();
  const std::string trash = specialFolder(account, "trash");
  // Deleting means moving to the trash, except when the account has none or the message already
  // lies in it; then it is removed for good. The uids returned are those of the move, and an empty
  // list follows a permanent deletion.
  if (!trash.empty() && trash != folder) return MoveMessage(account, folder, trash, uid);
  Status st = takeAway(account, folder, {uid}, [&] {
    return accounts_.withIMAP(account,
                              [&](mail::imap::IMAPClient& c) { return c.DeleteMessagesPermanent(folder, {uid}); });
  });
  if (!st) return st.error();
  return std::vector<uint32_t>{};
}

Result<std::vector<uint32_t>> MailboxOps::DeleteMessages(const std::string& account, const std::string& folder,
                                                         const std::vector<uint32_t>& uids) {
  // Checked before the offline test, so an empty request succeeds in either mode.
  if (uids.empty()) return std::vector<uint32_t>{};
  if (ctx_.isOffline()) return offlineDelete();
  const std::string trash = specialFolder(account, "trash");
  std::vector<uint32_t> moved;
  // All uids go through a single server operation, so the local copies are dropped together or not
  // at all.
  Status st = takeAway(account, folder, uids, [&] {
    return accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) {
      if (!trash.empty() && trash != folder) return c.MoveMessages(folder, trash, uids, &moved);
      return c.DeleteMessagesPermanent(folder, uids);
    });
  });
  if (!st) return st.error();
  return moved;
}

Result<std::vector<uint32_t>> MailboxOps::ArchiveMessage(const std::string& account, const std::string& folder,
                                                         uint32_t uid) {
  const std::string archive = specialFolder(account, "archive");
  if (archive.empty()) return Error("contul nu are folder de arhivă");
  // MoveMessage brings the offline refusal, and a message already in the archive comes back with
  // its own uid.
  return MoveMessage(account, folder, archive, uid);
}

Status MailboxOps::EmptyFolder(const std::string& account, const std::string& folder) {
  if (ctx_.isOffline()) return Error("nu poți goli folderul în mod offline", std::string(errc::kOfflineEmptyFolder));
  // The local uids tell takeAway which copies to drop; the server gets no list and is asked to
  // empty the folder as a whole. It is therefore asked even when no message is stored here.
  auto uids = ctx_.mi.UIDs(account, folder);
  if (!uids) return uids.error();
  return takeAway(account, folder, *uids, [&] {
    return accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) { return c.EmptyFolder(folder); });
  });
}

Status MailboxOps::CreateFolder(const std::string& account, const std::string& name) {
  if (ctx_.isOffline()) return Error("nu poți crea foldere în mod offline", std::string(errc::kOfflineCreateFolder));
  const std::string clean(platform::trimSpace(name));
  if (clean.empty()) return Error("numele folderului e gol");
  return accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) -> Status {
    // The client turns the typed name into the server's path, which is what CreateFolder needs.
    auto path = c.folderPath(clean);
    if (!path) return path.error();
    Status st = c.CreateFolder(*path);
    if (!st) return st;
    return saveListing(account, c);
  });
}

// Works on the caller's open client, so it runs inside the same withIMAP call as the change it
// records. An error here comes after the server has already made that change.
Status MailboxOps::saveListing(const std::string& account, mail::imap::IMAPClient& c) {
  auto folders = c.ListFolders();
  if (!folders) return folders.error();
  return StoreSink(ctx_.kv, ctx_.mi, ctx_.eml, false, &ctx_.index).saveListing(account, *folders);
}

// The folder as the user may change it: listed, and neither the inbox nor a special folder.
Result<model::Folder> MailboxOps::ownFolder(const std::string& account, const std::string& folder) {
  auto folders = ctx_.kv.ListFolders(account);
  if (!folders) return folders.error();
  for (const auto& f : *folders) {
    if (f.Name != folder) continue;
    // The inbox is also recognised by its name in any letter case, so "INBOX" is protected even
    // when the listing gives it no special mark.
    if (!f.Special.empty() || mail::imap::asciiLower(f.Name) == "inbox")
      return Error("folderele speciale nu pot fi redenumite sau șterse", std::string(errc::kSpecialFolder));
    return f;
  }
  return Error("folderul " + folder + " nu există");
}

Status MailboxOps::RenameFolder(const std::string& account, const std::string& folder, const std::string& newName) {
  if (ctx_.isOffline())
    return Error("nu poți redenumi foldere în mod offline", std::string(errc::kOfflineRenameFolder));
  const std::string clean(platform::trimSpace(newName));
  if (clean.empty()) return Error("numele folderului e gol");
  auto f = ownFolder(account, folder);
  if (!f) return f.error();
  // Held until the function returns, so it covers both the rename on the server and the saving of
  // the new listing.
  auto lock = sync_.exclusive();
  return accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) -> Status {
    // A name without "/" renames the folder where it is; one with "/" is a whole new path.
    auto path = clean.find('/') == std::string::npos ? c.siblingPath(folder, clean) : c.folderPath(clean);
    if (!path) return path.error();
    // A name that leads to the present path counts as done, without asking the server.
    if (*path == folder) return Status{};
    Status st = c.RenameFolder(folder, *path);
    if (!st) return st;
    return saveListing(account, c);
  });
}

Status MailboxOps::DeleteFolder(const std::string& account, const std::string& folder) {
  if (ctx_.isOffline()) return Error("nu poți șterge foldere în mod offline", std::string(errc::kOfflineDeleteFolder));
  auto f = ownFolder(account, folder);
  if (!f) return f.error();
  // Taken after the checks that can refuse the request, and held until the new listing is saved.
  auto lock = sync_.exclusive();
  return accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) -> Status {
    Status st = c.DeleteFolder(folder);
    if (!st) return st;
    return saveListing(account, c);
  });
}

// The address comes from the account record, the count and size from the message index, so the
// numbers describe the mail stored here, not the server's. An account that cannot be read gives an
// error rather than zeros.
Result<model::AccountStat> MailboxOps::Stats(const std::string& account) {
  auto a = ctx_.kv.GetAccount(account);
  if (!a) return a.error();
  auto st = ctx_.mi.Stats(account);
  if (!st) return st.error();
  model::AccountStat out;
  out.AccountID = account;
  out.Email = a->Email;
  out.Messages = st->Count;
  out.Bytes = st->Bytes;
  return out;
}

}  // namespace kestro::service
