/*
 * Compiles the fixed regular expressions with PCRE2 and runs them over byte strings. replace is
 * built on findAll, which returns offsets and views into the subject, so the subject must outlive
 * the matches. Each search makes its own match data and only reads the compiled code, which lets
 * threads share the static patterns.
 */
#include "mail/mime/patterns.h"

// Must precede pcre2.h, which takes its function names from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>

namespace kestro::mail::mime {
namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

}  // namespace

Pattern::Pattern(const char* expr) {
  int err = 0;
  PCRE2_SIZE off = 0;
  // NO_UTF_CHECK at match time would be unsafe on arbitrary bytes, so UTF mode stays off:
  // every pattern here is ASCII and matches bytes.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
  if (!code) std::abort();  // the patterns are fixed; a failure is a programming error
  // The result is ignored because matching falls back to PCRE2's interpreter when JIT is
  // unavailable.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Pattern::~Pattern() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Pattern::search(std::string_view subject) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(code, nullptr));
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
  // No match and a matching error are both negative, so either reads as false.
  return rc >= 0;
}

std::vector<Pattern::Match> Pattern::findAll(std::string_view subject) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(code, nullptr));
  std::vector<Match> out;
  size_t start = 0;
  while (start <= subject.size()) {
    int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md.get(), nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    Match m;
    m.begin = ov[0];
    m.end = ov[1];
    for (int g = 1; g < rc; ++g) {
      if (ov[2 * g] == PCRE2_UNSET)
        m.groups.emplace_back();
      else
        m.groups.push_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    out.push_back(std::move(m));
    // An empty match moves on one byte, or the same position would match for ever: 3..3 restarts
    // at 4.
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  return out;
}

std::string Pattern::replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const {
  std::string out;
  size_t last = 0;
  for (const Match& m : findAll(subject)) {
    // With "a cid:x b" the match is 2..7: "a " is copied, fn's result follows, and " b" is added
    // after the loop.
    out.append(subject.substr(last, m.begin - last));
    out += fn(m);
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

// Function-local statics: built on first use, thread-safe, then only read.
const Pattern& remoteRefPattern() {
  static const Pattern p(R"((?i)(?:src|background)\s*=\s*["']?https?://|url\(\s*["']?https?://)");
  return p;
}

const Pattern& cidRefPattern() {
  // The id ends at a quote, closing bracket, white space or >, so url(cid:a1) gives a1 in group 1.
  static const Pattern p(R"((?i)cid:([^"')\s>]+))");
  return p;
}

const Pattern& dataImagePattern() {
  static const Pattern p(R"((?i)src\s*=\s*["']data:([a-z0-9.+/-]+);base64,([^"']+)["'])");
  return p;
}

}  // namespace kestro::mail::mime
