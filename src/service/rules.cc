// The user's mail filters: stored per account, run over freshly synchronised messages and on
// demand over the inbox. Actions go to the server through the session of the run.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "mail/imap/client.h"
#include "service/service.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

namespace {

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1));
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
  const std::string value = lower(trimmed(r.Value));
  if (value.empty()) return false;
  text = lower(text);
  if (r.Op == "equals") return text == value;
  return text.find(value) != std::string::npos;
}

Result<std::vector<model::Rule>> Service::ListRules(const std::string& account) {
  return kv_->ListRules(account);
}

Status Service::SaveRule(const std::string& account, model::Rule r) {
  if (r.ID.empty()) {
    // "r" + (count + 1), moving past numbers a kept rule already uses (after a deletion the
    // count no longer tells which are free), so a new rule never replaces another.
    std::set<std::string> taken;
    size_t count = 0;
    if (auto rules = kv_->ListRules(account)) {
      count = rules->size();
      for (const auto& x : *rules) taken.insert(x.ID);
    }
    for (uint64_t n = count + 1;; ++n) {
      std::string id = "r" + std::to_string(n);
      if (!taken.count(id)) {
        r.ID = std::move(id);
        break;
      }
    }
  }
  return kv_->SaveRule(account, r);
}

Status Service::DeleteRule(const std::string& account, const std::string& id) {
  return kv_->DeleteRule(account, id);
}

Service::RulesOutcome Service::applyRules(mail::imap::IMAPClient& client, const std::string& folder,
                                          std::vector<model::MessageMeta> metas, const model::Account& a) {
  RulesOutcome out;
  auto rules = kv_->ListRules(a.ID);
  if (!rules || rules->empty()) {
    out.kept = std::move(metas);
    return out;
  }
  std::string trash;
  bool trashKnown = false;
  for (auto& m : metas) {
    bool removed = false, acted = false;
    for (const auto& r : *rules) {
      if (!r.Enabled || !ruleMatches(r, m)) continue;
      if (r.Action == "markRead" || r.Action == "markUnread" || r.Action == "flag") {
        const bool flagged = r.Action == "flag";
        const bool value = r.Action != "markUnread";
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
          trash = trashFolder(a.ID);
          trashKnown = true;
        }
        dest = trash;  // without a Trash folder a rule never deletes for good
      }
      if (dest.empty() || dest == folder) continue;
      if (client.MoveMessages(folder, dest, {m.UID}).ok()) {
        dropStored(a.ID, folder, m);
        removed = acted = true;
        break;
      }
    }
    if (!removed) {
      (void)mi_->Upsert(m);
      out.kept.push_back(std::move(m));
    }
    if (acted) out.acted++;
  }
  return out;
}

Result<int64_t> Service::ApplyRulesNow(const std::string& account) {
  if (IsOffline()) return Error("nu poți rula reguli în mod offline");
  std::lock_guard lock(syncMu_);
  auto a = kv_->GetAccount(account);
  if (!a) return a.error();
  auto rules = kv_->ListRules(a->ID);
  if (!rules || rules->empty()) return int64_t(0);
  std::string inbox = specialFolder(a->ID, "inbox");
  if (inbox.empty()) inbox = "INBOX";
  auto metas = mi_->AllMetas(a->ID, inbox);
  if (!metas) return metas.error();
  if (metas->empty()) return int64_t(0);
  auto c = creds(*a);
  if (!c) return c.error();
  auto client = mail::imap::Dial(*a, *c);
  if (!client) return client.error();
  emitSync(inbox, "start", "rules", false, *a);
  auto outcome = applyRules(*client, inbox, std::move(*metas), *a);
  for (auto& m : outcome.kept) indexMeta(std::move(m));
  emitSync(inbox, "done", std::to_string(outcome.acted), false, *a);
  client->Close();
  return outcome.acted;
}

}  // namespace kestro::service
