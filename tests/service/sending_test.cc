// Sending through the real Postfix and drafts on the real Dovecot. Users: svc23 (sending),
// svc24 (no Sent folder, offline), svc25 (drafts), svc30 (what a recipient reads), svc09
// (forwards), u28 (Sent copies filed later).
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "mail/mime/base64.h"
#include "mail/mime/parse.h"
#include "service_env.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

using namespace std::chrono_literals;
using testenv::account;
using testenv::Env;
using testenv::serverCount;
using testenv::waitFor;

// The smallest message the tests send: one recipient and a short HTML body. Tests that need more
// change the returned value before sending it.
model::ComposeMessage compose(const std::string& id, const std::string& to, const std::string& subject) {
  model::ComposeMessage m;
  m.AccountID = id;
  m.To = to;
  m.Subject = subject;
  m.HTML = "<p>Salut!</p>";
  return m;
}

TEST(ServiceSending, SendFilesTheSameMessageInSent) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto a = env.svc->AddAccount(account("svc23"));
  ASSERT_TRUE(a.ok());
  // The folder list comes with a synchronisation; without it the account has no known Sent folder
  // and no copy would be filed.
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());

  ASSERT_TRUE(env.svc->SendMessage(compose(a->ID, "svc23@kestro.test", "To myself")).ok());
  // No synchronisation runs between the send and this listing, so the Sent row must already be in
  // the local index when SendMessage returns.
  auto sent = *env.svc->ListMessages(a->ID, "Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Subject, "To myself");
  EXPECT_TRUE(sent[0].Seen);
  // Delivery goes through the mail server's queue and ends after SendMessage has returned, hence
  // the polling here and not for Sent. The exact count relies on an INBOX that was empty at the
  // start.
  EXPECT_TRUE(waitFor([] { return serverCount("svc23", "INBOX") == 1; }));

  // A refused submission stores nothing.
  auto st = env.svc->SendMessage(compose(a->ID, "nobody-here@kestro.test", "Refused"));
  EXPECT_FALSE(st.ok());
  // Still the one copy of the first send: the copy is filed only for a message the SMTP server
  // accepted.
  EXPECT_EQ(serverCount("svc23", "Sent"), 1);

  // An account identifier that was never stored is an error, not a silent success.
  EXPECT_FALSE(env.svc->SendMessage(compose("nobody", "x@kestro.test", "x")).ok());
  model::Account noSMTP = account("svc23");
  noSMTP.ID = "nosmtp";
  noSMTP.SMTPHost.clear();
  // Saved straight into the store under its own identifier, so that the account of the first part
  // keeps its SMTP host.
  ASSERT_TRUE(env.svc->context().kv.SaveAccount(noSMTP).ok());
  EXPECT_EQ(env.svc->SendMessage(compose("nosmtp", "x@kestro.test", "x")).error().message(),
            "contul nu are server SMTP configurat");
}

// The IMAP server cannot be reached when the message goes out (the SMTP server can): the send
// succeeds, the Sent copy is kept, each synchronisation that still cannot file it says so, and
// the first one that can files it once.
TEST(ServiceSending, AFailedSentCopyIsFiledAtTheNextSynchronisation) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto a = env.svc->AddAccount(account("u28"));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  // Sent may already hold messages, so the later counts are taken relative to this one.
  const int64_t before = serverCount("u28", "Sent");
  ASSERT_GE(before, 0);
  auto& kv = env.svc->context().kv;
  // A copy by value, kept so that the working settings can be put back after the failing
  // synchronisation.
  const model::Account good = *kv.GetAccount(a->ID);
  model::Account unreachable = good;
  unreachable.IMAPPort = 1;  // nothing listens there
  // Changing the stored account is enough to cut the service off from IMAP; the SMTP settings stay
  // as they were, so the send itself still works.
  ASSERT_TRUE(kv.SaveAccount(unreachable).ok());

  // The process number sets this subject apart from those of other runs, which the search of the
  // local listing at the end depends on.
  const std::string subject = "Filed later " + std::to_string(::getpid());
  ASSERT_TRUE(env.svc->SendMessage(compose(a->ID, "u28@kestro.test", subject)).ok());
  EXPECT_EQ(serverCount("u28", "Sent"), before);
  // The copy waits as one entry of a hash kept per account. The entry must outlive failed attempts
  // and go away only once the copy is on the server.
  EXPECT_EQ(kv.HGetAll("sentcopies:" + a->ID)->size(), 1u);

  // Drops the events reported so far, so that the message looked for below can only come from the
  // synchronisation that follows.
  env.takeEvents();
  EXPECT_FALSE(env.svc->SyncAccount(a->ID).ok());
  bool told = false;
  for (const auto& e : env.takeEvents())
    if (e.IsError && e.Detail.find("could not be filed in Sent") != std::string::npos) told = true;
  EXPECT_TRUE(told) << "a copy that still fails is told";
  // The failed attempt neither lost the entry nor added a second one.
  EXPECT_EQ(kv.HGetAll("sentcopies:" + a->ID)->size(), 1u);

  ASSERT_TRUE(kv.SaveAccount(good).ok());
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  EXPECT_EQ(serverCount("u28", "Sent"), before + 1);
  // The entry has to be gone as soon as the copy is filed, or the next synchronisation would file
  // it again.
  EXPECT_TRUE(kv.HGetAll("sentcopies:" + a->ID)->empty());
  bool listed = false;
  const auto inSent = env.svc->ListMessages(a->ID, "Sent");
  ASSERT_TRUE(inSent.ok());
  for (const auto& m : *inSent) listed = listed || m.Subject == subject;
  // The filed copy also reaches the local index in the same synchronisation, not just the server.
  EXPECT_TRUE(listed);
  // Nothing is filed twice.
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
  EXPECT_EQ(serverCount("u28", "Sent"), before + 1);
}

