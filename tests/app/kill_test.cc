// A synchronisation killed with SIGKILL at any moment loses nothing and leaves nothing broken.
// The real executable downloads a mailbox of a few hundred messages (some of several MB) and is
// killed at a table of points; then a normal start and another synchronisation must leave exactly
// the server's messages: one row per UID, each with its whole raw file of the server's size, no
// stray files, every message searchable, and the folder's counts right (test user u36).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app_fixture.h"
#include "mail/imap/client.h"
#include "service/synchronisation.h"

extern char** environ;

namespace kestro::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kUser = "u36@kestro.test";
constexpr int kMessages = 240;
// Positions (0 = oldest) of the messages of several MB: one in each download window.
const std::set<int> kBig = {20, 100, 180};

const auto quote = app::testing::shellQuote;

// A word that only message n holds: fixed length, so no token is part of another.
std::string token(int n) {
  std::string t = "kq";
  for (int i = 0; i < 4; ++i, n /= 26) t += static_cast<char>('a' + n % 26);
  return t;
}

std::string makeMessage(int n, std::mt19937& rng) {
  char date[64];
  std::snprintf(date, sizeof date, "Wed, %d Mar 2026 %02d:%02d:00 +0000", 1 + n / 60 % 28, n / 60 % 24, n % 60);
  std::string head = "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
                     "@example.org>\r\nTo: " + kUser + "\r\nSubject: Crash safety " + std::to_string(n) +
                     "\r\nDate: " + date + "\r\nMessage-ID: <kill-" + std::to_string(n) + "@example.org>\r\n";
  const std::string text = "The marker of this message is " + token(n) + ".\r\n";
  std::string filler;
  const size_t lines = kBig.count(n) ? 40000 + n * 100 : std::uniform_int_distribution<size_t>(1, 400)(rng);
  for (size_t i = 0; i < lines; ++i) {
    std::string line(76, 'A');
    // Letters A to P only: no filler word can hold a marker (which starts "kq").
    for (char& c : line) c = static_cast<char>('A' + rng() % 16);
    filler += line + "\r\n";
  }
  if (!kBig.count(n) && n % 3) return head + "\r\n" + text + "\r\n" + filler;
  return head +
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"kb\"\r\n\r\n--kb\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         text +
         "--kb\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         filler + "--kb--\r\n";
}

struct ServerMessage {
  uint32_t uid = 0;
  uint64_t size = 0;  // RFC822.SIZE
  bool seen = false;
  int n = -1;         // which generated message
};

// The mailbox as the server sees it, by UID.
std::map<uint32_t, ServerMessage> serverView(const std::string& conf) {
  std::map<uint32_t, ServerMessage> out;
  const std::string cmd = "doveadm -c " + quote(conf) + " fetch -u " + kUser +
                          " 'uid size.virtual flags hdr.message-id' mailbox INBOX all";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  ServerMessage cur;
  auto flush = [&] {
    if (cur.uid) out[cur.uid] = cur;
    cur = {};
  };
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("uid: ", 0) == 0) {
      flush();
      cur.uid = static_cast<uint32_t>(std::stoul(line.substr(5)));
    } else if (line.rfind("size.virtual: ", 0) == 0) {
      cur.size = std::stoull(line.substr(14));
    } else if (line.rfind("flags: ", 0) == 0) {
      cur.seen = line.find("\\Seen") != std::string::npos;
    } else if (line.rfind("hdr.message-id: ", 0) == 0) {
      const auto at = line.find("<kill-");
      if (at != std::string::npos) cur.n = std::stoi(line.substr(at + 6));
    }
  }
  flush();
  ::pclose(p);
  return out;
}

// Where the test kills the download, and how it knows it got there.
struct KillPoint {
  std::string name;
  std::string method = "DownloadAllFolder";
  std::string phase;  // kill when the nth event of this phase is printed...
  int nth = 1;
  int files = -1;     // ...or when at least this many raw files exist...
  bool bigTemp = false;  // ...or when the file of a message of several MB is being written
};

struct Killed {
  bool reached = false;
  std::string why;
};

