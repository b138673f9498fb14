// Changes made on the server by another client, seen by the next synchronisation: recreated
// folders, expunged messages, flags, deleted and renamed folders, the user's own changes made
// offline, our own moves meeting a download and raw files damaged behind our back. Each case
// runs against a Dovecot with the "/" layout and CONDSTORE/QRESYNC, and one with the "INBOX."
// namespace, "." as delimiter and neither extension.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "search/index.h"
#include "service/synchronisation.h"
#include "service_env.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

using testenv::Env;
using testenv::message;

// Each case runs once for each Server. The port is read through portVar, folder names are built
// from prefix and delim, and an empty prefix also serves as the mark of the server that has
// modification sequences.
struct Server {
  const char* name;
  const char* portVar;
  std::string prefix;  // the personal namespace's
  char delim;
};

const Server kServers[] = {
    {"Flat", "KESTRO_IMAPS_PORT", "", '/'},
    {"Prefixed", "KESTRO_IMAPS_NS_PORT", "INBOX.", '.'},
};

// The cases look from two sides: other() dials the server directly, as a second client would,
// while an Env holds the service under test with its own stores. A case changes the server through
// the first, synchronises the second and compares the two.
class ServerChanges : public ::testing::TestWithParam<Server> {
 protected:
  // The users of these tests have their own mail on each server.
  model::Account account(const std::string& user) const {
    model::Account a = testenv::account(user);
    // Without the variable the port is 0; text that does not start with a number makes stoll
    // throw.
    a.IMAPPort = std::stoll(kestro::testing::testenvVar(GetParam().portVar).value_or("0"));
    return a;
  }
  // The other client: logged in to the same mailbox.
  mail::imap::IMAPClient other(const std::string& user) const {
    auto c = mail::imap::Dial(account(user), testenv::creds(user));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return std::move(*c);
  }
  // A folder path of the server's own layout.
  std::string path(const std::string& typed) const {
    // "Work/2025" stays as it is on the Flat server and becomes "INBOX.Work.2025" on the Prefixed
    // one. Cases write their folders with "/" and pass them through here, except where they test
    // how the service itself reads a typed path.
    std::string out = GetParam().prefix + typed;
    std::replace(out.begin(), out.end(), '/', GetParam().delim);
    return out;
  }
  // An ASSERT leaves only the function it stands in, so after a refused command the case is marked
  // as failed but still runs on.
  static void run(mail::imap::IMAPClient& c, mail::imap::Command cmd) {
    auto r = c.session().run(cmd);
    ASSERT_TRUE(r.ok()) << cmd.verbText() << ": " << r.error().message();
  }
  // Removes every folder but the special ones and empties those, so each case starts afresh.
  void reset(const std::string& user) const {
    auto c = other(user);
    auto folders = c.ListFolders();
    ASSERT_TRUE(folders.ok());
    std::vector<std::string> names;
    for (const auto& f : *folders) names.push_back(f.Name);
    // Longest name first puts each child before its parent, since a child's path contains the
    // parent's: "Work/2025" goes before "Work".
    std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    for (const auto& f : *folders) {
      if (f.Special.empty()) continue;
      ASSERT_TRUE(c.EmptyFolder(f.Name).ok()) << f.Name;
    }
    for (const auto& n : names) {
      bool special = false;
      for (const auto& f : *folders) special = special || (f.Name == n && !f.Special.empty());
      // The result is dropped on purpose: a folder the server will not delete does not fail the
      // reset.
      if (!special) (void)c.session().run(mail::imap::Command("DELETE").mailbox(n));
    }
    c.Close();
  }
  // Appends messages numbered first to first + count - 1, in that order, so UIDs rise with the
  // number. The word stands in both subject and body, so a search for it finds each message once,
  // and a case can tell its batches apart by their words.
  void fill(const std::string& user, const std::string& folder, int first, int count, const std::string& word,
            bool create) const {
    auto c = other(user);
    if (create) {
      ASSERT_TRUE(c.CreateFolder(folder).ok()) << folder;
    }
    for (int i = first; i < first + count; ++i) {
      // Cases count on messages arriving unread: the flag case expects 84 unread of 85 after
      // marking a single one as seen.
      auto st = c.AppendRaw(
          folder, message(i, word + " subject " + std::to_string(i), word + " body " + std::to_string(i) + "\r\n"),
          false, false);
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    c.Close();
  }
  // The server's UIDs of a folder with their flags.
  std::map<uint32_t, std::vector<std::string>> serverFlags(const std::string& user, const std::string& folder) const {
    // A new connection for each call, so the answer is the server's present state and owes nothing
    // to the service. The checks are EXPECTs because gtest allows ASSERT only in functions
    // returning void.
    auto c = other(user);
    // The map is ordered by UID, which the cases use: begin() is the oldest message and rbegin()
    // the newest.
    std::map<uint32_t, std::vector<std::string>> out;
    auto sel = c.session().select(folder);
    EXPECT_TRUE(sel.ok());
    // In an empty folder "1:*" names no message, so the fetch is skipped and the map stays empty.
    if (sel && sel->exists > 0) {
      auto f = c.session().fetch("1:*", "(UID FLAGS)", false);
      EXPECT_TRUE(f.ok());
      if (f)
        for (const auto& d : *f) out[*d.uid] = d.flags.value_or(std::vector<std::string>{});
    }
    c.Close();
    return out;
  }
  std::set<std::string> localFolders(Env& env, const std::string& id) const {
    std::set<std::string> out;
    auto list = env.svc->ListFolders(id);
    EXPECT_TRUE(list.ok());
    if (list)
      for (const auto& f : *list) out.insert(f.Name);
    return out;
  }
  // On failure the ID is empty and the case is already marked as failed.
  std::string addAccount(Env& env, const std::string& user) const {
    auto a = env.svc->AddAccount(account(user));
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message());
    return a.ok() ? a->ID : "";
  }
  // The index is flushed first so that the search sees what was just added or deleted. The search
  // covers the whole account, not one folder, so each batch of messages needs a word of its own.
  // An error gives -1, which can't pass for an expected count, not even 0.
  static int64_t hits(Env& env, const std::string& id, const std::string& query) {
    EXPECT_TRUE(env.svc->context().index.Flush().ok());
    auto h = env.svc->Search(id, query);
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message());
    return h.ok() ? static_cast<int64_t>(h->size()) : -1;
  }
  static std::set<uint32_t> localUIDs(Env& env, const std::string& id, const std::string& folder) {
    std::set<uint32_t> out;
    auto rows = env.svc->ListMessages(id, folder);
    EXPECT_TRUE(rows.ok());
    if (rows)
      for (const auto& m : *rows) out.insert(m.UID);
    return out;
  }
  // Counts files on disk rather than rows, so a raw file left behind without its row still shows.
  static size_t rawFiles(Env& env, const std::string& id, const std::string& folder) {
    size_t n = 0;
    std::error_code ec;
    // UID 1 only serves to get a path whose parent is the folder's directory; no such message need
    // exist.
    auto dir = std::filesystem::path(env.svc->context().eml.Path(id, folder, 1)).parent_path();
    // With the error code given, a directory that doesn't exist yields no entries instead of
    // throwing, and the count is 0.
    for (const auto& f : std::filesystem::directory_iterator(dir, ec))
      if (f.path().extension() == ".eml") ++n;
    return n;
  }
};