TEST(ServiceSending, WithoutSentFolderAndOffline) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto a = env.svc->AddAccount(account("svc24"));  // never synchronised: no folder list, no Sent
  ASSERT_TRUE(a.ok());
  env.svc->SetOffline(true);
  // Offline mode does not hold back a send: the message leaves by SMTP at once, and only the
  // filing in Sent is left out.
  ASSERT_TRUE(env.svc->SendMessage(compose(a->ID, "svc24@kestro.test", "Offline send")).ok());
  EXPECT_TRUE(waitFor([] { return serverCount("svc24", "INBOX") == 1; }));
  // Checked after the message has arrived, when a copy filed along with the send would already be
  // there.
  EXPECT_EQ(serverCount("svc24", "Sent"), 0);
  EXPECT_TRUE(env.svc->ListMessages(a->ID, "Sent")->empty());
}

TEST(ServiceSending, DraftsReplaceEachOther) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto a = env.svc->AddAccount(account("svc25"));
  ASSERT_TRUE(a.ok());
  // No folder list yet: no Drafts folder, nothing saved.
  auto uid = env.svc->SaveDraft(compose(a->ID, "x@kestro.test", "Draft 0"), 0);
  ASSERT_TRUE(uid.ok());
  // UID 0 stands for "no draft stored" and comes with an ok result, so a caller must look at the
  // value as well as at the status.
  EXPECT_EQ(*uid, 0u);
  ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());

  auto first = env.svc->SaveDraft(compose(a->ID, "x@kestro.test", "Draft 1"), 0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_NE(*first, 0u);
  // Lets background work finish before the next save, so that the two saves do not overlap and the
  // counts below see a settled state.
  env.svc->WaitBackground();
  // Passing the UID of the earlier draft is what makes this a replacement; the first save passed 0
  // because there was nothing to replace.
  auto second = env.svc->SaveDraft(compose(a->ID, "x@kestro.test", "Draft 2"), *first);
  ASSERT_TRUE(second.ok());
  // A replacement is a new message with a new UID. The caller has to carry the returned UID into
  // the next save or delete, since the old one no longer names a draft.
  ASSERT_NE(*second, *first);
  env.svc->WaitBackground();
  EXPECT_EQ(serverCount("svc25", "Drafts"), 1);
  auto local = *env.svc->ListMessages(a->ID, "Drafts");
  ASSERT_EQ(local.size(), 1u);
  // The local index must follow the server: the row of the old draft is gone and the new one is
  // listed under its own UID.
  EXPECT_EQ(local[0].UID, *second);
  EXPECT_EQ(local[0].Subject, "Draft 2");

  // Deleting UID 0 succeeds and does nothing, so a draft that was never stored needs no special
  // case.
  EXPECT_TRUE(env.svc->DeleteDraft(a->ID, 0).ok());
  ASSERT_TRUE(env.svc->DeleteDraft(a->ID, *second).ok());
  // Read without waiting for background work: the delete is complete on both sides when it
  // returns.
  EXPECT_EQ(serverCount("svc25", "Drafts"), 0);
  EXPECT_TRUE(env.svc->ListMessages(a->ID, "Drafts")->empty());

  env.svc->SetOffline(true);
  // Offline, a draft is not stored and the answer is again ok with 0, unlike a send, which still
  // goes out.
  EXPECT_EQ(*env.svc->SaveDraft(compose(a->ID, "x@kestro.test", "Offline"), 0), 0u);
}

