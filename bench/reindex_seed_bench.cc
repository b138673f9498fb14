// links: kestro_service
// Seeds a data directory with the real corpus for bench/reindex_vs_notmuch.sh; a plain program,
// not a Google Benchmark one.
//
//   reindex_seed_bench CONFIG_DIR [MESSAGES]
//
// Writes CONFIG_DIR/Kestro (the default data directory when XDG_CONFIG_HOME=CONFIG_DIR): account
// "bench" (nothing can connect to it), and in its INBOX the first MESSAGES (default: all) real
// corpus messages ($KESTRO_CORPUS, default ../shared/corpus next to the checkout) in sorted path
// order, UID 1 upwards, each row with its raw file and the header texts the program's parser
// reads. The search index is left empty: `kestro reindex` builds it. Prints the number of
// messages. Refuses a CONFIG_DIR whose Kestro directory already holds anything.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mime/parse.h"
#include "service/service.h"
#include "storage/data_dir.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace fs = std::filesystem;
using namespace kestro;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return fail("usage: reindex_seed_bench CONFIG_DIR [MESSAGES]");
  const long limit = argc > 2 ? std::atol(argv[2]) : 0;
  const char* env = std::getenv("KESTRO_CORPUS");
  const fs::path corpus =
      (env && *env ? fs::path(env) : fs::path(KESTRO_SOURCE_DIR "/../shared/corpus")) / "mail" / "real";
  if (!fs::is_directory(corpus)) return fail("corpus not found: " + corpus.string());
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus))
    if (e.is_regular_file() && e.path().extension() == ".eml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (limit > 0 && files.size() > static_cast<size_t>(limit)) files.resize(static_cast<size_t>(limit));

  fs::create_directories(argv[1]);
  setenv("XDG_CONFIG_HOME", fs::absolute(argv[1]).c_str(), 1);
  auto dir = storage::defaultDataDir();
  if (!dir) return fail("data dir: " + dir.error().message());
  if (fs::exists(*dir) && !fs::is_empty(*dir)) return fail(*dir + " is not empty; refusing to seed over it");
  if (auto st = storage::makeDirs(*dir); !st) return fail("mkdir " + *dir + ": " + st.error().message());
  auto svc = service::Service::NewAt(*dir);
  if (!svc) return fail("open: " + svc.error().message());
  auto& ctx = (*svc)->context();
  model::Account a;
  a.ID = "bench";
  a.Name = "Bench";
  a.Email = "bench@kestro.test";
  a.Username = a.Email;
  a.IMAPHost = a.SMTPHost = "127.0.0.1";
  a.IMAPPort = a.SMTPPort = 1;
  if (auto st = ctx.kv.SaveAccount(a); !st) return fail("save account: " + st.error().message());

  std::vector<model::MessageMeta> batch;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string raw = slurp(files[i]);
    model::MessageMeta m;
    m.AccountID = a.ID;
    m.Folder = "INBOX";
    m.UID = static_cast<uint32_t>(i + 1);
    m.Size = static_cast<int64_t>(raw.size());
    m.Date = model::Instant::fromUnix(1600000000 + static_cast<int64_t>(i) * 600);
    m.Seen = i % 3 != 0;
    if (auto parsed = mail::mime::ParseForIndex(raw)) {
      m.Subject = parsed->Subject;
      m.From = parsed->From;
      m.FromName = parsed->FromName;
      m.To = parsed->To;
    }
    auto path = ctx.eml.Write(a.ID, m.Folder, m.UID, raw);
    if (!path) return fail("write " + files[i].string() + ": " + path.error().message());
    m.Path = *path;
    batch.push_back(std::move(m));
    if (batch.size() == 1000 || i + 1 == files.size()) {
      if (auto st = ctx.mi.UpsertMetas(batch); !st) return fail("upsert: " + st.error().message());
      batch.clear();
    }
  }
  model::Folder inbox{"INBOX", "Inbox", static_cast<int64_t>(files.size()), 0, "inbox", "/", false};
  if (auto st = ctx.kv.SaveFolder(a.ID, inbox); !st) return fail("save folder: " + st.error().message());
  (*svc)->Close();
  std::printf("%zu\n", files.size());
  return 0;
}
