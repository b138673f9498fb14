// The index over a few hundred real messages, checked against a direct evaluation of the
// matching rule (a word matches a field holding it, or a longer term containing it). Each case
// spells out its conditions by hand, so a fault of the query parser cannot hide in the model.
#include <array>
#include <cstring>
#include <set>

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include "mail_docs.h"
#include "search/analysis.h"
#include "search/index.h"
#include "search/query.h"
#include "support/testing.h"

// The cases' conditions are written as designated initializers naming only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro::search {
namespace {

// Position i means the same field here, in fieldText and in ModelDoc::terms, so the three must
// keep one order.
constexpr std::array<unsigned, 6> kFieldBits = {kFrom, kFromName, kTo, kSubject, kBody, kAttachNames};

// A message as it was indexed, with the terms of each field worked out once so that the cases need
// not analyse it again.
struct ModelDoc {
  Doc doc;
  std::array<std::vector<std::string>, 6> terms;
};

// The index must be below 6. The reference points into d and is valid only as long as d is.
const std::string& fieldText(const Doc& d, size_t i) {
  const std::string* f[] = {&d.From, &d.FromName, &d.To, &d.Subject, &d.Body, &d.AttachNames};
  return *f[i];
}

// The word must already be in lower case, as the terms are. A field matches if one of its terms
// contains the word, contains it once diacritics are folded in both, or equals a term that the
// word itself is analysed into.
bool wordMatches(const ModelDoc& m, const WordCond& w) {
  Analyzer& an = Analyzer::forThread();
  // True for a single code point searched in all default fields. The lambda runs only for words of
  // two bytes or more: for "é" U8_FWD_1 moves i from 0 to 2, which is n, while for "ab" it stops
  // at 1.
  const bool oneCharacter = w.fields == kDefaultFields && !w.word.empty() && (w.word.size() == 1 || [&] {
                              const auto* p = reinterpret_cast<const uint8_t*>(w.word.data());
                              int32_t n = static_cast<int32_t>(w.word.size()), i = 0;
                              U8_FWD_1(p, i, n);
                              return i == n;
                            }());
  // Empty for a stop word such as "the", which can then match only inside longer terms such as
  // "other".
  std::vector<std::string> own = an.terms(w.word);
  for (size_t i = 0; i < kFieldBits.size(); ++i) {
    if (!(w.fields & kFieldBits[i])) continue;
    const std::string folded = foldDiacritics(w.word);
    for (const std::string& t : m.terms[i]) {
      if (t.find(w.word) != std::string::npos) return true;
      // Diacritics aside, the same (a lone character in every field stays itself).
      if (!oneCharacter && foldDiacritics(t).find(folded) != std::string::npos) return true;
      for (const std::string& o : own)
        if (t == o) return true;
    }
  }
  return false;
}

// All conditions must hold together. An empty account or folder sets no limit, and a flag left
// false asks for nothing.
bool modelMatches(const ModelDoc& m, const Conditions& c, std::string_view account, std::string_view folder) {
  for (const WordCond& w : c.words)
    if (!wordMatches(m, w)) return false;
  if (c.read && !m.doc.Seen) return false;
  if (c.unread && m.doc.Seen) return false;
  if (c.attach && !m.doc.HasAttach) return false;
  // The range includes from and excludes to. before:2002-12-31 has to = 2003-01-01, so a message
  // from the last second of December 31 still counts and one from the following midnight does not.
  for (const DateCond& d : c.dates)
    if (m.doc.Date.unix < d.from || m.doc.Date.unix >= d.to) return false;
  if (!account.empty() && m.doc.Account != account) return false;
  if (!folder.empty() && m.doc.Folder != folder) return false;
  return true;
}

// The accounts and folders used here contain no slash, so different messages get different keys.
std::string key(std::string_view a, std::string_view f, uint32_t uid) {
  return std::string(a) + "/" + std::string(f) + "/" + std::to_string(uid);
}

// The index is built once and shared through static members, so the tests must only read from it.
class CorpusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto corpus = testing::corpusDir();
    // Leaves index_ null, by which SetUp recognises that there is nothing to test against.
    if (!corpus) return;
    dir_ = new testing::TempDir();
    auto idx = Index::Open((dir_->path() / "index").string());
    ASSERT_TRUE(idx.ok()) << idx.error().message();
    // Takes the index out of its owning pointer; TearDownTestSuite deletes it.
    index_ = std::move(idx).value().release();
    // Two names differ only in case, so a search that ignored case in folder names would return
    // too much. Another contains the bar that also joins the parts of a document ID.
    const char* folders[] = {"INBOX", "Archive", "Lists|Linux", "inbox"};
    auto files = testdocs::messageFiles(*corpus / "mail" / "real", 300);
    Analyzer an;
    for (size_t i = 0; i < files.size(); ++i) {
      ModelDoc m;
      // Accounts repeat every 3 messages and folders every 4, so all twelve pairs occur. Message 7
      // goes to acc1, folder "inbox", with UID 1007, and is unread since 7 % 5 is 2.
      m.doc = testdocs::docFromMessage(testdocs::readAll(files[i]), "acc" + std::to_string(i % 3), folders[i % 4],
                                       static_cast<uint32_t>(1000 + i));
      m.doc.Seen = i % 5 < 2;
      for (size_t f = 0; f < 6; ++f) m.terms[f] = an.terms(fieldText(m.doc, f));
      ASSERT_TRUE(index_->IndexDoc(m.doc).ok());
      // The move empties m, so it has to come after indexing and after the terms are filled.
      docs_->push_back(std::move(m));
    }
    ASSERT_TRUE(index_->Flush().ok());
  }
  static void TearDownTestSuite() {
    // The index goes before the folder that holds its files. Both pointers are null if there was
    // no corpus, and deleting null does nothing.
    delete index_;
    index_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    docs_->clear();
  }
  void SetUp() override {
    if (!index_) KESTRO_UNAVAILABLE("KESTRO_REQUIRE_CORPUS", "../shared/corpus is absent");
  }

  static testing::TempDir* dir_;
  static Index* index_;
  static std::vector<ModelDoc>* docs_;
};
testing::TempDir* CorpusTest::dir_ = nullptr;
Index* CorpusTest::index_ = nullptr;
// Created at start-up, so it can be used even when no corpus was loaded. It is cleared after the
// suite but not deleted.
std::vector<ModelDoc>* CorpusTest::docs_ = new std::vector<ModelDoc>();

