// links: kestro_service
// Seeds a data directory for the interface benchmark (bench/ui_list_bench.mjs); a plain program,
// not a Google Benchmark one.
//
//   ui_seed_bench CONFIG_DIR [MESSAGES [REAL]]
//
// Writes CONFIG_DIR/Kestro (the default data directory when XDG_CONFIG_HOME=CONFIG_DIR) with:
//   - account "bench" (bench@kestro.test, IMAP/SMTP at 127.0.0.1 port 1: nothing can connect);
//   - folders INBOX (special "inbox", MESSAGES rows, default 50,000) and Small (1,000 rows);
//   - INBOX rows in messages.db, newest first by UID, dated back from now at irregular intervals,
//     senders, subjects and snippets taken from real mail ($KESTRO_CORPUS, default
//     ../shared/corpus next to the checkout; invented ones when it is missing);
//   - the newest REAL (default 200) INBOX rows backed by real .eml files in the message store,
//     their Path pointing at them, so that they open in the reader.
// Prints one line of JSON: the data directory, the counts, and the UIDs that have files.
// Refuses a CONFIG_DIR whose Kestro directory already holds anything, so it never overwrites
// someone's real data.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/mime/envelope.h"
#include "mail/mime/parse.h"
#include "service/service.h"
#include "storage/data_dir.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace fs = std::filesystem;
using namespace kestro;