// The newest message of user's INBOX whose subject contains needle, as Python's email package
// reads it after fetching it over IMAPS (tests/support/read_mail.py).
nlohmann::json readBack(const std::string& user, const std::string& needle) {
  // Both arguments pass through a shell and the needle sits between single quotes, so it must not
  // contain one. The subjects used here are letters, digits and blanks.
  std::string cmd = "python3 '" KESTRO_SOURCE_DIR "/tests/support/read_mail.py' " + user + " '" + needle + "'";
  std::string out;
  // If the command cannot be started, the output stays empty and the parse below reports it.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is known only after the pipe has been read to its end and closed.
    if (::pclose(p) != 0) ADD_FAILURE() << "read_mail.py failed";
  }
  // With exceptions turned off, bad output gives a discarded value instead of a throw. Such a
  // value contains no "parts", so the callers' first assertion stops them.
  auto j = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

std::string withoutCR(std::string s) {
  // Text in mail ends its lines with CRLF while the expected strings use a bare LF.
  std::erase(s, '\r');
  return s;
}

// A rich message reads well in a text-only client: its text part, as another program decodes
// it, is the flowed rendering of what was written.
TEST(ServiceSending, RecipientsReadTheTextPart) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto a = env.svc->AddAccount(account("svc30"));
  ASSERT_TRUE(a.ok());
  // The time in seconds lets the search by subject find the message of this run among older ones
  // in the same mailbox.
  const std::string subject = "Rich text " + std::to_string(std::time(nullptr));
  model::ComposeMessage m = compose(a->ID, "svc30@kestro.test", subject);
  // Each element has its own plain form in the text part: inline styles vanish, list items get a
  // dash, a link is followed by its address in angle brackets, and each blockquote level adds one
  // ">".
  m.HTML =
      "<div>Hi Bob,</div><div><br></div><div>The <i>italic</i>, <b>bold</b> and <u>plain</u> words of a line that "
      "is long enough to be wrapped when it is sent as plain text.</div><ul><li>first</li><li>second</li></ul>"
      "<div>Write to &lt;bob@kestro.test&gt; or read <a href=\"https://kestro.test/doc\">the docs</a>.</div>"
      "<blockquote><div>quoted line</div><blockquote>deeper</blockquote></blockquote><div>--</div><div>Ana</div>";
  ASSERT_TRUE(env.svc->SendMessage(m).ok());
  auto got = readBack("svc30", subject);
  ASSERT_TRUE(got.contains("parts"));
  ASSERT_GE(got["parts"].size(), 2u);
  // The plain text comes first among the alternatives, as MIME orders them from the simplest to
  // the richest.
  const auto& text = got["parts"][0];
  EXPECT_EQ(text["type"], "text/plain");
  EXPECT_EQ(text["params"]["format"], "flowed");
  // With delsp a reader deletes the last blank of a flowed line when joining it to the next. The
  // line ending in "wrapped" therefore carries two blanks: one is deleted and the other remains as
  // the gap before "when".
  EXPECT_EQ(text["params"]["delsp"], "yes");
  EXPECT_EQ(withoutCR(text["text"]),
            "Hi Bob,\n\nThe italic, bold and plain words of a line that is long enough to be wrapped  \n"
            "when it is sent as plain text.\n\n- first\n- second\n\n"
            "Write to <bob@kestro.test> or read the docs <https://kestro.test/doc>.\n\n"
            "> quoted line\n>\n>> deeper\n\n--\nAna");
  // 998 characters, without the CRLF, is the longest line the Internet message format allows.
  EXPECT_LE(got["longestLine"].get<int>(), 998);
}

