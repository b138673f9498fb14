// Rules: matching without a server, identifiers, and runs against the real Dovecot.
// Users: svc17 (rules during synchronisation), svc18 (ApplyRulesNow), svc19 (no Trash for delete),
// svc28 (messages stored by an interrupted synchronisation).
#include <gtest/gtest.h>

#include "mail/imap/client.h"
#include "service/background.h"
#include "service/mailbox_ops.h"
#include "service/rules.h"
#include "service/store_sink.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"
#include "service_env.h"

namespace kestro::service {
namespace {

using testenv::account;
using testenv::Env;
using testenv::fillMailbox;
using testenv::message;
using testenv::serverCount;

model::Rule rule(std::string field, std::string op, std::string value, std::string action = "flag",
                 std::string moveTo = "", bool enabled = true, std::string name = "") {
  model::Rule r;
  r.Name = std::move(name);
  r.Field = std::move(field);
  r.Op = std::move(op);
  r.Value = std::move(value);
  r.Action = std::move(action);
  r.MoveTo = std::move(moveTo);
  r.Enabled = enabled;
  return r;
}

TEST(ServiceRules, Matching) {
  model::MessageMeta m;
  m.From = "news@shop.example";
  m.FromName = "NEWSLETTER Team";
  m.To = "Bob@Example.org";
  m.Subject = "Ofertă ȘOC de vară";
  struct Case {
    model::Rule r;
    bool want;
  } cases[] = {
      {rule("from", "contains", "Newsletter"), true},
      {rule("from", "contains", "shop.EXAMPLE"), true},
      {rule("from", "equals", "news@shop.example"), false},  // equality sees address and name
      {rule("from", "equals", "news@shop.example newsletter team"), true},
      {rule("to", "equals", "  bob@example.org "), true},
      {rule("subject", "contains", "șoc"), true},  // Unicode lower-case
      {rule("subject", "contains", "   "), false},
      {rule("subject", "contains", ""), false},
      {rule("cc", "contains", "bob"), false},
      {rule("", "contains", "bob"), false},
      {rule("subject", "startsWith", "vară"), true},  // unknown op means containment
  };
  for (const auto& c : cases)
    EXPECT_EQ(ruleMatches(c.r, m), c.want) << c.r.Field << " " << c.r.Op << " '" << c.r.Value << "'";
  m.FromName.clear();
  // The compared text keeps its trailing blank while the value is trimmed: no equality.
  EXPECT_FALSE(ruleMatches(rule("from", "equals", "news@shop.example "), m));
  EXPECT_TRUE(ruleMatches(rule("from", "contains", "news@shop.example "), m));
}

TEST(ServiceRules, NewIdentifiersNeverReplaceARule) {
  Env env;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(env.svc->SaveRule("acc", rule("subject", "contains", "x")).ok());
  ASSERT_TRUE(env.svc->DeleteRule("acc", "r1").ok());
  ASSERT_TRUE(env.svc->DeleteRule("acc", "nothing").ok());
  ASSERT_TRUE(env.svc->SaveRule("acc", rule("subject", "contains", "new")).ok());
  auto rules = env.svc->ListRules("acc");
  ASSERT_TRUE(rules.ok());
  std::map<std::string, std::string> byID;
  for (const auto& r : *rules) byID[r.ID] = r.Value;
  EXPECT_EQ(byID, (std::map<std::string, std::string>{{"r2", "x"}, {"r3", "x"}, {"r4", "new"}}));
  // A given identifier is kept, and saving under it edits the rule.
  auto edited = rule("subject", "contains", "edited");
  edited.ID = "r3";
  ASSERT_TRUE(env.svc->SaveRule("acc", edited).ok());
  EXPECT_EQ(env.svc->ListRules("acc")->size(), 3u);
}

TEST(ServiceRules, RunDuringSynchronisation) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  fillMailbox(
      "svc17", "INBOX",
      {message(1, "Weekly newsletter"), message(2, "Invoice 7"), message(3, "Lunch"), message(4, "Spam offer")});
  auto a = env.svc->AddAccount(account("svc17"));
  ASSERT_TRUE(a.ok());
  env.svc->background().stopAllWatchers();  // only the runs of this test report events
  // Applied in name order: a, b, c, d, e.
  ASSERT_TRUE(env.svc->SaveRule(a->ID, rule("subject", "contains", "newsletter", "markRead", "", true, "a")).ok());
  ASSERT_TRUE(env.svc->SaveRule(a->ID, rule("subject", "contains", "newsletter", "move", "Archive", true, "b")).ok());
  ASSERT_TRUE(env.svc->SaveRule(a->ID, rule("subject", "contains", "invoice", "move", "INBOX", true, "c")).ok());
  ASSERT_TRUE(env.svc->SaveRule(a->ID, rule("subject", "contains", "invoice", "flag", "", true, "d")).ok());
  ASSERT_TRUE(env.svc->SaveRule(a->ID, rule("subject", "contains", "lunch", "explode", "", true, "e")).ok());
  ASSERT_TRUE(env.svc->SaveRule(a->ID, rule("subject", "contains", "lunch", "flag", "", false, "f")).ok());
  ASSERT_TRUE(env.svc->SaveRule(a->ID, rule("subject", "contains", "spam", "delete", "", true, "g")).ok());
  env.takeEvents();

  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  std::string done;
  for (const auto& e : env.takeEvents())
    if (e.Phase == "done") done = e.Detail;
  EXPECT_EQ(done, "2");  // newsletter moved, spam deleted to Trash

