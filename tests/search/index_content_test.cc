// What the index holds per document, term by term: every document's terms with their wdf, its
// length, stored data and values must be exactly those of a reference document built the
// plain way (one engine add_term per word occurrence, the character terms read back from it),
// whatever shortcuts the indexer takes.
#include <array>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/utf8.h>
#include <xapian.h>

#include "mail_docs.h"
#include "search/analysis.h"
#include "search/index.h"
#include "support/testing.h"

// Documents are written as designated initializers naming only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro::search {
namespace {

using Terms = std::map<std::string, Xapian::termcount>;

// All that is compared for one document. The length is kept apart from the terms because the
// database stores it separately and it could disagree with them.
struct Expected {
  Terms terms;
  Xapian::termcount length = 0;
  std::string data;
  std::map<Xapian::valueno, std::string> values;
};

// Appends the length in groups of 7 bits, lowest first, with the high bit set on all but the last
// byte, then the bytes themselves. A length of 300 is written as AC 02. The length makes any byte
// allowed inside a field.
void putString(std::string& out, std::string_view s) {
  // The loop has no end condition so that an empty string still writes its one zero byte.
  for (uint64_t n = s.size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  out.append(s);
}

// Builds a term such as "XACC:work" with the value in full. Xapian limits the length of a term, so
// the documents here need short account and folder names.
std::string exact(std::string_view prefix, std::string_view value) {
  return std::string(prefix) + ":" + std::string(value);
}

// The reference: what indexing one document has always written, computed the slow way.
Expected expected(const Doc& d) {
  // The order matters twice: the stored data lists the texts in this same order further down. Each
  // prefix must stay one byte long, as the character loop skips exactly one byte to reach the
  // word.
  const std::pair<const char*, const std::string*> fields[] = {
      {"B", &d.Body}, {"S", &d.Subject}, {"F", &d.From}, {"N", &d.FromName}, {"T", &d.To}, {"A", &d.AttachNames},
  };
  Xapian::Document doc;
  for (const auto& [prefix, text] : fields)
    for (const std::string& t : Analyzer::forThread().terms(*text)) doc.add_term(prefix + t);
  // Copied out first because the loop adds terms to the same document. Taken at this point, the
  // list holds only words as written, so folded forms and the identifier and flag terms added
  // later yield no character terms.
  std::vector<std::string> wordTerms(doc.termlist_begin(), doc.termlist_end());
  for (const std::string& t : wordTerms) {
    const auto* p = reinterpret_cast<const uint8_t*>(t.data());
    int32_t n = static_cast<int32_t>(t.size()), i = 1;
    // Takes one code point per turn: U8_FWD_1 moves i past it while at keeps its start. "Bab"
    // gives "Ua" and "Ub", whichever field the word came from.
    while (i < n) {
      int32_t at = i;
      U8_FWD_1(p, i, n);
      // Boolean terms have a wdf of 0, so a character adds nothing to the document length however
      // often it occurs.
      doc.add_boolean_term("U" + t.substr(at, i - at));
    }
  }
  // A word that folding changes is there folded too, marked, as often as the word itself.
  for (const auto& [prefix, text] : fields)
    for (const std::string& t : Analyzer::forThread().terms(*text))
      if (std::string f = foldDiacritics(t); f != t) doc.add_term(prefix + std::string(kFoldedMark) + f);
  // Account, folder and UID together identify a document; the comparison looks it up by this term.
  doc.add_boolean_term(exact("Q", d.Account + "|" + d.Folder + "|" + std::to_string(d.UID)));
  doc.add_boolean_term(exact("XACC", d.Account));
  doc.add_boolean_term(exact("XFOL", d.Folder));
  // Both states are written as a term, so an unread message has one too and is not known merely by
  // the lack of "XSEEN:1".
  doc.add_boolean_term(d.Seen ? "XSEEN:1" : "XSEEN:0");
  doc.add_boolean_term(d.HasAttach ? "XATT:1" : "XATT:0");

  Expected e;
  for (auto it = doc.termlist_begin(); it != doc.termlist_end(); ++it) {
    e.terms[*it] = it.get_wdf();
    // The sum of the wdfs is what Xapian calls the document length; the boolean terms add 0 to it.
    e.length += it.get_wdf();
  }
  // The data is account, folder, the UID in decimal and then the six texts, each with its length
  // in front.
  for (std::string_view s : {std::string_view(d.Account), std::string_view(d.Folder)}) putString(e.data, s);
  putString(e.data, std::to_string(d.UID));
  for (const auto& [prefix, text] : fields) putString(e.data, *text);
  // Flipping the sign bit makes the unsigned byte order agree with the signed one: -1 becomes 7F
  // FF ... FF and 0 becomes 80 00 ... 00, so dates before 1970 sort first when values are compared
  // as strings.
  uint64_t v = static_cast<uint64_t>(d.Date.unix) ^ (1ull << 63);
  std::string date(8, '\0');
  // Filled from the last byte backwards, which puts the highest byte first as string comparison
  // needs.
  for (int i = 7; i >= 0; --i, v >>= 8) date[i] = static_cast<char>(v & 0xff);
  e.values[0] = date;
  return e;
}

// Compares the stored document of d with the reference, naming every difference.
void expectStoredAsReference(const Xapian::Database& db, const Doc& d) {
  SCOPED_TRACE(d.Account + "|" + d.Folder + "|" + std::to_string(d.UID));
  std::string id = exact("Q", d.Account + "|" + d.Folder + "|" + std::to_string(d.UID));
  // Must stop here on a mismatch: without a posting there is nothing to dereference on the next
  // line. The assertion leaves only this function, so the caller still checks its remaining
  // documents.
  ASSERT_EQ(db.get_termfreq(id), 1u);
  Xapian::Document got = db.get_document(*db.postlist_begin(id));
  Expected want = expected(d);
  Terms terms;
  for (auto it = got.termlist_begin(); it != got.termlist_end(); ++it) terms[*it] = it.get_wdf();
  // This pass finds missing terms and wrong counts; the one after it finds terms the reference
  // lacks. Either alone would let half of the differences through.
  for (const auto& [t, wdf] : want.terms) {
    auto it = terms.find(t);
    if (it == terms.end())
      ADD_FAILURE() << "missing term \"" << t << "\"";
    else
      EXPECT_EQ(it->second, wdf) << "wdf of \"" << t << "\"";
  }
  for (const auto& [t, wdf] : terms)
    if (!want.terms.count(t)) ADD_FAILURE() << "unexpected term \"" << t << "\" (wdf " << wdf << ")";
  EXPECT_EQ(db.get_doclength(got.get_docid()), want.length);
  EXPECT_EQ(got.get_data(), want.data);
  std::map<Xapian::valueno, std::string> values;
  for (auto it = got.values_begin(); it != got.values_end(); ++it) values[it.get_valueno()] = *it;
  EXPECT_EQ(values, want.values);
}

model::Instant at(int64_t unix) {
  return model::Instant::fromUnix(unix);
}

const std::string kLongWord(200, 'k');  // the longest word that is indexed
const std::string kTooLong(201, 'z');   // one byte more: dropped

// Hand-made documents for what the corpus lacks.
std::vector<Doc> handMade() {
  // No two entries share account, folder and UID, since the test expects as many stored documents
  // as it passes in. One folder name holds the "|" that also separates the parts of the
  // identifier, and one date is negative.
  return {
      {.Account = "work",
       .Folder = "INBOX",
       .UID = 1,
       .From = "ana@example.ro",
       .FromName = "Ana Popescu",
       .To = "team@example.ro, Ion <ion@example.ro>",
       .Subject = "Re: Re: invoice INVOICE Invoice",
       .Body = "The invoice is the invoice; the INVOICE was paid. Paid, paid, PAID! Don't ask why it's late.",
       .Date = at(1704412800),
       .Seen = true},
      {.Account = "home",
       .Folder = "Lists|Linux",
       .UID = 2,
       .From = "vlad@example.com",
       .FromName = "Vlad",
       .Subject = "Ședință mâine: știri și ȘTIRI",
       .Body = "Îți trimit știrile. Привет, мир! Привет мир. Γειά σου κόσμε",
       .AttachNames = "raport.pdf attachment raport.pdf",
       .Date = at(0),
       .HasAttach = true},
      {.Account = "home",
       .Folder = "日本",
       .UID = 3,
       .FromName = "山田太郎",
       .Subject = "会議の資料について",
       .Body = "東京で会議があります。東京、東京。中文测试：我们明天见。한국어 텍스트 한국어 입니다. 🎉🎉 emoji",
       .Date = at(-86400)},
      {.Account = "work",
       .Folder = "Sent",
       .UID = 4,
       .Subject = kLongWord + " " + kTooLong + " " + kLongWord,
       .Body = "x " + kTooLong + " y 3.14 2024-01-05 v1.2.3 foo_bar foo-bar ÉCOLE école ÉCOLE ß straße STRASSE",
       .Date = at(1704412800 + 1)},
      // Nothing but stop words, and nothing at all.
      {.Account = "work", .Folder = "INBOX", .UID = 5, .Subject = "the and of", .Body = "I am what I am, and so on."},
      {.Account = "", .Folder = "", .UID = 0},
      // Bytes that are not UTF-8 among words.
      {.Account = "work",
       .Folder = "INBOX",
       .UID = 6,
       .Subject = "caf\xc3 na\xefve \xff\xfe word",
       .Body = "ab\x80"
               "cd tail\xe2\x82",
       .Date = at(1)},
  };
}

// Each test gets its own temporary directory. path_ is built from dir_, so it has to be declared
// after it.
class IndexContent : public ::testing::Test {
 protected:
  std::unique_ptr<Index> open() {
    auto r = Index::Open(path_);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    // EXPECT does not stop a function that returns a value, so a failed open yields null and
    // callers must assert on the result.
    return r.ok() ? std::move(r).value() : nullptr;
  }
  // Indexes docs into a fresh index, then holds each stored document to its reference.
  void indexAndCompare(const std::vector<Doc>& docs) {
    {
      // The inner block closes and destroys the index before the files are read, so the comparison
      // sees what was committed.
      auto index = open();
      ASSERT_TRUE(index);
      for (const Doc& d : docs) ASSERT_TRUE(index->IndexDoc(d).ok());
      ASSERT_TRUE(index->Close().ok());
    }
    // Read through Xapian directly, so that no reading code of the index can hide a difference.
    Xapian::Database db(path_);
    // Catches documents that overwrote each other or were stored twice.
    EXPECT_EQ(db.get_doccount(), docs.size());
    for (const Doc& d : docs) expectStoredAsReference(db, d);
  }
  testing::TempDir dir_;
  std::string path_ = (dir_.path() / "index").string();
};

TEST_F(IndexContent, HandMadeDocumentsHoldExactlyTheReferenceContent) {
  std::vector<Doc> docs = handMade();
  indexAndCompare(docs);
}

TEST_F(IndexContent, ReplacingADocumentKeepsNothingOfTheOldVersion) {
  Doc first{.Account = "work",
            .Folder = "INBOX",
            .UID = 9,
            .Subject = "alpha beta beta",
            .Body = "gamma ünique",
            .Date = at(5)};
  Doc second{.Account = "work",
             .Folder = "INBOX",
             .UID = 9,
             .From = "new@example.com",
             .Subject = "beta delta",
             .Body = "ΩMEGA omega",
             .Date = at(6),
             .HasAttach = true,
             .Seen = true};
  {
    auto index = open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->IndexDoc(first).ok());
    // Flushed in between so that the second version replaces one the index has already taken in,
    // not one still waiting.
    ASSERT_TRUE(index->Flush().ok());
    ASSERT_TRUE(index->IndexDoc(second).ok());
    ASSERT_TRUE(index->Close().ok());
  }
  Xapian::Database db(path_);
  EXPECT_EQ(db.get_doccount(), 1u);
  // "beta" is in both subjects, twice in the old and once in the new: a leftover count would show
  // as a wdf of 3 instead of 1.
  expectStoredAsReference(db, second);
  EXPECT_EQ(db.get_termfreq("Balpha"), 0u);
  // Only "ünique" in the old body held this letter, so its character term must be gone as well.
  EXPECT_EQ(db.get_termfreq("Uü"), 0u);
}

TEST_F(IndexContent, RealMessagesHoldExactlyTheReferenceContent) {
  auto corpus = testing::corpusDir();
  ASSERT_TRUE(corpus) << "../shared/corpus (or $KESTRO_CORPUS) is needed";
  auto files = testdocs::messageFiles(*corpus / "mail" / "real", 400);
  // A corpus with too few messages fails the test; it is not skipped.
  ASSERT_GE(files.size(), 400u);
  std::vector<Doc> docs;
  for (size_t i = 0; i < files.size(); ++i) {
    // The UID is the position plus one, which keeps identifiers distinct within each of the two
    // alternating accounts.
    Doc d = testdocs::docFromMessage(testdocs::readAll(files[i]), i % 2 ? "home" : "work", "INBOX",
                                     static_cast<uint32_t>(i + 1));
    // Every third message is read. As accounts alternate by two, both get read and unread
    // messages: 0 and 3 are read, in "work" and "home".
    d.Seen = i % 3 == 0;
    docs.push_back(std::move(d));
  }
  indexAndCompare(docs);
}

}  // namespace
}  // namespace kestro::search
