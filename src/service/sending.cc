/*
 * Builds outgoing mail, submits it over SMTP and files the same bytes in the Sent folder; drafts
 * are kept on the server over IMAP. A copy that cannot be filed goes into a per-account hash in
 * the key-value store: keepSentCopy writes it there and RetrySentCopies later takes it out, both
 * filing through saveToSent. Drafts are changed on the server first, and in the local store only
 * after that succeeded.
 */
#include "service/sending.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "model/error_codes.h"
#include "model/instant.h"

#include "mail/imap/client.h"
#include "mail/mime/compose.h"
#include "mail/smtp/send.h"
#include "platform/text.h"
#include "service/accounts.h"
#include "service/mailbox_ops.h"
#include "service/store_sink.h"
#include "service/syncing.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

Status Sending::SendMessage(const model::ComposeMessage& msg) {
  auto a = ctx_.kv.GetAccount(msg.AccountID);
  if (!a) return a.error();
  if (a->SMTPHost.empty()) return Error("contul nu are server SMTP configurat");
  auto c = accounts_.creds(*a);
  if (!c) return c.error();
  auto raw = mail::mime::BuildMIME(*a, msg);
  if (!raw) return raw.error();
  Status st = mail::smtp::Send(c->Username, c->Password, c->AccessToken, *raw, *a, msg);
  // A message that may have gone out is filed too: the Sent folder is where the user is told to
  // look before sending again.
  if (!st && !st.error().is(errc::kMaybeSent)) return st;
  // Here st is either a success or kMaybeSent, and it is returned unchanged: how the filing went
  // does not alter the result of the send.
  keepSentCopy(*raw, *a);
  return st;
}

namespace {

// Sent copies that could not be filed yet: one field per message, its raw bytes the value.
std::string sentQueueKey(const std::string& account) {
  return "sentcopies:" + account;
}

// A field name that sorts in sending order and never repeats within a process.
std::string queueField() {
  static std::atomic<uint64_t> seq{0};
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Zero padding to twenty digits makes text order equal numeric order; without it 999 would sort
  // after 1000. The counter separates two messages stamped with the same nanosecond. The name
  // takes 20 + 1 + 6 = 27 characters, which fits the buffer.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%020lld-%06llu", static_cast<long long>(ns),
                static_cast<unsigned long long>(seq.fetch_add(1) % 1000000));
  return buf;
}

}  // namespace

void Sending::keepSentCopy(const std::string& raw, const model::Account& a) {
  // Without a Sent folder there is nowhere to file it, now or later.
  if (sentFolder(a.ID).empty()) return;
  if (saveToSent(raw, a).ok()) return;
  // Kept for the next synchronisation; the message itself has gone, so the send still succeeds.
  (void)ctx_.kv.HSet(sentQueueKey(a.ID), queueField(), raw);
}

std::string Sending::sentFolder(const std::string& account) {
  auto folders = ctx_.kv.ListFolders(account);
  if (!folders) return {};
  for (const auto& f : *folders)
    if (f.Special == "sent") return f.Name;
  return {};
}

Status Sending::saveToSent(const std::string& raw, const model::Account& a) {
  const std::string sent = sentFolder(a.ID);
  if (sent.empty()) return Error("no Sent folder");
  std::vector<model::MessageMeta> fresh;
  StoreSink sink(ctx_.kv, ctx_.mi, ctx_.eml, true, &ctx_.index, &ctx_.gone);
  // Records that the server took the copy, and this decides the result below. An error reported
  // after that point would keep the copy queued and file it a second time.
  bool appended = false;
  Status st = accounts_.withIMAP(a.ID, [&](mail::imap::IMAPClient& client) -> Status {
    Status put = client.AppendRaw(sent, raw, true, false);
    if (!put) return put;
    appended = true;
    auto got = client.SyncFolder(sink, sent, 80);
    if (got) fresh = std::move(*got);
    return {};
  });
  // fresh is still empty when the append or the listing failed, so there are then no new messages
  // to index.
  sync_.indexAll(std::move(fresh), sink.takeKept());
  // Once appended, a failure of the follow-up listing is the next synchronisation's to mend.
  if (appended) return {};
  return st;
}