TEST_P(ServerChanges, RecreatedFolderLeavesNoTraceOfTheOldMessages) {
  // A recreated folder may hand out the same UIDs again, so an old and a new message can share a
  // number and only the folder's UIDVALIDITY tells them apart. Rows, raw files and index entries
  // must all follow the new folder.
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "svc07";
  reset(user);
  const std::string folder = path("Recreated");
  fill(user, folder, 0, 12, "ancient", true);
  Env env;
  const std::string id = addAccount(env, user);
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  ASSERT_EQ(localUIDs(env, id, folder).size(), 12u);
  ASSERT_EQ(hits(env, id, "ancient"), 12);

  {
    auto c = other(user);
    run(c, std::move(mail::imap::Command("DELETE").mailbox(folder)));
    c.Close();
  }
  // Two fewer than before: if the UIDs start over, new messages could overwrite ten of the old
  // twelve, and the two left would still show in the counts below.
  fill(user, folder, 100, 10, "novel", true);
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());

  const auto server = serverFlags(user, folder);
  auto rows = env.svc->ListMessages(id, folder);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), server.size());
  for (const auto& m : *rows) {
    EXPECT_TRUE(server.count(m.UID)) << m.UID;
    EXPECT_NE(m.Subject.find("novel"), std::string::npos) << m.Subject;
    // The row and its raw file are stored apart, so the subject is compared between them: a new
    // row that opens an old file under the same UID fails here.
    auto src = env.svc->MessageSource(id, folder, m.UID);
    ASSERT_TRUE(src.ok()) << src.error().message();
    EXPECT_NE(src->find("Subject: " + m.Subject), std::string::npos) << "UID " << m.UID << " shows another message";
  }
  EXPECT_EQ(rawFiles(env, id, folder), server.size());
  EXPECT_EQ(hits(env, id, "ancient"), 0);
  EXPECT_EQ(hits(env, id, "novel"), 10);
}

