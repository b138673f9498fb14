// Sessions, folder listing, the synchronisation window and mailbox operations against the real
// Dovecot of scripts/testenv. User u21 (every test works in mailboxes of its own); u23 only logs in.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "imap_env.h"

namespace kestro::mail::imap {
namespace {

using namespace testenv;

constexpr const char* kUser = "u21";

class Dovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kestro::testing::testenvVar("KESTRO_TESTENV")) GTEST_SKIP() << "test servers not running";
    acct = account(kUser);
    auto c = Dial(acct, creds(kUser));
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = std::make_unique<IMAPClient>(std::move(*c));
  }
  void TearDown() override {
    if (client) client->Close();
  }

  // A fresh mailbox holding n small messages with subjects "m1".."mn" (UIDs 1..n).
  std::string mailboxWith(int n, const std::string& prefix = "Kt") {
    std::string name = uniqueName(prefix);
    EXPECT_TRUE(client->CreateFolder(name).ok());
    // MULTIAPPEND in batches: one server transaction per batch keeps big mailboxes quick to make.
    for (int i = 1; i <= n;) {
      std::vector<std::string> msgs;
      for (; i <= n && msgs.size() < 100; ++i) msgs.push_back(message("m" + std::to_string(i)));
      Command cmd("APPEND");
      cmd.mailbox(name);
      for (const auto& m : msgs) cmd.atom("()").literal(m);
      auto r = client->session().run(cmd);
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
    return name;
  }

  std::vector<uint32_t> uidsOf(const std::vector<model::MessageMeta>& metas) {
    std::vector<uint32_t> out;
    for (const auto& m : metas) out.push_back(m.UID);
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<uint32_t> range(uint32_t a, uint32_t b) {
    std::vector<uint32_t> out;
    for (uint32_t i = a; i <= b; ++i) out.push_back(i);
    return out;
  }

  model::Account acct;
  std::unique_ptr<IMAPClient> client;
};

TEST(DovecotDial, ErrorTexts) {
  KESTRO_REQUIRE_SERVERS();
  // Wrong password: the account's address, not the user name, then the server's answer.
  auto a = account("u23");
  a.Username = "ignored";
  auto bad = Dial(a, Creds{"u23@kestro.test", "wrong", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("login u23@kestro.test: NO ", 0), 0u) << bad.error().message();

  // An empty password still sends LOGIN (and fails at the server).
  auto empty = Dial(a, Creds{"u23@kestro.test", "", ""});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message().rfind("login u23@kestro.test: ", 0), 0u);

  // A token (even with a password) means XOAUTH2 only; this Dovecot does not offer it.
  auto oauth = Dial(a, Creds{"u23@kestro.test", "u23-pw", "expired-token"});
  ASSERT_FALSE(oauth.ok());
  EXPECT_EQ(oauth.error().message().rfind("login XOAUTH2 u23@kestro.test: ", 0), 0u) << oauth.error().message();

  // The plain-text port is still spoken to with TLS from the first byte.
  auto plain = account("u23", "KESTRO_IMAP_PLAIN_PORT");
  auto p = Dial(plain, creds("u23"));
  ASSERT_FALSE(p.ok());
  std::string addr = plain.IMAPHost + ":" + std::to_string(plain.IMAPPort);
  EXPECT_EQ(p.error().message().rfind("connect " + addr + ": ", 0), 0u) << p.error().message();

  // Nobody listens.
  auto closed = account("u23");
  closed.IMAPPort = 1;
  auto c = Dial(closed, creds("u23"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "connect 127.0.0.1:1: Connection refused");
}

TEST(DovecotDial, VerifiesTheCertificate) {
  KESTRO_REQUIRE_SERVERS();
  // Without the test CA among the trusted roots the server's certificate is refused.
  std::string saved = kestro::testing::testenvVar("SSL_CERT_FILE").value_or("");
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  auto r = Dial(account("u23"), creds("u23"));
  setenv("SSL_CERT_FILE", saved.c_str(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();

  // The name checked is the one dialled: "localhost" is in the certificate, so it passes.
  auto a = account("u23");
  a.IMAPHost = "localhost";
  auto ok = Dial(a, creds("u23"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ok->Close();
}

TEST_F(Dovecot, ListFoldersWithCountsAndSpecialUse) {
  std::string name = mailboxWith(2);
  ASSERT_TRUE(client->storeFlag(name, 1, "\\Seen", true).ok());
  std::string child = name + "/Sub";
  ASSERT_TRUE(client->CreateFolder(child).ok());
  std::string intl = name + "/Entwürfe 台北";
  ASSERT_TRUE(client->CreateFolder(intl).ok());

  auto folders = client->ListFolders();
  ASSERT_TRUE(folders.ok()) << folders.error().message();
  std::map<std::string, model::Folder> byName;
  for (const auto& f : *folders) byName[f.Name] = f;
  ASSERT_TRUE(byName.count("INBOX"));
  EXPECT_EQ(byName["INBOX"].Special, "inbox");
  EXPECT_EQ(byName["INBOX"].Display, "Inbox");
  EXPECT_EQ(byName["Sent"].Special, "sent");
  EXPECT_EQ(byName["Drafts"].Special, "drafts");
  EXPECT_EQ(byName["Trash"].Special, "trash");
  EXPECT_EQ(byName["Junk"].Special, "junk");
  EXPECT_EQ(byName["Archive"].Special, "archive");
  ASSERT_TRUE(byName.count(name));
  EXPECT_EQ(byName[name].Total, 2);
  EXPECT_EQ(byName[name].Unread, 1);
  EXPECT_EQ(byName[name].Special, "");
  ASSERT_TRUE(byName.count(child));
  EXPECT_EQ(byName[child].Display, "Sub");
  ASSERT_TRUE(byName.count(intl)) << "modified UTF-7 names are decoded";
  EXPECT_EQ(byName[intl].Display, "Entwürfe 台北");
}

TEST_F(Dovecot, CreateAndSelectErrors) {
  // A maildir user's INBOX exists only once something made it; when this test runs first it doesn't.
  (void)client->CreateFolder("INBOX");
  auto c = client->CreateFolder("INBOX");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("create folder \"INBOX\": NO ", 0), 0u) << c.error().message();

  std::string missing = uniqueName("Missing");
  auto s = client->storeFlag(missing, 1, "\\Seen", true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("select " + missing + ": NO ", 0), 0u) << s.error().message();

  Stores st;
  auto w = client->SyncFolder(*st.sink, missing, 80);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind("select " + missing + ": ", 0), 0u);

  // The session stays usable after refusals.
  EXPECT_TRUE(client->ListFolders().ok());
}

TEST_F(Dovecot, WindowOf30And200AndEndPositions) {
  Stores st;
  std::string small = mailboxWith(30);
  auto r = client->syncWindow(*st.sink, small, 0, 80);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->count, 30u);
  EXPECT_EQ(uidsOf(r->fresh), range(1, 30));
  for (const auto& m : r->fresh) {
    EXPECT_TRUE(std::filesystem::exists(m.Path));
    EXPECT_EQ(m.Subject, "m" + std::to_string(m.UID));
  }

  std::string big = mailboxWith(200);
  auto b = client->SyncFolder(*st.sink, big, 0);  // below 1 means 80
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(uidsOf(*b), range(121, 200));

  auto e150 = client->syncWindow(*st.sink, big, 150, 100);
  ASSERT_TRUE(e150.ok());
  EXPECT_EQ(uidsOf(e150->fresh), range(51, 120));  // 121..150 are stored already
  EXPECT_EQ(*st.index->Count(acct.ID, big), 150);

  auto e1 = client->syncWindow(*st.sink, big, 1, 100);
  ASSERT_TRUE(e1.ok());
  EXPECT_EQ(uidsOf(e1->fresh), range(1, 1));

  auto beyond = client->syncWindow(*st.sink, big, 5000, 10);
  ASSERT_TRUE(beyond.ok());
  EXPECT_TRUE(beyond->fresh.empty());  // 191..200, stored already
  EXPECT_EQ(beyond->count, 200u);

  auto state = st.kv->GetSyncState(acct.ID, big);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->MaxUID, 200u);
  auto folders = st.kv->ListFolders(acct.ID);
  ASSERT_TRUE(folders.ok());
  bool found = false;
  for (const auto& f : *folders)
    if (f.Name == big) {
      found = true;
      EXPECT_EQ(f.Total, 200);
      EXPECT_EQ(f.Unread, 200);
      EXPECT_EQ(f.Display, displayName(big, '/'));
    }
  EXPECT_TRUE(found);
}

TEST_F(Dovecot, EmptyMailboxStoresStateOnly) {
  Stores st;
  std::string name = mailboxWith(0);
  auto r = client->syncWindow(*st.sink, name, 0, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->fresh.empty());
  EXPECT_EQ(r->count, 0u);
  auto state = st.kv->GetSyncState(acct.ID, name);
  ASSERT_TRUE(state.ok());
  EXPECT_NE(state->UIDValidity, 0u);
  EXPECT_EQ(state->MaxUID, 0u);
  EXPECT_TRUE(st.kv->ListFolders(acct.ID)->empty());
}

TEST_F(Dovecot, RepeatedSyncFlagsFromElsewhereAndRedownload) {
  Stores st;
  std::string name = mailboxWith(5);
  auto first = client->syncWindow(*st.sink, name, 0, 3);  // UIDs 3..5
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->fresh.size(), 3u);

  auto again = client->syncWindow(*st.sink, name, 0, 3);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->fresh.empty());

  // Another client marks 4 read and flags 5, and marks 1 (outside the window) read.
  {
    auto other = Dial(acct, creds(kUser));
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->storeFlag(name, 4, "\\Seen", true).ok());
    ASSERT_TRUE(other->storeFlag(name, 5, "\\Flagged", true).ok());
    ASSERT_TRUE(other->storeFlag(name, 1, "\\Seen", true).ok());
    other->Close();
  }
  ASSERT_TRUE(client->syncWindow(*st.sink, name, 0, 3).ok());
  EXPECT_TRUE(st.index->Get(acct.ID, name, 4)->Seen);
  EXPECT_TRUE(st.index->Get(acct.ID, name, 5)->Flagged);
  EXPECT_FALSE(st.index->Get(acct.ID, name, 1).ok());  // never in a window

  // A raw file removed locally is downloaded again and reported again.
  std::string path = st.emls->Path(acct.ID, name, 4);
  ASSERT_TRUE(std::filesystem::remove(path));
  auto re = client->syncWindow(*st.sink, name, 0, 3);
  ASSERT_TRUE(re.ok());
  ASSERT_EQ(re->fresh.size(), 1u);
  EXPECT_EQ(re->fresh[0].UID, 4u);
  EXPECT_TRUE(re->fresh[0].Seen);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(Dovecot, UIDValidityChangeResetsHighestUID) {
  Stores st;
  std::string name = mailboxWith(3);
  ASSERT_TRUE(st.kv->SetSyncState(acct.ID, name, model::SyncState{5, 900}).ok());
  ASSERT_TRUE(client->syncWindow(*st.sink, name, 0, 0).ok());
  auto state = st.kv->GetSyncState(acct.ID, name);
  ASSERT_TRUE(state.ok());
  EXPECT_NE(state->UIDValidity, 5u);
  EXPECT_EQ(state->MaxUID, 3u);

  // The same validity keeps the larger recorded UID.
  ASSERT_TRUE(st.kv->SetSyncState(acct.ID, name, model::SyncState{state->UIDValidity, 900}).ok());
  ASSERT_TRUE(client->syncWindow(*st.sink, name, 0, 0).ok());
  EXPECT_EQ(st.kv->GetSyncState(acct.ID, name)->MaxUID, 900u);
}

