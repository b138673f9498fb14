// links: kestro_search
// Query parsing, analysis and highlighting on arbitrary bytes: no crash, words are
// lower-case letters and digits, excerpts carry no markup but <mark>.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "search/analysis.h"
#include "search/highlight.h"
#include "search/query.h"

using namespace kestro::search;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Query, then (after the first NUL) a field text to highlight.
  size_t nul = in.find('\0');
  std::string_view query = in.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? in : in.substr(nul + 1);

  Conditions c = parseQuery(query);
  std::vector<std::string> needles;
  for (const WordCond& w : c.words) {
    if (w.word.empty() || w.fields == 0) abort();
    if (lowerCase(w.word) != w.word) abort();
    for (auto part : splitWords(w.word))
      if (part.size() != w.word.size()) abort();
    needles.push_back(w.word);
  }
  for (const DateCond& d : c.dates)
    if (d.from < kMinDate || d.to > kMaxDate) abort();

  for (const std::string& t : Analyzer::forThread().terms(text))
    if (t.empty() || t.size() > kMaxTermBytes || isStopWord(t)) abort();

  std::string frag = highlight(text, needles, 1 + size % 300);
  std::string plain = frag;
  for (std::string_view tag : {"<mark>", "</mark>"})
    for (size_t at; (at = plain.find(tag)) != std::string::npos;) plain.erase(at, tag.size());
  if (plain.find_first_of("<>\"'") != std::string::npos) abort();
  return 0;
}
