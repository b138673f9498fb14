// The user's changes to messages and folders: the server first, the local store only after the
// server accepted.
#include "mail/imap/client.h"
#include "search/index.h"
#include "service/service.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

constexpr const char* kOfflineMove = "nu poți muta mesaje în mod offline";
constexpr const char* kOfflineDelete = "nu poți șterge mesaje în mod offline";

// Cuts whitespace from both ends. For "  Work " first is 2 and the last other character stands at
// 5, so 5 - 2 + 1 = 4 characters are kept. Text of nothing but whitespace leaves early, because
// substr from npos would throw.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

}  // namespace

// Takes the first listed folder whose Special equals the tag, so with duplicates the listing order
// decides. A listing that fails gives the same empty string as an account without such a folder.
std::string Service::specialFolder(const std::string& account, const std::string& tag) {
  auto folders = kv_->ListFolders(account);
  if (!folders) return {};
  for (const auto& f : *folders)
    if (f.Special == tag) return f.Name;
  return {};
}

std::string Service::trashFolder(const std::string& account) {
  return specialFolder(account, "trash");
}

// The file's path is known only from the index row, so the row is read before it is deleted.
// Without a row the file step is skipped, but both index deletions still run. The results are
// dropped, so one failing step does not hold up the others.
void Service::dropLocal(const std::string& account, const std::string& folder, uint32_t uid) {
  auto m = mi_->Get(account, folder, uid);
  if (m && !m->Path.empty()) (void)storage::EMLStore::Remove(m->Path);
  (void)mi_->Delete(account, folder, uid);
  (void)index_->Delete(account, folder, uid);
}

// For callers that already hold the metadata: the same three removals as dropLocal without the
// lookup. The UID and path come from m, the account and folder from the arguments.
void Service::dropStored(const std::string& account, const std::string& folder, const model::MessageMeta& m) {
  if (!m.Path.empty()) (void)storage::EMLStore::Remove(m.Path);
  (void)mi_->Delete(account, folder, m.UID);
  (void)index_->Delete(account, folder, m.UID);
}

namespace {

// The shared body of MarkSeen and SetFlagged; field is a pointer to the member that mirrors the
// server flag. A refusal by the server returns before anything local changes. A message with no
// local row still counts as success, since the server has taken the flag.
Status changeFlag(Service& s, const std::string& account, const std::string& folder, uint32_t uid,
                  const std::string& flag, bool value, bool model::MessageMeta::*field) {
  if (!s.IsOffline()) {
    Status st = s.withIMAP(account, [&](mail::imap::IMAPClient& c) { return c.storeFlag(folder, uid, flag, value); });
    if (!st) return st;
  }
  auto m = s.mi().Get(account, folder, uid);
  if (m) {
    (*m).*field = value;
    // The row is moved away here, so m must not be read after this call.
    s.indexMeta(std::move(*m));
  }
  s.recountUnread(account, folder);
  return {};
}

}  // namespace

Status Service::MarkSeen(const std::string& account, const std::string& folder, uint32_t uid, bool seen) {
  return changeFlag(*this, account, folder, uid, "\\Seen", seen, &model::MessageMeta::Seen);
}

Status Service::SetFlagged(const std::string& account, const std::string& folder, uint32_t uid, bool flagged) {
  return changeFlag(*this, account, folder, uid, "\\Flagged", flagged, &model::MessageMeta::Flagged);
}

Status Service::MoveMessage(const std::string& account, const std::string& from, const std::string& to, uint32_t uid) {
  if (IsOffline()) return Error(kOfflineMove);
  // Without this return the code below would drop the local copy of a message that never left the
  // folder.
  if (from == to) return {};
  Status st = withIMAP(account, [&](mail::imap::IMAPClient& c) { return c.MoveMessages(from, to, {uid}); });
  if (!st) return st;
  // Only the source folder's copy is dropped; no row is written here for the destination.
  dropLocal(account, from, uid);
  recountUnread(account, from);
  return {};
}