TEST_P(ServerChanges, ExpungedMessagesGoInsideAndOutsideTheWindow) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "svc08";
  reset(user);
  const std::string folder = path("Expunged");
  fill(user, folder, 0, 90, "expungetest", true);  // the newest 80 are the window
  Env env;
  const std::string id = addAccount(env, user);
  // One synchronisation brings only the window, so the ten oldest of the 90 need the full
  // download.
  env.svc->DownloadAllFolder(id, folder);
  ASSERT_TRUE(testenv::waitFor([&] { return localUIDs(env, id, folder).size() == 90; }));
  // All the rows can be there while background work still runs; it has to end before the other
  // client changes the folder, or the two would mix.
  env.svc->WaitBackground();

  auto before = serverFlags(user, folder);
  ASSERT_EQ(before.size(), 90u);
  const uint32_t oldest = before.begin()->first, newest = before.rbegin()->first;
  {
    auto c = other(user);
    // The two oldest lie outside the window of 80 and the newest inside it. The messages were
    // appended in one go to a new folder, so oldest + 1 is the second message. 90 less these three
    // leaves the 87 expected below.
    ASSERT_TRUE(c.DeleteMessagesPermanent(folder, {oldest, oldest + 1, newest}).ok());
    c.Close();
  }
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  std::set<uint32_t> want;
  for (const auto& [uid, flags] : serverFlags(user, folder)) want.insert(uid);
  EXPECT_EQ(localUIDs(env, id, folder), want);
  EXPECT_EQ(want.size(), 87u);
  EXPECT_EQ(rawFiles(env, id, folder), 87u);
  EXPECT_EQ(hits(env, id, "expungetest"), 87);
  // An expunged message must not be served from a copy kept here, nor be fetched anew.
  EXPECT_FALSE(env.svc->MessageSource(id, folder, oldest).ok());

  // Nothing changed since: nothing more goes.
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  EXPECT_EQ(localUIDs(env, id, folder), want);

  // Every message expunged: the folder is empty here too.
  {
    auto c = other(user);
    ASSERT_TRUE(c.EmptyFolder(folder).ok());
    c.Close();
  }
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  EXPECT_TRUE(localUIDs(env, id, folder).empty());
  EXPECT_EQ(hits(env, id, "expungetest"), 0);
}