// A forward built as the compose form builds it (the original's attachments taken from the
// core as data URLs) delivers every attachment byte for byte, with its name and type.
TEST(ServiceSending, ForwardCarriesTheAttachmentsByteForByte) {
  KESTRO_REQUIRE_SERVERS();
  KESTRO_REQUIRE_CORPUS(corpus);
  Env env;
  auto a = env.svc->AddAccount(account("svc09"));
  ASSERT_TRUE(a.ok());
  const std::string stamp = std::to_string(std::time(nullptr));
  int n = 0;
  for (const char* file : {"list-usrp-users/000975.eml", "list-usrp-users/000826.eml"}) {
    const std::string raw = kestro::testing::readFile(corpus / "mail" / "real" / file);
    // The original is put on the server over a separate IMAP connection, so the service meets it
    // as it would any received mail.
    auto c = mail::imap::Dial(account("svc09"), testenv::creds("svc09"));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->CreateFolder("Orig" + stamp + std::to_string(n)).ok());
    ASSERT_TRUE(c->AppendRaw("Orig" + stamp + std::to_string(n), raw, true, false).ok());
    c->Close();
    // The counter moves only here, after the folder was created and filled, so all three spellings
    // name the same folder: the first round uses suffix 0, the second 1.
    const std::string folder = "Orig" + stamp + std::to_string(n++);
    // The account is synchronised first so that the new folder is known, then the folder itself to
    // bring in its message.
    ASSERT_TRUE(env.svc->SyncAccount(a->ID).ok());
    ASSERT_TRUE(env.svc->SyncFolder(a->ID, folder).ok());
    auto list = env.svc->ListMessages(a->ID, folder);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    auto body = env.svc->GetMessage(a->ID, folder, (*list)[0].UID);
    ASSERT_TRUE(body.ok()) << body.error().message();
    // At least two attachments are needed for a mix-up in their order to show.
    ASSERT_GE(body->Attachments.size(), 2u) << file;

    // The counter has already moved on, so the first forward ends in 1 and the second in 2; each
    // subject is distinct, and readBack finds the right one.
    model::ComposeMessage fwd = compose(a->ID, "svc09@kestro.test", "Fwd " + stamp + " " + std::to_string(n));
    fwd.HTML = "<div>See below.</div>" + body->HTML;
    for (size_t i = 0; i < body->Attachments.size(); ++i) {
      auto uri = env.svc->AttachmentDataURI(a->ID, folder, (*list)[0].UID, static_cast<int64_t>(i));
      ASSERT_TRUE(uri.ok()) << uri.error().message();
      // A data URL holds its base64 after the first comma:
      // "data:application/pdf;base64,JVBERi0xLjQK" gives "JVBERi0xLjQK".
      fwd.Attachments.push_back(
          {body->Attachments[i].Filename, body->Attachments[i].ContentType, uri->substr(uri->find(',') + 1)});
    }
    ASSERT_TRUE(env.svc->SendMessage(fwd).ok());

    auto got = readBack("svc09", fwd.Subject);
    ASSERT_TRUE(got.contains("parts"));
    std::vector<nlohmann::json> attached;
    for (const auto& p : got["parts"])
      if (p["disposition"] == "attachment") attached.push_back(p);
    // Text parts were left out by their disposition. Equal sizes are asserted first because the
    // loop below pairs the two sides by index.
    ASSERT_EQ(attached.size(), body->Attachments.size()) << file;
    for (size_t i = 0; i < attached.size(); ++i) {
      // The reference is taken from the raw corpus file, not from what the service returned, so an
      // error shared by reading and forwarding would still show.
      auto original = mail::mime::AttachmentBytes(raw, static_cast<int64_t>(i));
      ASSERT_TRUE(original.ok());
      EXPECT_EQ(attached[i]["filename"], original->Filename);
      EXPECT_EQ(attached[i]["type"], original->ContentType);
      // The bytes travel as base64 because JSON strings cannot carry arbitrary binary data; they
      // are decoded before comparing, so line wrapping in transit does not matter.
      auto delivered = mail::mime::decodeBase64Strict(attached[i]["base64"].get<std::string>());
      ASSERT_TRUE(delivered.ok());
      EXPECT_EQ(*delivered, original->Content) << file << " #" << i;
    }
  }
}

TEST(ServiceSending, ComposeStateAndSignatures) {
  Env env;
  EXPECT_EQ(env.svc->GetComposeState(), "");
  // Blanks and newlines around the state are trimmed, while the JSON text inside is returned
  // unchanged.
  env.svc->SetComposeState("  [{\"tab\":1}]\n");
  EXPECT_EQ(env.svc->GetComposeState(), "[{\"tab\":1}]");
  auto sig = env.svc->GetSignature("acc");
  ASSERT_TRUE(sig.ok());
  // A signature that was never saved reads as the default value with an ok status, not as a
  // missing row.
  EXPECT_EQ(*sig, model::Signature{});
  ASSERT_TRUE(env.svc->SaveSignature("acc", model::Signature{"<b>Ana</b>", true}).ok());
  EXPECT_EQ(*env.svc->GetSignature("acc"), (model::Signature{"<b>Ana</b>", true}));
}

}  // namespace
}  // namespace kestro::service
