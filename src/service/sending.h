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

  // Builds, submits, then files the same bytes in Sent (failures there are not reported).
  // Offline mode is not consulted.
  Status SendMessage(const model::ComposeMessage& msg);
  // Appends a new draft, removes the previous one; 0 without a Drafts folder or offline.
  Result<uint32_t> SaveDraft(const model::ComposeMessage& msg, uint32_t previousUID);
  Status DeleteDraft(const std::string& account, uint32_t uid);
  std::string GetComposeState();
  void SetComposeState(const std::string& state);
  Result<model::Signature> GetSignature(const std::string& account);
  Status SaveSignature(const std::string& account, const model::Signature& s);

 private:
  void saveToSent(const std::string& raw, const model::Account& a);

  const Context& ctx_;
  Accounts& accounts_;
  MailboxOps& mailbox_;
  Syncing& sync_;
};

}  // namespace kestro::service
