/*
 * Keeps each account's mail rules and carries them out on the server, changing local data only
 * after the server accepted. apply takes each message through the enabled rules in listed order: a
 * flag rule lets later rules continue, while a successful move ends that message's turn. ApplyNow
 * runs this over the whole inbox with a connection of its own, under the lock from sync_, and
 * indexes the messages that stayed.
 */
#include "service/rules.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <set>

#include "mail/imap/client.h"
#include "platform/text.h"
#include "service/accounts.h"
#include "service/mailbox_ops.h"
#include "service/syncing.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

// Lowercases through ICU so that letters beyond ASCII fold too, such as "Ș" to "ș". The root
// locale keeps the result the same for every user; Turkish rules would turn "I" into a dotless
// letter.
std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

bool ruleMatches(const model::Rule& r, const model::MessageMeta& m) {
  std::string text;
  if (r.Field == "to")
    text = m.To;
  else if (r.Field == "from")
    text = m.From + " " + m.FromName;
  else if (r.Field == "subject")
    text = m.Subject;
  else
    return false;
  const std::string value = lower(platform::trimSpace(r.Value));
  // An empty text is found in every string, so a blank rule would otherwise match every message.
  if (value.empty()) return false;
  text = lower(text);
  if (r.Op == "equals") return text == value;
  return text.find(value) != std::string::npos;
}

Result<std::vector<model::Rule>> Rules::List(const std::string& account) {
  return ctx_.kv.ListRules(account);
}

Status Rules::Save(const std::string& account, model::Rule r) {
  if (r.ID.empty()) {
    // "r" + (count + 1), moving past numbers a kept rule already uses (after a deletion the
    // count no longer tells which are free), so a new rule never replaces another.
    std::set<std::string> taken;
    size_t count = 0;
    if (auto rules = ctx_.kv.ListRules(account)) {
      count = rules->size();
      for (const auto& x : *rules) taken.insert(x.ID);
    }
    // With r1 and r3 left after a deletion the count is 2, so the search starts at r3, finds it
    // taken and settles on r4.
    for (uint64_t n = count + 1;; ++n) {
      std::string id = "r" + std::to_string(n);
      if (!taken.count(id)) {
        r.ID = std::move(id);
        break;
      }
    }
  }
  return ctx_.kv.SaveRule(account, r);
}

Status Rules::Delete(const std::string& account, const std::string& id) {
  return ctx_.kv.DeleteRule(account, id);
}

RulesOutcome Rules::apply(mail::imap::IMAPClient& client, const std::string& folder,
                          std::vector<model::MessageMeta> metas, const model::Account& a) {
  RulesOutcome out;
  auto rules = ctx_.kv.ListRules(a.ID);
  if (!rules || rules->empty()) {
    out.kept = std::move(metas);
    return out;
  }
  std::string trash;
  // The lookup waits for the first matching delete rule and then serves the whole run. It needs
  // its own flag because an empty name is a valid answer.
  bool trashKnown = false;
  for (auto& m : metas) {
    bool removed = false, acted = false;
    for (const auto& r : *rules) {
      if (!r.Enabled || !ruleMatches(r, m)) continue;
      if (r.Action == "markRead" || r.Action == "markUnread" || r.Action == "flag") {
        const bool flagged = r.Action == "flag";
        const bool value = r.Action != "markUnread";
        // A refused change leaves m as it was, and the next rule is still tried.
        if (client.storeFlag(folder, m.UID, flagged ? "\\Flagged" : "\\Seen", value).ok()) {
          (flagged ? m.Flagged : m.Seen) = value;
          acted = true;
        }
        continue;
      }
      std::string dest;
      if (r.Action == "move") {
        dest = r.MoveTo;
      } else if (r.Action == "delete") {
        if (!trashKnown) {
          trash = mailbox_.trashFolder(a.ID);
          trashKnown = true;
        }
        dest = trash;  // without a Trash folder a rule never deletes for good
      }
      // A move without a destination, or into the same folder, is passed over and later rules
      // still get their turn.
      if (dest.empty() || dest == folder) continue;
      if (client.MoveMessages(folder, dest, {m.UID}).ok()) {
        mailbox_.dropStored(a.ID, folder, m);
        removed = acted = true;
        break;
      }
    }
    // A removed message must not be upserted, or the row just dropped would come back.
    if (!removed) {
      (void)ctx_.mi.Upsert(m);
      out.kept.push_back(std::move(m));
    }
    // Counts messages, not rules: one both marked read and flagged adds 1.
    if (acted) out.acted++;
  }
  return out;
}

Result<int64_t> Rules::ApplyNow(const std::string& account) {
  if (ctx_.isOffline()) return Error("nu poți rula reguli în mod offline", std::string(errc::kOfflineRules));
  // Taken before the rows are read and held until the method returns.
  const auto lock = sync_.exclusive();
  auto a = ctx_.kv.GetAccount(account);
  if (!a) return a.error();
  auto rules = ctx_.kv.ListRules(a->ID);
  if (!rules || rules->empty()) return int64_t(0);
  std::string inbox = mailbox_.specialFolder(a->ID, "inbox");
  if (inbox.empty()) inbox = "INBOX";
  auto metas = ctx_.mi.AllMetas(a->ID, inbox);
  if (!metas) return metas.error();
  if (metas->empty()) return int64_t(0);
  auto c = accounts_.creds(*a);
  if (!c) return c.error();
  auto client = mail::imap::Dial(*a, *c);
  if (!client) return client.error();
  sync_.emitSync(inbox, "start", "rules", false, *a);
  auto outcome = apply(*client, inbox, std::move(*metas), *a);
  for (auto& m : outcome.kept) sync_.indexMeta(std::move(m));
  sync_.emitSync(inbox, "done", std::to_string(outcome.acted), false, *a);
  client->Close();
  return outcome.acted;
}

}  // namespace kestro::service
