/*
 * Turns text into search terms and folds accents out of them. Analyzer::analyze cuts the text at
 * ICU word boundaries, or with splitWords when ICU fails, lower-cases each piece into a buffer it
 * reuses, drops stop words and over-long terms, and hands the rest to a callback. Folding is a
 * separate step for the caller, and expects text that is already lower case. The break iterator
 * and the buffer change with each call, so an Analyzer must not be shared between threads at once;
 * forThread gives each thread its own.
 */
#include "search/analysis.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include <unordered_map>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace kestro::search {

namespace {

// The Snowball English stop list (the usual default of full-text engines).
constexpr std::string_view kStopWords[] = {
    "i",       "me",         "my",       "myself",     "we",      "our",    "ours",     "ourselves", "you",
    "your",    "yours",      "yourself", "yourselves", "he",      "him",    "his",      "himself",   "she",
    "her",     "hers",       "herself",  "it",         "its",     "itself", "they",     "them",      "their",
    "theirs",  "themselves", "what",     "which",      "who",     "whom",   "this",     "that",      "these",
    "those",   "am",         "is",       "are",        "was",     "were",   "be",       "been",      "being",
    "have",    "has",        "had",      "having",     "do",      "does",   "did",      "doing",     "would",
    "should",  "could",      "ought",    "i'm",        "you're",  "he's",   "she's",    "it's",      "we're",
    "they're", "i've",       "you've",   "we've",      "they've", "i'd",    "you'd",    "he'd",      "she'd",
    "we'd",    "they'd",     "i'll",     "you'll",     "he'll",   "she'll", "we'll",    "they'll",   "isn't",
    "aren't",  "wasn't",     "weren't",  "hasn't",     "haven't", "hadn't", "doesn't",  "don't",     "didn't",
    "won't",   "wouldn't",   "shan't",   "shouldn't",  "can't",   "cannot", "couldn't", "mustn't",   "let's",
    "that's",  "who's",      "what's",   "here's",     "there's", "when's", "where's",  "why's",     "how's",
    "a",       "an",         "the",      "and",        "but",     "if",     "or",       "because",   "as",
    "until",   "while",      "of",       "at",         "by",      "for",    "with",     "about",     "against",
    "between", "into",       "through",  "during",     "before",  "after",  "above",    "below",     "to",
    "from",    "up",         "down",     "in",         "out",     "on",     "off",      "over",      "under",
    "again",   "further",    "then",     "once",       "here",    "there",  "when",     "where",     "why",
    "how",     "all",        "any",      "both",       "each",    "few",    "more",     "most",      "other",
    "some",    "such",       "no",       "nor",        "not",     "only",   "own",      "same",      "so",
    "than",    "too",        "very",
};

// The stop words in an open-addressing table: every token of every text is looked up, so
// the test is a short hash over at most ten bytes and one or two comparisons.
class StopWordTable {
 public:
  // The length of "yourselves" and "themselves". A longer word added to the list needs a larger
  // value here, or contains would turn it away before looking.
  static constexpr size_t kMaxLength = 10;

  StopWordTable() {
    for (std::string_view w : kStopWords) {
      // Linear probing: a taken slot sends the word to the next one, wrapping at the end. Stopping
      // at an equal word makes a duplicate in the list harmless.
      size_t s = slotOf(w);
      while (!slots_[s].empty() && slots_[s] != w) s = (s + 1) & (kSlots - 1);
      slots_[s] = w;
    }
  }

  bool contains(std::string_view w) const {
    // Turns away most tokens that cannot match before any hashing. Capitals fail here too, so the
    // word must already be lower case.
    if (w.empty() || w.size() > kMaxLength || w[0] < 'a' || w[0] > 'z') return false;
    // Ends because the table has free slots: a word that is absent reaches an empty one.
    for (size_t s = slotOf(w);; s = (s + 1) & (kSlots - 1)) {
      if (slots_[s].empty()) return false;
      if (slots_[s] == w) return true;
    }
  }

 private:
  static constexpr size_t kSlots = 1024;  // a sixth full: probes end at once
  static size_t slotOf(std::string_view w) {
    uint32_t h = 2166136261u;
    for (unsigned char c : w) h = (h ^ c) * 16777619u;
    // The mask works as a remainder only while kSlots is a power of two.
    return (h ^ (h >> 15)) & (kSlots - 1);
  }
  // An empty view marks a free slot; the others point at the string literals of the list, which
  // live as long as the program.
  std::array<std::string_view, kSlots> slots_{};
};

const StopWordTable& stopWords() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race to it.
  static const StopWordTable table;
  return table;
}

bool isAsciiWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isStopWord(std::string_view w) {
  return stopWords().contains(w);
}

bool isLetterOrDigit(int32_t c) {
  // A negative value is what U8_NEXT yields for invalid UTF-8, and it must be refused before the
  // property lookup.
  return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Appends without clearing out. The result can differ in length from the input: "İ" takes two
// bytes and its simple lower-case form "i" one, so offsets in one do not fit the other.
void appendLower(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    c = u_tolower(c);
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, len);
  }
}

std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendLower(out, s);
  return out;
}

namespace {

void appendUTF8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(buf, len);
}

// Letters that NFKD leaves whole, in either case.
const char* plainLetter(UChar32 c) {
  switch (c) {
    case 0x00DF:
      return "ss";  // ß
    case 0x1E9E:
      return "ss";  // ẞ
    case 0x00E6:
    case 0x00C6:
      return "ae";  // æ Æ
    case 0x0153:
    case 0x0152:
      return "oe";  // œ Œ
    case 0x00F8:
    case 0x00D8:
      return "o";  // ø Ø
    case 0x0142:
    case 0x0141:
      return "l";  // ł Ł
    case 0x0111:
    case 0x0110:
      return "d";  // đ Đ
    case 0x0131:
      return "i";  // ı
    default:
      return nullptr;
  }
}

