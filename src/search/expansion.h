// Scoring of a word that stands for many terms (a short word is contained in thousands of
// terms). The engine evaluates a synonym of them one document at a time through a merge tree
// of every posting list, which takes a second for ten thousand terms. Here each posting list is
// read once into per-document sums and the same BM25 formula is applied to them, with the
// engine's estimate of the synonym's frequency: the same documents match, with the same weights.
#pragma once

#include <string>
#include <vector>

#include <xapian.h>

namespace kestro::search {

// The BM25 parameters of every search.
struct Bm25 {
  static constexpr double k1 = 1.2;
  static constexpr double k2 = 0;
  static constexpr double k3 = 1;
  static constexpr double b = 0.75;
  static constexpr double minNormLen = 0.5;
};

// A word's terms per field (with the field prefix), in the order their weights add up.
using FieldTerms = std::vector<std::vector<std::string>>;

// The length of every document of db, by docid (0 where there is none): one pass, kept by the
// caller for as long as db stays at the same revision.
std::vector<Xapian::termcount> documentLengths(const Xapian::Database& db);

// The documents of db holding any of the terms, each weighing the sum over fields of what a
// synonym of that field's terms weighs; lengths are documentLengths(db). MatchNothing when
// none does. Errors are the engine's.
Xapian::Query expansionQuery(const Xapian::Database& db, const FieldTerms& fields,
                             const std::vector<Xapian::termcount>& lengths);

}  // namespace kestro::search