// Two accounts mean two connections, so the move is an append in one followed by a deletion in the
// other. The append comes first: a failure between the two leaves the message in both accounts,
// not in neither.
Status Service::MoveMessageAcross(const std::string& fromAccount, const std::string& fromFolder, uint32_t uid,
                                  const std::string& toAccount, const std::string& toFolder) {
  if (fromAccount == toAccount) return MoveMessage(fromAccount, fromFolder, toFolder, uid);
  if (IsOffline()) return Error(kOfflineMove);
  auto m = mi_->Get(fromAccount, fromFolder, uid);
  if (!m) return m.error();
  // The bytes to append come from the local file, so a message that cannot be read locally cannot
  // cross accounts.
  auto raw = storage::EMLStore::Read(m->Path);
  if (!raw) return Error::wrap("mesajul nu este descărcat local", raw.error());
  Status st =
      withIMAP(toAccount, [&](mail::imap::IMAPClient& c) { return c.AppendRaw(toFolder, *raw, m->Seen, m->Flagged); });
  if (!st) return Error::wrap("copiere în contul destinație", st.error());
  // The deletion is permanent because the message lives on in the other account. If it fails, the
  // local source copy stays, as the server still holds that message, and the error text says that
  // the copy was already made.
  st = withIMAP(fromAccount, [&](mail::imap::IMAPClient& c) { return c.DeleteMessagesPermanent(fromFolder, {uid}); });
  if (!st) return Error::wrap("ștergere din contul sursă (mesajul a fost copiat)", st.error());
  dropLocal(fromAccount, fromFolder, uid);
  recountUnread(fromAccount, fromFolder);
  // The destination is synchronised in a spawned task and its result is ignored. The names are
  // captured by value because the caller's strings may be gone when the task runs.
  tasks_.spawn([this, toAccount, toFolder] { (void)SyncFolder(toAccount, toFolder); });
  return {};
}

// With a trash folder known, a message elsewhere is moved there; one already in the trash, or in
// an account without any, is deleted for good.
Status Service::DeleteMessage(const std::string& account, const std::string& folder, uint32_t uid) {
  if (IsOffline()) return Error(kOfflineDelete);
  const std::string trash = specialFolder(account, "trash");
  if (!trash.empty() && trash != folder) return MoveMessage(account, folder, trash, uid);
  Status st = withIMAP(account, [&](mail::imap::IMAPClient& c) { return c.DeleteMessagesPermanent(folder, {uid}); });
  if (!st) return st;
  dropLocal(account, folder, uid);
  recountUnread(account, folder);
  return {};
}

// Makes DeleteMessage's choice once for the whole batch and sends one server command, then
// recounts unread once after all local drops. An empty list succeeds even offline, as it is tested
// first.
Status Service::DeleteMessages(const std::string& account, const std::string& folder,
                               const std::vector<uint32_t>& uids) {
  if (uids.empty()) return {};
  if (IsOffline()) return Error(kOfflineDelete);
  const std::string trash = specialFolder(account, "trash");
  Status st = withIMAP(account, [&](mail::imap::IMAPClient& c) {
    if (!trash.empty() && trash != folder) return c.MoveMessages(folder, trash, uids);
    return c.DeleteMessagesPermanent(folder, uids);
  });
  if (!st) return st;
  for (uint32_t uid : uids) dropLocal(account, folder, uid);
  recountUnread(account, folder);
  return {};
}

// The offline check is left to MoveMessage, which also turns archiving from within the archive
// into a success that changes nothing.
Status Service::ArchiveMessage(const std::string& account, const std::string& folder, uint32_t uid) {
  const std::string archive = specialFolder(account, "archive");
  if (archive.empty()) return Error("contul nu are folder de arhivă");
  return MoveMessage(account, folder, archive, uid);
}

Status Service::EmptyFolder(const std::string& account, const std::string& folder) {
  if (IsOffline()) return Error("nu poți goli folderul în mod offline");
  Status st = withIMAP(account, [&](mail::imap::IMAPClient& c) { return c.EmptyFolder(folder); });
  if (!st) return st;
  // The rows already carry the file paths, so dropStored is used and no row is looked up twice.
  auto metas = mi_->AllMetas(account, folder);
  if (metas)
    for (const auto& m : *metas) dropStored(account, folder, m);
  recountUnread(account, folder);
  return {};
}

Status Service::CreateFolder(const std::string& account, const std::string& name) {
  if (IsOffline()) return Error("nu poți crea foldere în mod offline");
  const std::string clean = trimmed(name);
  if (clean.empty()) return Error("numele folderului e gol");
  return withIMAP(account, [&](mail::imap::IMAPClient& c) -> Status {
    Status st = c.CreateFolder(clean);
    if (!st) return st;
    // The folders are listed again so that the saved records hold what the server reports, not the
    // typed name. An error from this listing is returned although the folder has been created.
    auto folders = c.ListFolders();
    if (!folders) return folders.error();
    for (const auto& f : *folders) (void)kv_->SaveFolder(account, f);
    return {};
  });
}

Result<model::AccountStat> Service::Stats(const std::string& account) {
  // Looked up first so that an unknown account gives an error, not a count of zero.
  auto a = kv_->GetAccount(account);
  if (!a) return a.error();
  auto st = mi_->Stats(account);
  if (!st) return st.error();
  model::AccountStat out;
  out.AccountID = account;
  out.Email = a->Email;
  out.Messages = st->Count;
  out.Bytes = st->Bytes;
  return out;
}

}  // namespace kestro::service