// Gives the folded text of one code point: the table of plain letters goes first, a combining mark
// yields nothing, and the rest is decomposed.
std::string foldCodePoint(UChar32 c) {
  if (const char* p = plainLetter(c)) return p;
  if (U_GET_GC_MASK(c) & U_GC_M_MASK) return {};
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(st);
  icu::UnicodeString parts;
  std::string out;
  // A code point without a decomposition comes back as it is, not lower-cased.
  if (U_FAILURE(st) || !nfkd->getDecomposition(c, parts)) {
    appendUTF8(out, c);
    return out;
  }
  // "é" decomposes into "e" and an accent, and the accent is dropped. "ǿ" becomes "ø" and an
  // accent, so the parts need the plain letter table as well, which gives "o".
  for (int32_t i = 0; i < parts.length();) {
    UChar32 d = parts.char32At(i);
    i += U16_LENGTH(d);
    if (const char* p = plainLetter(d))
      out += p;
    else if (!(U_GET_GC_MASK(d) & U_GC_M_MASK))
      appendUTF8(out, u_tolower(d));
  }
  return out;
}

}  // namespace

void appendFolded(std::string& out, int32_t c) {
  if (c >= 0 && c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  if (c < 0) return;
  // Every character of every indexed word comes here: each code point is decomposed once a thread.
  thread_local std::unordered_map<int32_t, std::string> cache;
  // Entries are never evicted, so the map is bounded by the distinct code points its thread meets;
  // being per thread, it needs no lock.
  auto it = cache.find(c);
  if (it == cache.end()) it = cache.emplace(c, foldCodePoint(c)).first;
  out += it->second;
}

std::string foldDiacritics(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) return std::string(s);
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size()), i = 0;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Invalid bytes are copied here because appendFolded drops negative values.
    if (c < 0)
      out.append(s.substr(at, i - at));
    else
      appendFolded(out, c);
  }
  return out;
}

// The views point into s, which must outlive them. A combining mark is neither letter nor digit,
// so it ends a run, as an invalid byte does.
std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> words;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  // start is -1 while no run is open, otherwise the byte offset where the current one began.
  int32_t i = 0, start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    bool word = c >= 0 && (c < 0x80 ? isAsciiWordChar(static_cast<unsigned char>(c)) : isLetterOrDigit(c));
    if (word && start < 0) start = at;
    if (!word && start >= 0) {
      words.push_back(s.substr(start, at - start));
      start = -1;
    }
  }
  if (start >= 0) words.push_back(s.substr(start));
  return words;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0, start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // An invalid byte counts as part of a field, unlike in splitWords.
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (!space && start < 0) start = at;
    if (space && start >= 0) {
      out.push_back(s.substr(start, at - start));
      start = -1;
    }
  }
  if (start >= 0) out.push_back(s.substr(start));
  return out;
}

struct Analyzer::Impl {
  std::unique_ptr<icu::BreakIterator> words;
  std::string lowered;
};

Analyzer::Analyzer() : impl_(new Impl) {
  UErrorCode st = U_ZERO_ERROR;
  impl_->words.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), st));
  // A null iterator is how analyze knows to use splitWords.
  if (U_FAILURE(st)) impl_->words.reset();
}

Analyzer::~Analyzer() {
  delete impl_;
}

Analyzer& Analyzer::forThread() {
  thread_local Analyzer analyzer;
  return analyzer;
}

// The view given to emit lies in the reused buffer and is overwritten by the next token, so emit
// must copy what it keeps and must not call analyze on the same Analyzer.
void Analyzer::analyze(std::string_view text, const std::function<void(std::string_view)>& emit) {
  auto emitToken = [&](std::string_view tok) {
    std::string& low = impl_->lowered;
    low.clear();
    appendLower(low, tok);
    // Tested after lower-casing, since the stop list is lower case and the length may have
    // changed.
    if (low.empty() || low.size() > kMaxTermBytes || isStopWord(low)) return;
    emit(low);
  };
  if (text.empty()) return;
  if (!impl_->words) {
    // Without ICU's rules, fall back to runs of letters and digits.
    for (auto w : splitWords(text)) emitToken(w);
    return;
  }
  UErrorCode st = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st);
  if (U_FAILURE(st)) {
    for (auto w : splitWords(text)) emitToken(w);
    return;
  }
  icu::BreakIterator& bi = *impl_->words;
  bi.setText(ut, st);  // keeps a shallow clone; the bytes stay ours
  utext_close(ut);
  if (U_FAILURE(st)) {
    for (auto w : splitWords(text)) emitToken(w);
    return;
  }
  int32_t start = bi.first();
  for (int32_t end = bi.next(); end != icu::BreakIterator::DONE; start = end, end = bi.next()) {
    // Statuses below this limit mark spaces and punctuation: "Hi, Bob" has the pieces "Hi", ",", "
    // " and "Bob", and gives "hi" and "bob".
    if (bi.getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;
    // Boundaries over a UTF-8 UText are byte offsets, so they can index text directly.
    emitToken(text.substr(start, end - start));
  }
}

std::vector<std::string> Analyzer::terms(std::string_view text) {
  std::vector<std::string> out;
  analyze(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

}  // namespace kestro::search
