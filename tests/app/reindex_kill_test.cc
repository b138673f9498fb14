// `kestro reindex` killed with SIGKILL at any moment leaves a data directory that the next start
// mends: every stored message back in the search index, once, with its words; and the next
// rebuild ends cleanly, leaving no set-aside index behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xapian.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"
#include "support/testing.h"

extern char** environ;

namespace kestro::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 400;

// A word that only message n holds: fixed length, so no token is part of another.
std::string token(int n) {
  std::string t = "kq";
  for (int i = 0; i < 4; ++i, n /= 26) t += static_cast<char>('a' + n % 26);
  return t;
}

// Plain, HTML and multipart messages in a few charsets, so that every parsing step runs.
std::string makeMessage(int n, std::mt19937& rng) {
  std::string filler;
  for (size_t i = 0, lines = 20 + rng() % 200; i < lines; ++i) {
    std::string line(60, 'a');
    // Letters a to p only: no filler word can hold a marker (which starts "kq").
    for (char& c : line) c = static_cast<char>('a' + rng() % 16);
    line[rng() % 50 + 5] = ' ';
    filler += line + "\r\n";
  }
  std::string head = "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
                     "@example.org>\r\nTo: me@example.org\r\nSubject: Rebuild " + std::to_string(n) +
                     "\r\nDate: Wed, 4 Mar 2026 10:00:00 +0000\r\nMessage-ID: <reindex-" + std::to_string(n) +
                     "@example.org>\r\nMIME-Version: 1.0\r\n";
  const std::string marker = "The marker of this message is " + token(n) + ".\r\n";
  switch (n % 3) {
    case 0:
      return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + marker + filler;
    case 1:
      return head + "Content-Type: text/html; charset=iso-8859-2\r\n\r\n<html><body><p>" + marker +
             "</p><div>\xb9tiri " + filler + "</div></body></html>\r\n";
    default:
      return head + "Content-Type: multipart/mixed; boundary=\"kb\"\r\n\r\n--kb\r\nContent-Type: text/plain\r\n\r\n" +
             marker + filler +
             "--kb\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: "
             "base64\r\n\r\nAAECAwQF\r\n--kb--\r\n";
  }
}

struct KillPoint {
  std::string name;
  int tenths;  // killed once stderr reports this many tenths indexed; -1: as soon as it starts
};

class ReindexKill : public ::testing::TestWithParam<KillPoint> {
 protected:
  fs::path config() const { return scratch.path() / "config"; }
  std::string dataDir() const { return (config() / "Kestro").string(); }

  // A data directory of kMessages stored messages, indexed and checked as a start leaves it.
  void seed() {
    fs::create_directories(dataDir());
    auto svc = service::Service::NewAt(dataDir());
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    const auto& ctx = (*svc)->context();
    std::mt19937 rng(7);
    std::vector<model::MessageMeta> rows;
    for (int n = 0; n < kMessages; ++n) {
      model::MessageMeta m;
      m.AccountID = "acc";
      m.Folder = "INBOX";
      m.UID = static_cast<uint32_t>(n + 1);
      m.Subject = "Rebuild " + std::to_string(n);
      m.From = "s" + std::to_string(n) + "@example.org";
      m.Date = model::Instant::fromUnix(1772618400 + n);
      m.Seen = n % 4 == 0;
      const std::string raw = makeMessage(n, rng);
      m.Size = static_cast<int64_t>(raw.size());
      auto path = ctx.eml.Write(m.AccountID, m.Folder, m.UID, raw);
      ASSERT_TRUE(path.ok()) << path.error().message();
      m.Path = *path;
      rows.push_back(std::move(m));
    }
    ASSERT_TRUE(ctx.mi.UpsertMetas(rows).ok());
    auto built = (*svc)->RepairSearchIndex(true);
    ASSERT_TRUE(built.ok()) << built.error().message();
    ASSERT_EQ(built->Indexed, static_cast<size_t>(kMessages));
    // Checked already: the next start only mends what is missing.
    ASSERT_TRUE(ctx.kv.SetSetting("search_indexed_by", "3").ok());
    (*svc)->Close();
  }

