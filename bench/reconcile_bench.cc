// links: kestro_mail_imap kestro_storage kestro_service
// What a folder synchronisation pays to learn the server's removals and flag changes, with
// 100,000 messages stored (mailbox "Reconcile" of u30, written once into the servers' maildirs
// and kept between runs), against the Dovecots of scripts/testenv:
//   QresyncUnchanged   QRESYNC server, nothing changed: HIGHESTMODSEQ of the SELECT alone
//   QresyncOneChange   QRESYNC server, one flag changed elsewhere: one UID FETCH CHANGEDSINCE VANISHED
//   SearchAll          server without modification sequences: one UID SEARCH compared with the store
//   WholeFlags         the same server's hourly refresh: UID FETCH 1:* (UID FLAGS) for every message
// Each iteration is one SELECT and one reconciliation (the SELECT is part of every synchronisation
// anyway and is reported as SelectOnly).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "mail/imap/client.h"
#include "service/store_sink.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace imap = kestro::mail::imap;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "u30";
constexpr uint32_t kMessages = 100000;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Server {
  const char* portVar;
  const char* confVar;
  std::string folder;
};
const Server kQresync{"KESTRO_IMAPS_PORT", "KESTRO_DOVECOT_CONF", "Reconcile"};
const Server kPlain{"KESTRO_IMAPS_NS_PORT", "KESTRO_DOVECOT_NS_CONF", "INBOX.Reconcile"};

kestro::model::Account account(const Server& s) {
  kestro::model::Account a;
  a.ID = "bench";
  a.Email = std::string(kUser) + "@kestro.test";
  a.IMAPHost = "127.0.0.1";
  a.IMAPPort = std::stoll(env(s.portVar).empty() ? "0" : env(s.portVar));
  return a;
}

imap::Creds creds() {
  return {std::string(kUser) + "@kestro.test", std::string(kUser) + "-pw", ""};
}

// Writes the messages straight into the folder's maildir (far faster than APPEND), once.
bool ensureMailbox(const Server& s) {
  auto c = imap::Dial(account(s), creds());
  if (!c) return false;
  auto sel = c->session().select(s.folder);
  if (sel && sel->exists >= kMessages) {
    c->Close();
    return true;
  }
  if (!sel) (void)c->CreateFolder(s.folder);
  c->Close();
  const fs::path conf = env(s.confVar);
  const fs::path dir = conf.parent_path() / "mail" / (std::string(kUser) + "@kestro.test") / "Maildir" / ".Reconcile";
  std::error_code ec;
  fs::create_directories(dir / "cur", ec);
  fs::create_directories(dir / "new", ec);
  fs::create_directories(dir / "tmp", ec);
  for (uint32_t i = 0; i < kMessages; ++i) {
    const std::string name = std::to_string(1700000000 + i) + ".b" + std::to_string(i) + ".bench:2," + (i % 3 ? "S" : "");
    std::ofstream(dir / "cur" / name) << "From: a@example.org\r\nSubject: m" << i
                                      << "\r\nDate: Tue, 3 Jan 2023 10:00:00 +0000\r\n\r\nbody " << i << "\r\n";
  }
  std::string chown = "chown -R mail:mail '" + dir.string() + "'";
  if (std::system(chown.c_str()) != 0) return false;
  auto again = imap::Dial(account(s), creds());
  if (!again) return false;
  auto full = again->session().select(s.folder);
  again->Close();
  return full && full->exists >= kMessages;
}

// A local store holding a row for every message of the folder.
struct Stored {
  fs::path dir;
  std::unique_ptr<kestro::storage::KV> kv;
  std::unique_ptr<kestro::storage::MsgIndex> index;
  std::unique_ptr<kestro::storage::EMLStore> emls;
  std::unique_ptr<kestro::service::StoreSink> sink;
  explicit Stored(const Server& s, imap::IMAPClient& c) {
    dir = fs::temp_directory_path() / ("kestro-reconcile-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    kv = std::move(*kestro::storage::KV::OpenKV((dir / "kv.db").string()));
    index = std::move(*kestro::storage::MsgIndex::OpenMsgIndex((dir / "messages.db").string()));
    emls = std::make_unique<kestro::storage::EMLStore>(dir.string());
    sink = std::make_unique<kestro::service::StoreSink>(*kv, *index, *emls);
    (void)c.session().select(s.folder);
    auto all = c.session().fetch("1:*", "(UID FLAGS)", false);
    std::vector<kestro::model::MessageMeta> rows;
    if (all)
      for (const auto& f : *all) {
        kestro::model::MessageMeta m;
        m.AccountID = "bench";
        m.Folder = s.folder;
        m.UID = f.uid.value_or(0);
        rows.push_back(m);
      }
    (void)index->UpsertMetas(rows);
  }
  ~Stored() {
    sink.reset();
    index.reset();
    kv.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

enum class Mode { SelectOnly, Unchanged, OneChange, SearchAll, WholeFlags };

void run(benchmark::State& state, const Server& s, Mode mode) {
  if (!ensureMailbox(s)) {
    state.SkipWithError("needs scripts/testenv");
    return;
  }
  auto c = imap::Dial(account(s), creds());
  auto other = imap::Dial(account(s), creds());
  if (!c || !other) {
    state.SkipWithError("dial failed");
    return;
  }
  Stored stored(s, *c);
  (void)c->prepareReconcile();
  // The baseline: what the store knew after its last reconciliation.
  auto first = c->session().select(s.folder);
  kestro::model::SyncState base{first->uidValidity, kMessages, 0, 0};
  if (!c->reconcile(*stored.sink, s.folder, *first, base)) {
    state.SkipWithError("reconcile failed");
    return;
  }
  uint32_t flip = 0;
  for (auto _ : state) {
    if (mode == Mode::OneChange) {
      state.PauseTiming();
      const uint32_t n = flip++;
      (void)other->storeFlag(s.folder, 1 + n % 1000, "\\Flagged", n % 2 == 0);
      state.ResumeTiming();
    }
    auto sel = c->session().select(s.folder);
    if (!sel) {
      state.SkipWithError("select failed");
      return;
    }
    if (mode == Mode::SelectOnly) continue;
    kestro::model::SyncState st = base;
    if (mode == Mode::WholeFlags) st.FlagsAt = 0;
    if (mode == Mode::SearchAll) st.FlagsAt = ::time(nullptr);
    if (!c->reconcile(*stored.sink, s.folder, *sel, st)) {
      state.SkipWithError("reconcile failed");
      return;
    }
    if (mode == Mode::OneChange) base = st;
  }
  state.counters["stored"] = kMessages;
  c->Close();
  other->Close();
}

void SelectOnly(benchmark::State& st) { run(st, kQresync, Mode::SelectOnly); }
void QresyncUnchanged(benchmark::State& st) { run(st, kQresync, Mode::Unchanged); }
void QresyncOneChange(benchmark::State& st) { run(st, kQresync, Mode::OneChange); }
void SearchAll(benchmark::State& st) { run(st, kPlain, Mode::SearchAll); }
void WholeFlags(benchmark::State& st) { run(st, kPlain, Mode::WholeFlags); }

BENCHMARK(SelectOnly)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(QresyncUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(QresyncOneChange)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(SearchAll)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(WholeFlags)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
