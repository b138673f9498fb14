#include "service/mailbox_ops.h"

#include "mail/imap/client.h"
#include "platform/text.h"
#include "search/index.h"
#include "service/accounts.h"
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

}  // namespace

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

void MailboxOps::dropLocal(const std::string& account, const std::string& folder, uint32_t uid) {
  auto m = ctx_.mi.Get(account, folder, uid);
  if (m && !m->Path.empty()) (void)storage::EMLStore::Remove(m->Path);
  (void)ctx_.mi.Delete(account, folder, uid);
  (void)ctx_.index.Delete(account, folder, uid);
}

void MailboxOps::dropStored(const std::string& account, const std::string& folder, const model::MessageMeta& m) {
  if (!m.Path.empty()) (void)storage::EMLStore::Remove(m.Path);
  (void)ctx_.mi.Delete(account, folder, m.UID);
  (void)ctx_.index.Delete(account, folder, m.UID);
}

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

Status MailboxOps::changeFlag(const std::string& account, const std::string& folder, uint32_t uid,
                              const std::string& flag, bool value, bool model::MessageMeta::*field) {
  if (!ctx_.isOffline()) {
    Status st =
        accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) { return c.storeFlag(folder, uid, flag, value); });
    if (!st) return st;
  }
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

Status MailboxOps::MoveMessage(const std::string& account, const std::string& from, const std::string& to,
                               uint32_t uid) {
  if (ctx_.isOffline()) return offlineMove();
  if (from == to) return {};
  Status st = accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) { return c.MoveMessages(from, to, {uid}); });
  if (!st) return st;
  dropLocal(account, from, uid);
  recountUnread(account, from);
  return {};
}

Status MailboxOps::MoveMessageAcross(const std::string& fromAccount, const std::string& fromFolder, uint32_t uid,
                                     const std::string& toAccount, const std::string& toFolder) {
  if (fromAccount == toAccount) return MoveMessage(fromAccount, fromFolder, toFolder, uid);
  if (ctx_.isOffline()) return offlineMove();
  auto m = ctx_.mi.Get(fromAccount, fromFolder, uid);
  if (!m) return m.error();
  auto raw = storage::EMLStore::Read(m->Path);
  if (!raw) return Error::wrap("mesajul nu este descărcat local", raw.error());
  Status st = accounts_.withIMAP(
      toAccount, [&](mail::imap::IMAPClient& c) { return c.AppendRaw(toFolder, *raw, m->Seen, m->Flagged); });
  if (!st) return Error::wrap("copiere în contul destinație", st.error());
  st = accounts_.withIMAP(fromAccount,
                          [&](mail::imap::IMAPClient& c) { return c.DeleteMessagesPermanent(fromFolder, {uid}); });
  if (!st) return Error::wrap("ștergere din contul sursă (mesajul a fost copiat)", st.error());
  dropLocal(fromAccount, fromFolder, uid);
  recountUnread(fromAccount, fromFolder);
  sync_.syncLater(toAccount, toFolder);
  return {};
}

Status MailboxOps::DeleteMessage(const std::string& account, const std::string& folder, uint32_t uid) {
  if (ctx_.isOffline()) return offlineDelete();
  const std::string trash = specialFolder(account, "trash");
  if (!trash.empty() && trash != folder) return MoveMessage(account, folder, trash, uid);
  Status st =
      accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) { return c.DeleteMessagesPermanent(folder, {uid}); });
  if (!st) return st;
  dropLocal(account, folder, uid);
  recountUnread(account, folder);
  return {};
}

Status MailboxOps::DeleteMessages(const std::string& account, const std::string& folder,
                                  const std::vector<uint32_t>& uids) {
  if (uids.empty()) return {};
  if (ctx_.isOffline()) return offlineDelete();
  const std::string trash = specialFolder(account, "trash");
  Status st = accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) {
    if (!trash.empty() && trash != folder) return c.MoveMessages(folder, trash, uids);
    return c.DeleteMessagesPermanent(folder, uids);
  });
  if (!st) return st;
  for (uint32_t uid : uids) dropLocal(account, folder, uid);
  recountUnread(account, folder);
  return {};
}

Status MailboxOps::ArchiveMessage(const std::string& account, const std::string& folder, uint32_t uid) {
  const std::string archive = specialFolder(account, "archive");
  if (archive.empty()) return Error("contul nu are folder de arhivă");
  return MoveMessage(account, folder, archive, uid);
}

Status MailboxOps::EmptyFolder(const std::string& account, const std::string& folder) {
  if (ctx_.isOffline()) return Error("nu poți goli folderul în mod offline", std::string(errc::kOfflineEmptyFolder));
  Status st = accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) { return c.EmptyFolder(folder); });
  if (!st) return st;
  auto metas = ctx_.mi.AllMetas(account, folder);
  if (metas)
    for (const auto& m : *metas) dropStored(account, folder, m);
  recountUnread(account, folder);
  return {};
}

Status MailboxOps::CreateFolder(const std::string& account, const std::string& name) {
  if (ctx_.isOffline()) return Error("nu poți crea foldere în mod offline", std::string(errc::kOfflineCreateFolder));
  const std::string clean(platform::trimSpace(name));
  if (clean.empty()) return Error("numele folderului e gol");
  return accounts_.withIMAP(account, [&](mail::imap::IMAPClient& c) -> Status {
    Status st = c.CreateFolder(clean);
    if (!st) return st;
    auto folders = c.ListFolders();
    if (!folders) return folders.error();
    for (const auto& f : *folders) (void)ctx_.kv.SaveFolder(account, f);
    return {};
  });
}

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
