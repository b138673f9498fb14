// The user's mail filters: stored per account, run over freshly synchronised messages and on
// demand over the inbox. Actions go to the server through the session of the run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"

namespace kestro::mail::imap {
class IMAPClient;
}  // namespace kestro::mail::imap

namespace kestro::service {

class Accounts;
class MailboxOps;
class Syncing;

struct RulesOutcome {
  std::vector<model::MessageMeta> kept;  // the messages still in the folder, stored again
  int64_t acted = 0;                     // messages at least one rule acted on
  std::map<std::string, std::string> raws;  // raw bytes that arrived, by file path
};

class Rules {
 public:
  Rules(const Context& ctx, Accounts& accounts, MailboxOps& mailbox, Syncing& sync)
      : ctx_(ctx), accounts_(accounts), mailbox_(mailbox), sync_(sync) {}
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  Result<std::vector<model::Rule>> List(const std::string& account);
  Status Save(const std::string& account, model::Rule r);
  Status Delete(const std::string& account, const std::string& id);
  // Runs the rules over the stored inbox; gives how many messages they acted on.
  Result<int64_t> ApplyNow(const std::string& account);

  // Runs the account's enabled rules over metas of folder through client.
  RulesOutcome apply(mail::imap::IMAPClient& client, const std::string& folder, std::vector<model::MessageMeta> metas,
                     const model::Account& a);

 private:
  const Context& ctx_;
  Accounts& accounts_;
  MailboxOps& mailbox_;
  Syncing& sync_;
};

// Whether a rule's condition holds for a message (case-insensitive; an empty value never matches).
bool ruleMatches(const model::Rule& r, const model::MessageMeta& m);

}  // namespace kestro::service