TEST_F(Dovecot, EnvelopeTextsAttachmentsAndDates) {
  Stores st;
  std::string name = uniqueName("Kt");
  ASSERT_TRUE(client->CreateFolder(name).ok());
  const std::string mixed = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n";
  const std::string attachBody =
      "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: ATTACHMENT; filename=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--b--\r\n";
  const std::string inlineBody =
      "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: image/png\r\n"
      "Content-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--b--\r\n";
  ASSERT_TRUE(
      client->appendFlags(name, message("=?koi8-r?B?8NLJ18XU?= =?iso-8859-2?Q?=B9koda?=", attachBody, mixed), {}).ok());
  ASSERT_TRUE(client->appendFlags(name, message("inline", inlineBody, mixed), {}).ok());
  std::string noDate =
      "From: =?UTF-8?Q?Ana_P=C3=B6p?= <ana@example.org>\r\nTo: a@x.org, undisclosed-recipients:;, c@y.org\r\n"
      "Subject: =?x-unknown?Q?keep?=\r\n\r\nbody\r\n";
  ASSERT_TRUE(client->appendFlags(name, noDate, {"\\Seen"}).ok());

  auto r = client->syncWindow(*st.sink, name, 0, 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto m1 = st.index->Get(acct.ID, name, 1);
  ASSERT_TRUE(m1.ok());
  EXPECT_EQ(m1->Subject, "Приветškoda");
  EXPECT_TRUE(m1->HasAttach);
  EXPECT_EQ(m1->From, "ana@example.org");
  EXPECT_EQ(m1->FromName, "Ana Pop");
  EXPECT_EQ(m1->Date.unixMillis(), 1672740000000);
  EXPECT_GT(m1->Size, 100);
  EXPECT_FALSE(st.index->Get(acct.ID, name, 2)->HasAttach);
  auto m3 = st.index->Get(acct.ID, name, 3);
  ASSERT_TRUE(m3.ok());
  EXPECT_EQ(m3->Subject, "=?x-unknown?Q?keep?=");
  EXPECT_EQ(m3->FromName, "Ana Pöp");
  EXPECT_TRUE(m3->Seen);
  // The group's markers keep their places as empty items.
  EXPECT_EQ(m3->To.rfind("a@x.org, ", 0), 0u) << m3->To;
  EXPECT_NE(m3->To.find(", , "), std::string::npos) << m3->To;
  // No Date header: the server's arrival time.
  EXPECT_GT(m3->Date.unix, 1700000000);
}

TEST_F(Dovecot, MailboxOperations) {
  std::string src = mailboxWith(10);
  std::string dst = mailboxWith(0);

  ASSERT_TRUE(client->storeFlag(src, 2, "\\Flagged", true).ok());
  ASSERT_TRUE(client->storeFlag(src, 2, "\\Flagged", false).ok());
  ASSERT_TRUE(client->storeFlag(src, 3, "\\Seen", true).ok());
  auto f = client->session().fetch("2:3", "(UID FLAGS)", true);
  ASSERT_TRUE(f.ok());
  for (const auto& d : *f) {
    bool seen = std::find(d.flags->begin(), d.flags->end(), "\\Seen") != d.flags->end();
    bool flagged = std::find(d.flags->begin(), d.flags->end(), "\\Flagged") != d.flags->end();
    EXPECT_EQ(seen, *d.uid == 3);
    EXPECT_FALSE(flagged);
  }

  // An empty list sends nothing, not even SELECT of a mailbox that does not exist.
  EXPECT_TRUE(client->MoveMessages(uniqueName("Nope"), dst, {}).ok());
  EXPECT_TRUE(client->DeleteMessagesPermanent(uniqueName("Nope"), {}).ok());

  // The UIDs the messages got over there, in the order asked, so that they can be moved back.
  std::vector<uint32_t> moved;
  ASSERT_TRUE(client->MoveMessages(src, dst, {9, 1, 2}, &moved).ok());
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[1] + 1, moved[2]);
  EXPECT_GT(moved[0], moved[2]);
  EXPECT_GT(moved[1], 0u);
  std::vector<uint32_t> back;
  ASSERT_TRUE(client->MoveMessages(dst, src, {moved[0]}, &back).ok());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], 11u);
  ASSERT_TRUE(client->DeleteMessagesPermanent(src, {5, 6, 7, 10}).ok());
  auto left = client->session().status(src);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left->messages, 4);  // 3, 4, 8 and 11 (9 back)
  EXPECT_EQ(*client->session().status(dst)->messages, 2);

  auto mv = client->MoveMessages(uniqueName("Nope"), dst, {1});
  ASSERT_FALSE(mv.ok());
  EXPECT_EQ(mv.error().message().rfind("select Nope-", 0), 0u);

  ASSERT_TRUE(client->EmptyFolder(src).ok());
  EXPECT_EQ(*client->session().status(src)->messages, 0);
  ASSERT_TRUE(client->EmptyFolder(src).ok());  // already empty

  ASSERT_TRUE(client->AppendRaw(dst, message("both"), true, true).ok());
  ASSERT_TRUE(client->AppendRaw(dst, message("none"), false, false).ok());
  auto uid = client->appendFlags(dst, message("uid"), {"\\Seen"});
  ASSERT_TRUE(uid.ok());
  EXPECT_EQ(*uid, 6u);  // APPENDUID: 3 moved in (one out again), then 4, 5, 6
  ASSERT_TRUE(client->session().select(dst).ok());
  auto flags = client->session().fetch("4:5", "(UID FLAGS)", true);
  ASSERT_TRUE(flags.ok());
  ASSERT_EQ(flags->size(), 2u);
  for (const auto& d : *flags) {
    std::vector<std::string> want =
        *d.uid == 4 ? std::vector<std::string>{"\\Seen", "\\Flagged"} : std::vector<std::string>{};
    std::vector<std::string> got = *d.flags;
    got.erase(std::remove(got.begin(), got.end(), "\\Recent"), got.end());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << *d.uid;
  }
}

