#include "mail/mime/gumbo_doc.h"

#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestro::mail::mime {

struct GumboDoc::Arena {
  std::vector<char*> chunks;
  char* cur = nullptr;
  size_t left = 0;
  size_t used = 0;
  size_t budget = 0;
  std::jmp_buf overBudget;

  ~Arena() {
    for (char* c : chunks) std::free(c);
  }
};

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kAlign = 16;
// Memory the tree may take: a fixed floor plus a multiple of the input. Ordinary mail needs
// a few times its size; the pathological inputs grow without bound.
constexpr size_t kBudgetFloor = 32u << 20;
constexpr size_t kBudgetPerByte = 48;
constexpr size_t kBudgetCeiling = 768u << 20;

void* arenaAlloc(void* userdata, size_t size) {
  auto* a = static_cast<GumboDoc::Arena*>(userdata);
  size = (size + kAlign - 1) & ~(kAlign - 1);
  a->used += size;
  // Leaves gumbo (plain C, holding nothing but arena memory) for GumboDoc's constructor.
  if (a->used > a->budget) std::longjmp(a->overBudget, 1);
  if (size > a->left) {
    size_t n = size > kChunk ? size : kChunk;
    char* c = static_cast<char*>(std::malloc(n));
    if (!c) std::longjmp(a->overBudget, 1);
    a->chunks.push_back(c);
    if (size > kChunk) return c;  // a big block of its own; keep filling the current chunk
    a->cur = c;
    a->left = n;
  }
  void* p = a->cur;
  a->cur += size;
  a->left -= size;
  return p;
}

void arenaFree(void*, void*) {}

GumboOutput* parseInArena(GumboDoc::Arena* arena, const GumboOptions* opts, const char* data, size_t len) {
  if (setjmp(arena->overBudget) != 0) return nullptr;
  return gumbo_parse_with_options(opts, data, len);
}

}  // namespace

GumboDoc::GumboDoc(std::string_view html) : arena_(std::make_unique<Arena>()) {
  arena_->chunks.reserve(64);
  size_t budget = kBudgetFloor + html.size() * kBudgetPerByte;
  arena_->budget = budget < kBudgetCeiling ? budget : kBudgetCeiling;
  GumboOptions opts = kGumboDefaultOptions;
  opts.allocator = arenaAlloc;
  opts.deallocator = arenaFree;
  opts.userdata = arena_.get();
  opts.max_errors = 0;  // parse errors are not used; recording them costs time and memory
  output_ = parseInArena(arena_.get(), &opts, html.data(), html.size());
}

GumboDoc::~GumboDoc() = default;  // the arena frees the whole tree

std::string_view tagName(const GumboNode* element, std::string& scratch) {
  const GumboElement& el = element->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  scratch.assign(piece.data ? piece.data : "", piece.data ? piece.length : 0);
  for (char& c : scratch)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scratch;
}

}  // namespace kestro::mail::mime