size_t Sending::RetrySentCopies(const std::string& account) {
  auto queued = ctx_.kv.HGetAll(sentQueueKey(account));
  if (!queued || queued->empty()) return 0;
  auto a = ctx_.kv.GetAccount(account);
  // Without the account nothing can be filed: the queue stays as it is, and no event is sent.
  if (!a) return queued->size();
  size_t left = 0;
  for (const auto& [field, raw] : *queued) {
    Status st = saveToSent(raw, *a);
    // The field is removed only after its copy was filed. A stop between the two steps files the
    // copy twice rather than losing it.
    if (st) {
      (void)ctx_.kv.HDel(sentQueueKey(account), field);
      continue;
    }
    // One failure does not end the loop: the remaining copies are still tried, and each that fails
    // gets its own event.
    ++left;
    if (ctx_.hooks.OnSyncEvent) {
      model::SyncEvent e;
      e.AccountID = a->ID;
      e.AccountEmail = a->Email;
      e.Folder = sentFolder(account);
      e.Phase = "error";
      e.Detail = Error::wrap(
                     "sent message: its copy could not be filed in Sent; it is tried again at the next "
                     "synchronisation",
                     st.error(), errc::kSentCopyFailed)
                     .message();
      e.IsError = true;
      e.Time = model::Instant::nowLocal().rfc3339Seconds();
      ctx_.hooks.OnSyncEvent(e);
    }
  }
  return left;
}

Result<uint32_t> Sending::SaveDraft(const model::ComposeMessage& msg, uint32_t previousUID) {
  const std::string drafts = mailbox_.specialFolder(msg.AccountID, "drafts");
  // This 0 is a success, not an error: it tells the caller that no draft was put on the server.
  if (drafts.empty() || ctx_.isOffline()) return uint32_t(0);
  auto a = ctx_.kv.GetAccount(msg.AccountID);
  if (!a) return a.error();
  auto raw = mail::mime::BuildMIME(*a, msg);
  if (!raw) return raw.error();
  uint32_t uid = 0;
  Status st = accounts_.withIMAP(a->ID, [&](mail::imap::IMAPClient& client) -> Status {
    auto got = client.appendFlags(drafts, *raw, {"\\Draft", "\\Seen"});
    if (!got) return got.error();
    uid = *got;
    // The old draft goes only after the new one is in, so a failed append leaves the earlier text
    // on the server. A failed removal does not fail the save.
    if (previousUID != 0) (void)client.DeleteMessagesPermanent(drafts, {previousUID});
    return {};
  });
  if (!st) return st.error();
  // The old row disappears at once, while the row of the new draft comes with the synchronisation
  // asked for below.
  if (previousUID != 0) mailbox_.dropLocal(a->ID, drafts, previousUID);
  sync_.syncLater(a->ID, drafts);
  return uid;
}

Status Sending::DeleteDraft(const std::string& account, uint32_t uid) {
  const std::string drafts = mailbox_.specialFolder(account, "drafts");
  // Having nothing to delete, or being offline, counts as success.
  if (drafts.empty() || uid == 0 || ctx_.isOffline()) return {};
  Status st = accounts_.withIMAP(
      account, [&](mail::imap::IMAPClient& client) { return client.DeleteMessagesPermanent(drafts, {uid}); });
  if (!st) return st;
  mailbox_.dropLocal(account, drafts, uid);
  mailbox_.recountUnread(account, drafts);
  return {};
}

std::string Sending::GetComposeState() {
  return std::string(platform::trimSpace(ctx_.kv.GetSetting("compose_tabs")));
}

void Sending::SetComposeState(const std::string& state) {
  (void)ctx_.kv.SetSetting("compose_tabs", state);
}

Result<model::Signature> Sending::GetSignature(const std::string& account) {
  return ctx_.kv.GetSignature(account);
}

Status Sending::SaveSignature(const std::string& account, const model::Signature& s) {
  return ctx_.kv.SetSignature(account, s);
}

}  // namespace kestro::service