TEST_F(Dovecot, LargeLiteralsBothWays) {
  Stores st;
  std::string name = uniqueName("Kt");
  ASSERT_TRUE(client->CreateFolder(name).ok());
  std::string body;
  for (int i = 0; i < 60000; ++i) body += "line " + std::to_string(i) + " of a large message\r\n";
  std::string msg = message("large", body);
  ASSERT_TRUE(client->appendFlags(name, msg, {}).ok());
  auto r = client->syncWindow(*st.sink, name, 0, 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->fresh.size(), 1u);
  EXPECT_EQ(*storage::EMLStore::Read(r->fresh[0].Path), msg);
  EXPECT_EQ(r->fresh[0].Size, static_cast<int64_t>(msg.size()));
}

// The raw files are written beside the download: files that cannot be written fail the window
// and leave no row of it (a row is what makes a message local); once the obstacle is gone the
// next call stores the whole window.
TEST_F(Dovecot, FilesThatCannotBeWrittenFailTheWindowWithoutRows) {
  Stores st;
  std::string name = mailboxWith(6);
  // A plain file where the folder's directory goes.
  const std::string blocked = std::filesystem::path(st.emls->Path(acct.ID, name, 1)).parent_path().string();
  std::filesystem::create_directories(std::filesystem::path(blocked).parent_path());
  { std::ofstream(blocked) << "in the way"; }
  auto r = client->syncWindow(*st.sink, name, 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("write eml"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find(blocked), std::string::npos) << r.error().message();
  EXPECT_TRUE(st.index->UIDs(acct.ID, name)->empty());

  // Meanwhile another client removes message 2 and adds one.
  {
    auto other = Dial(acct, creds(kUser));
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->session().select(name).ok());
    ASSERT_TRUE(other->session().store("2", true, "+FLAGS.SILENT", "(\\Deleted)").ok());
    ASSERT_TRUE(other->session().run(Command("EXPUNGE")).ok());
    ASSERT_TRUE(other->appendFlags(name, message("m7"), {}).ok());
    other->Close();
  }
  std::filesystem::remove(blocked);
  auto again = client->syncWindow(*st.sink, name, 0, 0);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(uidsOf(again->fresh), (std::vector<uint32_t>{1, 3, 4, 5, 6, 7}));
  auto rows = *st.index->UIDs(acct.ID, name);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 3, 4, 5, 6, 7}));
  for (const auto& m : again->fresh) {
    auto raw = storage::EMLStore::Read(m.Path);
    ASSERT_TRUE(raw.ok()) << m.Path;
    EXPECT_EQ(static_cast<int64_t>(raw->size()), m.Size);
    EXPECT_NE(raw->find("Subject: m" + std::to_string(m.UID) + "\r\n"), std::string::npos) << m.UID;
  }
}

