// The fixed regular expressions of message parsing and composition, compiled once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::mail::mime {

// A compiled PCRE2 pattern (UTF mode, JIT when available). Immutable after construction, so
// one instance may be used from any number of threads at once.
class Pattern {
 public:
  struct Match {
    size_t begin = 0, end = 0;             // whole match
    std::vector<std::string_view> groups;  // capture groups 1..n (empty when unset)
  };

  explicit Pattern(const char* expr);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool search(std::string_view subject) const;
  // Every non-overlapping match from left to right.
  std::vector<Match> findAll(std::string_view subject) const;
  // Replaces each match by what fn returns for it.
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

// An src or background attribute, or a CSS url( ), that loads from http(s).
const Pattern& remoteRefPattern();
// "cid:" + content id (group 1).
const Pattern& cidRefPattern();
// src="data:<type>;base64,<payload>" (group 1 the type, group 2 the payload).
const Pattern& dataImagePattern();

}  // namespace kestro::mail::mime
