#include "search/expansion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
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

// The engine's BM25 term weight for a term (or synonym) held by tf of n documents.
double termWeight(Xapian::doccount n, Xapian::doccount tf) {
  double tw = (static_cast<double>(n) - tf + 0.5) / (tf + 0.5);
  if (tw < 2) tw = tw * 0.5 + 1;
  double w = std::log(tw);
  w *= (Bm25::k3 + 1) * 1.0 / (Bm25::k3 + 1.0);  // one occurrence of the word in the query
  w *= (Bm25::k1 + 1);
  return w;
}

// The engine's estimate of how many documents a synonym of terms held by tfs of n documents
// matches: it pairs the two rarest parts first, as a Huffman tree, and takes each pair as
// independent, rounding at every step. Weighing with it rather than with the exact count keeps
// the ranking exactly as the engine's.
Xapian::doccount synonymFrequency(std::vector<Xapian::doccount>& tfs, Xapian::doccount n) {
  if (tfs.empty() || n == 0) return 0;
  std::make_heap(tfs.begin(), tfs.end(), std::greater<>());
  while (tfs.size() > 1) {
    std::pop_heap(tfs.begin(), tfs.end(), std::greater<>());
    double r = tfs.back();
    tfs.pop_back();
    std::pop_heap(tfs.begin(), tfs.end(), std::greater<>());
    double l = tfs.back();
    double est = l + r - (l * r / n);
    tfs.back() = static_cast<Xapian::doccount>(est + 0.5);
    std::push_heap(tfs.begin(), tfs.end(), std::greater<>());
  }
  return tfs.front();
}

// Scratch arrays indexed by docid, kept zeroed between calls: fresh ones per search cost more
// in page faults than the rest of the work for a word of a few hundred terms.
struct Scratch {
  std::vector<uint32_t> wdf;  // the field at hand's sums, with kSeen set once a posting is read
  std::vector<double> weight;
  std::vector<uint8_t> hit;
  void fit(size_t n) {
    if (wdf.size() >= n) return;
    wdf.resize(n, 0);
    weight.resize(n, 0);
    hit.resize(n, 0);
  }
  void clear() {
    std::fill(wdf.begin(), wdf.end(), 0);
    std::fill(weight.begin(), weight.end(), 0);
    std::fill(hit.begin(), hit.end(), 0);
  }
};
thread_local Scratch scratch;
constexpr uint32_t kSeen = 1u << 31;

Xapian::Query scoreExpansion(const Xapian::Database& db, const FieldTerms& fields,
                             const std::vector<Xapian::termcount>& lengths) {
  const Xapian::docid last = db.get_lastdocid();
  if (lengths.size() < static_cast<size_t>(last) + 1) throw Xapian::InvalidArgumentError("lengths of another revision");
  Scratch& s = scratch;
  s.fit(static_cast<size_t>(last) + 1);
  const Xapian::doccount n = db.get_doccount();
  double lenFactor = db.get_avlength();
  if (lenFactor != 0) lenFactor = 1 / lenFactor;

  Xapian::docid lo = last + 1, hi = 0;
  std::vector<Xapian::doccount> tfs;
  for (const auto& terms : fields) {
    Xapian::docid flo = last + 1, fhi = 0;
    tfs.clear();
    for (const std::string& term : terms) {
      // Asking for the frequency first leaves the term's block in the table's own cursor,
      // which the posting list then shares instead of reading it again: half the cost.
      Xapian::doccount tf = db.get_termfreq(term);
      if (tf == 0) continue;
      tfs.push_back(tf);
      for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) {
        Xapian::docid d = *p;
        if (d > last) continue;  // not within one revision; guards the arrays
        s.wdf[d] = (s.wdf[d] + p.get_wdf()) | kSeen;
        flo = std::min(flo, d);
        fhi = std::max(fhi, d);
      }
    }
    if (fhi == 0) continue;
    const double tw = termWeight(n, synonymFrequency(tfs, n));
    for (Xapian::docid d = flo; d <= fhi; ++d) {
      if (!s.wdf[d]) continue;
      Xapian::termcount len = lengths[d];
      // A wdf above the length can't happen for distinct terms; the engine clamps it all the same.
      Xapian::termcount wdf = std::min(s.wdf[d] & ~kSeen, len);
      s.wdf[d] = 0;
      double normLen = std::max(len * lenFactor, Bm25::minNormLen);
      double wdfD = wdf;
      double denom = Bm25::k1 * (normLen * Bm25::b + (1 - Bm25::b)) + wdfD;
      s.weight[d] += tw * (wdfD / denom);
      s.hit[d] = 1;
    }
    lo = std::min(lo, flo);
    hi = std::max(hi, fhi);
  }
  std::vector<Xapian::docid> ids;
  std::vector<double> weights;
  for (Xapian::docid d = lo; d <= hi && hi; ++d) {
    if (!s.hit[d]) continue;
    ids.push_back(d);
    weights.push_back(s.weight[d]);
    s.weight[d] = 0;
    s.hit[d] = 0;
  }
  if (ids.empty()) return Xapian::Query::MatchNothing;
  auto* source = new WeightedDocs(std::move(ids), std::move(weights));
  return Xapian::Query(source->release());
}

}  // namespace

std::vector<Xapian::termcount> documentLengths(const Xapian::Database& db) {
  std::vector<Xapian::termcount> out(static_cast<size_t>(db.get_lastdocid()) + 1, 0);
  for (auto p = db.postlist_begin(""); p != db.postlist_end(""); ++p) out[*p] = p.get_doclength();
  return out;
}

Xapian::Query expansionQuery(const Xapian::Database& db, const FieldTerms& fields,
                             const std::vector<Xapian::termcount>& lengths) {
  try {
    return scoreExpansion(db, fields, lengths);
  } catch (...) {
    scratch.clear();  // an engine error part way leaves sums behind
    throw;
  }
}

}  // namespace kestro::search