// More bytes in one window than the writer holds back: the download waits for the disk, and every
// file arrives whole.
TEST_F(Dovecot, WindowLargerThanTheWriteQueueStoresEveryFile) {
  Stores st;
  std::string name = uniqueName("Kt");
  ASSERT_TRUE(client->CreateFolder(name).ok());
  std::string line(998, 'x');
  line += "\r\n";
  std::vector<std::string> sent;
  for (int i = 1; i <= 20; ++i) {
    std::string body;
    for (int j = 0; j < 1000; ++j) body += std::to_string(i % 10) + line.substr(1);
    sent.push_back(message("big" + std::to_string(i), body));
  }
  Command cmd("APPEND");
  cmd.mailbox(name);
  for (const auto& m : sent) cmd.atom("()").literal(m);
  ASSERT_TRUE(client->session().run(cmd).ok());
  auto r = client->syncWindow(*st.sink, name, 0, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->fresh.size(), sent.size());
  for (const auto& m : r->fresh) {
    ASSERT_GE(m.UID, 1u);
    ASSERT_LE(m.UID, sent.size());
    EXPECT_EQ(*storage::EMLStore::Read(m.Path), sent[m.UID - 1]) << m.UID;
    EXPECT_EQ(m.Size, static_cast<int64_t>(sent[m.UID - 1].size()));
  }
  EXPECT_EQ(st.index->UIDs(acct.ID, name)->size(), sent.size());
}

