// Message and folder operations against the real Dovecot. Users: svc11 (flags), svc12 (delete),
// svc13 (move, archive), svc14 and svc15 (across accounts), svc16 (folders), svc29 (raw file gone).
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "service/mailbox_ops.h"
#include "service_env.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

using testenv::account;
using testenv::Env;
using testenv::fillMailbox;
using testenv::message;

// The server's own view of the mailboxes (counts from LIST-STATUS).
std::map<std::string, model::Folder> serverFolders(const std::string& user) {
  std::map<std::string, model::Folder> out;
  auto c = mail::imap::Dial(account(user), testenv::creds(user));
  EXPECT_TRUE(c.ok());
  if (!c) return out;
  auto folders = c->ListFolders();
  EXPECT_TRUE(folders.ok());
  if (folders)
    for (const auto& f : *folders) out[f.Name] = f;
  c->Close();
  return out;
}

struct Synced {
  std::string id;
  std::vector<model::MessageMeta> inbox;
};

// An account whose INBOX holds n fresh messages, synchronised into the Service.
Synced setup(Env& env, const std::string& user, int n) {
  std::vector<std::string> msgs;
  for (int i = 0; i < n; ++i) msgs.push_back(message(i, user + " note " + std::to_string(i)));
  fillMailbox(user, "INBOX", msgs);
  Synced s;
  auto a = env.svc->AddAccount(account(user));
  EXPECT_TRUE(a.ok()) << (a ? "" : a.error().message());
  if (!a) return s;
  s.id = a->ID;
  EXPECT_TRUE(env.svc->SyncAccount(s.id).ok());
  s.inbox = *env.svc->ListMessages(s.id, "INBOX");
  EXPECT_EQ(s.inbox.size(), static_cast<size_t>(n));
  return s;
}

int64_t storedUnread(Env& env, const std::string& id, const std::string& folder) {
  const auto folders = env.svc->ListFolders(id).value();
  for (const auto& f : folders)
    if (f.Name == folder) return f.Unread;
  return -1;
}

TEST(ServiceOps, FlagsGoToTheServerFirstAndStayLocalOffline) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto s = setup(env, "svc11", 3);
  ASSERT_EQ(s.inbox.size(), 3u);
  const uint32_t a = s.inbox[0].UID, b = s.inbox[1].UID;

  ASSERT_TRUE(env.svc->MarkSeen(s.id, "INBOX", a, true).ok());
  ASSERT_TRUE(env.svc->SetFlagged(s.id, "INBOX", a, true).ok());
  EXPECT_EQ(serverFolders("svc11")["INBOX"].Unread, 2);
  auto m = env.svc->context().mi.Get(s.id, "INBOX", a);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->Seen);
  EXPECT_TRUE(m->Flagged);
  EXPECT_EQ(storedUnread(env, s.id, "INBOX"), 2);

  // Offline: local only, nothing sent.
  env.svc->SetOffline(true);
  ASSERT_TRUE(env.svc->MarkSeen(s.id, "INBOX", b, true).ok());
  EXPECT_TRUE(env.svc->context().mi.Get(s.id, "INBOX", b)->Seen);
  EXPECT_EQ(storedUnread(env, s.id, "INBOX"), 1);
  EXPECT_EQ(serverFolders("svc11")["INBOX"].Unread, 2);
  // A message that isn't stored locally is no error.
  EXPECT_TRUE(env.svc->MarkSeen(s.id, "INBOX", 999999, true).ok());
  env.svc->SetOffline(false);

  // The server refuses (no such mailbox): the error comes back and the record stays as it was.
  model::MessageMeta ghost = s.inbox[2];
  ghost.Folder = "Ghost";
  ASSERT_TRUE(env.svc->context().mi.Upsert(ghost).ok());
  EXPECT_FALSE(env.svc->MarkSeen(s.id, "Ghost", ghost.UID, true).ok());
  EXPECT_FALSE(env.svc->context().mi.Get(s.id, "Ghost", ghost.UID)->Seen);
}