TEST_F(CorpusTest, ResultsAreExactlyThoseOfTheMatchingRule) {
  struct Case {
    const char* query;
    const char* account;
    const char* folder;
    Conditions want;
  };
  // from: looks in both the address and the display name.
  constexpr unsigned kAll = kDefaultFields, kSender = kFrom | kFromName;
  constexpr int64_t k2002 = 1009843200, k2003 = 1041379200;  // 2002-01-01 and 2003-01-01, UTC
  const Case cases[] = {
      {"linux", "", "", {.words = {{kAll, "linux"}}}},
      {"voic", "", "", {.words = {{kAll, "voic"}}}},
      {"ing", "", "", {.words = {{kAll, "ing"}}}},
      {"the", "", "", {.words = {{kAll, "the"}}}},
      {"thanks", "acc1", "", {.words = {{kAll, "thanks"}}}},
      {"from:com", "", "", {.words = {{kSender, "com"}}}},
      {"from:Ana invoice is:unread after:2002-01-01",
       "",
       "",
       {.words = {{kSender, "ana"}, {kAll, "invoice"}}, .dates = {{k2002, kMaxDate}}, .unread = true}},
      {"subject:re list", "", "", {.words = {{kSubject, "re"}, {kAll, "list"}}}},
      {"to:users is:read", "acc0", "", {.words = {{kTo, "users"}}, .read = true}},
      {"has:attachment", "", "", {.attach = true}},
      {"after:2002-01-01 before:2002-12-31", "", "INBOX", {.dates = {{k2002, kMaxDate}, {kMinDate, k2003}}}},
      {"body:free money", "", "", {.words = {{kBody, "free"}, {kAll, "money"}}}},
      {"x", "acc2", "Lists|Linux", {.words = {{kAll, "x"}}}},
      {"mailing list", "", "inbox", {.words = {{kAll, "mailing"}, {kAll, "list"}}}},
      {"é", "", "", {.words = {{kAll, "é"}}}},
      {"", "acc1", "Archive", {}},
  };
  int nonEmpty = 0;
  for (const Case& k : cases) {
    std::set<std::string> want;
    for (const ModelDoc& m : *docs_)
      if (modelMatches(m, k.want, k.account, k.folder)) want.insert(key(m.doc.Account, m.doc.Folder, m.doc.UID));
    // Checked apart from the search, so a failure shows whether the parser or the index departs
    // from the rule.
    EXPECT_TRUE(parseQuery(k.query) == k.want) << "the parser reads \"" << k.query << "\" otherwise";
    // The limit is far above the 300 messages asked for, so no result is cut off.
    auto r = index_->Search(k.account, k.folder, k.query, 10000);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::set<std::string> got;
    for (const Hit& h : *r) got.insert(key(h.Account, h.Folder, h.UID));
    EXPECT_EQ(got, want) << k.query << " in " << k.account << "/" << k.folder;
    nonEmpty += !want.empty();
  }
  // Two empty sets agree as well, so at least 13 of the 16 cases must really find something.
  EXPECT_GE(nonEmpty, 13);
}

TEST_F(CorpusTest, EveryMessageIsFoundByItsSubjectWithSafeFragments) {
  Analyzer an;
  size_t checked = 0;
  for (const ModelDoc& m : *docs_) {
    auto words = an.terms(m.doc.Subject);
    // A subject that is empty or made only of stop words leaves nothing to search for.
    if (words.empty()) continue;
    std::string q = "subject:" + words.front();
    auto r = index_->Search(m.doc.Account, m.doc.Folder, q, 10000);
    ASSERT_TRUE(r.ok());
    const Hit* mine = nullptr;
    // Account and folder are already fixed by the search, so the UID is enough. The pointer leads
    // into r and is valid for this round only.
    for (const Hit& h : *r)
      if (h.UID == m.doc.UID) mine = &h;
    ASSERT_NE(mine, nullptr) << q;
    EXPECT_EQ(mine->Account, m.doc.Account);
    EXPECT_EQ(mine->Folder, m.doc.Folder);
    ASSERT_FALSE(mine->Fragments.empty()) << q;
    for (const std::string& f : mine->Fragments) {
      EXPECT_NE(f.find("<mark>"), std::string::npos);
      std::string plain = f;
      // The search's own marks are taken out first. An angle bracket or double quote still present
      // would then have come unescaped from the message.
      for (const char* tag : {"<mark>", "</mark>"})
        for (size_t at; (at = plain.find(tag)) != std::string::npos;) plain.erase(at, std::strlen(tag));
      EXPECT_EQ(plain.find_first_of("<>\""), std::string::npos) << f;
    }
    ++checked;
  }
  // Keeps the test from passing when most messages were skipped.
  EXPECT_GT(checked, 250u);
}

}  // namespace
}  // namespace kestro::search