TEST_P(ServerChanges, FlagsChangedElsewhereReachMessagesOutsideTheWindow) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "u15";
  reset(user);
  const std::string folder = path("Flags");
  // Five more than the window holds, so the oldest message is one that an ordinary window fetch
  // does not touch.
  fill(user, folder, 0, 85, "flagtest", true);
  Env env;
  const std::string id = addAccount(env, user);
  env.svc->DownloadAllFolder(id, folder);
  ASSERT_TRUE(testenv::waitFor([&] { return localUIDs(env, id, folder).size() == 85; }));
  env.svc->WaitBackground();
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());

  const uint32_t oldest = serverFlags(user, folder).begin()->first;
  {
    auto c = other(user);
    ASSERT_TRUE(c.storeFlag(folder, oldest, "\\Seen", true).ok());
    ASSERT_TRUE(c.storeFlag(folder, oldest, "\\Flagged", true).ok());
    c.Close();
  }
  // The empty prefix picks out the Flat server, the one with CONDSTORE.
  if (GetParam().prefix.empty()) {
    // With modification sequences, the very next synchronisation sees the change.
    ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  } else {
    // Without them, the next synchronisation within the hour asks for no flags...
    ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
    auto m = env.svc->context().mi.Get(id, folder, oldest);
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->Flagged);
    // ...and the first one after it does.
    auto state = env.svc->context().kv.GetSyncState(id, folder);
    ASSERT_TRUE(state.ok());
    // FlagsAt counts in seconds: 3601 puts the last flag check just over an hour back, so the case
    // need not wait for it.
    state->FlagsAt -= 3601;
    ASSERT_TRUE(env.svc->context().kv.SetSyncState(id, folder, *state).ok());
    ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  }
  auto m = env.svc->context().mi.Get(id, folder, oldest);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->Seen);
  EXPECT_TRUE(m->Flagged);
  // The rows are right by now; the index keeps its own idea of what is unread, so it is checked
  // separately. One of 85 was marked as seen, which leaves 84.
  ASSERT_TRUE(env.svc->context().index.Flush().ok());
  auto unread = env.svc->SearchAdvanced(id, folder, "flagtest is:unread", "", 0, 0);
  ASSERT_TRUE(unread.ok());
  EXPECT_EQ(unread->size(), 84u);

  // And back.
  {
    auto c = other(user);
    ASSERT_TRUE(c.storeFlag(folder, oldest, "\\Seen", false).ok());
    c.Close();
  }
  // The synchronisation above has just asked for flags, so the hour has to be run down by hand
  // once more.
  if (!GetParam().prefix.empty()) {
    auto state = env.svc->context().kv.GetSyncState(id, folder);
    state->FlagsAt -= 3601;
    ASSERT_TRUE(env.svc->context().kv.SetSyncState(id, folder, *state).ok());
  }
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  EXPECT_FALSE(env.svc->context().mi.Get(id, folder, oldest)->Seen);
}

TEST_P(ServerChanges, FoldersDeletedOrRenamedElsewhereGoAtTheNextListing) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "svc10";
  reset(user);
  const std::string gone = path("Doomed"), before = path("Before"), after = path("After");
  fill(user, gone, 0, 3, "doomed", true);
  fill(user, before, 10, 2, "renamed", true);
  Env env;
  const std::string id = addAccount(env, user);
  // The service has to know both folders and hold their messages before they vanish, or there
  // would be nothing to forget.
  ASSERT_TRUE(env.svc->SyncAccount(id).ok());
  ASSERT_TRUE(env.svc->SyncFolder(id, gone).ok());
  ASSERT_TRUE(env.svc->SyncFolder(id, before).ok());
  ASSERT_EQ(hits(env, id, "doomed"), 3);

  {
    auto c = other(user);
    run(c, std::move(mail::imap::Command("DELETE").mailbox(gone)));
    run(c, std::move(mail::imap::Command("RENAME").mailbox(before).mailbox(after)));
    c.Close();
  }
  // Synchronising a folder that is gone fails with the server's word, and forgets it.
  auto st = env.svc->SyncFolder(id, gone);
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only at the start, so this asks that the message
  // begin with "select", the folder and a colon; the server's own text after it is left open.
  EXPECT_EQ(st.error().message().rfind("select " + gone + ": ", 0), 0u) << st.error().message();
  // Checked before the next SyncAccount: the failed synchronisation alone has to drop the rows and
  // the folder.
  EXPECT_TRUE(localUIDs(env, id, gone).empty());
  EXPECT_FALSE(localFolders(env, id).count(gone));

  ASSERT_TRUE(env.svc->SyncAccount(id).ok());
  auto names = localFolders(env, id);
  EXPECT_FALSE(names.count(gone));
  EXPECT_FALSE(names.count(before));
  EXPECT_TRUE(names.count(after));
  // A rename is seen as one folder gone and another one new. The copies under the old name are
  // dropped, not carried over, so "renamed" finds nothing until the new folder is synchronised,
  // and then both messages again.
  EXPECT_TRUE(localUIDs(env, id, before).empty());
  EXPECT_EQ(hits(env, id, "doomed"), 0);
  EXPECT_EQ(hits(env, id, "renamed"), 0);
  ASSERT_TRUE(env.svc->SyncFolder(id, after).ok());
  EXPECT_EQ(localUIDs(env, id, after).size(), 2u);
  EXPECT_EQ(hits(env, id, "renamed"), 2);
}

