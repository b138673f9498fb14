// A full rebuild of the search index parses on several threads: every document (its number, terms
// with their wdf, length, stored data and values) and every row must be exactly what indexing
// the messages one by one, in the order of the rows, makes of the same store.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xapian.h>

#include "search/index.h"
#include "search/mail_docs.h"
#include "service/index_doc.h"
#include "service_env.h"
#include "storage/eml_store.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

using testenv::Env;

struct Stored {
  std::map<std::string, Xapian::termcount> terms;
  Xapian::termcount length = 0;
  std::string data;
  std::map<Xapian::valueno, std::string> values;
  bool operator==(const Stored&) const = default;
};

Stored stored(const Xapian::Database& db, Xapian::docid id) {
  Stored s;
  Xapian::Document d = db.get_document(id);
  for (auto it = d.termlist_begin(); it != d.termlist_end(); ++it) s.terms[*it] = it.get_wdf();
  s.length = db.get_doclength(id);
  s.data = d.get_data();
  for (auto it = d.values_begin(); it != d.values_end(); ++it) s.values[it.get_valueno()] = *it;
  return s;
}

// The first difference between two documents, or "".
std::string difference(const Stored& want, const Stored& got) {
  for (const auto& [t, wdf] : want.terms) {
    auto it = got.terms.find(t);
    if (it == got.terms.end()) return "missing term \"" + t + "\"";
    if (it->second != wdf) return "wdf of \"" + t + "\"";
  }
  for (const auto& [t, wdf] : got.terms)
    if (!want.terms.count(t)) return "unexpected term \"" + t + "\"";
  if (want.length != got.length) return "length";
  if (want.data != got.data) return "data";
  if (want.values != got.values) return "values";
  return "";
}

TEST(ServiceReindex, EveryCorpusDocumentAndRowAsIndexingOneByOneMakesThem) {
  KESTRO_REQUIRE_CORPUS(corpus);
  Env env;
  ASSERT_TRUE(env.svc);
  const auto& ctx = env.svc->context();
  // Spread over every source of the corpus; under the sanitizers the whole corpus takes too long.
  const auto files = search::testdocs::messageFiles(corpus / "mail" / "real", 1500);
  ASSERT_GE(files.size(), 1500u);
  std::vector<model::MessageMeta> rows;
  for (size_t i = 0; i < files.size(); ++i) {
    model::MessageMeta m;
    m.AccountID = i % 5 ? "work" : "home";
    m.Folder = i % 3 ? "INBOX" : "Lists/Linux";
    m.UID = static_cast<uint32_t>(i + 1);
    m.Date = model::Instant::fromUnix(1600000000 + static_cast<int64_t>(i) * 3600);
    m.Seen = i % 4 == 0;
    m.Flagged = i % 9 == 0;
    m.From = "sender" + std::to_string(i) + "@example.org";
    // Rows stored before raw 8-bit header bytes were decoded: mended from the raw file.
    m.Subject = i % 7 ? "Message " + std::to_string(i) : "Caf\xe9 " + std::to_string(i);
    const std::string raw = search::testdocs::readAll(files[i]);
    m.Size = static_cast<int64_t>(raw.size());
    auto path = ctx.eml.Write(m.AccountID, m.Folder, m.UID, raw);
    ASSERT_TRUE(path.ok()) << path.error().message();
    m.Path = *path;
    // A few rows whose raw files are gone: skipped, and the others keep their order.
    if (i % 250 == 17) {
      ASSERT_TRUE(storage::EMLStore::Remove(m.Path).ok());
    }
    rows.push_back(std::move(m));
  }
  ASSERT_TRUE(ctx.mi.UpsertMetas(rows).ok());

  // The reference: each row read, parsed and indexed in turn, in the order of the keys.
  auto keys = ctx.mi.Keys();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), rows.size());
  const std::string refPath = env.dir.str() + "/reference";
  std::vector<model::MessageMeta> wantRows;
  size_t missing = 0;
  {
    auto ref = search::Index::Open(refPath);
    ASSERT_TRUE(ref.ok()) << ref.error().message();
    for (const auto& k : *keys) {
      auto m = ctx.mi.Get(k.Account, k.Folder, k.UID);
      ASSERT_TRUE(m.ok()) << m.error().message();
      auto raw = storage::EMLStore::Read(m->Path);
      if (!raw) {
        ++missing;
        wantRows.push_back(*m);
        continue;
      }
      auto doc = docForIndex(*m, *raw);
      ASSERT_TRUE(doc.ok()) << doc.error().message();
      ASSERT_TRUE((*ref)->IndexDoc(*doc).ok());
      wantRows.push_back(*m);
    }
    ASSERT_TRUE((*ref)->Close().ok());
  }
  ASSERT_EQ(missing, 6u);

  std::vector<std::pair<size_t, size_t>> progress;
  auto built = env.svc->RepairSearchIndex(true, [&](size_t done, size_t total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(built.ok()) << built.error().message();
  // Rows that lost their raw files are not read: they are marked to be downloaded again.
  const size_t readable = rows.size() - missing;
  EXPECT_EQ(built->Indexed, readable);
  EXPECT_EQ(built->Rawless, missing);
  EXPECT_EQ(built->Removed, 0u);
  ASSERT_EQ(progress.size(), readable);
  for (size_t i = 0; i < progress.size(); ++i) ASSERT_EQ(progress[i], std::make_pair(i + 1, readable));

  for (size_t i = 0; i < keys->size(); ++i) {
    const auto& k = (*keys)[i];
    auto got = ctx.mi.Get(k.Account, k.Folder, k.UID);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, wantRows[i]) << k.Account << "|" << k.Folder << "|" << k.UID;
  }

  Xapian::Database want(refPath), got(env.dataDir() + "/index");
  ASSERT_EQ(got.get_doccount(), rows.size() - missing);
  ASSERT_EQ(got.get_doccount(), want.get_doccount());
  ASSERT_EQ(got.get_lastdocid(), want.get_lastdocid());
  size_t compared = 0;
  for (auto it = want.postlist_begin(""); it != want.postlist_end(""); ++it, ++compared) {
    const Stored w = stored(want, *it);
    auto found = got.postlist_begin("");
    found.skip_to(*it);
    ASSERT_TRUE(found != got.postlist_end("") && *found == *it) << "document " << *it << " is missing";
    const Stored g = stored(got, *it);
    EXPECT_TRUE(w == g) << "document " << *it << ": " << difference(w, g);
  }
  EXPECT_EQ(compared, rows.size() - missing);
}

}  // namespace
}  // namespace kestro::service
