// The method table: its names, argument decoding, result encoding and the ungated fallbacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "app_fixture.h"
#include "service/background.h"

namespace kestro::app {
namespace {

using testing::RecordingShell;

// Runs a method through the table and parses the JSON text it replies with, so tests compare
// values rather than formatting. An error is handed on unchanged and nothing is parsed. Callers
// that dereference the result directly rely on the call succeeding.
Result<Json> call(App& app, std::string_view method, Json args = Json::array()) {
  auto r = invoke(app, method, args);
  if (!r.ok()) return r.error();
  return Json::parse(*r);
}

TEST(Methods, TheTableHoldsExactlyTheBoundMethods) {
  const std::set<std::string> want = {"WaitReady",
                                      "BootMark",
                                      "ListAccounts",
                                      "AddAccount",
                                      "AddMicrosoftAccount",
                                      "DeleteAccount",
                                      "GuessSettings",
                                      "SyncAccount",
                                      "SyncFolder",
                                      "DownloadAllFolder",
                                      "ListFolders",
                                      "ListMessages",
                                      "ListMessagesPage",
                                      "ListMessagesRange",
                                      "FolderCount",
                                      "GetMessage",
                                      "MessageSource",
                                      "AttachmentDataURI",
                                      "OpenAttachment",
                                      "SaveAttachment",
                                      "OpenAttachmentInBrowser",
                                      "SaveImageURL",
                                      "OpenImageURLInBrowser",
                                      "DomainFavicon",
                                      "Search",
                                      "SearchIndexState",
                                      "SearchAdvanced",
                                      "MarkSeen",
                                      "SetFlagged",
                                      "MoveMessage",
                                      "MoveMessageTo",
                                      "DeleteMessage",
                                      "DeleteMessages",
                                      "ArchiveMessage",
                                      "EmptyFolder",
                                      "CreateFolder",
                                      "RenameFolder",
                                      "DeleteFolder",
                                      "Stats",
                                      "ListRules",
                                      "SaveRule",
                                      "DeleteRule",
                                      "ApplyRulesNow",
                                      "SendMessage",
                                      "SaveDraft",
                                      "DeleteDraft",
                                      "GetComposeState",
                                      "SetComposeState",
                                      "GetSignature",
                                      "SaveSignature",
                                      "ListContacts",
                                      "RefreshContacts",
                                      "AddContact",
                                      "UpdateContact",
                                      "DeleteContact",
                                      "SuggestAddresses",
                                      "ListCalendarAccounts",
                                      "AddCalendarAccount",
                                      "DeleteCalendarAccount",
                                      "CalendarEvents",
                                      "CreateCalendarEvent",
                                      "UpdateCalendarEvent",
                                      "DeleteCalendarEvent",
                                      "ListCalendars",
                                      "UpdateCalendarSeries",
                                      "DeleteCalendarOccurrence",
                                      "SetOffline",
                                      "IsOffline",
                                      "GetSyncInterval",
                                      "SetSyncInterval",
                                      "CurrentDataDir",
                                      "ChooseDataDir",
                                      "MoveDataDir",
                                      "OpenPrintable",
                                      "UpdateMenu",
                                      "ListUnifiedRange",
                                      "UnifiedCount",
                                      "GetSenderIcons",
                                      "SetSenderIcons",
                                      "ListConversations",
                                      "GetConversation",
                                      "GetKeepMail",
                                      "SetKeepMail",
                                      "ParseMailto",
                                      "SearchPage",
                                      "SearchServer",
                                      "OpenServerHit"};
  // These methods must carry a gate other than Gated. The loop below checks both directions: a
  // listed method that is gated fails, and so does an unlisted one that is not. A new method
  // therefore has to be added to want, and here as well if it is to answer without the gate.
  const std::set<std::string> ungated = {"WaitReady",      "BootMark",    "GuessSettings",   "DomainFavicon",
                                         "SetOffline",     "IsOffline",   "GetSyncInterval", "CurrentDataDir",
                                         "ChooseDataDir",  "MoveDataDir", "OpenPrintable",   "UpdateMenu",
                                         "GetSenderIcons", "ParseMailto"};
  ::unsetenv("KESTRO_DEBUG_METHODS");
  std::set<std::string> got;
  for (const auto& m : methods()) {
    // The set would swallow a repeated name and still equal want, so the result of the insert is
    // what exposes a duplicate.
    EXPECT_TRUE(got.insert(std::string(m.name)).second) << "twice: " << m.name;
    EXPECT_EQ(m.gate != Gate::Gated, ungated.count(std::string(m.name)) == 1) << m.name;
  }
  EXPECT_EQ(got, want);
  // With KESTRO_DEBUG_METHODS unset above, the lookup must not find the debug methods, and the
  // comparison with want shows they are not listed in the table either.
  EXPECT_EQ(findMethod("DebugSyncEvent"), nullptr);
  EXPECT_EQ(findMethod("DebugMenuItem"), nullptr);
}

// Keeps the App in the state before its Service exists. The factory blocks on the latch, so a test
// body sees the fallback answers for as long as it runs, without depending on timing.
class UngatedBeforeService : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions o = testing::optionsAt(dir.str());
    // Replaces the normal construction of the Service. The lambda uses the fixture's latch and dir
    // through this, so the fixture must outlive the factory's run.
    o.newService = [this] {
      latch.wait();
      return service::Service::NewAt(dir.str());
    };
    app = std::make_unique<App>(o);
    app->startup(&shell);
  }
  void TearDown() override {
    // The latch must open first: the factory is blocked in wait(), and it cannot finish, nor the
    // app become idle, until it is released.
    latch.open();
    app->waitIdle();
    app->shutdown();
  }
  // The order of these members matters. They are destroyed in reverse, so app goes first, while
  // the shell, latch and directory it refers to still exist.
  kestro::testing::TempDir dir;
  testing::Latch latch;
  RecordingShell shell;
  std::unique_ptr<App> app;
};

