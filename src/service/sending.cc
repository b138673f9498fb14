// Sending, drafts, the compose tabs' state and signatures.
#include "mail/imap/client.h"
#include "mail/mime/compose.h"
#include "mail/smtp/send.h"
#include "service/service.h"
#include "service/store_sink.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

}  // namespace

Status Service::SendMessage(const model::ComposeMessage& msg) {
  auto a = kv_->GetAccount(msg.AccountID);
  if (!a) return a.error();
  if (a->SMTPHost.empty()) return Error("contul nu are server SMTP configurat");
  auto c = creds(*a);
  if (!c) return c.error();
  auto raw = mail::mime::BuildMIME(*a, msg);
  if (!raw) return raw.error();
  Status st = mail::smtp::Send(c->Username, c->Password, c->AccessToken, *raw, *a, msg);
  if (!st) return st;
  saveToSent(*raw, *a);
  return {};
}

void Service::saveToSent(const std::string& raw, const model::Account& a) {
  auto folders = kv_->ListFolders(a.ID);
  if (!folders) return;
  std::string sent;
  for (const auto& f : *folders)
    if (f.Special == "sent") sent = f.Name;
  if (sent.empty()) return;
  std::vector<model::MessageMeta> fresh;
  StoreSink sink(*kv_, *mi_, *eml_, true);
  (void)withIMAP(a.ID, [&](mail::imap::IMAPClient& client) -> Status {
    Status st = client.AppendRaw(sent, raw, true, false);
    if (!st) return st;
    auto got = client.SyncFolder(sink, sent, 80);
    if (got) fresh = std::move(*got);
    return {};
  });
  indexAll(std::move(fresh), sink.takeKept());
}

Result<uint32_t> Service::SaveDraft(const model::ComposeMessage& msg, uint32_t previousUID) {
  const std::string drafts = specialFolder(msg.AccountID, "drafts");
  if (drafts.empty() || IsOffline()) return uint32_t(0);
  auto a = kv_->GetAccount(msg.AccountID);
  if (!a) return a.error();
  auto raw = mail::mime::BuildMIME(*a, msg);
  if (!raw) return raw.error();
  uint32_t uid = 0;
  Status st = withIMAP(a->ID, [&](mail::imap::IMAPClient& client) -> Status {
    auto got = client.appendFlags(drafts, *raw, {"\\Draft", "\\Seen"});
    if (!got) return got.error();
    uid = *got;
    if (previousUID != 0) (void)client.DeleteMessagesPermanent(drafts, {previousUID});
    return {};
  });
  if (!st) return st.error();
  if (previousUID != 0) dropLocal(a->ID, drafts, previousUID);
  tasks_.spawn([this, id = a->ID, drafts] { (void)SyncFolder(id, drafts); });
  return uid;
}

Status Service::DeleteDraft(const std::string& account, uint32_t uid) {
  const std::string drafts = specialFolder(account, "drafts");
  if (drafts.empty() || uid == 0 || IsOffline()) return {};
  Status st =
      withIMAP(account, [&](mail::imap::IMAPClient& client) { return client.DeleteMessagesPermanent(drafts, {uid}); });
  if (!st) return st;
  dropLocal(account, drafts, uid);
  recountUnread(account, drafts);
  return {};
}

std::string Service::GetComposeState() {
  return trimmed(kv_->GetSetting("compose_tabs"));
}

void Service::SetComposeState(const std::string& state) {
  (void)kv_->SetSetting("compose_tabs", state);
}

Result<model::Signature> Service::GetSignature(const std::string& account) {
  return kv_->GetSignature(account);
}

Status Service::SaveSignature(const std::string& account, const model::Signature& s) {
  return kv_->SetSignature(account, s);
}

}  // namespace kestro::service