  // Runs `kestro reindex` and SIGKILLs it at the kill point; why it was killed, or "" when it
  // ended by itself (exit status in *status).
  std::string runAndKill(const KillPoint& k, int* status) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.emplace_back(*e);
    env.push_back("XDG_CONFIG_HOME=" + config().string());
    std::vector<std::string> argv = {KESTRO_BIN, "reindex"};
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, KESTRO_BIN, &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipeFds[1]);
    if (rc != 0) {
      ::close(pipeFds[0]);
      return "spawn failed";
    }
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    std::string pending, why;
    const std::string prefix = "indexed ";
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline && why.empty()) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        size_t done = 0, total = 0;
        if (line.rfind(prefix, 0) == 0 && std::sscanf(line.c_str() + prefix.size(), "%zu / %zu", &done, &total) == 2 &&
            k.tenths >= 0 && total > 0 && done * 10 >= total * static_cast<size_t>(k.tenths))
          why = line;
      }
      if (k.tenths < 0)
        for (const auto& e : fs::directory_iterator(dataDir()))
          if (e.path().filename().string().rfind("index.old-", 0) == 0) why = "set aside";
      if (!why.empty()) {
        ::kill(pid, SIGKILL);
        break;
      }
      if (::waitpid(pid, status, WNOHANG) == pid) {
        pid = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (pid > 0) {
      if (why.empty()) {
        ::kill(pid, SIGKILL);
        why = "no kill point within 120 s";
      }
      ::waitpid(pid, status, 0);
    }
    ::close(pipeFds[0]);
    return why;
  }

  // The search index holds every stored message once, with its marker.
  void expectWholeIndex() {
    Xapian::Database db(dataDir() + "/index");
    EXPECT_EQ(db.get_doccount(), static_cast<Xapian::doccount>(kMessages));
    for (int n = 0; n < kMessages; ++n) {
      const std::string id = "Q:acc|INBOX|" + std::to_string(n + 1);
      ASSERT_EQ(db.get_termfreq(id), 1u) << id;
      const Xapian::docid doc = *db.postlist_begin(id);
      auto word = db.postlist_begin("B" + token(n));
      ASSERT_NE(word, db.postlist_end("B" + token(n))) << token(n);
      EXPECT_EQ(*word, doc) << token(n);
    }
  }

  kestro::testing::TempDir scratch;
};

TEST_P(ReindexKill, TheNextStartMendsTheIndex) {
  const KillPoint& k = GetParam();
  seed();
  if (HasFatalFailure()) return;
  int status = 0;
  const std::string why = runAndKill(k, &status);
  ASSERT_FALSE(why.empty()) << "the rebuild ended before the kill point";
  ASSERT_EQ(why.find("within"), std::string::npos) << why;

  // The next start, and the check it runs in the background (here in the foreground).
  {
    auto svc = service::Service::NewAt(dataDir());
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    (*svc)->CheckSearchIndex();
    auto rows = (*svc)->context().mi.Keys();
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), static_cast<size_t>(kMessages));
    (*svc)->Close();
  }
  expectWholeIndex();

  // A rebuild after it ends cleanly and leaves nothing set aside, the killed one's neither.
  status = 0;
  EXPECT_EQ(runAndKill({"to the end", 11}, &status), "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& e : fs::directory_iterator(dataDir()))
    EXPECT_NE(e.path().filename().string().rfind("index.", 0), 0u) << e.path();
  expectWholeIndex();
}

INSTANTIATE_TEST_SUITE_P(Points, ReindexKill,
                         ::testing::Values(KillPoint{"AtStart", -1}, KillPoint{"AfterATenth", 1},
                                           KillPoint{"Halfway", 5}, KillPoint{"NineTenths", 9}),
                         [](const ::testing::TestParamInfo<KillPoint>& p) { return p.param.name; });

}  // namespace
}  // namespace kestro::app
