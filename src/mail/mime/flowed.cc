#include "mail/mime/flowed.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace kestro::mail::mime {
namespace {

// Room for the quote marks (at most 64), stuffing and the soft-break space within 998 octets.
constexpr size_t kMaxContentBytes = 900;

size_t columnsOf(UChar32 c) {
  if (c < 0) return 1;
  int8_t cat = u_charType(c);
  if (cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_FORMAT_CHAR) return 0;
  int w = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return w == U_EA_WIDE || w == U_EA_FULLWIDTH ? 2 : 1;
}

icu::BreakIterator* lineBreaker() {
  thread_local std::unique_ptr<icu::BreakIterator> bi = [] {
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st)) b.reset();
    return b;
  }();
  return bi.get();
}

// Byte offsets after which the text may be broken, ascending, ending with its size.
std::vector<size_t> breakOpportunities(std::string_view s) {
  std::vector<size_t> out;
  icu::BreakIterator* bi = lineBreaker();
  UErrorCode st = U_ZERO_ERROR;
  UText* ut = bi ? utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &st) : nullptr;
  if (bi && ut && U_SUCCESS(st)) {
    bi->setText(ut, st);
    utext_close(ut);
    if (U_SUCCESS(st)) {
      bi->first();
      for (int32_t b = bi->next(); b != icu::BreakIterator::DONE; b = bi->next()) out.push_back(static_cast<size_t>(b));
    }
  } else if (ut) {
    utext_close(ut);
  }
  if (out.empty()) {
    // Without the rules: after each run of spaces.
    for (size_t i = 0; i + 1 < s.size(); ++i)
      if (s[i] == ' ' && s[i + 1] != ' ') out.push_back(i + 1);
  }
  if (out.empty() || out.back() != s.size()) out.push_back(s.size());
  return out;
}

// The longest prefix of at most max bytes that ends on a character boundary (at least one
// character).
size_t cutAt(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  if (n == 0) {
    n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  }
  return n;
}

void writeLine(std::string& out, const std::string& quote, std::string_view seg, bool soft) {
  out += quote;
  if (quote.empty()) {
    if (!seg.empty() && (seg.front() == ' ' || seg.front() == '>' || seg.starts_with("From "))) out.push_back(' ');
  } else if (!seg.empty()) {
    out.push_back(' ');
  }
  out.append(seg);
  if (soft) out.push_back(' ');
  out.push_back('\n');
}

}  // namespace

size_t textColumns(std::string_view s) {
  size_t cols = 0;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    cols += columnsOf(c);
  }
  return cols;
}

std::string flowText(const std::vector<TextLine>& lines, size_t width) {
  std::string out;
  for (const TextLine& line : lines) {
    const std::string quote(static_cast<size_t>(line.depth), '>');
    std::string_view text = line.text;
    const size_t prefix = quote.empty() ? 0 : quote.size() + 1;
    const size_t room = width > prefix ? width - prefix : 0;
    if (text.size() <= kMaxContentBytes && textColumns(text) <= room) {
      writeLine(out, quote, text, false);
      continue;
    }
    // A soft line also carries its break space.
    const size_t avail = std::max<size_t>(room > 0 ? room - 1 : 0, 20);
    const std::vector<size_t> breaks = breakOpportunities(text);
    size_t start = 0;
    size_t k = 0;  // first candidate break after start
    while (start < text.size()) {
      while (k < breaks.size() && breaks[k] <= start) ++k;
      // The farthest break whose line fits, counting columns piece by piece.
      size_t fit = 0, cols = 0, prev = start;
      for (size_t j = k; j < breaks.size(); ++j) {
        cols += textColumns(text.substr(prev, breaks[j] - prev));
        prev = breaks[j];
        if (breaks[j] - start > kMaxContentBytes || cols > avail) break;
        fit = breaks[j];
      }
      if (fit == 0) {
        // Nothing fits: the next run goes whole unless it is too long for a mail line.
        fit = k < breaks.size() ? breaks[k] : text.size();
        if (fit - start > kMaxContentBytes) fit = start + cutAt(text.substr(start), kMaxContentBytes);
      }
      writeLine(out, quote, text.substr(start, fit - start), fit < text.size());
      start = fit;
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace kestro::mail::mime