TEST_P(ServerChanges, FoldersAreCreatedRenamedAndDeletedInTheServersLayout) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "u12";
  reset(user);
  Env env;
  const std::string id = addAccount(env, user);
  ASSERT_TRUE(env.svc->SyncAccount(id).ok());

  // The typed path has "/" and stray spaces on either server. The service trims each level and
  // turns the path into the server's form, "INBOX.Work.2025" on the Prefixed one.
  auto created = env.svc->CreateFolder(id, " Work / 2025 ");
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto names = localFolders(env, id);
  ASSERT_TRUE(names.count(path("Work/2025"))) << "created as the server's layout asks";
  const auto afterCreate = env.svc->ListFolders(id);
  ASSERT_TRUE(afterCreate.ok());
  for (const auto& f : *afterCreate)
    if (f.Name == path("Work/2025")) {
      // Display is the last level alone, without prefix or parent.
      EXPECT_EQ(f.Display, "2025");
    }
  fill(user, path("Work/2025"), 0, 4, "projectfile", false);
  ASSERT_TRUE(env.svc->SyncFolder(id, path("Work/2025")).ok());

  // The folder is given by its full server name, the new name as typed. Without a "/" only the
  // last level changes, so it stays under Work.
  ASSERT_TRUE(env.svc->RenameFolder(id, path("Work/2025"), "2026").ok());
  names = localFolders(env, id);
  EXPECT_FALSE(names.count(path("Work/2025")));
  EXPECT_TRUE(names.count(path("Work/2026")));
  // The server keeps the four messages through the rename; only the copies here are dropped, to be
  // fetched again when the new name is synchronised.
  EXPECT_EQ(serverFlags(user, path("Work/2026")).size(), 4u);
  EXPECT_EQ(hits(env, id, "projectfile"), 0) << "the old folder's copies are gone";

  // A path with "/" moves the folder elsewhere in the tree.
  ASSERT_TRUE(env.svc->CreateFolder(id, "Jobs").ok());
  // The typed target is counted from the top of the tree, not from Work, so the folder leaves its
  // old parent.
  auto moved = env.svc->RenameFolder(id, path("Work/2026"), "Jobs/Old");
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  names = localFolders(env, id);
  EXPECT_TRUE(names.count(path("Jobs/Old")));
  EXPECT_FALSE(names.count(path("Work/2026")));

  // Refused: the inbox, special folders, offline, a level holding the server's delimiter.
  EXPECT_FALSE(env.svc->DeleteFolder(id, "INBOX").ok());
  EXPECT_FALSE(env.svc->RenameFolder(id, "INBOX", "Other").ok());
  std::string trash;
  const auto folders = env.svc->ListFolders(id);
  ASSERT_TRUE(folders.ok());
  // The trash folder's name is the server's choice, so it is looked up by its role.
  for (const auto& f : *folders)
    if (f.Special == "trash") trash = f.Name;
  ASSERT_FALSE(trash.empty());
  EXPECT_FALSE(env.svc->DeleteFolder(id, trash).ok());
  if (GetParam().delim == '.') {
    // With "." as delimiter "v1.2" would turn into two levels, "v1" and "2". The check is skipped
    // on the Flat server, where the dot is an ordinary character.
    EXPECT_FALSE(env.svc->CreateFolder(id, "v1.2").ok());
  }
  env.svc->SetOffline(true);
  EXPECT_FALSE(env.svc->DeleteFolder(id, path("Jobs")).ok());
  EXPECT_FALSE(env.svc->RenameFolder(id, path("Jobs"), "X").ok());
  env.svc->SetOffline(false);

  // The four messages are fetched first so that the deletion has copies and index entries to
  // remove: the hits go from 4 to 0.
  ASSERT_TRUE(env.svc->SyncFolder(id, path("Jobs/Old")).ok());
  EXPECT_EQ(hits(env, id, "projectfile"), 4);
  // Only the parent is named, yet Jobs/Old has to go with it, here and on the server.
  auto del = env.svc->DeleteFolder(id, path("Jobs"));
  ASSERT_TRUE(del.ok()) << del.error().message();
  names = localFolders(env, id);
  EXPECT_FALSE(names.count(path("Jobs")));
  EXPECT_FALSE(names.count(path("Jobs/Old")));
  EXPECT_EQ(hits(env, id, "projectfile"), 0);
  // Asks the server itself, since the service's own list could be right while a folder stayed
  // behind there.
  auto c = other(user);
  auto listed = c.ListFolders();
  c.Close();
  ASSERT_TRUE(listed.ok());
  for (const auto& f : *listed) EXPECT_EQ(f.Name.find("Jobs"), std::string::npos) << f.Name;
}