class KillFront : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", kestro::testing::testenvVar("KESTRO_TEST_CA")->c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Runs `kestro call` to its end in config's data directory; stdout.
  std::string call(const fs::path& config, const std::vector<std::string>& args) {
    std::string cmd = "XDG_CONFIG_HOME=" + quote(config.string()) + " " + quote(KESTRO_BIN) + " call";
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote((scratch.path() / "out").string()) + " 2>" + quote((scratch.path() / "err").string());
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << kestro::testing::readFile(scratch.path() / "err");
    return kestro::testing::readFile(scratch.path() / "out");
  }

  // Starts `kestro call METHOD id "INBOX"` and SIGKILLs it at the kill point.
  Killed runAndKill(const fs::path& config, const std::string& id, const KillPoint& k,
                    const std::set<uint32_t>& bigUIDs) {
    const fs::path folderDir = config / "Kestro" / "accounts" / id / "INBOX";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.emplace_back(*e);
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    std::vector<std::string> argv = {KESTRO_BIN, "call", k.method, Json(id).dump()};
    if (k.method == "DownloadAllFolder") argv.push_back("\"INBOX\"");
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {false, "pipe"};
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
      return {false, "spawn failed"};
    }
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);

    // New files of the folder directory, as they are created (the directory itself appears with
    // the first message).
    const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int watch = -1;
    std::string pending;
    int events = 0;
    Killed out;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        if (line.rfind("sync:event ", 0) != 0 || k.phase.empty()) continue;
        const Json ev = Json::parse(line.substr(11), nullptr, false);
        if (!ev.is_discarded() && ev.value("phase", "") == k.phase && ++events == k.nth) {
          out = {true, "event " + k.phase + " #" + std::to_string(k.nth)};
        }
      }
      if (watch < 0 && fs::exists(folderDir))
        watch = ::inotify_add_watch(ino, folderDir.c_str(), IN_CREATE | IN_MOVED_TO);
      while (!out.reached && (n = ::read(ino, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(p);
          const std::string name = ev->len ? ev->name : "";
          p += sizeof(inotify_event) + ev->len;
          const auto dot = name.find(".eml.tmp-");
          if (k.bigTemp && dot != std::string::npos && bigUIDs.count(std::stoul(name.substr(0, dot))))
            out = {true, "writing " + name.substr(0, dot)};
        }
      }
      if (!out.reached && k.files >= 0 && fs::exists(folderDir)) {
        int files = 0;
        for (const auto& e : fs::directory_iterator(folderDir))
          if (e.path().extension() == ".eml") ++files;
        if (files >= k.files) out = {true, std::to_string(files) + " files"};
      }
      if (out.reached) {
        ::kill(pid, SIGKILL);
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        out.why = "the call ended before the kill point";
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (pid > 0) {
      if (!out.reached) {
        ::kill(pid, SIGKILL);
        out.why = "no kill point within 60 s";
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ::close(ino);
    ::close(pipeFds[0]);
    return out;
  }

  kestro::testing::TempDir scratch;
};

TEST_F(KillFront, AKilledSynchronisationLosesNothing) {
  KESTRO_REQUIRE_SERVERS();
  const std::string conf = *kestro::testing::testenvVar("KESTRO_DOVECOT_CONF");

  // The mailbox: small and middling messages, one of several MB in each download window, a
  // quarter of them read.
  ASSERT_EQ(std::system(("doveadm -c " + quote(conf) + " expunge -u " + kUser + " mailbox INBOX all").c_str()), 0);
  const model::Account acc = app::testing::account("u36");
  {
    auto c = mail::imap::Dial(acc, mail::imap::Creds{kUser, "u36-pw", ""});
    ASSERT_TRUE(c.ok()) << c.error().message();
    std::mt19937 rng(36);
    for (int n = 0; n < kMessages; ++n) {
      auto st = c->AppendRaw("INBOX", makeMessage(n, rng), n % 4 == 0, false);
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    c->Close();
  }
  const auto server = serverView(conf);
  ASSERT_EQ(server.size(), static_cast<size_t>(kMessages));
  std::set<uint32_t> bigUIDs;
  int64_t unseen = 0;
  for (const auto& [uid, m] : server) {
    if (kBig.count(m.n)) bigUIDs.insert(uid);
    if (!m.seen) ++unseen;
  }
  ASSERT_EQ(bigUIDs.size(), kBig.size());

  // One account, copied into a fresh configuration for every kill point.
  kestro::testing::TempDir templ;
  const std::string added = call(templ.path(), {"AddAccount", model::toJson(acc).dump()});
  ASSERT_FALSE(added.empty());
  const std::string id = Json::parse(added)["id"];

  const auto atEvent = [](std::string name, std::string phase) {
    KillPoint k;
    k.name = std::move(name);
    k.phase = std::move(phase);
    return k;
  };
  const auto atFiles = [](std::string name, int files, std::string method = "DownloadAllFolder") {
    KillPoint k;
    k.name = std::move(name);
    k.files = files;
    k.method = std::move(method);
    return k;
  };
  KillPoint bigWrite;
  bigWrite.name = "while a message of several MB is written";
  bigWrite.bigTemp = true;
  // Newest window first: positions 141..240, 41..140, 1..40.
  const std::vector<std::vector<KillPoint>> table = {
      {atEvent("just after start", "start")},
      {atFiles("mid first window", 40)},
      {bigWrite},
      {atEvent("first window stored, its indexing running", "progress")},
      {atFiles("mid second window", 140)},
      {atFiles("inbox synchronisation, mid window", 30, "SyncAccount"),
       atFiles("then the download, mid second window", 150)},
      {atFiles("last window", 225)},
  };
  for (const auto& kills : table) {
    SCOPED_TRACE(kills.front().name);
    kestro::testing::TempDir config;
    fs::copy(templ.path(), config.path(), fs::copy_options::recursive);
    const fs::path data = config.path() / "Kestro";
    for (const auto& k : kills) {
      const Killed killed = runAndKill(config.path(), id, k, bigUIDs);
      ASSERT_TRUE(killed.reached) << k.name << ": " << killed.why;
      std::cerr << "[ killed ] " << k.name << ": " << killed.why << "\n";
    }

    // A normal start (background checks included) and another synchronisation.
    {
      AppOptions opts = testing::optionsAt(data.string());
      opts.startWatchers = true;
      App app(opts);
      testing::RecordingShell shell;
      app.startup(&shell);
      ASSERT_TRUE(app.WaitReady().ok());
      service::Service& svc = *app.svc();
      svc.synchronisation().setDownloadPause(std::chrono::milliseconds(0));
      svc.DownloadAllFolder(id, "INBOX");
      bool done = false;
      for (const auto& e : shell.eventsNamed("sync:event"))
        done |= e.payload && (*e.payload)["phase"] == "done" && (*e.payload)["detail"] == "all";
      EXPECT_TRUE(done) << "the download after the kill did not finish";

      auto rows = svc.ListMessages(id, "INBOX");
      ASSERT_TRUE(rows.ok()) << rows.error().message();
      EXPECT_EQ(rows->size(), server.size());
      std::set<uint32_t> seenUIDs;
      for (const auto& r : *rows) {
        EXPECT_TRUE(seenUIDs.insert(r.UID).second) << "two rows for UID " << r.UID;
        auto s = server.find(r.UID);
        if (s == server.end()) {
          ADD_FAILURE() << "a row for UID " << r.UID << " that the server does not have";
          continue;
        }
        EXPECT_EQ(r.Size, static_cast<int64_t>(s->second.size)) << "UID " << r.UID;
        EXPECT_EQ(r.Seen, s->second.seen) << "UID " << r.UID;
        std::error_code ec;
        const auto onDisk = fs::file_size(r.Path, ec);
        EXPECT_FALSE(ec) << "UID " << r.UID << ": no raw file at " << r.Path;
        if (!ec) {
          EXPECT_EQ(onDisk, s->second.size) << "UID " << r.UID << ": raw file of the wrong size";
        }
      }

      auto folders = svc.ListFolders(id);
      ASSERT_TRUE(folders.ok());
      bool inbox = false;
      for (const auto& f : *folders) {
        if (f.Name != "INBOX") continue;
        inbox = true;
        EXPECT_EQ(f.Total, static_cast<int64_t>(server.size()));
        EXPECT_EQ(f.Unread, unseen);
      }
      EXPECT_TRUE(inbox);

      // Every message is found by its own word; the search index may still be catching up.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      std::vector<uint32_t> unfound;
      for (const auto& [uid, m] : server) {
        bool found = false;
        do {
          auto hits = svc.Search(id, token(m.n));
          found = hits.ok() && hits->size() == 1 && hits->front().Meta.UID == uid;
          if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (!found && Clock::now() < deadline);
        if (!found) unfound.push_back(uid);
      }
      EXPECT_TRUE(unfound.empty()) << unfound.size() << " messages not searchable, the first UID " << unfound.front();
      app.shutdown();
    }

    // On disk: one file per message, nothing else left behind.
    std::vector<std::string> stray;
    size_t emls = 0;
    for (const auto& e : fs::recursive_directory_iterator(data / "accounts" / id)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (name == ".kestro-folder") continue;
      if (e.path().extension() == ".eml")
        ++emls;
      else
        stray.push_back(e.path().string());
    }
    EXPECT_EQ(emls, server.size());
    EXPECT_TRUE(stray.empty()) << stray.size() << " stray files, the first " << stray.front();
  }
  call(templ.path(), {"DeleteAccount", Json(id).dump()});
}

}  // namespace
}  // namespace kestro::app
