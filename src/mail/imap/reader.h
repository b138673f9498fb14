// Framing of server responses: splits the byte stream into whole responses (a line, or several
// lines joined by literals). No I/O: the connection feeds bytes, the reader answers "need more",
// "a response is ready" or "error", keeping its place between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace kestro::mail::imap {

// One response as framed: the text without line ends, and its literals in order. litAt[i] is the
// offset in text just after the "{n}" that announced literals[i].
struct RawResponse {
  std::string text;
  std::vector<std::string> literals;
  std::vector<size_t> litAt;
};

struct Limits {
  size_t maxText = 1 << 20;            // text of one response, literals excluded
  uint64_t maxLiteral = 512ull << 20;  // one literal (a whole message)
  size_t maxLiterals = 1 << 16;        // literals in one response
  int maxDepth = 64;                   // nesting of parenthesised lists
};

class ResponseReader {
 public:
  explicit ResponseReader(Limits limits = {}) : limits_(limits) {}

  // Consumes bytes up to the end of the next response (or all of data when none completes).
  // Returns how many bytes were used. After an error the reader accepts nothing more.
  size_t feed(std::string_view data);

  bool ready() const { return ready_; }
  // The completed response; the reader then starts on the next one.
  RawResponse take();
  const std::optional<Error>& error() const { return error_; }

 private:
  bool endOfLine();
  void fail(std::string msg);

  Limits limits_;
  RawResponse cur_;
  std::string line_;          // the current text line, line end not yet seen
  uint64_t literalLeft_ = 0;  // bytes of the current literal still to come
  bool inLiteral_ = false;
  bool ready_ = false;
  std::optional<Error> error_;
};

}  // namespace kestro::mail::imap