TEST(ServiceOps, DeleteMovesToTrashThenDeletesForGood) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto s = setup(env, "svc12", 5);
  ASSERT_EQ(s.inbox.size(), 5u);
  const std::string trash = env.svc->mailbox().trashFolder(s.id);
  ASSERT_EQ(trash, "Trash");

  // The answer names the UID the message got in Trash: the way back for an undo.
  auto toTrash = env.svc->DeleteMessage(s.id, "INBOX", s.inbox[0].UID);
  ASSERT_TRUE(toTrash.ok());
  ASSERT_EQ(toTrash->size(), 1u);
  EXPECT_FALSE(env.svc->context().mi.Get(s.id, "INBOX", s.inbox[0].UID).ok());
  EXPECT_FALSE(std::filesystem::exists(s.inbox[0].Path));
  auto server = serverFolders("svc12");
  EXPECT_EQ(server["INBOX"].Total, 4);
  EXPECT_EQ(server["Trash"].Total, 1);
  // Moved messages are not copied locally; they arrive with the folder's next synchronisation.
  EXPECT_TRUE(env.svc->ListMessages(s.id, "Trash")->empty());

  ASSERT_TRUE(env.svc->SyncFolder(s.id, "Trash").ok());
  auto inTrash = *env.svc->ListMessages(s.id, "Trash");
  ASSERT_EQ(inTrash.size(), 1u);
  EXPECT_EQ(inTrash[0].UID, (*toTrash)[0]);
  // Undo: moved back by that UID, it is in the inbox again on the server.
  auto back = env.svc->MoveMessage(s.id, "Trash", "INBOX", (*toTrash)[0]);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_GT((*back)[0], s.inbox.back().UID);
  EXPECT_EQ(serverFolders("svc12")["INBOX"].Total, 5);
  ASSERT_TRUE(env.svc->DeleteMessage(s.id, "INBOX", (*back)[0]).ok());
  ASSERT_TRUE(env.svc->SyncFolder(s.id, "Trash").ok());
  inTrash = *env.svc->ListMessages(s.id, "Trash");
  ASSERT_EQ(inTrash.size(), 1u);
  // Deleted for good inside Trash: nowhere to go back to.
  auto gone = env.svc->DeleteMessage(s.id, "Trash", inTrash[0].UID);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty());
  EXPECT_TRUE(env.svc->ListMessages(s.id, "Trash")->empty());
  EXPECT_EQ(serverFolders("svc12")["Trash"].Total, 0);

  // Several in one call, to Trash.
  EXPECT_TRUE(env.svc->DeleteMessages(s.id, "INBOX", {}).ok());
  auto two = env.svc->DeleteMessages(s.id, "INBOX", {s.inbox[1].UID, s.inbox[2].UID});
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_GT((*two)[0], 0u);
  EXPECT_GT((*two)[1], 0u);
  EXPECT_NE((*two)[0], (*two)[1]);
  EXPECT_EQ(env.svc->ListMessages(s.id, "INBOX")->size(), 2u);
  server = serverFolders("svc12");
  EXPECT_EQ(server["INBOX"].Total, 2);
  EXPECT_EQ(server["Trash"].Total, 2);

  env.svc->SetOffline(true);
  EXPECT_TRUE(env.svc->DeleteMessages(s.id, "INBOX", {}).ok());
  auto st = env.svc->DeleteMessages(s.id, "INBOX", {s.inbox[3].UID});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "nu poți șterge mesaje în mod offline");
  EXPECT_EQ(env.svc->DeleteMessage(s.id, "INBOX", s.inbox[3].UID).error().message(),
            "nu poți șterge mesaje în mod offline");
  EXPECT_EQ(env.svc->ListMessages(s.id, "INBOX")->size(), 2u);
}

TEST(ServiceOps, MoveAndArchive) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto s = setup(env, "svc13", 3);
  ASSERT_EQ(s.inbox.size(), 3u);

  EXPECT_TRUE(env.svc->MoveMessage(s.id, "INBOX", "INBOX", s.inbox[0].UID).ok());
  EXPECT_EQ(env.svc->ListMessages(s.id, "INBOX")->size(), 3u);
  ASSERT_TRUE(env.svc->MoveMessage(s.id, "INBOX", "Junk", s.inbox[0].UID).ok());
  ASSERT_TRUE(env.svc->ArchiveMessage(s.id, "INBOX", s.inbox[1].UID).ok());
  auto server = serverFolders("svc13");
  EXPECT_EQ(server["INBOX"].Total, 1);
  EXPECT_EQ(server["Junk"].Total, 1);
  EXPECT_EQ(server["Archive"].Total, 1);
  EXPECT_EQ(env.svc->ListMessages(s.id, "INBOX")->size(), 1u);
  EXPECT_EQ(storedUnread(env, s.id, "INBOX"), 1);

  // A move the server refuses changes nothing locally.
  EXPECT_FALSE(env.svc->MoveMessage(s.id, "INBOX", "No/Such/Folder", s.inbox[2].UID).ok());
  EXPECT_EQ(env.svc->ListMessages(s.id, "INBOX")->size(), 1u);

  env.svc->SetOffline(true);
  EXPECT_EQ(env.svc->MoveMessage(s.id, "INBOX", "INBOX", s.inbox[2].UID).error().message(),
            "nu poți muta mesaje în mod offline");
  EXPECT_EQ(env.svc->ArchiveMessage(s.id, "INBOX", s.inbox[2].UID).error().message(),
            "nu poți muta mesaje în mod offline");
  env.svc->SetOffline(false);

  // An account whose stored folder list has no archive folder, online or not.
  ASSERT_TRUE(
      env.svc->context().kv.SaveFolder("bare", model::Folder{"INBOX", "Inbox", 0, 0, "inbox", "/", false}).ok());
  EXPECT_EQ(env.svc->ArchiveMessage("bare", "INBOX", 1).error().message(), "contul nu are folder de arhivă");
  env.svc->SetOffline(true);
  EXPECT_EQ(env.svc->ArchiveMessage("bare", "INBOX", 1).error().message(), "contul nu are folder de arhivă");
}

