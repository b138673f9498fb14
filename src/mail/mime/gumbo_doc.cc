#include "mail/mime/gumbo_doc.h"

#include <time.h>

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
  size_t calls = 0;
  double cpuDeadline = 0;  // thread CPU seconds
  std::jmp_buf overBudget;

  ~Arena() {
    for (char* c : chunks) std::free(c);
  }
};

namespace {

constexpr size_t kFirstChunk = 8 * 1024;
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kAlign = 16;
// Memory the tree may take: a fixed floor plus a multiple of the input. Ordinary mail needs
// a few times its size; the pathological inputs grow without bound.
constexpr size_t kBudgetFloor = 32u << 20;
constexpr size_t kBudgetPerByte = 48;
constexpr size_t kBudgetCeiling = 768u << 20;
// Some shapes (tens of thousands of unclosed elements) make the tree builder's scope checks
// quadratic without allocating much. Every node allocates, so the allocator also watches the
// thread's CPU time: a floor plus an allowance per megabyte, far above what real mail needs.
constexpr double kCpuFloorSec = 1.0;
constexpr double kCpuPerMBSec = 1.0;
constexpr unsigned kClockEvery = 256;

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void* arenaAlloc(void* userdata, size_t size) {
  auto* a = static_cast<GumboDoc::Arena*>(userdata);
  size = (size + kAlign - 1) & ~(kAlign - 1);
  a->used += size;
  // Leaves gumbo (plain C, holding nothing but arena memory) for GumboDoc's constructor.
  if (a->used > a->budget) std::longjmp(a->overBudget, 1);
  if (++a->calls % kClockEvery == 0 && threadCPUSeconds() > a->cpuDeadline) std::longjmp(a->overBudget, 1);
  if (size > a->left) {
    // Chunks grow from small (most documents are small) up to kChunk.
    size_t grow = kFirstChunk << (a->chunks.size() < 5 ? a->chunks.size() : 5);
    size_t chunk = grow < kChunk ? grow : kChunk;
    size_t n = size > chunk ? size : chunk;
    char* c = static_cast<char*>(std::malloc(n));
    if (!c) std::longjmp(a->overBudget, 1);
    a->chunks.push_back(c);
    if (size > chunk) return c;  // a big block of its own; keep filling the current chunk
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
  arena_->cpuDeadline = threadCPUSeconds() + kCpuFloorSec + kCpuPerMBSec * static_cast<double>(html.size()) / (1 << 20);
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
