// One HTML parse with gumbo, bounded in memory and work.
#pragma once

#include <memory>
#include <string_view>

#include <gumbo.h>

namespace kestro::mail::mime {

// Parses an HTML document into a tree that lives as long as this object. Every node comes
// from a private arena that is freed at once at the end (no node-by-node teardown, which in
// gumbo is recursive and would overflow the stack on deeply nested input). Some inputs make
// the HTML tree builder produce a number of nodes quadratic in their size; the arena stops
// the parse when it passes a budget proportional to the input, and ok() is then false.
class GumboDoc {
 public:
  explicit GumboDoc(std::string_view html);
  ~GumboDoc();
  GumboDoc(const GumboDoc&) = delete;
  GumboDoc& operator=(const GumboDoc&) = delete;

  bool ok() const { return output_ != nullptr; }
  // The document node; only when ok().
  const GumboNode* document() const { return output_->document; }

  struct Arena;  // defined in the .cc; public only so the C allocation hooks can name it

 private:
  std::unique_ptr<Arena> arena_;
  GumboOutput* output_ = nullptr;
};

// The lower-case tag name of an element (also for tags gumbo does not know).
std::string_view tagName(const GumboNode* element, std::string& scratch);

}  // namespace kestro::mail::mime