  EXPECT_EQ(serverCount("svc17", "Archive"), 1);
  EXPECT_EQ(serverCount("svc17", "Archive", true), 0);  // marked read before it moved
  EXPECT_EQ(serverCount("svc17", "Trash"), 1);
  EXPECT_EQ(serverCount("svc17", "INBOX"), 2);
  std::map<std::string, model::MessageMeta> inbox;
  const auto stored = env.svc->ListMessages(a->ID, "INBOX").value();
  for (const auto& m : stored) inbox[m.Subject] = m;
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_TRUE(inbox["Invoice 7"].Flagged);
  EXPECT_FALSE(inbox["Lunch"].Flagged);

  // On demand, over every stored inbox message: the flag rule acts again.
  auto n = env.svc->ApplyRulesNow(a->ID);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto events = env.takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Phase + ":" + events[0].Detail, "start:rules");
  EXPECT_EQ(events[1].Phase + ":" + events[1].Detail, "done:1");

  env.svc->SetOffline(true);
  EXPECT_EQ(env.svc->ApplyRulesNow(a->ID).error().message(), "nu poți rula reguli în mod offline");
}

TEST(ServiceRules, RunOnWhatAnInterruptedSynchronisationStored) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  fillMailbox("svc28", "INBOX", {message(1, "Quarterly report"), message(2, "Weekly newsletter")});
  auto a = env.svc->AddAccount(account("svc28"));
  ASSERT_TRUE(a.ok());
  env.svc->background().stopAllWatchers();
  ASSERT_TRUE(env.svc->SaveRule(a->ID, rule("subject", "contains", "newsletter", "flag")).ok());

  // What a process stopped between storing and ruling leaves: the mark made before storing,
  // and rows that no rule has seen.
  ASSERT_TRUE(env.svc->context().kv.SetRulesPendingAfter(a->ID, "INBOX", 0).ok());
  {
    auto c = mail::imap::Dial(account("svc28"), testenv::creds("svc28"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    service::StoreSink sink(env.svc->context().kv, env.svc->context().mi, env.svc->context().eml);
    auto stored = c->SyncFolder(sink, "INBOX", 80);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    ASSERT_EQ(stored->size(), 2u);
    c->Close();
  }
  const auto flaggedNewsletter = [&] {
    const auto stored = env.svc->ListMessages(a->ID, "INBOX").value();
    for (const auto& m : stored)
      if (m.Subject == "Weekly newsletter") return m.Flagged;
    return false;
  };
  ASSERT_FALSE(flaggedNewsletter());

  // The next synchronisation finds nothing new on the server, yet rules what was stored.
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  EXPECT_TRUE(flaggedNewsletter());
  EXPECT_FALSE(env.svc->context().kv.RulesPendingAfter(a->ID, "INBOX").has_value());

  // Once ruled, a message is left to the user: unflagged by hand, it stays so.
  uint32_t uid = 0;
  const auto stored = env.svc->ListMessages(a->ID, "INBOX").value();
  for (const auto& m : stored)
    if (m.Subject == "Weekly newsletter") uid = m.UID;
  ASSERT_TRUE(env.svc->SetFlagged(a->ID, "INBOX", uid, false).ok());
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  EXPECT_FALSE(flaggedNewsletter());
  EXPECT_FALSE(env.svc->context().kv.RulesPendingAfter(a->ID, "INBOX").has_value());
}

TEST(ServiceRules, ApplyNowWithoutRulesOrMessagesAndDeleteWithoutTrash) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  // A stored account on an unreachable server: a run that connected would fail.
  model::Account bad = account("svc18");
  bad.ID = "bad";
  bad.IMAPPort = 1;
  ASSERT_TRUE(env.svc->context().kv.SaveAccount(bad).ok());
  auto n = env.svc->ApplyRulesNow("bad");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  ASSERT_TRUE(env.svc->SaveRule("bad", rule("subject", "contains", "x")).ok());
  n = env.svc->ApplyRulesNow("bad");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(env.takeEvents().empty());

  // A delete rule on an account whose folder list has no Trash leaves the message in place.
  fillMailbox("svc19", "INBOX", {message(1, "Delete me")});
  auto a = env.svc->AddAccount(account("svc19"));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  ASSERT_EQ(env.svc->ListMessages(a->ID, "INBOX")->size(), 1u);
  // Forget the Trash tag locally.
  const auto folders = env.svc->ListFolders(a->ID).value();
  for (auto f : folders) {
    if (f.Special != "trash") continue;
    f.Special.clear();
    ASSERT_TRUE(env.svc->context().kv.SaveFolder(a->ID, f).ok());
  }
  ASSERT_EQ(env.svc->mailbox().trashFolder(a->ID), "");
  ASSERT_TRUE(env.svc->SaveRule(a->ID, rule("subject", "contains", "delete", "delete")).ok());
  n = env.svc->ApplyRulesNow(a->ID);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(env.svc->ListMessages(a->ID, "INBOX")->size(), 1u);
  EXPECT_EQ(serverCount("svc19", "INBOX"), 1);
}

}  // namespace
}  // namespace kestro::service
