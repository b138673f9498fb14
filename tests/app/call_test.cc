// `kestro call` as a user runs it: the real executable, JSON in and out, exit statuses. Against
// the test servers it adds an account, synchronises, lists and reads (test user u31).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_fixture.h"

namespace kestro::app {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

using testing::account;
using testing::replaceInbox;
const auto quote = testing::shellQuote;

class CallFront : public ::testing::Test {
 protected:
  Outcome kestro(const std::vector<std::string>& args) {
    std::string cmd = "XDG_CONFIG_HOME=" + quote(config.str()) + " " + quote(KESTRO_BIN);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote((scratch.path() / "out").string()) + " 2>" + quote((scratch.path() / "err").string());
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, kestro::testing::readFile(scratch.path() / "out"),
            kestro::testing::readFile(scratch.path() / "err")};
  }
  kestro::testing::TempDir config, scratch;
};

TEST_F(CallFront, ResultsErrorsAndExitStatus) {
  Outcome r = kestro({"call", "IsOffline"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "false\n");
  r = kestro({"call", "CurrentDataDir"});
  EXPECT_EQ(r.out, Json((config.path() / "Kestro").string()).dump() + "\n");
  r = kestro({"call", "GuessSettings", "\"jane@example.org\""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Json::parse(r.out)["email"], "jane@example.org");
  r = kestro({"call", "Nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unknown method \"Nope\"\n");
  EXPECT_EQ(r.out, "");
  r = kestro({"call", "GetMessage", "\"a\"", "\"INBOX\"", "1.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "GetMessage: argument 3: expected a UID (0..4294967295), got 1.5\n");
  r = kestro({"call", "\xff\xfe"});  // a method name that is not UTF-8
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unknown method \"\xef\xbf\xbd\xef\xbf\xbd\"\n");
  r = kestro({"call", "GuessSettings", "\"\xff\""});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not one JSON value"), std::string::npos) << r.err;
  r = kestro({"call", "GuessSettings", "jane@example.org"});  // not one JSON value
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not one JSON value"), std::string::npos) << r.err;
  r = kestro({"call", "ListAccounts"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == "[]\n" || r.out == "null\n") << r.out;
  // The call wrote its boot log like any start.
  const auto log = kestro::testing::readFile(config.path() / "Kestro" / "boot.log");
  EXPECT_NE(log.find("initCh closed (ready)"), std::string::npos) << log;
}

// u31 is this file's test user.
TEST_F(CallFront, AddSynchroniseListRead) {
  KESTRO_REQUIRE_SERVERS();
  const std::string subject = "call front " + std::to_string(::getpid());
  replaceInbox("u31",
               "From: Ana <ana@kestro.test>\r\nTo: u31@kestro.test\r\nSubject: " + subject +
                   "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <call-" + std::to_string(::getpid()) +
                   "@kestro.test>\r\n\r\nBody of the call front test.\r\n",
               scratch.path());
  const std::string ca = *kestro::testing::testenvVar("KESTRO_TEST_CA");
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  model::Account acc = account("u31");
  acc.SMTPHost = acc.IMAPHost;
  acc.SMTPPort = 587;
  Outcome r = kestro({"call", "AddAccount", model::toJson(acc).dump()});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json added = Json::parse(r.out);
  EXPECT_FALSE(added.contains("password"));
  const std::string id = added["id"];
  r = kestro({"call", "SyncAccount", Json(id).dump()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("sync:event "), std::string::npos) << r.err;
  r = kestro({"call", "ListMessages", Json(id).dump(), "\"INBOX\""});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json list = Json::parse(r.out);
  ASSERT_EQ(list.size(), 1u) << r.out;
  EXPECT_EQ(list[0]["subject"], subject);
  r = kestro({"call", "GetMessage", Json(id).dump(), "\"INBOX\"", list[0]["uid"].dump()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Json::parse(r.out)["text"].get<std::string>().find("Body of the call front test."), std::string::npos);
  ::unsetenv("SSL_CERT_FILE");
}

// A search index that no longer opens is kept aside and built anew, at any start and by `kestro
// reindex`: every stored message is searchable again (test user u35).
TEST_F(CallFront, ReindexRebuildsADamagedIndex) {
  KESTRO_REQUIRE_SERVERS();
  replaceInbox("u35",
               "From: Ana <ana@kestro.test>\r\nTo: u35@kestro.test\r\nSubject: Lighthouse keeping\r\n"
               "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <reindex@kestro.test>\r\n\r\n"
               "The lamp must burn.\r\n",
               scratch.path());
  ::setenv("SSL_CERT_FILE", kestro::testing::testenvVar("KESTRO_TEST_CA")->c_str(), 1);
  const model::Account acc = account("u35");
  Outcome r = kestro({"call", "AddAccount", model::toJson(acc).dump()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = Json::parse(r.out)["id"];
  ASSERT_EQ(kestro({"call", "SyncAccount", Json(id).dump()}).status, 0);

  const auto data = config.path() / "Kestro";
  for (const auto& e : std::filesystem::directory_iterator(data / "index"))
    if (e.path().extension() == ".glass") std::ofstream(e.path(), std::ios::trunc) << std::string(100, 'Z');
  // The mail opens all the same, and the one-shot front completes the new index before searching.
  r = kestro({"call", "ListMessages", Json(id).dump(), "\"INBOX\""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).size(), 1u);
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(data))
    kept |= e.path().filename().string().starts_with("index.damaged-");
  EXPECT_TRUE(kept);
  r = kestro({"call", "Search", Json(id).dump(), "\"lighthouse\""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).size(), 1u) << r.out;

  // A crash can also lose what the index had not committed: the next search is complete anyway.
  std::filesystem::remove_all(data / "index");
  r = kestro({"call", "Search", Json(id).dump(), "\"lamp\""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).size(), 1u) << r.out;

  // `kestro reindex` builds a new index whatever the old one's damage: files cut short, or one
  // zeroed block inside a file that still opens. The old one goes only once the new is whole.
  const auto damage = [&](bool zeroBlock) {
    for (const auto& e : std::filesystem::directory_iterator(data / "index")) {
      if (e.path().extension() != ".glass") continue;
      if (!zeroBlock) {
        std::ofstream(e.path(), std::ios::trunc) << std::string(100, 'Z');
        continue;
      }
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      const auto size = std::filesystem::file_size(e.path());
      f.seekp(static_cast<std::streamoff>(size > 8192 ? 4096 : 0));
      f << std::string(static_cast<size_t>(std::min<uintmax_t>(size, 4096)), '\0');
    }
  };
  for (bool zeroBlock : {false, true}) {
    SCOPED_TRACE(zeroBlock ? "zeroed block" : "cut files");
    damage(zeroBlock);
    r = kestro({"reindex"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "search index rebuilt: 1 messages indexed\n");
    EXPECT_NE(r.err.find("indexed 1 / 1"), std::string::npos) << r.err;
    r = kestro({"call", "Search", Json(id).dump(), "\"lighthouse\""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out).size(), 1u) << r.out;
    for (const auto& e : std::filesystem::directory_iterator(data))
      EXPECT_FALSE(e.path().filename().string().starts_with("index.old-")) << e.path();
  }

  // On a terminal the progress is one bar redrawn in place (script(1) gives it a terminal).
  {
    const std::string cmd = "XDG_CONFIG_HOME=" + quote(config.str()) + " script -qec " +
                            quote(quote(KESTRO_BIN) + " reindex") + " /dev/null >" +
                            quote((scratch.path() / "tty").string()) + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << kestro::testing::readFile(scratch.path() / "tty");
    const std::string tty = kestro::testing::readFile(scratch.path() / "tty");
    EXPECT_NE(tty.find("\rindexed [########################################]  100%  1 / 1"), std::string::npos) << tty;
    EXPECT_EQ(tty.find("indexed 1 / 1"), std::string::npos) << tty;
    EXPECT_NE(tty.find("search index rebuilt: 1 messages indexed"), std::string::npos) << tty;
  }

  // A whole-folder download reports only through events; its failure is the command's.
  r = kestro({"call", "DownloadAllFolder", Json(id).dump(), "\"NoSuchFolder\""});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("failed: NoSuchFolder: "), std::string::npos) << r.err;
  kestro({"call", "DeleteAccount", Json(id).dump()});
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kestro::app
