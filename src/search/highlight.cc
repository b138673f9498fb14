#include "search/highlight.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "search/analysis.h"

namespace kestro::search {

namespace {

// Only the start of very long fields is searched for excerpts.
constexpr size_t kScanBytes = 256 * 1024;
// Characters of context kept before the first mark.
constexpr size_t kLead = 40;
// Bytes of a field first searched for matches.
constexpr size_t kFirstLook = 4096;

bool wordCharAt(std::string_view s, size_t i, size_t& next) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size()), j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, j, n, c);
  next = static_cast<size_t>(j);
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

// Start of the code point before i.
size_t prevStart(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t j = static_cast<int32_t>(i);
  U8_BACK_1(p, 0, j);
  return static_cast<size_t>(j);
}

struct Span {
  size_t begin, end;
};

void appendEscaped(std::string& out, std::string_view s, bool& lastSpace) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size()), i = 0;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && (c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : u_isUWhiteSpace(c))) {
      if (!lastSpace) out.push_back(' ');
      lastSpace = true;
      continue;
    }
    lastSpace = false;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (c < 0 || (c < 0x20 && c != '\t')) {
          out += c < 0 ? "\xEF\xBF\xBD" : "";
        } else {
          out.append(s.substr(at, i - at));
        }
    }
  }
}

}  // namespace

std::string highlight(std::string_view text, const std::vector<std::string>& needles, size_t maxChars) {
  if (text.size() > kScanBytes) {
    size_t cut = kScanBytes;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  auto isAscii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  };
  // ASCII needles can only meet ASCII letters, so only those need lower-casing and the
  // offsets stay those of the text. That path also looks at a growing prefix only: the
  // excerpt shows the first matches, so the rest of a long body needn't be read.
  // Words are matched with their diacritics folded, as the index finds them.
  std::vector<std::string> folded;
  folded.reserve(needles.size());
  for (const std::string& n : needles) folded.push_back(foldDiacritics(n));
  bool asciiPath = isAscii(text);
  size_t maxNeedle = 0;
  for (const std::string& n : folded) maxNeedle = std::max(maxNeedle, n.size());

  std::string low;
  std::vector<uint32_t> back;
  std::vector<Span> marks;
  size_t start = 0, end = 0;
  for (size_t limit = std::min(text.size(), kFirstLook);; limit = std::min(text.size(), limit * 4)) {
    // Whole code points only.
    while (limit < text.size() && (static_cast<uint8_t>(text[limit]) & 0xC0) == 0x80) ++limit;
    // Lower-cased copy of text[0, limit) with, where lengths differ, a map back to the
    // original byte offsets.
    low.clear();
    back.clear();
    if (asciiPath) {
      low.assign(text.substr(0, limit));
      for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    } else {
      low.reserve(limit);
      back.reserve(limit + 1);
      const auto* p = reinterpret_cast<const uint8_t*>(text.data());
      int32_t n = static_cast<int32_t>(limit), i = 0;
      std::string one;
      while (i < n) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        size_t before = low.size();
        if (c < 0) {
          low.append(text.substr(at, i - at));
        } else {
          one.clear();
          appendLower(one, text.substr(at, i - at));
          const auto* q = reinterpret_cast<const uint8_t*>(one.data());
          int32_t m = static_cast<int32_t>(one.size()), j = 0;
          while (j < m) {
            UChar32 d;
            U8_NEXT(q, j, m, d);
            appendFolded(low, d);
          }
        }
        for (size_t k = before; k < low.size(); ++k) back.push_back(static_cast<uint32_t>(at));
      }
      back.push_back(static_cast<uint32_t>(limit));
    }
    auto orig = [&](size_t i) -> size_t { return back.empty() ? i : back[i]; };

    std::vector<Span> spans;
    for (const std::string& needle : folded) {
      if (needle.empty()) continue;
      size_t from = 0;
      while (from < low.size()) {
        const void* hit = memmem(low.data() + from, low.size() - from, needle.data(), needle.size());
        if (!hit) break;
        size_t pos = static_cast<const char*>(hit) - low.data();
        size_t b = orig(pos), e = orig(pos + needle.size());
        if (e <= b) e = b + 1;
        // Widen to the whole word around the occurrence.
        while (b > 0) {
          size_t ps = prevStart(text, b), nx;
          if (!wordCharAt(text, ps, nx)) break;
          b = ps;
        }
        size_t nx;
        while (e < text.size() && wordCharAt(text, e, nx)) e = nx;
        spans.push_back({b, e});
        // Continue after the word in the lower-cased text.
        size_t lowEnd = pos + needle.size();
        if (!back.empty()) {
          while (lowEnd < low.size() && back[lowEnd] < e) ++lowEnd;
        } else {
          lowEnd = std::max(lowEnd, e);
        }
        from = lowEnd;
      }
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    marks.clear();
    for (const Span& s : spans) {
      if (!marks.empty() && s.begin < marks.back().end) {
        marks.back().end = std::max(marks.back().end, s.end);
        continue;
      }
      marks.push_back(s);
    }
    // Words the index drops are not matches.
    std::erase_if(marks, [&](const Span& s) { return isStopWord(lowerCase(text.substr(s.begin, s.end - s.begin))); });
    if (marks.empty()) {
      if (limit >= text.size()) return {};
      continue;
    }

    // Window: a little context before the first mark, then about maxChars characters.
    start = marks.front().begin;
    for (size_t k = 0; k < kLead && start > 0; ++k) start = prevStart(text, start);
    if (start > 0) {
      size_t space = text.find_first_of(" \t\r\n", start);
      if (space != std::string_view::npos && space < marks.front().begin) start = space + 1;
    }
    end = start;
    size_t chars = 0;
    while (end < text.size() && chars < maxChars) {
      size_t nx;
      wordCharAt(text, end, nx);
      end = nx;
      ++chars;
    }
    for (const Span& m : marks)
      if (m.begin < end && m.end > end) end = m.end;
    if (end < text.size()) {
      size_t space = text.find_last_of(" \t\r\n", end);
      if (space != std::string_view::npos && space > start && space > marks.front().end) end = space;
    }
    // Every match that the window shows lies in what was read.
    if (limit >= text.size() || end + maxNeedle <= limit) break;
  }

  std::string out;
  out.reserve((end - start) + marks.size() * 13 + 8);
  bool lastSpace = true;
  if (start > 0) out += "…";
  size_t at = start;
  for (const Span& m : marks) {
    if (m.end <= start) continue;
    if (m.begin >= end) break;
    appendEscaped(out, text.substr(at, m.begin - at), lastSpace);
    out += "<mark>";
    appendEscaped(out, text.substr(m.begin, m.end - m.begin), lastSpace);
    out += "</mark>";
    at = m.end;
  }
  if (at < end) appendEscaped(out, text.substr(at, end - at), lastSpace);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (end < text.size()) out += "…";
  return out;
}

}  // namespace kestro::search