TEST_P(ServerChanges, ChangesMadeOfflineAreSentWhenBackOnline) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "u11";
  reset(user);
  const std::string folder = path("Offline");
  fill(user, folder, 0, 4, "offlinetest", true);
  Env env;
  const std::string id = addAccount(env, user);
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  const auto server = serverFlags(user, folder);
  std::vector<uint32_t> uids;
  for (const auto& [uid, f] : server) uids.push_back(uid);
  ASSERT_EQ(uids.size(), 4u);

  env.svc->SetOffline(true);
  // Three kinds of waiting change: seen and flagged marks that must reach the server, and, for
  // uids[3], one whose message will be gone by the time it is sent.
  ASSERT_TRUE(env.svc->MarkSeen(id, folder, uids[0], true).ok());
  ASSERT_TRUE(env.svc->SetFlagged(id, folder, uids[1], true).ok());
  ASSERT_TRUE(env.svc->MarkSeen(id, folder, uids[2], true).ok());
  ASSERT_TRUE(env.svc->MarkSeen(id, folder, uids[3], true).ok());
  EXPECT_TRUE(env.svc->context().mi.Get(id, folder, uids[0])->Seen) << "shown at once";
  // Meanwhile another client expunges a message that has a change waiting.
  {
    // Offline holds for the service only; this client dials the server by itself and still gets
    // through.
    auto c = other(user);
    ASSERT_TRUE(c.DeleteMessagesPermanent(folder, {uids[3]}).ok());
    c.Close();
  }
  // Offline, a synchronisation does nothing and the changes stay.
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  EXPECT_TRUE(env.svc->context().mi.Get(id, folder, uids[1])->Flagged);

  env.svc->SetOffline(false);
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  auto now = serverFlags(user, folder);
  // now[uid] adds an empty entry for a UID that is missing, so has() is asked only about messages
  // still there. Asking about uids[3] would make the count check on it below fail.
  auto has = [&](uint32_t uid, const char* flag) {
    const auto& f = now[uid];
    return std::find(f.begin(), f.end(), flag) != f.end();
  };
  EXPECT_TRUE(has(uids[0], "\\Seen"));
  EXPECT_TRUE(has(uids[1], "\\Flagged"));
  EXPECT_TRUE(has(uids[2], "\\Seen"));
  EXPECT_FALSE(now.count(uids[3]));
  EXPECT_TRUE(env.svc->context().mi.Get(id, folder, uids[0])->Seen);
  EXPECT_TRUE(env.svc->context().mi.Get(id, folder, uids[1])->Flagged);
  // The change for the expunged message has to leave the queue too, although it could not be
  // applied; otherwise it would be tried again at each synchronisation.
  EXPECT_TRUE(env.svc->context().kv.QueuedFlags(id, folder).empty());
  EXPECT_EQ(localUIDs(env, id, folder).size(), 3u);
}

