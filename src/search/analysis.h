// Text analysis shared by indexing, queries and highlighting: Unicode word boundaries,
// simple per-character lower-casing, English stop words, no stemming.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::search {

// Terms longer than this are not indexed (the engine's term limit leaves room for the prefix).
inline constexpr size_t kMaxTermBytes = 200;

// Reusable word segmenter; one per thread.
class Analyzer {
 public:
  Analyzer();
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // Calls emit(term) for each word of text: lower-cased, stop words and over-long words dropped.
  void analyze(std::string_view text, const std::function<void(std::string_view)>& emit);
  std::vector<std::string> terms(std::string_view text);

  // A per-thread analyzer for callers that don't keep their own.
  static Analyzer& forThread();

 private:
  struct Impl;
  Impl* impl_;
};

// Lower-cases code point by code point (no context rules); invalid bytes are kept as they are.
std::string lowerCase(std::string_view s);
void appendLower(std::string& out, std::string_view s);

bool isStopWord(std::string_view lowerWord);

// Diacritics folded away from lower-case text, so that a word typed without its accents finds
// it: Unicode NFKD with the combining marks removed, and the letters that decomposition leaves
// whole written plainly (ß → ss, æ → ae, œ → oe, ø → o, ł → l, đ → d, ı → i). ASCII stays as is.
std::string foldDiacritics(std::string_view lower);
// The same for one code point, appended to out.
void appendFolded(std::string& out, int32_t codePoint);

// Marks the folded form of a word in the index, beside the word itself when folding changes it,
// so that the exact form can weigh more; no word holds this byte.
inline constexpr std::string_view kFoldedMark = "\x01";

// The maximal runs of Unicode letters and digits ([\p{L}\p{N}]+) of s.
std::vector<std::string_view> splitWords(std::string_view s);

// Splits at runs of Unicode white space.
std::vector<std::string_view> splitFields(std::string_view s);

bool isLetterOrDigit(int32_t c);

}  // namespace kestro::search
