// The background download of a whole mailbox killed with SIGKILL at any moment: `kestro serve`
// (which runs the background download) is killed at a table of points, one after the other on
// the same data directory; the next start then fetches exactly the bodies that no file holds yet
// (Dovecot's own count), leaves every file written before untouched and ends with the server's
// messages, each searchable (test user bg10).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "app_fixture.h"
#include "mail/imap/client.h"
#include "service/background.h"
#include "service/dovecot_log.h"
#include "service/synchronisation.h"
#include "service/whole_mailbox.h"

extern char** environ;

namespace kestro::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kName = "bg10";
constexpr int kMessages = 330;

// The word only message n holds.
std::string marker(int n) {
  std::string t = "kw";
  for (int i = 0; i < 4; ++i, n /= 26) t += static_cast<char>('a' + n % 26);
  return t;
}

std::string makeMessage(int n) {
  char date[64];
  std::snprintf(date, sizeof date, "Thu, %d Jan 2026 %02d:%02d:00 +0000", 1 + n / 60 % 28, n / 60 % 24, n % 60);
  std::string body;
  for (int i = 0; i < 20 + n % 40; ++i) body += "Some plain words of the background download test.\r\n";
  return "From: Sender <s" + std::to_string(n) + "@example.org>\r\nTo: " + kName +
         "@kestro.test\r\nSubject: Background " + std::to_string(n) + "\r\nDate: " + date + "\r\nMessage-ID: <bgkill-" +
         std::to_string(n) + "@example.org>\r\n\r\nThe marker is " + marker(n) + ".\r\n" + body;
}

int emlFiles(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".eml") ++n;
  return n;
}

// Starts `kestro serve` on config and SIGKILLs it once the folder holds `files` raw files; says
// why when it could not.
std::string serveAndKill(const fs::path& config, const fs::path& folderDir, int files, const fs::path& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.emplace_back(*e);
  env.push_back("XDG_CONFIG_HOME=" + config.string());
  std::vector<std::string> argv = {KESTRO_BIN, "serve"};
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, KESTRO_BIN, &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "spawn failed";
  std::string why;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  for (;;) {
    if (emlFiles(folderDir) >= files) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return "kestro serve ended before the kill point";
    if (Clock::now() > deadline) {
      why = "no kill point within 90 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return why;
}

TEST(WholeMailboxKill, AKilledBackgroundDownloadFetchesNothingTwiceAndSkipsNothing) {
  KESTRO_REQUIRE_SERVERS();
  ::setenv("SSL_CERT_FILE", kestro::testing::testenvVar("KESTRO_TEST_CA")->c_str(), 1);
  const model::Account acc = testing::account(kName);
  {
    auto c = mail::imap::Dial(acc, mail::imap::Creds{kName + "@kestro.test", kName + "-pw", ""});
    ASSERT_TRUE(c.ok()) << c.error().message();
    for (int n = 0; n < kMessages; ++n) ASSERT_TRUE(c->AppendRaw("INBOX", makeMessage(n), n % 4 == 0, false).ok());
    c->Close();
  }
  kestro::testing::TempDir config, scratch;
  const fs::path log = scratch.path() / "serve.log";
  std::string id;
  {
    const std::string cmd =
        "XDG_CONFIG_HOME=" + testing::shellQuote(config.str()) + " " + testing::shellQuote(KESTRO_BIN) +
        " call AddAccount " + testing::shellQuote(model::toJson(acc).dump()) + " >" +
        testing::shellQuote((scratch.path() / "out").string()) + " 2>>" + testing::shellQuote(log.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << kestro::testing::readFile(log);
    id = Json::parse(kestro::testing::readFile(scratch.path() / "out"))["id"];
    // The account's first synchronisation, as the page asks for it.
    const std::string sync = "XDG_CONFIG_HOME=" + testing::shellQuote(config.str()) + " " +
                             testing::shellQuote(KESTRO_BIN) + " call SyncAccount " +
                             testing::shellQuote(Json(id).dump()) + " >/dev/null 2>>" +
                             testing::shellQuote(log.string());
    ASSERT_EQ(std::system(sync.c_str()), 0) << kestro::testing::readFile(log);
  }
  const fs::path data = config.path() / "Kestro";
  const fs::path folderDir = data / "accounts" / id / "INBOX";
  const int first = emlFiles(folderDir);
  ASSERT_GT(first, 0);
  ASSERT_LT(first, 100);

  // The adding synchronisation holds the newest window; the background download brings the rest
  // in windows of 100 from the newest: killed as it starts, in its first window, at the end of
  // a window (its indexing under way) and in a later one.
  for (const int files : {first + 1, first + 40, first + 100, first + 170}) {
    SCOPED_TRACE("killed at " + std::to_string(files) + " files");
    const std::string why = serveAndKill(config.path(), folderDir, files, log);
    ASSERT_TRUE(why.empty()) << why << "\n" << kestro::testing::readFile(log);
  }

  // Every file now on disk, which the next start must not write again.
  std::map<std::string, std::tuple<ino_t, int64_t, int64_t>> before;
  for (const auto& e : fs::directory_iterator(folderDir)) {
    if (e.path().extension() != ".eml") continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    before[e.path().filename().string()] = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  ASSERT_LT(before.size(), static_cast<size_t>(kMessages)) << "the download ended before the last kill";
  const int64_t sentBefore = service::testenv::bodiesSent(kName);
  ASSERT_GE(sentBefore, 0) << "Dovecot's log does not show the killed sessions' ends";

  {
    AppOptions opts = testing::optionsAt(data.string());
    opts.startWatchers = true;
    App app(opts);
    testing::RecordingShell shell;
    app.startup(&shell);
    ASSERT_TRUE(app.WaitReady().ok());
    service::Service& svc = *app.svc();
    svc.synchronisation().setDownloadPause(std::chrono::milliseconds(0));
    ASSERT_TRUE(service::testenv::waitFor([&] { return svc.background().wholeMailbox().passesDone() >= 1; },
                                          std::chrono::seconds(120)));
    auto rows = svc.ListMessages(id, "INBOX");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(rows->size(), static_cast<size_t>(kMessages));
    // Every message is found by its own word; the search index may still be catching up.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::vector<int> unfound;
    for (int n = 0; n < kMessages; ++n) {
      bool found = false;
      do {
        auto hits = svc.Search(id, marker(n));
        found = hits.ok() && hits->size() == 1;
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } while (!found && Clock::now() < deadline);
      if (!found) unfound.push_back(n);
    }
    EXPECT_TRUE(unfound.empty()) << unfound.size() << " messages not searchable, the first " << unfound.front();
    app.shutdown();
  }
  // Only the bodies no file held were fetched, once each.
  EXPECT_EQ(service::testenv::bodiesSent(kName) - sentBefore, kMessages - static_cast<int64_t>(before.size()));
  int emls = 0;
  for (const auto& e : fs::directory_iterator(folderDir)) {
    if (e.path().extension() != ".eml") continue;
    ++emls;
    auto it = before.find(e.path().filename().string());
    if (it == before.end()) continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(std::tuple(st.st_ino, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)), it->second)
        << e.path().filename() << " written again";
  }
  EXPECT_EQ(emls, kMessages);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kestro::app
