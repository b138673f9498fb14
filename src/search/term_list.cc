/*
 * Keeps a growing set of terms in fixed chunks of memory and finds them by exact value or by
 * substring. An open-addressing table of pointers into the chunks answers exact lookups, while
 * containing() searches the chunks themselves. Lookups share the lock and a change takes it alone;
 * the methods ending in Locked, and grow and rehash, rely on a caller that already holds it.
 */
#include "search/term_list.h"

#include <cstring>
#include <functional>
#include <mutex>

namespace kestro::search {

uint32_t TermList::hashOf(std::string_view term) {
  uint64_t h = std::hash<std::string_view>{}(term);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// The probe ends because the table is kept at most half full, so a free slot always turns up; on
// an empty table the mask would wrap round, hence the check in containsLocked.
size_t TermList::slotOf(std::string_view term, uint32_t hash) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.data || (s.hash == hash && s.size == term.size() && std::memcmp(s.data, term.data(), term.size()) == 0))
      return i;
  }
}

bool TermList::containsLocked(std::string_view term, uint32_t hash) const {
  return !slots_.empty() && slots_[slotOf(term, hash)].data != nullptr;
}

bool TermList::contains(std::string_view term) const {
  uint32_t h = hashOf(term);
  std::shared_lock lock(mu_);
  return containsLocked(term, h);
}

void TermList::add(const std::vector<std::string_view>& terms) {
  struct Fresh {
    std::string_view term;
    uint32_t hash;
  };
  std::vector<Fresh> fresh;
  {
    std::shared_lock lock(mu_);
    for (auto t : terms) {
      // A term must fit a fresh chunk together with its two '\0' bytes, and a '\0' inside it would
      // read as the end of a term in containing().
      if (t.empty() || t.size() >= kChunk / 2 || t.find('\0') != std::string_view::npos) continue;
      uint32_t h = hashOf(t);
      if (!containsLocked(t, h)) fresh.push_back({t, h});
    }
  }
  if (fresh.empty()) return;
  std::unique_lock lock(mu_);
  // The lock was released in between, so another thread may have added some of these, and the
  // input may repeat a term; addLocked looks again and skips both.
  for (const Fresh& f : fresh) addLocked(f.term, f.hash);
}

void TermList::addLocked(std::string_view term, uint32_t hash) {
  // With 1024 slots the 512th term still fits (512 * 2 = 1024), while the 513th doubles the table
  // first. Growing has to come before slotOf, whose index would not survive it.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  size_t at = slotOf(term, hash);
  if (slots_[at].data) return;
  if (chunks_.empty() || chunks_.back().used + term.size() + 1 > kChunk) {
    Chunk c;
    c.data = std::make_unique<char[]>(kChunk);
    c.data[0] = '\0';
    c.used = 1;
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  char* p = c.data.get() + c.used;
  std::memcpy(p, term.data(), term.size());
  p[term.size()] = '\0';
  c.used += term.size() + 1;
  slots_[at] = {p, static_cast<uint32_t>(term.size()), hash};
  ++count_;
}

void TermList::grow() {
  rehash(slots_.empty() ? 1024 : slots_.size() * 2);
}

void TermList::reserve(size_t n) {
  std::unique_lock lock(mu_);
  size_t want = slots_.empty() ? 1024 : slots_.size();
  while ((count_ + n) * 2 > want) want *= 2;
  if (want > slots_.size()) rehash(want);
}

void TermList::rehash(size_t slots) {
  std::vector<Slot> old(slots);
  old.swap(slots_);
  size_t mask = slots_.size() - 1;
  // The held terms are distinct, so a free slot is all that is looked for, without comparing text.
  // Only the slots move; the text stays where it is, which keeps earlier views valid.
  for (const Slot& s : old) {
    if (!s.data) continue;
    size_t i = s.hash & mask;
    while (slots_[i].data) i = (i + 1) & mask;
    slots_[i] = s;
  }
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
      // Going on after the term's end lists it once however often needle occurs in it. In
      // "\0cat\0catalog\0" the needle "at" hits at 2, walks back to 1 and gives "cat", then goes
      // on from 5 and gives "catalog".
      p = e + 1;
    }
  }
  return out;
}

std::string TermList::packed() const {
  std::shared_lock lock(mu_);
  std::string out;
  size_t n = 0;
  for (const Chunk& c : chunks_) n += c.used - 1;
  out.reserve(n);
  // Each chunk starts with the '\0' before its first term.
  for (const Chunk& c : chunks_) out.append(c.data.get() + 1, c.used - 1);
  return out;
}

size_t TermList::size() const {
  std::shared_lock lock(mu_);
  return count_;
}

size_t TermList::bytes() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const Chunk& c : chunks_) n += c.used;
  return n;
}

}  // namespace kestro::search
