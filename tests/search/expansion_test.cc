// Words that stand for many terms: the one-pass scoring weighs documents as the engine's
// synonym does, and the index finds exactly the documents holding a term that contains the word
// (one character included).
#include "search/expansion.h"

#include <functional>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "search/analysis.h"
#include "search/index.h"
#include "support/testing.h"

namespace kestro::search {
namespace {

using Weights = std::map<Xapian::docid, double>;

Weights run(const Xapian::Database& db, const Xapian::Query& q) {
  Xapian::Enquire enquire(db);
  enquire.set_query(q);
  enquire.set_weighting_scheme(Xapian::BM25Weight(Bm25::k1, Bm25::k2, Bm25::k3, Bm25::b, Bm25::minNormLen));
  Weights out;
  Xapian::MSet m = enquire.get_mset(0, db.get_doccount());
  for (auto it = m.begin(); it != m.end(); ++it) out[*it] = it.get_weight();
  return out;
}

void expectSameWeights(const Weights& want, const Weights& got) {
  ASSERT_EQ(want.size(), got.size());
  for (const auto& [id, w] : want) {
    ASSERT_TRUE(got.count(id)) << "document " << id;
    EXPECT_NEAR(got.at(id), w, 1e-9) << "document " << id;
  }
}

// Every document holds Bxa and Bxb, so the engine's estimate of the synonym's frequency is
// exact, and its weights must equal the one-pass ones.
TEST(ExpansionQuery, WeighsAsTheEngineSynonym) {
  testing::TempDir dir;
  Xapian::WritableDatabase db(dir.str() + "/db", Xapian::DB_CREATE);
  for (int i = 1; i <= 60; ++i) {
    Xapian::Document d;
    d.add_term("Bxa", static_cast<Xapian::termcount>(i % 3 + 1));
    d.add_term("Bxb", static_cast<Xapian::termcount>(i % 5 + 1));
    for (int k = 0; k < i % 7; ++k) d.add_term("Bpad" + std::to_string(k), static_cast<Xapian::termcount>(k + 1));
    if (i % 4 == 0) d.add_term("Sya", static_cast<Xapian::termcount>(i % 2 + 1));
    if (i % 2) d.add_boolean_term("Xodd");
    db.add_document(d);
  }
  db.delete_document(7);  // a gap in the document numbers
  db.commit();

  const FieldTerms fields = {{"Bxa", "Bxb"}, {"Sya", "Snone"}};
  Xapian::Query engine(Xapian::Query::OP_OR,
                       Xapian::Query(Xapian::Query::OP_SYNONYM, fields[0].begin(), fields[0].end()),
                       Xapian::Query(Xapian::Query::OP_SYNONYM, fields[1].begin(), fields[1].end()));
  Weights want = run(db, engine);
  EXPECT_EQ(want.size(), 59u);
  expectSameWeights(want, run(db, expansionQuery(db, fields, documentLengths(db))));

  // Under a filter and beside another scored term the matcher skips through the documents.
  Xapian::Query odd("Xodd");
  expectSameWeights(
      run(db, Xapian::Query(Xapian::Query::OP_FILTER, engine, odd)),
      run(db, Xapian::Query(Xapian::Query::OP_FILTER, expansionQuery(db, fields, documentLengths(db)), odd)));
  Xapian::Query sya("Sya");
  expectSameWeights(
      run(db, Xapian::Query(Xapian::Query::OP_AND, engine, sya)),
      run(db, Xapian::Query(Xapian::Query::OP_AND, expansionQuery(db, fields, documentLengths(db)), sya)));

  EXPECT_TRUE(run(db, expansionQuery(db, {{"Bnone"}, {}}, documentLengths(db))).empty());
}

// Terms of different frequencies, some sharing documents: the engine's estimate of the
// synonym's frequency differs from the true count, and the weights must still be its own.
TEST(ExpansionQuery, WeighsWithTheEngineEstimateOfTheSynonym) {
  testing::TempDir dir;
  Xapian::WritableDatabase db(dir.str() + "/db", Xapian::DB_CREATE);
  std::mt19937 rng(5);
  FieldTerms fields(2);
  for (int k = 0; k < 40; ++k) {
    fields[0].push_back("Bt" + std::to_string(k));
    fields[1].push_back("St" + std::to_string(k));
  }
  for (int i = 1; i <= 400; ++i) {
    Xapian::Document d;
    for (int k = 0; k < 40; ++k) {
      // Term k in about one document of k + 2, a few of them in many more.
      if (rng() % static_cast<unsigned>(k + 2) == 0) d.add_term(fields[0][k], 1 + rng() % 3);
      if (k % 7 == 0 && rng() % 3 == 0) d.add_term(fields[1][k], 1 + rng() % 2);
    }
    d.add_term("Bpad", 1 + rng() % 20);
    db.add_document(d);
  }
  db.commit();
  Weights want = run(db, Xapian::Query(Xapian::Query::OP_OR,
                                       Xapian::Query(Xapian::Query::OP_SYNONYM, fields[0].begin(), fields[0].end()),
                                       Xapian::Query(Xapian::Query::OP_SYNONYM, fields[1].begin(), fields[1].end())));
  expectSameWeights(want, run(db, expansionQuery(db, fields, documentLengths(db))));
}

// Through the index: words built from pieces, so that each piece is inside far more terms
// than a synonym is used for (but not in the subjects alone), in several scripts and letter
// cases.
TEST(ExpansionQuery, IndexFindsExactlyTheDocumentsHoldingTheWord) {
  const std::vector<std::string> pieces = {"ab", "ĂȘ", "ри", "ΣΩ", "ße", "xo"};
  std::mt19937 rng(11);
  std::vector<std::string> vocabulary;
  for (int k = 0; k < 3000; ++k)
    vocabulary.push_back(pieces[rng() % pieces.size()] + std::to_string(k) + pieces[rng() % pieces.size()]);
  auto words = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += vocabulary[rng() % vocabulary.size()] + " ";
    return s;
  };