TEST_F(UngatedBeforeService, Fallbacks) {
  auto guess = call(*app, "GuessSettings", {"jane@example.org"});
  ASSERT_TRUE(guess.ok());
  // The fallback guess is a default account with just the address filled in, so the expected value
  // is built the same way and not spelled out field by field.
  model::Account want;
  want.Email = "jane@example.org";
  EXPECT_EQ(*guess, model::toJson(want));
  EXPECT_EQ(*call(*app, "DomainFavicon", {"example.org"}), Json(""));
  EXPECT_EQ(*call(*app, "IsOffline"), Json(false));
  // The call reports success although there is nothing to switch; the next line shows that the
  // state did not change.
  EXPECT_EQ(*call(*app, "SetOffline", {true}), Json(nullptr));
  EXPECT_EQ(*call(*app, "IsOffline"), Json(false));  // no effect without the Service
  EXPECT_EQ(*call(*app, "GetSyncInterval"), Json(0));
  EXPECT_EQ(*call(*app, "GetSenderIcons"), Json(true));
  EXPECT_EQ(*call(*app, "CurrentDataDir"), Json(dir.str()));
  EXPECT_EQ(*call(*app, "BootMark", {"early"}), Json(nullptr));
}

// Checks the JSON shape of an error. One without a code yields just "error"; one with a code also
// yields "code" and "detail".
TEST(Methods, ErrorReplyCarriesTheOutermostCodeAndItsDetail) {
  struct Case {
    Error error;
    Json want;
  };
  const Error refused("535 5.7.8 Error: authentication failed");
  // In the second case nothing is wrapped, so detail is present but empty. In the third, the outer
  // "SendMessage" layer has no code, so the search goes inward to "smtp auth", which has
  // auth-failed. The detail is the message of what that layer wraps, the bare 535 line, while
  // "error" keeps the full chain of prefixes.
  const std::vector<Case> cases = {
      {Error("disk full"), {{"error", "disk full"}}},
      {Error("nu poți muta mesaje în mod offline", std::string(errc::kOfflineMove)),
       {{"error", "nu poți muta mesaje în mod offline"}, {"code", "offline-move"}, {"detail", ""}}},
      {Error::wrap("SendMessage", Error::wrap("smtp auth", refused, errc::kAuthFailed)),
       {{"error", "SendMessage: smtp auth: 535 5.7.8 Error: authentication failed"},
        {"code", "auth-failed"},
        {"detail", "535 5.7.8 Error: authentication failed"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(errorReply(c.error), c.want) << c.error.message();
}

TEST(Methods, SetOfflineReachesTheServiceOnceReady) {
  kestro::testing::TempDir dir;
  App app(testing::optionsAt(dir.str()));
  app.startup(nullptr);
  // Needed before the calls below: without the Service, SetOffline answers null as well but
  // IsOffline stays false, so the second expectation would fail.
  ASSERT_TRUE(app.WaitReady().ok());
  EXPECT_EQ(*call(app, "SetOffline", {true}), Json(nullptr));
  EXPECT_EQ(*call(app, "IsOffline"), Json(true));
  app.waitIdle();
  app.shutdown();
}

// A one-shot process (`kestro call`) must not watch inboxes: neither adding an account nor going
// online starts a watcher there. u33 is this test's Dovecot user.
TEST(Methods, OneShotAppStartsNoWatcher) {
  KESTRO_REQUIRE_SERVERS();
  // The path goes into SSL_CERT_FILE, the variable OpenSSL reads for its default CA file, before
  // the App is created and connects to the test servers.
  const std::string ca = *kestro::testing::testenvVar("KESTRO_TEST_CA");
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  kestro::testing::TempDir dir;
  App app(testing::optionsAt(dir.str()));
  app.startup(nullptr);
  ASSERT_TRUE(app.WaitReady().ok());
  auto added = call(app, "AddAccount", {model::toJson(testing::account("u33"))});
  ASSERT_TRUE(added.ok()) << added.error().message();
  // Checked straight after the account is added, so a watcher started by AddAccount is not
  // confused with one started by going online.
  EXPECT_EQ(app.svc()->background().watcherCount(), 0u);
  // Going offline first makes the next call a real change from offline to online, which is the
  // step that could start a watcher.
  ASSERT_TRUE(call(app, "SetOffline", {true}).ok());
  ASSERT_TRUE(call(app, "SetOffline", {false}).ok());
  EXPECT_EQ(app.svc()->background().watcherCount(), 0u);
  // Uses the id from the AddAccount reply, as the account sent in is not where the test takes it
  // from.
  EXPECT_TRUE(call(app, "DeleteAccount", {(*added)["id"]}).ok());
  app.waitIdle();
  app.shutdown();
  ::unsetenv("SSL_CERT_FILE");
}

TEST(Methods, ArgumentDecoding) {
  kestro::testing::TempDir dir;
  App app(testing::optionsAt(dir.str()));
  app.startup(nullptr);
  ASSERT_TRUE(app.WaitReady().ok());
  // One call and the outcome expected from decoding its arguments. An error text is matched as a
  // prefix, so a case can leave the end of the message open.
  struct Case {
    const char* method;
    Json args;
    const char* error;  // nullptr: decoding passes (the method may still answer "not available yet")
  };
  // Arguments and list elements are counted from 1 in messages: in {1, -2} the bad value is
  // element 2. The UID cases sit on both edges of the 32-bit range: 4294967295 passes, 4294967296
  // and -1 do not. 7.0 passes as a whole number while 1.5 and the string "7" are refused. The page
  // cursor 1700000000000 shows that a plain whole number may exceed 32 bits. A null list and an
  // unknown object field both pass.
  const Case cases[] = {
      {"GetMessage", {"a", "INBOX", 7}, nullptr},
      {"GetMessage", {"a", "INBOX", 7.0}, nullptr},
      {"GetMessage", {"a", "INBOX", 4294967295u}, nullptr},
      {"GetMessage", {"a", "INBOX", -1}, "GetMessage: argument 3: expected a UID (0..4294967295), got -1"},
      {"GetMessage",
       {"a", "INBOX", 4294967296},
       "GetMessage: argument 3: expected a UID (0..4294967295), got 4294967296"},
      {"GetMessage", {"a", "INBOX", 1.5}, "GetMessage: argument 3: expected a UID (0..4294967295), got 1.5"},
      {"GetMessage", {"a", "INBOX", "7"}, "GetMessage: argument 3: expected a UID (0..4294967295), got \"7\""},
      {"GetMessage", {"a", "INBOX"}, "GetMessage: expected 3 argument(s), got 2"},
      {"GetMessage", {"a", "INBOX", 1, 2}, "GetMessage: expected 3 argument(s), got 4"},
      {"SyncFolder", {"a", 5}, "SyncFolder: argument 2: expected a string, got number"},
      {"MarkSeen", {"a", "INBOX", 1, "yes"}, "MarkSeen: argument 4: expected true or false, got string"},
      {"DeleteMessages", {"a", "INBOX", {1, 2, 3}}, nullptr},
      {"DeleteMessages", {"a", "INBOX", nullptr}, nullptr},
      {"DeleteMessages",
       {"a", "INBOX", {1, -2}},
       "DeleteMessages: argument 3: element 2: expected a UID (0..4294967295), got -2"},
      {"AddAccount", {Json{{"email", "x@y.z"}, {"imapPort", 993}, {"extra", true}}}, nullptr},
      {"AddAccount", {Json{{"email", 5}}}, "AddAccount: argument 1: "},
      {"AddAccount", {"x@y.z"}, "AddAccount: argument 1: expected an object, got string"},
      {"ListMessagesPage", {"a", "INBOX", 1700000000000, 0, 50}, nullptr},
      {"ListMessagesPage",
       {"a", "INBOX", "soon", 0, 50},
       "ListMessagesPage: argument 3: expected a whole number, got \"soon\""},
      // A text that is not UTF-8 is quoted with U+FFFD in the error, never thrown out of the table.
      {"GetMessage",
       {"a", "INBOX", "\xff"},
       "GetMessage: argument 3: expected a UID (0..4294967295), got \"\xef\xbf\xbd\""},
      {"\xffNope", {}, "unknown method \"\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto r = invoke(app, c.method, c.args);
    if (!c.error) {
      // Decoding passed: whatever the operation answers, it is not about the arguments.
      if (!r.ok()) {
        // Decoding errors contain one of these two fragments: the first for a bad value, as in
        // "GetMessage: argument 3: ...", the second for a wrong count, as in "expected 3
        // argument(s), got 2". If neither appears, the failure came from the operation itself.
        EXPECT_EQ(r.error().message().find(": argument "), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().message().find(" argument(s), got "), std::string::npos) << r.error().message();
      }
      // A case without an expected error ends here; going on would pass a null pointer to
      // starts_with.
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.method << model::jsonText(c.args);
    // A prefix match, because the AddAccount case with a numeric email pins just "AddAccount:
    // argument 1: " and not the wording that follows.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // An object is refused even for a method called without arguments elsewhere, so the check on the
  // container does not depend on how many arguments are expected.
  auto notArray = invoke(app, "IsOffline", Json{{"a", 1}});
  ASSERT_FALSE(notArray.ok());
  EXPECT_EQ(notArray.error().message(), "IsOffline: the arguments must be a JSON array");
  // Malformed text cannot be held in a Json value, so this case passes raw text to reach the
  // parsing step.
  auto badText = invoke(app, "IsOffline", std::string_view("[1,"));
  ASSERT_FALSE(badText.ok());
  EXPECT_EQ(badText.error().message(), "IsOffline: the arguments are not valid JSON");
  auto unknown = invoke(app, "DropDatabase", Json::array());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown method \"DropDatabase\"");
  app.waitIdle();
  app.shutdown();
}

// The variable is toggled while one App lives on, and its answers change accordingly. It is
// therefore consulted at the time of the call and not fixed when the App is built.
TEST(Methods, DebugMethodOnlyWithTheVariable) {
  kestro::testing::TempDir dir;
  RecordingShell shell;
  App app(testing::optionsAt(dir.str()));
  app.startup(&shell);
  ASSERT_TRUE(app.WaitReady().ok());
  model::SyncEvent ev;
  ev.AccountID = "acc";
  ev.Phase = "done";
  ::unsetenv("KESTRO_DEBUG_METHODS");
  EXPECT_FALSE(invoke(app, "DebugSyncEvent", Json::array({model::toJson(ev)})).ok());
  ::setenv("KESTRO_DEBUG_METHODS", "1", 1);
  EXPECT_TRUE(invoke(app, "DebugSyncEvent", Json::array({model::toJson(ev)})).ok());
  ::unsetenv("KESTRO_DEBUG_METHODS");
  auto sync = shell.eventsNamed("sync:event");
  // Exactly one event: the refused call before it must not have emitted anything.
  ASSERT_EQ(sync.size(), 1u);
  // The event reaches the shell with the same JSON that was passed in, so decoding and encoding it
  // again loses nothing.
  EXPECT_EQ(*sync[0].payload, model::toJson(ev));

  EXPECT_FALSE(invoke(app, "DebugMenuItem", Json::array({"settingsItem"})).ok());
  ::setenv("KESTRO_DEBUG_METHODS", "1", 1);
  // The argument is a menu item's key, while the event sent is named after its action:
  // settingsItem leads to menu:settings, and contacts to menu:contacts.
  EXPECT_TRUE(invoke(app, "DebugMenuItem", Json::array({"settingsItem"})).ok());
  EXPECT_TRUE(invoke(app, "DebugMenuItem", Json::array({"contacts"})).ok());
  auto quit = invoke(app, "DebugMenuItem", Json::array({"quit"}));  // not an event: refused
  ASSERT_FALSE(quit.ok());
  EXPECT_EQ(quit.error().message(), "no menu item quit");
  ::unsetenv("KESTRO_DEBUG_METHODS");
  // The same item was also requested while the variable was unset, so a count of one shows that
  // the refused attempt sent no event.
  EXPECT_EQ(shell.eventsNamed("menu:settings").size(), 1u);
  EXPECT_EQ(shell.eventsNamed("menu:contacts").size(), 1u);
  EXPECT_TRUE(shell.eventsNamed("quit").empty());
  app.waitIdle();
  app.shutdown();
}

// An opener script that records its argument and exits with the given status.
std::string fakeOpener(const std::filesystem::path& dir, int status, const std::string& say) {
  // The status is part of the name, so openers with different statuses can share a directory.
  const auto p = dir / ("opener-" + std::to_string(status));
  std::ofstream f(p);
  // Appends its first argument to "opened", one line per run, so a test can read back both the
  // paths and their order. The text in say is placed between single quotes and must not contain
  // one; echo adds a newline to it.
  f << "#!/bin/sh\necho \"$1\" >> " << (dir / "opened").string() << "\necho '" << say << "'\nexit " << status << "\n";
  // Closed before anyone runs it: the text must be flushed to disk, and Linux refuses to execute a
  // file that is still open for writing.
  f.close();
  // A file made by ofstream has no execute permission, so the script could not be started without
  // this.
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p.string();
}

TEST(Printable, WritesANewFileEachTimeAndOpensIt) {
  // Two directories keep things apart: dir holds the data, the opener and its record, while tmp
  // serves as TMPDIR until both calls have returned and should receive just the pages.
  kestro::testing::TempDir dir, tmp;
  ::setenv("TMPDIR", tmp.str().c_str(), 1);
  AppOptions o = testing::optionsAt(dir.str());
  o.opener = fakeOpener(dir.path(), 0, "ok");
  RecordingShell shell;
  App app(o);
  app.startup(&shell);
  auto a = call(app, "OpenPrintable", {"<p>Bună</p>"});
  // An empty page is valid input: it still gets a file of its own, and that file is opened.
  auto b = call(app, "OpenPrintable", {""});
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  const std::string pa = a->get<std::string>(), pb = b->get<std::string>();
  EXPECT_NE(pa, pb);
  for (const auto& p : {pa, pb}) {
    const auto name = std::filesystem::path(p).filename().string();
    EXPECT_TRUE(name.starts_with("kestro-print-") && name.ends_with(".html")) << name;
    // Cuts out what lies between the 13 characters of "kestro-print-" and the 5 of ".html". For
    // "kestro-print-42.html", 20 characters long, that is 20 - 13 - 5 = 2 characters, "42".
    const auto digits = name.substr(13, name.size() - 13 - 5);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(std::filesystem::path(p).parent_path(), tmp.path());
  }
  EXPECT_EQ(kestro::testing::readFile(pa), "<p>Bună</p>");
  EXPECT_EQ(kestro::testing::readFile(pb), "");
  // One line per call, in call order, shows that the opener ran once for each page and received
  // the very path that was returned.
  EXPECT_EQ(testing::readLines(dir.path() / "opened"), (std::vector<std::string>{pa, pb}));
  ASSERT_EQ(shell.infos.size(), 2u);
  // The count is in bytes, not characters: "<p>Bună</p>" has 11 characters, but ă takes two bytes
  // in UTF-8, which makes 12.
  EXPECT_EQ(shell.infos[0], "OpenPrintable: wrote 12 bytes to " + pa);
  app.waitIdle();
}

TEST(Printable, OpenerFailureNamesThePathAndOutput) {
  kestro::testing::TempDir dir, tmp;
  ::setenv("TMPDIR", tmp.str().c_str(), 1);
  AppOptions o = testing::optionsAt(dir.str());
  o.opener = fakeOpener(dir.path(), 3, "no handler");
  RecordingShell shell;
  App app(o);
  app.startup(&shell);
  auto r = invoke(app, "OpenPrintable", Json::array({"x"}));
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(r.ok());
  // The failed reply has no path as its value, so the path is taken from the opener's record. If
  // the opener had not run, at(0) would throw and fail the test.
  const std::string path = testing::readLines(dir.path() / "opened").at(0);
  // The opener's output is appended as it came, including the newline from echo, so the message
  // ends in one.
  EXPECT_EQ(r.error().message(), "open " + path + " failed: exit status 3: no handler\n");
  EXPECT_EQ(kestro::testing::readFile(path), "x");  // the file stays
  ASSERT_EQ(shell.errors.size(), 1u);
  // The shell is given the same text as the caller, so the failure can be seen in both places.
  EXPECT_EQ(shell.errors[0], r.error().message());
  app.waitIdle();
}

TEST(Printable, UncreatableTempFile) {
  kestro::testing::TempDir dir;
  ::setenv("TMPDIR", (dir.path() / "missing").c_str(), 1);
  // TMPDIR names a folder that was not created, so making the file fails before any opener is
  // needed. The App is not started here; the method works without that.
  App app(testing::optionsAt(dir.str()));
  auto r = invoke(app, "OpenPrintable", Json::array({"x"}));
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("create temp: ")) << r.error().message();
}

TEST(ChooseDataDir, CancelErrorAndRelocation) {
  kestro::testing::TempDir dir;
  std::vector<std::string> relocated;
  AppOptions o = testing::optionsAt(dir.str());
  // Stands in for the real relocation. It records the folder it was given and returns a different
  // path, so the test can tell the folder chosen from the resulting data directory.
  o.setDataDir = [&](const std::string& chosen) -> Result<std::string> {
    relocated.push_back(chosen);
    return chosen + "/Kestro";
  };
  RecordingShell shell;
  App app(o);
  app.startup(&shell);
  // An empty answer stands for a cancelled dialog. It is a success with an empty string, not an
  // error, and the relocation must not run.
  shell.folderAnswer = std::string();
  EXPECT_EQ(*call(app, "ChooseDataDir"), Json(""));
  EXPECT_TRUE(relocated.empty());
  // A failing dialog is passed on with its message unchanged, without a prefix.
  shell.folderAnswer = Error("dialog broke");
  auto err = call(app, "ChooseDataDir");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "dialog broke");
  shell.folderAnswer = std::string("/media/usb");
  // The reply is what setDataDir returned, with "/Kestro" appended, and not the folder picked in
  // the dialog.
  EXPECT_EQ(*call(app, "ChooseDataDir"), Json("/media/usb/Kestro"));
  // One entry after three calls: neither the cancelled dialog nor the failed one led to a
  // relocation.
  EXPECT_EQ(relocated, std::vector<std::string>{"/media/usb"});
  EXPECT_EQ(shell.dialogTitles.at(0), "Alege folderul pentru fișierele Kestro");
  app.waitIdle();
}

// The typed-path relocation against the real data directory: the configuration folder is the
// test's own, the App uses the storage module's data directory and relocation.
TEST(MoveDataDir, RelocatesIntoATypedAbsoluteFolderOnly) {
  kestro::testing::TempDir tmp;
  const std::string config = (tmp.path() / "config").string();
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string at once, since the pointer from getenv may no longer be valid after
  // setenv. The optional keeps "not set" distinct from "set but empty", so the right state can be
  // put back at the end.
  const std::optional<std::string> saved = oldConfig ? std::optional<std::string>(oldConfig) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string current = config + "/Kestro";
  std::filesystem::create_directories(current + "/accounts/a1/INBOX");
  // The temporary stream closes at the end of this statement, so the message is complete on disk
  // before the App looks at the folder.
  std::ofstream(current + "/accounts/a1/INBOX/7.eml") << "Subject: kept\r\n\r\nbody";
  {
    // Built from plain AppOptions and not from optionsAt, so no test directory is given and the
    // App finds its data through XDG_CONFIG_HOME. The enclosing block destroys the App before that
    // variable is restored.
    AppOptions o;
    o.startWatchers = false;
    App app(o);
    EXPECT_EQ(*call(app, "CurrentDataDir"), Json(current));

    // Refused before anything is created or copied.
    const std::string cwdRelative = "relative/place";
    // The typed text is trimmed before it is judged: "  \t" counts as empty, and " ./here "
    // appears in the message as "./here".
    for (const auto& [typed, want] : std::vector<std::pair<std::string, std::string>>{
             {"", "folder gol"},
             {"  \t", "folder gol"},
             {cwdRelative, "calea nu este absolută: relative/place"},
             {" ./here ", "calea nu este absolută: ./here"},
         }) {
      auto r = call(app, "MoveDataDir", {typed});
      ASSERT_FALSE(r.ok()) << typed;
      EXPECT_EQ(r.error().message(), want);
      // Derives the expected code from the input. The two blank inputs contain neither '/' nor
      // '.', which gives folder-empty; the other two contain a slash, which gives
      // path-not-absolute.
      EXPECT_EQ(errorReply(r.error())["code"],
                typed.find('/') == std::string::npos && typed.find('.') == std::string::npos ? "folder-empty"
                                                                                             : "path-not-absolute");
    }
    // Resolved against the working directory, which is where a relative path would have been
    // created had it been accepted.
    EXPECT_FALSE(std::filesystem::exists("relative"));
    // This file records a chosen location, so it must not exist while every attempt so far has
    // been refused.
    EXPECT_FALSE(std::filesystem::exists(config + "/kestro-location.conf"));

    const std::string chosen = (tmp.path() / "usb stick").string();
    // The space in front and the newline behind are trimmed, while the space inside "usb stick" is
    // part of the name and must survive.
    auto moved = call(app, "MoveDataDir", {" " + chosen + "\n"});
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_EQ(*moved, Json(chosen + "/Kestro"));
    EXPECT_EQ(kestro::testing::readFile(chosen + "/Kestro/accounts/a1/INBOX/7.eml"), "Subject: kept\r\n\r\nbody");
    EXPECT_TRUE(std::filesystem::exists(current + "/accounts/a1/INBOX/7.eml"));  // the old tree stays
    // The file holds the bare path with no trailing newline; the comparison is exact.
    EXPECT_EQ(kestro::testing::readFile(config + "/kestro-location.conf"), chosen + "/Kestro");
    // The same App reports the new directory at once, without being created again.
    EXPECT_EQ(*call(app, "CurrentDataDir"), Json(chosen + "/Kestro"));

    // Into the data directory it is already in: the relocation's own refusal comes back.
    auto inside = call(app, "MoveDataDir", {chosen + "/Kestro"});
    ASSERT_FALSE(inside.ok());
    EXPECT_TRUE(inside.error().message().starts_with("folderul ales este folderul de date curent"))
        << inside.error().message();
    // The refusal must still carry its code and detail after passing through the method, so that a
    // caller can act on the code and need not read the message. The detail begins with the path of
    // the current data directory.
    const Json reply = errorReply(inside.error());
    EXPECT_EQ(reply["code"], "folder-inside-data");
    EXPECT_TRUE(reply["detail"].get<std::string>().starts_with(chosen + "/Kestro")) << reply.dump();
  }
  if (saved)
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kestro::app
