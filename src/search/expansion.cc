#include "search/expansion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace kestro::search {

namespace {

// Documents in docid order with their weights, computed up front.
class WeightedDocs : public Xapian::PostingSource {
 public:
  WeightedDocs(std::vector<Xapian::docid> ids, std::vector<double> weights)
      : ids_(std::move(ids)), weights_(std::move(weights)) {
    for (double w : weights_) max_ = std::max(max_, w);
  }

  void init(const Xapian::Database&) override {
    pos_ = 0;
    started_ = false;
    set_maxweight(max_);
  }
  Xapian::doccount get_termfreq_min() const override { return static_cast<Xapian::doccount>(ids_.size()); }
  Xapian::doccount get_termfreq_est() const override { return static_cast<Xapian::doccount>(ids_.size()); }
  Xapian::doccount get_termfreq_max() const override { return static_cast<Xapian::doccount>(ids_.size()); }

  void next(double minWeight) override {
    if (started_) ++pos_;
    started_ = true;
    skipLight(minWeight);
  }
  void skip_to(Xapian::docid did, double minWeight) override {
    started_ = true;
    if (pos_ < ids_.size() && ids_[pos_] < did)
      pos_ = static_cast<size_t>(std::lower_bound(ids_.begin() + static_cast<std::ptrdiff_t>(pos_), ids_.end(), did) -
                                 ids_.begin());
    skipLight(minWeight);
  }
  bool at_end() const override { return pos_ >= ids_.size(); }
  Xapian::docid get_docid() const override { return ids_[pos_]; }
  double get_weight() const override { return weights_[pos_]; }
  std::string get_description() const override { return "WeightedDocs(" + std::to_string(ids_.size()) + ")"; }

 private:
  // Documents weighing less than the matcher needs can't make the result.
  void skipLight(double minWeight) {
    while (pos_ < ids_.size() && weights_[pos_] < minWeight) ++pos_;
  }

  std::vector<Xapian::docid> ids_;
  std::vector<double> weights_;
  double max_ = 0;
  size_t pos_ = 0;
  bool started_ = false;
};

struct Posting {
  Xapian::docid id;
  Xapian::termcount wdf;
};

// The engine's BM25 term weight for a term (or synonym) held by tf of n documents.
double termWeight(Xapian::doccount n, Xapian::doccount tf) {
  double tw = (static_cast<double>(n) - tf + 0.5) / (tf + 0.5);
  if (tw < 2) tw = tw * 0.5 + 1;
  double w = std::log(tw);
  w *= (Bm25::k3 + 1) * 1.0 / (Bm25::k3 + 1.0);  // one occurrence of the word in the query
  w *= (Bm25::k1 + 1);
  return w;
}

}  // namespace

Xapian::Query expansionQuery(const Xapian::Database& db, const FieldTerms& fields) {
  const Xapian::docid last = db.get_lastdocid();
  // Per-document wdf sums of the field at hand, then each matching document's place in ids.
  std::vector<uint32_t> slot(static_cast<size_t>(last) + 1, 0);
  std::vector<std::vector<Posting>> matches(fields.size());
  Xapian::docid lo = last + 1, hi = 0;
  for (size_t f = 0; f < fields.size(); ++f) {
    Xapian::docid flo = last + 1, fhi = 0;
    for (const std::string& term : fields[f]) {
      // Asking for the frequency first leaves the term's block in the table's own cursor,
      // which the posting list then shares instead of reading it again: half the cost.
      if (db.get_termfreq(term) == 0) continue;
      for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) {
        Xapian::docid d = *p;
        if (d > last) continue;  // not within one revision; guards the array
        slot[d] += p.get_wdf();
        flo = std::min(flo, d);
        fhi = std::max(fhi, d);
      }
    }
    for (Xapian::docid d = flo; d <= fhi && fhi; ++d) {
      if (!slot[d]) continue;
      matches[f].push_back({d, slot[d]});
      slot[d] = 0;
    }
    lo = std::min(lo, flo);
    hi = std::max(hi, fhi);
  }
  std::vector<Xapian::docid> ids;
  for (const auto& m : matches)
    for (const Posting& p : m) slot[p.id] = 1;
  for (Xapian::docid d = lo; d <= hi && hi; ++d)
    if (slot[d]) {
      ids.push_back(d);
      slot[d] = static_cast<uint32_t>(ids.size());  // place + 1
    }
  if (ids.empty()) return Xapian::Query::MatchNothing;

  // Document lengths in one ascending pass.
  std::vector<Xapian::termcount> lens(ids.size(), 0);
  {
    Xapian::PostingIterator all = db.postlist_begin("");
    for (size_t i = 0; i < ids.size(); ++i) {
      all.skip_to(ids[i]);
      if (all == db.postlist_end("")) break;
      if (*all == ids[i]) lens[i] = all.get_doclength();
    }
  }

  const Xapian::doccount n = db.get_doccount();
  double lenFactor = db.get_avlength();
  if (lenFactor != 0) lenFactor = 1 / lenFactor;
  std::vector<double> weights(ids.size(), 0);
  for (const auto& m : matches) {
    if (m.empty()) continue;
    const double tw = termWeight(n, static_cast<Xapian::doccount>(m.size()));
    for (const Posting& p : m) {
      size_t i = slot[p.id] - 1;
      Xapian::termcount len = lens[i];
      // A wdf above the length can't happen for distinct terms; the engine clamps it all the same.
      Xapian::termcount wdf = std::min(p.wdf, len);
      double normLen = std::max(len * lenFactor, Bm25::minNormLen);
      double wdfD = wdf;
      double denom = Bm25::k1 * (normLen * Bm25::b + (1 - Bm25::b)) + wdfD;
      weights[i] += tw * (wdfD / denom);
    }
  }
  auto* source = new WeightedDocs(std::move(ids), std::move(weights));
  return Xapian::Query(source->release());
}

}  // namespace kestro::search
