#include "search/term_list.h"

#include <cstring>
#include <mutex>

namespace kestro::search {

bool TermList::contains(std::string_view term) const {
  std::shared_lock lock(mu_);
  return set_.count(term) > 0;
}

void TermList::add(const std::vector<std::string_view>& terms) {
  std::vector<std::string_view> fresh;
  {
    std::shared_lock lock(mu_);
    for (auto t : terms)
      if (!t.empty() && t.size() < kChunk / 2 && t.find('\0') == std::string_view::npos && !set_.count(t))
        fresh.push_back(t);
  }
  if (fresh.empty()) return;
  std::unique_lock lock(mu_);
  for (auto t : fresh) addLocked(t);
}

void TermList::addLocked(std::string_view term) {
  if (set_.count(term)) return;
  if (chunks_.empty() || chunks_.back().used + term.size() + 1 > kChunk) {
    Chunk c;
    c.data = std::make_unique<char[]>(kChunk);
    c.data[0] = '\0';
    c.used = 1;
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  char* at = c.data.get() + c.used;
  std::memcpy(at, term.data(), term.size());
  at[term.size()] = '\0';
  c.used += term.size() + 1;
  set_.insert(std::string_view(at, term.size()));
}

std::vector<std::string_view> TermList::containing(std::string_view needle) const {
  std::vector<std::string_view> out;
  if (needle.empty()) return out;
  std::shared_lock lock(mu_);
  for (const Chunk& c : chunks_) {
    const char* base = c.data.get();
    const char* end = base + c.used;
    const char* p = base;
    while (p < end) {
      const void* hit = memmem(p, end - p, needle.data(), needle.size());
      if (!hit) break;
      const char* h = static_cast<const char*>(hit);
      const char* s = h;
      while (s > base && s[-1] != '\0') --s;
      const char* e = static_cast<const char*>(std::memchr(h, '\0', end - h));
      if (!e) e = end;
      out.emplace_back(s, e - s);
      p = e + 1;
    }
  }
  return out;
}

size_t TermList::size() const {
  std::shared_lock lock(mu_);
  return set_.size();
}

size_t TermList::bytes() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const Chunk& c : chunks_) n += c.used;
  return n;
}

}  // namespace kestro::search
