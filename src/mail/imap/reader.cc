/*
 * Cuts the server's byte stream into whole responses. feed() collects text up to a line end, and
 * endOfLine() decides whether the response is complete or a literal follows, whose bytes are then
 * copied without being looked at. A finished response blocks feed() until take() removes it, so
 * the caller must feed the unused bytes again. An error is final, and the limits bound what a
 * server can make the reader store.
 */
#include "mail/imap/reader.h"

#include <algorithm>
#include <cstring>

namespace kestro::mail::imap {

namespace {

// The literal announced at the end of a line: "{123}", "{123+}" or "~{123}". nullopt when the
// line does not end with one; -1 when it ends with a broken or oversized count.
std::optional<int64_t> trailingLiteral(std::string_view line, uint64_t max) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication so that a long row of digits cannot overflow n; the exact
    // limit is checked after the loop.
    if (n > (max + 9) / 10) return -1;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > max) return -1;
  return static_cast<int64_t>(n);
}

}  // namespace

void ResponseReader::fail(std::string msg) {
  error_ = Error("malformed server response: " + msg);
  line_.clear();
  cur_ = {};
}

RawResponse ResponseReader::take() {
  ready_ = false;
  RawResponse out = std::move(cur_);
  cur_ = {};
  return out;
}

bool ResponseReader::endOfLine() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (cur_.text.size() + line_.size() > limits_.maxText) {
    fail("line too long");
    return false;
  }
  auto lit = trailingLiteral(line_, limits_.maxLiteral);
  cur_.text += line_;
  line_.clear();
  if (!lit) {
    ready_ = true;
    return true;
  }
  if (*lit < 0) {
    fail("literal too large");
    return false;
  }
  if (cur_.literals.size() >= limits_.maxLiterals) {
    fail("too many literals");
    return false;
  }
  // Records where the announcement ends, which lets the parser match each literal to its place in
  // the text.
  cur_.litAt.push_back(cur_.text.size());
  cur_.literals.emplace_back();
  // Reserve what is announced, but never trust a hostile count with a huge allocation.
  cur_.literals.back().reserve(static_cast<size_t>(std::min<int64_t>(*lit, 16 << 20)));
  literalLeft_ = static_cast<uint64_t>(*lit);
  // "{0}" has no bytes to wait for, so reading goes straight on with the text. ready_ stays false
  // either way, because the response continues on the next line.
  inLiteral_ = literalLeft_ > 0;
  return true;
}

size_t ResponseReader::feed(std::string_view data) {
  if (error_ || ready_) return 0;
  size_t used = 0;
  while (used < data.size() && !ready_) {
    if (inLiteral_) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(literalLeft_, data.size() - used));
      cur_.literals.back().append(data.data() + used, n);
      used += n;
      literalLeft_ -= n;
      if (literalLeft_ == 0) inLiteral_ = false;
      continue;
    }
    std::string_view rest = data.substr(used);
    size_t nl = rest.find('\n');
    std::string_view chunk = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    if (std::memchr(chunk.data(), '\0', chunk.size()) != nullptr) {
      fail("NUL byte in a line");
      return used;
    }
    // Checked before the line end arrives, so an endless line cannot grow the buffer. The one
    // extra byte leaves room for a '\r', which endOfLine() strips before its exact check.
    if (cur_.text.size() + line_.size() + chunk.size() > limits_.maxText + 1) {
      fail("line too long");
      return used;
    }
    line_.append(chunk);
    if (nl == std::string_view::npos) {
      used = data.size();
      break;
    }
    used += nl + 1;
    if (!endOfLine()) return used;
  }
  return used;
}

}  // namespace kestro::mail::imap
