// Excerpts of a stored field with the matched words marked, built from the stored text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::search {

// Marks with <mark>…</mark> every word of text that contains one of needles (lower-case),
// except stop words, and cuts an excerpt of about maxChars characters around the first
// marks. The excerpt is HTML-escaped (safe as element content and in quoted attributes) and
// valid UTF-8; runs of white space become one blank; "…" shows a cut. Returns "" when nothing
// is marked.
std::string highlight(std::string_view text, const std::vector<std::string>& needles, size_t maxChars = 200);

}  // namespace kestro::search