namespace {

constexpr const char* kAccount = "bench";
constexpr int kSmallCount = 1000;

// What a list row shows, taken from one real message (or invented).
struct Face {
  std::string from, fromName, subject, snippet;
  bool hasAttach = false;
  int64_t size = 0;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Through the program's own parsers, so rows look as a synchronisation would have made them.
bool faceOf(const std::string& raw, Face& f) {
  auto parsed = mail::mime::ParseRaw(raw);
  if (!parsed) return false;
  auto env = mail::mime::readEnvelope(raw);
  if (!env) return false;
  auto from = env->addresses("From");
  if (from.empty() || from.front().addr.empty()) return false;
  f.from = from.front().addr;
  f.fromName = from.front().name;
  f.subject = parsed->Subject;
  f.snippet = parsed->Snippet;
  f.hasAttach = parsed->HasAttach;
  f.size = static_cast<int64_t>(raw.size());
  return !f.subject.empty();
}

// Every REAL corpus message, spread over all its sources rather than the first few of one.
std::vector<fs::path> corpusFiles(size_t want) {
  const char* env = std::getenv("KESTRO_CORPUS");
  fs::path root = env && *env ? fs::path(env) : fs::path(KESTRO_SOURCE_DIR "/../shared/corpus");
  std::vector<fs::path> all;
  if (!fs::is_directory(root / "mail" / "real")) return all;
  for (const auto& e : fs::recursive_directory_iterator(root / "mail" / "real"))
    if (e.is_regular_file() && e.path().extension() == ".eml") all.push_back(e.path());
  std::sort(all.begin(), all.end());
  if (all.size() <= want) return all;
  std::vector<fs::path> out;
  const double step = static_cast<double>(all.size()) / static_cast<double>(want);
  for (size_t i = 0; i < want; ++i) out.push_back(all[static_cast<size_t>(i * step)]);
  return out;
}

// Invented rows for when there is no corpus.
Face invented(std::mt19937& rng) {
  static const char* first[] = {"Ana",   "Mihai", "Elena", "Jonas", "Priya", "Lucas", "Sofia", "Kenji",
                                "Marta", "Omar",  "Irina", "David", "Chloé", "Tomás", "Ingrid", "Wei"};
  static const char* last[] = {"Popescu", "Müller", "Ionescu", "Smith",  "Kowalski", "Rossi",
                               "García",  "Tanaka", "Novak",   "Dubois", "Larsen",   "Chen"};
  static const char* domains[] = {"example.org", "mail.example.com", "lists.example.net", "corp.example"};
  static const char* subjects[] = {"Re: quarterly report draft",   "Meeting notes — planning",
                                   "Invoice %d for March",          "Your order #%d has shipped",
                                   "[dev] patch v%d: fix the race", "Weekend plans?",
                                   "Fwd: contract scan",           "Build %d failed on main",
                                   "Re: Re: travel reimbursement",  "Welcome to the team!"};
  static const char* snippets[] = {
      "Hi, please find attached the latest version. Let me know if anything needs to change before Friday.",
      "Thanks for the quick reply. I think we can go ahead with the second option, as discussed.",
      "The package left our warehouse this morning and should arrive within three working days.",
      "On Tuesday the build broke after the merge; the log shows a timeout in the storage tests.",
      "Sounds good to me. Shall we meet at ten in the usual place?"};
  auto pick = [&](const auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
  Face f;
  std::string a = pick(first), b = pick(last);
  f.fromName = a + " " + b;
  // Addresses stay ASCII: the few accented letters of the names fold to their base letter.
  static const std::pair<std::string_view, char> folds[] = {{"á", 'a'}, {"é", 'e'}, {"í", 'i'}, {"ó", 'o'},
                                                            {"ú", 'u'}, {"ü", 'u'}, {"ö", 'o'}, {"ñ", 'n'}};
  std::string local;
  const std::string full = a + "." + b;
  for (size_t i = 0; i < full.size();) {
    const auto c = static_cast<unsigned char>(full[i]);
    if (c < 0x80) {
      local.push_back(static_cast<char>(std::tolower(c)));
      ++i;
      continue;
    }
    for (const auto& [from, to] : folds)
      if (std::string_view(full).substr(i, from.size()) == from) local.push_back(to);
    ++i;
    while (i < full.size() && (static_cast<unsigned char>(full[i]) & 0xC0) == 0x80) ++i;
  }
  f.from = local + "@" + pick(domains);
  char subj[128];
  std::snprintf(subj, sizeof subj, pick(subjects), static_cast<int>(rng() % 9000 + 100));
  f.subject = subj;
  f.snippet = pick(snippets);
  f.hasAttach = rng() % 10 == 0;
  f.size = 2000 + static_cast<int64_t>(rng() % 200000);
  return f;
}

int usage() {
  std::fprintf(stderr, "usage: ui_seed_bench CONFIG_DIR [MESSAGES [REAL]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return usage();
  const int total = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int realWanted = argc > 3 ? std::atoi(argv[3]) : 200;
  if (total <= 0 || realWanted < 0 || realWanted > total) return usage();

  // The data directory exactly as the program resolves it from XDG_CONFIG_HOME.
  fs::create_directories(argv[1]);
  setenv("XDG_CONFIG_HOME", fs::absolute(argv[1]).c_str(), 1);
  auto dirRes = storage::defaultDataDir();
  if (!dirRes) {
    std::fprintf(stderr, "data dir: %s\n", dirRes.error().message().c_str());
    return 1;
  }
  const std::string dir = *dirRes;
  if (fs::exists(dir) && !fs::is_empty(dir)) {
    std::fprintf(stderr, "%s is not empty; refusing to seed over it\n", dir.c_str());
    return 1;
  }
  if (auto st = storage::makeDirs(dir); !st) {
    std::fprintf(stderr, "mkdir %s: %s\n", dir.c_str(), st.error().message().c_str());
    return 1;
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto svc = service::Service::NewAt(dir);
  if (!svc) {
    std::fprintf(stderr, "open: %s\n", svc.error().message().c_str());
    return 1;
  }
  auto& s = **svc;

  model::Account a;
  a.ID = kAccount;
  a.Name = "Bench";
  a.Email = "bench@kestro.test";
  a.Username = a.Email;
  a.IMAPHost = "127.0.0.1";
  a.IMAPPort = 1;
  a.SMTPHost = "127.0.0.1";
  a.SMTPPort = 1;
  a.Color = "#3b82f6";
  if (auto st = s.context().kv.SaveAccount(a); !st) {
    std::fprintf(stderr, "save account: %s\n", st.error().message().c_str());
    return 1;
  }

  // Real messages: the first realWanted readable ones become the newest rows (with files), the
  // rest only lend their faces to the other rows.
  std::mt19937 rng(20240601);
  std::vector<std::pair<fs::path, Face>> real;
  std::vector<Face> faces;
  auto files = corpusFiles(static_cast<size_t>(realWanted) + 1500);
  std::shuffle(files.begin(), files.end(), rng);  // so the messages with files mix every source
  for (const auto& p : files) {
    Face f;
    if (!faceOf(slurp(p), f)) continue;
    if (real.size() < static_cast<size_t>(realWanted))
      real.emplace_back(p, f);
    else
      faces.push_back(std::move(f));
  }
  if (faces.empty())
    for (int i = 0; i < 500; ++i) faces.push_back(invented(rng));

  // Dates go back from now at irregular gaps (busy days and quiet nights alike: 1 to 60 minutes).
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto makeRows = [&](const std::string& folder, int count, int withFiles, int64_t& unread,
                      std::vector<uint32_t>& fileUIDs) -> bool {
    std::vector<model::MessageMeta> batch;
    int64_t date = now - 120;
    for (int i = 0; i < count; ++i) {  // i = 0 is the newest, with the highest UID
      model::MessageMeta m;
      m.AccountID = kAccount;
      m.Folder = folder;
      m.UID = static_cast<uint32_t>(count - i);
      m.To = "bench@kestro.test";
      const Face& f = i < withFiles && static_cast<size_t>(i) < real.size() ? real[i].second
                                                                             : faces[rng() % faces.size()];
      m.From = f.from;
      m.FromName = f.fromName;
      m.Subject = f.subject;
      m.Snippet = f.snippet;
      m.HasAttach = f.hasAttach;
      m.Size = f.size;
      m.Date = model::Instant::fromUnix(date);
      date -= 60 + static_cast<int64_t>(rng() % 3540);
      // Recent mail is partly unread, old mail almost all read.
      m.Seen = i < 300 ? rng() % 3 != 0 : rng() % 50 != 0;
      m.Flagged = rng() % 40 == 0;
      if (!m.Seen) ++unread;
      if (i < withFiles && static_cast<size_t>(i) < real.size()) {
        auto path = s.context().eml.Write(kAccount, folder, m.UID, slurp(real[i].first));
        if (!path) {
          std::fprintf(stderr, "write %s: %s\n", real[i].first.c_str(), path.error().message().c_str());
          return false;
        }
        m.Path = *path;
        fileUIDs.push_back(m.UID);
      }
      batch.push_back(std::move(m));
      if (batch.size() == 1000 || i + 1 == count) {
        if (auto st = s.context().mi.UpsertMetas(batch); !st) {
          std::fprintf(stderr, "upsert: %s\n", st.error().message().c_str());
          return false;
        }
        batch.clear();
      }
    }
    return true;
  };

  int64_t inboxUnread = 0, smallUnread = 0;
  std::vector<uint32_t> inboxFiles, smallFiles;
  if (!makeRows("INBOX", total, realWanted, inboxUnread, inboxFiles)) return 1;
  if (!makeRows("Small", kSmallCount, 0, smallUnread, smallFiles)) return 1;

  model::Folder inbox{"INBOX", "Inbox", total, inboxUnread, "inbox", "/", false};
  model::Folder small{"Small", "Small", kSmallCount, smallUnread, "", "/", false};
  if (auto st = s.context().kv.SaveFolder(kAccount, inbox); !st) return 1;
  if (auto st = s.context().kv.SaveFolder(kAccount, small); !st) return 1;
  s.Close();

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  nlohmann::json out = {{"dataDir", dir},
                        {"account", kAccount},
                        {"inbox", total},
                        {"small", kSmallCount},
                        {"withFiles", inboxFiles.size()},
                        {"fileUIDs", inboxFiles},
                        {"seconds", secs}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