// A process stopped anywhere in the discard of a recreated folder leaves stores that the next
// synchronisation makes exactly the server's: each step of the discard done, the rest not.
TEST_P(ServerChanges, AnInterruptedDiscardIsFinishedByTheNextSynchronisation) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "u13";
  const std::string folder = path("Halfway");
  // The order of the names is the order of the steps, because the comparisons below build on it:
  // kSearch, for example, removes the files and the index entries but leaves rows and state.
  enum Step { kNothing, kFiles, kSearch, kRows, kState };
  for (Step stopped : {kNothing, kFiles, kSearch, kRows, kState}) {
    SCOPED_TRACE("stopped after step " + std::to_string(stopped));
    // Each round starts from an emptied account and a new Env, so nothing carries over from the
    // step before.
    reset(user);
    fill(user, folder, 0, 6, "formerly", true);
    Env env;
    const std::string id = addAccount(env, user);
    ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
    ASSERT_EQ(hits(env, id, "formerly"), 6);
    {
      auto c = other(user);
      run(c, std::move(mail::imap::Command("DELETE").mailbox(folder)));
      c.Close();
    }
    fill(user, folder, 50, 4, "latterly", true);

    const Context& ctx = env.svc->context();
    // Read before anything is removed: the index is cleared UID by UID, and the rows that name
    // those UIDs may go in a later step.
    auto old = ctx.mi.UIDs(id, folder);
    ASSERT_TRUE(old.ok());
    if (stopped >= kFiles) {
      ASSERT_TRUE(ctx.eml.RemoveFolder(id, folder).ok());
    }
    if (stopped >= kSearch) {
      for (uint32_t uid : *old) ASSERT_TRUE(ctx.index.Delete(id, folder, uid).ok());
    }
    if (stopped >= kRows) {
      ASSERT_TRUE(ctx.mi.DeleteFolder(id, folder).ok());
    }
    if (stopped >= kState) {
      auto c = other(user);
      auto sel = c.session().select(folder);
      ASSERT_TRUE(sel.ok());
      c.Close();
      // The hardest point to recover from: the new UIDVALIDITY is already stored, so the next
      // synchronisation sees no mismatch and has to fetch the four messages merely because they
      // are missing. In the earlier rounds the stored validity is still the old folder's.
      ASSERT_TRUE(ctx.kv.SetSyncState(id, folder, model::SyncState{sel->uidValidity, 0, 0, 0}).ok());
    }

    ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
    const auto server = serverFlags(user, folder);
    auto rows = env.svc->ListMessages(id, folder);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), server.size());
    for (const auto& m : *rows) {
      EXPECT_TRUE(server.count(m.UID));
      auto src = env.svc->MessageSource(id, folder, m.UID);
      ASSERT_TRUE(src.ok()) << src.error().message();
      EXPECT_NE(src->find("Subject: " + m.Subject), std::string::npos);
      EXPECT_NE(m.Subject.find("latterly"), std::string::npos);
    }
    EXPECT_EQ(rawFiles(env, id, folder), 4u);
    EXPECT_EQ(hits(env, id, "formerly"), 0);
    EXPECT_EQ(hits(env, id, "latterly"), 4);
  }
}

// Our own moves while a whole-folder download runs: each window lists messages that a move may
// take away before the window stores them. Nothing moved may come back as a row, and every row
// left has its file.
TEST_P(ServerChanges, MovesDuringAFullDownloadLeaveNoGhosts) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "hard01";
  reset(user);
  const std::string folder = path("Racing");
  const std::string target = path("Elsewhere");
  // With a window of 80, 340 messages are left for the full download, enough for several windows.
  fill(user, folder, 0, 420, "racing", true);
  {
    auto c = other(user);
    ASSERT_TRUE(c.CreateFolder(target).ok());
    c.Close();
  }
  const auto listed = serverFlags(user, folder);
  ASSERT_EQ(listed.size(), 420u);
  std::vector<uint32_t> uids;
  for (const auto& [uid, flags] : listed) uids.push_back(uid);

  Env env;
  const std::string id = addAccount(env, user);
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());  // the newest window, as after adding
  // Windows far enough apart for the moves to meet several of them, however fast the download.
  env.svc->synchronisation().setDownloadPause(std::chrono::milliseconds(1000));
  // Set by the download thread and read by the loop below, hence atomic.
  std::atomic<bool> done{false};
  std::thread download([&] {
    env.svc->DownloadAllFolder(id, folder);
    done = true;
  });
  // Every seventh message, oldest first (the windows come newest first, so most moves meet a
  // window that has still to list them or is storing them).
  std::set<uint32_t> moved;
  // At most 60 moves, as 420 / 7 = 60. The loop stops once the download has ended, since later
  // moves would no longer meet it.
  for (size_t i = 0; i < uids.size() && !done; i += 7) {
    ASSERT_TRUE(env.svc->MoveMessage(id, folder, target, uids[i]).ok());
    moved.insert(uids[i]);
  }
  download.join();
  env.svc->WaitBackground();
  // Guards the case itself: had the download ended after a few moves, the checks below would pass
  // without having tested the race.
  ASSERT_GT(moved.size(), 5u);

  const auto server = serverFlags(user, folder);
  auto rows = env.svc->ListMessages(id, folder);
  ASSERT_TRUE(rows.ok());
  for (const auto& m : *rows) {
    EXPECT_FALSE(moved.count(m.UID)) << "moved message " << m.UID << " stored again";
    EXPECT_TRUE(server.count(m.UID)) << m.UID;
    EXPECT_TRUE(std::filesystem::exists(m.Path)) << "row without its file: " << m.UID;
  }
  // The other half of the promise: no message is lost either. Each of the 420 was moved or has its
  // row.
  EXPECT_EQ(rows->size() + moved.size(), 420u);
}