TEST(ServiceOps, MoveAcrossAccounts) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto src = setup(env, "svc14", 2);
  ASSERT_EQ(src.inbox.size(), 2u);
  auto dst = env.svc->AddAccount(account("svc15"));
  ASSERT_TRUE(dst.ok());
  ASSERT_TRUE(env.svc->SetFlagged(src.id, "INBOX", src.inbox[0].UID, true).ok());

  ASSERT_TRUE(env.svc->MoveMessageAcross(src.id, "INBOX", src.inbox[0].UID, dst->ID, "Archive").ok());
  EXPECT_EQ(serverFolders("svc14")["INBOX"].Total, 1);
  EXPECT_EQ(serverFolders("svc14")["Trash"].Total, 0);  // removed for good, not moved to Trash
  EXPECT_EQ(env.svc->ListMessages(src.id, "INBOX")->size(), 1u);
  env.svc->WaitBackground();
  auto arrived = *env.svc->ListMessages(dst->ID, "Archive");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].Subject, src.inbox[0].Subject);
  EXPECT_TRUE(arrived[0].Flagged);
  EXPECT_FALSE(arrived[0].Seen);

  // Same account on both sides is an ordinary move.
  ASSERT_TRUE(env.svc->MoveMessageAcross(src.id, "INBOX", src.inbox[1].UID, src.id, "Junk").ok());
  EXPECT_EQ(serverFolders("svc14")["Junk"].Total, 1);

  // A copy the destination refuses never deletes the source.
  auto s2 = setup(env, "svc29", 1);
  ASSERT_EQ(s2.inbox.size(), 1u);
  auto st = env.svc->MoveMessageAcross(s2.id, "INBOX", s2.inbox[0].UID, dst->ID, "No/Such/Folder");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("copiere în contul destinație: ", 0), 0u) << st.error().message();
  EXPECT_EQ(serverFolders("svc29")["INBOX"].Total, 1);
  EXPECT_EQ(env.svc->ListMessages(s2.id, "INBOX")->size(), 1u);

  // Only downloaded messages can cross accounts.
  std::filesystem::remove(s2.inbox[0].Path);
  st = env.svc->MoveMessageAcross(s2.id, "INBOX", s2.inbox[0].UID, dst->ID, "INBOX");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("mesajul nu este descărcat local: ", 0), 0u) << st.error().message();
  EXPECT_EQ(serverFolders("svc29")["INBOX"].Total, 1);
  EXPECT_TRUE(env.svc->context().mi.Get(s2.id, "INBOX", s2.inbox[0].UID).ok());

  env.svc->SetOffline(true);
  EXPECT_EQ(env.svc->MoveMessageAcross(s2.id, "INBOX", 1, dst->ID, "INBOX").error().message(),
            "nu poți muta mesaje în mod offline");
}

TEST(ServiceOps, FoldersEmptyCreateAndStats) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto s = setup(env, "svc16", 4);
  ASSERT_EQ(s.inbox.size(), 4u);

  auto stats = env.svc->Stats(s.id);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->AccountID, s.id);
  EXPECT_EQ(stats->Email, "svc16@kestro.test");
  EXPECT_EQ(stats->Messages, 4);
  int64_t bytes = 0;
  for (const auto& m : s.inbox) bytes += m.Size;
  EXPECT_EQ(stats->Bytes, bytes);
  EXPECT_FALSE(env.svc->Stats("nobody").ok());

  EXPECT_EQ(env.svc->CreateFolder(s.id, " \t ").error().message(), "numele folderului e gol");
  ASSERT_TRUE(env.svc->CreateFolder(s.id, "  Projects  ").ok());
  EXPECT_TRUE(serverFolders("svc16").count("Projects"));
  bool listed = false;
  const auto folders = env.svc->ListFolders(s.id).value();
  for (const auto& f : folders) listed = listed || f.Name == "Projects";
  EXPECT_TRUE(listed);

  // Empty also drops local messages the server never listed in the last window.
  model::MessageMeta stray = s.inbox[0];
  stray.UID = 424242;
  stray.Path.clear();
  ASSERT_TRUE(env.svc->context().mi.Upsert(stray).ok());
  ASSERT_TRUE(env.svc->EmptyFolder(s.id, "INBOX").ok());
  EXPECT_TRUE(env.svc->ListMessages(s.id, "INBOX")->empty());
  EXPECT_EQ(serverFolders("svc16")["INBOX"].Total, 0);
  EXPECT_EQ(storedUnread(env, s.id, "INBOX"), 0);
  for (const auto& m : s.inbox) EXPECT_FALSE(std::filesystem::exists(m.Path));

  env.svc->SetOffline(true);
  EXPECT_EQ(env.svc->EmptyFolder(s.id, "INBOX").error().message(), "nu poți goli folderul în mod offline");
  EXPECT_EQ(env.svc->CreateFolder(s.id, "X").error().message(), "nu poți crea foldere în mod offline");
}

}  // namespace
}  // namespace kestro::service
