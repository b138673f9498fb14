// Writing outgoing messages: MIME structure, headers and encodings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/records.h"
#include "model/result.h"

namespace kestro::mail::mime {

// One image pulled out of the composer's HTML.
struct inlineImg {
  std::string cid;       // "img<n>.kestro"
  std::string ctype;     // media type, lower case
  std::string filename;  // "image<n>.<ext>"
  std::string data;      // decoded bytes
};

// Builds one outgoing message with CRLF line ends:
// multipart/mixed [ multipart/related type="text/html" [ alternative, images... ] or the
// alternative itself ] + attachments, where the alternative is text/plain (textAlternative of
// the HTML, format=flowed; delsp=yes) then text/html, both utf-8 quoted-printable. Top-level fields in this order:
// Content-Type, MIME-Version, Subject, Bcc, Cc, To (each only when not empty), From, Date.
// Errors: "to: <cause>" for an unreadable To, "attachment <name>: <cause>" for content that
// is not base64. Unreadable Cc and Bcc are left out.
Result<std::string> BuildMIME(const model::Account& account, const model::ComposeMessage& msg);

// Replaces every src="data:<type>;base64,<payload>" whose payload decodes by
// src="cid:img<n>.kestro" and returns the rewritten HTML with the images in order.
std::pair<std::string, std::vector<inlineImg>> extractDataImages(std::string_view html);

// The plain-text alternative of the HTML: its text rendering (renderHTMLLines) in the
// format=flowed form with DelSp=yes (flowText), LF line ends.
std::string textAlternative(std::string_view html);

// Builds multipart bodies part by part; boundaries are 60 random hex digits.
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string& out);
  const std::string& boundary() const { return boundary_; }
  // Starts a part: the delimiter and the given header lines (each "Name: value\r\n"),
  // then the empty line. The part's body is appended to out() afterwards.
  void startPart(const std::vector<std::string>& headerLines);
  void close();
  std::string& out() { return out_; }

 private:
  std::string& out_;
  std::string boundary_;
  bool first_ = true;
};

// `writeTextPart`: a part of media type mediaType; charset utf-8 and the given further
// parameters (each "; name=value"), quoted-printable.
Status writeTextPart(MultipartWriter& w, std::string_view mediaType, std::string_view text,
                     std::string_view moreParams = {});

// 30 bytes from the kernel's cryptographic random source as 60 lower-case hex digits.
std::string randomBoundary();

}  // namespace kestro::mail::mime