// The personality without MOVE, UIDPLUS and LITERAL+: the fallbacks against a real server.
TEST(DovecotNarrow, FallbacksWithoutMoveAndUidplus) {
  KESTRO_REQUIRE_SERVERS();
  auto narrowPort = kestro::testing::testenvVar("KESTRO_IMAPS_NARROW_PORT");
  if (!narrowPort) GTEST_SKIP() << "no narrowed Dovecot";
  auto a = account(kUser, "KESTRO_IMAPS_NARROW_PORT");
  auto c = Dial(a, creds(kUser));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE(c->session().hasCap("MOVE"));
  EXPECT_FALSE(c->session().hasCap("UIDPLUS"));
  EXPECT_FALSE(c->session().hasCap("LITERAL+"));

  std::string src = uniqueName("Kn"), dst = uniqueName("Kn");
  ASSERT_TRUE(c->CreateFolder(src).ok());
  ASSERT_TRUE(c->CreateFolder(dst).ok());
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(c->AppendRaw(src, message("n" + std::to_string(i)), false, false).ok());
  // Already flagged \Deleted beforehand: the plain EXPUNGE of the fallback removes it too.
  ASSERT_TRUE(c->storeFlag(src, 6, "\\Deleted", true).ok());

  ASSERT_TRUE(c->MoveMessages(src, dst, {1, 2}).ok());
  EXPECT_EQ(*c->session().status(src)->messages, 3);  // 3, 4, 5
  EXPECT_EQ(*c->session().status(dst)->messages, 2);

  ASSERT_TRUE(c->DeleteMessagesPermanent(src, {3}).ok());
  EXPECT_EQ(*c->session().status(src)->messages, 2);

  // Synchronising literals: the message of APPEND waits for the server's go-ahead.
  std::string intl = src + "/Ünïcödé";
  ASSERT_TRUE(c->CreateFolder(intl).ok());
  ASSERT_TRUE(c->AppendRaw(intl, message("sync literal"), true, false).ok());
  EXPECT_EQ(*c->session().status(intl)->messages, 1);
  c->Close();
}

}  // namespace
}  // namespace kestro::mail::imap
