#include "search/expansion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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
  // The sums of the field at hand and of the next one read with it, with kSeen set once a
  // posting is read; side by side, so that a posting of both costs one cache miss.
  std::vector<std::array<uint32_t, 2>> wdf;
  std::vector<double> weight;
  std::vector<uint8_t> hit;
  void fit(size_t n) {
    if (weight.size() >= n) return;
    wdf.resize(n, {0, 0});
    weight.resize(n, 0);
    hit.resize(n, 0);
  }
  void clear() {
    std::fill(wdf.begin(), wdf.end(), std::array<uint32_t, 2>{0, 0});
    std::fill(weight.begin(), weight.end(), 0);
    std::fill(hit.begin(), hit.end(), 0);
  }
};
thread_local Scratch scratch;
constexpr uint32_t kSeen = 1u << 31;

// A term with how many times each of the groups read together lists it.
struct SharedTerm {
  const std::string* term;
  std::array<uint32_t, 2> times;
};

// The terms of one group, or of two that share terms (a word as typed and folded in the same
// field: mostly the same terms), each listed once so that its posting list is read once.
std::vector<SharedTerm> termsOf(const std::vector<std::string>& a, const std::vector<std::string>* b) {
  std::vector<SharedTerm> out;
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(a.size() + (b ? b->size() : 0));
  auto add = [&](const std::vector<std::string>& terms, size_t group) {
    for (const std::string& t : terms) {
      auto [it, fresh] = at.try_emplace(t, out.size());
      if (fresh) out.push_back({&t, {0, 0}});
      ++out[it->second].times[group];
    }
  };
  add(a, 0);
  if (b) add(*b, 1);
  return out;
}

bool shareTerms(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty() || a.front().compare(0, 1, b.front(), 0, 1) != 0) return false;
  std::unordered_set<std::string_view> inA(a.begin(), a.end());
  return std::any_of(b.begin(), b.end(), [&](const std::string& t) { return inA.count(t) != 0; });
}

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
  std::array<std::vector<Xapian::doccount>, 2> tfs;
  for (size_t g = 0; g < fields.size();) {
    // Sums are integers, so reading two groups' lists together changes nothing; the weights
    // below are still added group by group, in the order of fields.
    const size_t together = g + 1 < fields.size() && shareTerms(fields[g], fields[g + 1]) ? 2 : 1;
    std::array<Xapian::docid, 2> flo = {last + 1, last + 1}, fhi = {0, 0};
    for (auto& t : tfs) t.clear();
    for (const SharedTerm& st : termsOf(fields[g], together == 2 ? &fields[g + 1] : nullptr)) {
      // Asking for the frequency first leaves the term's block in the table's own cursor,
      // which the posting list then shares instead of reading it again: half the cost.
      Xapian::doccount tf = db.get_termfreq(*st.term);
      if (tf == 0) continue;
      for (size_t k = 0; k < together; ++k) tfs[k].insert(tfs[k].end(), st.times[k], tf);
      const std::string& term = *st.term;
      if (together == 1 || st.times[1] == 0 || st.times[0] == 0) {
        const size_t k = st.times[0] ? 0 : 1;
        const uint32_t times = st.times[k];
        for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) {
          Xapian::docid d = *p;
          if (d > last) continue;  // not within one revision; guards the arrays
          uint32_t& sum = s.wdf[d][k];
          sum = (sum + p.get_wdf() * times) | kSeen;
          flo[k] = std::min(flo[k], d);
          fhi[k] = std::max(fhi[k], d);
        }
        continue;
      }
      for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) {
        Xapian::docid d = *p;
        if (d > last) continue;
        const uint32_t w = p.get_wdf();
        std::array<uint32_t, 2>& sum = s.wdf[d];
        sum[0] = (sum[0] + w * st.times[0]) | kSeen;
        sum[1] = (sum[1] + w * st.times[1]) | kSeen;
        for (size_t k = 0; k < 2; ++k) {
          flo[k] = std::min(flo[k], d);
          fhi[k] = std::max(fhi[k], d);
        }
      }
    }
    for (size_t k = 0; k < together; ++k) {
      if (fhi[k] == 0) continue;
      const double tw = termWeight(n, synonymFrequency(tfs[k], n));
      for (Xapian::docid d = flo[k]; d <= fhi[k]; ++d) {
        uint32_t& sum = s.wdf[d][k];
        if (!sum) continue;
        Xapian::termcount len = lengths[d];
        // A wdf above the length can't happen for distinct terms; the engine clamps it all the same.
        Xapian::termcount wdf = std::min(sum & ~kSeen, len);
        sum = 0;
        double normLen = std::max(len * lenFactor, Bm25::minNormLen);
        double wdfD = wdf;
        double denom = Bm25::k1 * (normLen * Bm25::b + (1 - Bm25::b)) + wdfD;
        s.weight[d] += tw * (wdfD / denom);
        s.hit[d] = 1;
      }
      lo = std::min(lo, flo[k]);
      hi = std::max(hi, fhi[k]);
    }
    g += together;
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