// A raw file cut, emptied or removed behind our back is fetched again: when it is opened while
// online, and by the next synchronisation of its window. Offline, the reader says it is
// incomplete; one the server no longer has goes with its row.
TEST_P(ServerChanges, DamagedRawFilesAreFetchedAgain) {
  KESTRO_REQUIRE_SERVERS();
  const std::string user = "hard02";
  reset(user);
  const std::string folder = path("Damaged");
  fill(user, folder, 0, 6, "damaged", true);
  Env env;
  const std::string id = addAccount(env, user);
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  auto rows = env.svc->ListMessages(id, folder);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 6u);
  // The full sources as first fetched, kept by UID to compare with the mended files byte for byte.
  std::map<uint32_t, std::string> whole;
  for (const auto& m : *rows) {
    auto src = env.svc->MessageSource(id, folder, m.UID);
    ASSERT_TRUE(src.ok());
    whole[m.UID] = *src;
  }
  // Cuts the file to its first keep bytes, 0 emptying it; npos removes it altogether. The rows
  // were read before any damage, so a mended file is looked for at its old path.
  const auto damage = [&](size_t i, size_t keep) {
    const model::MessageMeta& m = (*rows)[i];
    if (keep == std::string::npos) {
      std::filesystem::remove(m.Path);
    } else {
      std::filesystem::resize_file(m.Path, keep);
    }
  };
  // Opening comes first because it is what sets off the new fetch; only then is the file on disk
  // compared. Returning an AssertionResult lets EXPECT_TRUE print which of the three checks
  // failed.
  const auto readsWhole = [&](size_t i) {
    const model::MessageMeta& m = (*rows)[i];
    auto body = env.svc->GetMessage(id, folder, m.UID);
    if (!body) return ::testing::AssertionFailure() << body.error().message();
    if (kestro::testing::readFile(m.Path) != whole[m.UID]) return ::testing::AssertionFailure() << "file differs";
    if (body->Text.find("damaged body") == std::string::npos) return ::testing::AssertionFailure() << body->Text;
    return ::testing::AssertionSuccess();
  };

  // Opened while online.
  damage(0, whole[(*rows)[0].UID].size() / 2);
  damage(1, 0);
  damage(2, std::string::npos);
  for (size_t i : {0, 1, 2}) EXPECT_TRUE(readsWhole(i)) << i;

  // Mended by the next synchronisation, without being opened.
  damage(3, 10);
  damage(4, std::string::npos);
  ASSERT_TRUE(env.svc->SyncFolder(id, folder).ok());
  // The files are read straight from disk: opening them through GetMessage would mend them and
  // hide a synchronisation that did not.
  for (size_t i : {3, 4}) EXPECT_EQ(kestro::testing::readFile((*rows)[i].Path), whole[(*rows)[i].UID]) << i;

  // Offline: said, not shown as an empty message.
  damage(5, 3);
  env.svc->SetOffline(true);
  auto offline = env.svc->GetMessage(id, folder, (*rows)[5].UID);
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(offline.error().is(errc::kMessageIncomplete)) << offline.error().message();
  env.svc->SetOffline(false);

  // Gone from the server meanwhile: the row goes too.
  {
    // Message 5 is still cut to three bytes, so opening it has to go to the server, and that is
    // where its absence comes to light.
    auto c = other(user);
    ASSERT_TRUE(c.DeleteMessagesPermanent(folder, {(*rows)[5].UID}).ok());
    c.Close();
  }
  auto gone = env.svc->GetMessage(id, folder, (*rows)[5].UID);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("no longer on the server"), std::string::npos) << gone.error().message();
  EXPECT_FALSE(localUIDs(env, id, folder).count((*rows)[5].UID));
}

// The name ends up in each test's full name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, ServerChanges, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro::service
