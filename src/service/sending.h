// Sending, drafts, the compose tabs' state and signatures.
#pragma once

#include <cstdint>
#include <string>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"

namespace kestro::service {

class Accounts;
class MailboxOps;
class Syncing;

class Sending {
 public:
  Sending(const Context& ctx, Accounts& accounts, MailboxOps& mailbox, Syncing& sync)
      : ctx_(ctx), accounts_(accounts), mailbox_(mailbox), sync_(sync) {}
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;

  // Builds, submits, then files the same bytes in Sent. A copy that cannot be filed is kept and
  // tried again at the next synchronisation (the send itself still succeeds). When the connection
  // was lost after the message went out (errc::kMaybeSent) the copy is filed too and that error
  // returned. Offline mode is not consulted.
  Status SendMessage(const model::ComposeMessage& msg);
  // Files the kept Sent copies of account; each that fails again is reported as a "sync:event"
  // error (code errc::kSentCopyFailed in its text) and kept. Returns how many are still kept.
  size_t RetrySentCopies(const std::string& account);
  // Appends a new draft, removes the previous one; 0 without a Drafts folder or offline.
  Result<uint32_t> SaveDraft(const model::ComposeMessage& msg, uint32_t previousUID);
  Status DeleteDraft(const std::string& account, uint32_t uid);
  std::string GetComposeState();
  void SetComposeState(const std::string& state);
  Result<model::Signature> GetSignature(const std::string& account);
  Status SaveSignature(const std::string& account, const model::Signature& s);

 private:
  void keepSentCopy(const std::string& raw, const model::Account& a);
  Status saveToSent(const std::string& raw, const model::Account& a);
  std::string sentFolder(const std::string& account);

  const Context& ctx_;
  Accounts& accounts_;
  MailboxOps& mailbox_;
  Syncing& sync_;
};

}  // namespace kestro::service
