#include "service/sending.h"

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
  if (!st) return st;
  saveToSent(*raw, *a);
  return {};
}

void Sending::saveToSent(const std::string& raw, const model::Account& a) {
  auto folders = ctx_.kv.ListFolders(a.ID);
  if (!folders) return;
  std::string sent;
  for (const auto& f : *folders)
    if (f.Special == "sent") sent = f.Name;
  if (sent.empty()) return;
  std::vector<model::MessageMeta> fresh;
  StoreSink sink(ctx_.kv, ctx_.mi, ctx_.eml, true, &ctx_.index, &ctx_.gone);
  (void)accounts_.withIMAP(a.ID, [&](mail::imap::IMAPClient& client) -> Status {
    Status st = client.AppendRaw(sent, raw, true, false);
    if (!st) return st;
    auto got = client.SyncFolder(sink, sent, 80);
    if (got) fresh = std::move(*got);
    return {};
  });
  sync_.indexAll(std::move(fresh), sink.takeKept());
}

Result<uint32_t> Sending::SaveDraft(const model::ComposeMessage& msg, uint32_t previousUID) {
  const std::string drafts = mailbox_.specialFolder(msg.AccountID, "drafts");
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
    if (previousUID != 0) (void)client.DeleteMessagesPermanent(drafts, {previousUID});
    return {};
  });
  if (!st) return st.error();
  if (previousUID != 0) mailbox_.dropLocal(a->ID, drafts, previousUID);
  sync_.syncLater(a->ID, drafts);
  return uid;
}

Status Sending::DeleteDraft(const std::string& account, uint32_t uid) {
  const std::string drafts = mailbox_.specialFolder(account, "drafts");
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