  testing::TempDir dir;
  auto opened = Index::Open(dir.str() + "/index");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Index& index = **opened;
  std::vector<Doc> docs;
  for (uint32_t uid = 1; uid <= 240; ++uid) {
    Doc d;
    d.Account = uid % 2 ? "odd" : "even";
    d.Folder = "INBOX";
    d.UID = uid;
    d.Subject = words(2);
    d.Body = words(28);
    d.Date = model::Instant::fromUnix(1700000000 + uid);
    ASSERT_TRUE(index.IndexDoc(d).ok());
    docs.push_back(d);
  }
  for (uint32_t uid = 1; uid <= 240; uid += 9) ASSERT_TRUE(index.Delete(uid % 2 ? "odd" : "even", "INBOX", uid).ok());
  ASSERT_TRUE(index.Flush().ok());

  auto holds = [](const std::string& text, const std::string& needle) {
    return lowerCase(text).find(needle) != std::string::npos;
  };
  struct Case {
    std::string query;
    std::string account;
    std::function<bool(const Doc&)> wanted;
  };
  std::vector<Case> cases;
  for (const std::string& p : pieces) {
    std::string n = lowerCase(p);
    cases.push_back({p, "", [=](const Doc& d) { return holds(d.Subject + " " + d.Body, n); }});
    cases.push_back({"subject:" + p, "even", [=](const Doc& d) { return d.Account == "even" && holds(d.Subject, n); }});
  }
  // One character takes the per-character terms of each document instead.
  for (std::string one : {"a", "Ă", "р", "Σ", "ß", "x", "7"}) {
    std::string n = lowerCase(one);
    cases.push_back({one, "", [=](const Doc& d) { return holds(d.Subject + " " + d.Body, n); }});
  }
  cases.push_back({"ab ри", "", [&](const Doc& d) {
                     return holds(d.Subject + " " + d.Body, "ab") && holds(d.Subject + " " + d.Body, "ри");
                   }});
  cases.push_back({"b1 is:unread", "odd",
                   [&](const Doc& d) { return d.Account == "odd" && holds(d.Subject + " " + d.Body, "b1"); }});
  for (const Case& c : cases) {
    std::set<uint32_t> want;
    for (const Doc& d : docs)
      if (d.UID % 9 != 1 && c.wanted(d)) want.insert(d.UID);
    auto r = index.Search(c.account, "", c.query, 1000);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::set<uint32_t> got;
    for (size_t i = 0; i < r->size(); ++i) {
      got.insert((*r)[i].UID);
      if (i) {
        EXPECT_GE((*r)[i - 1].Score, (*r)[i].Score) << c.query;
      }
    }
    EXPECT_FALSE(want.empty()) << c.query;
    EXPECT_EQ(got, want) << c.query;
  }
  // A later revision: what is kept per revision is read again.
  Doc late;
  late.Account = "odd";
  late.Folder = "INBOX";
  late.UID = 999;
  late.Body = "xoab9999ри";
  ASSERT_TRUE(index.IndexDoc(late).ok());
  ASSERT_TRUE(index.Flush().ok());
  auto r = index.Search("", "", "ab", 1000);
  ASSERT_TRUE(r.ok()) << r.error().message();
  bool found = false;
  for (const Hit& h : *r) found = found || h.UID == 999;
  EXPECT_TRUE(found);
  ASSERT_TRUE(index.Close().ok());
}

}  // namespace
}  // namespace kestro::search
