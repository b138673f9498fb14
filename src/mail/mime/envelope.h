// A raw message decoded into the pieces the program uses (internal to this folder).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace kestro::mail::mime {

// Which parts get their decoded content: all of them, or only the text parts that may be the
// body (attachment and inline parts keep their names and types but no bytes), which spares
// decoding what a reader of the text alone never looks at. Then the HTML body is left empty
// when there is a text part and no image part it could reference.
enum class Contents { All, BodyTextOnly };

struct MimePart {
  std::string filename;     // as the part names it; empty when it has none
  std::string contentType;  // "type/subtype", lower case
  std::string contentID;    // without angle brackets, percent-escapes decoded
  std::string content;      // decoded bytes
};

// The decoded message. Which leaf part goes where:
// - text/plain and text/html parts that are neither marked as attachment nor named are the
//   body: every such text/plain part, in order, joined by a line break, is Text; the first
//   such text/html part is HTML (later ones are "other" parts);
// - a part marked as attachment or carrying a file name is an attachment, unless it is an
//   image whose content id the HTML refers to with "cid:" (then it is inline); an attached
//   message (message/rfc822) is always an attachment;
// - any other part with a content id or an inline disposition is inline; the rest is "other".
// Text and HTML are UTF-8 with LF line ends. When the message has HTML and no text, Text is a
// rendering of the HTML.
struct Envelope {
  std::string text, html;
  // The charset the message declares for its texts: its top-level Content-Type's, else its
  // first text part's; raw 8-bit header bytes are read in it (see headerBytesToUTF8).
  std::string charset;
  std::vector<MimePart> attachments, inlines, others;

  // Display names and addresses of one header's address list (groups flattened); an empty
  // list when the header is missing or unreadable.
  struct Address {
    std::string name, addr;
  };
  std::vector<Address> addresses(const char* header) const;
  // The decoded text of one top-level header (Subject), UTF-8; empty when missing.
  std::string headerText(const char* header) const;

  Envelope();
  ~Envelope();
  Envelope(Envelope&&) noexcept;
  Envelope& operator=(Envelope&&) noexcept;

 private:
  friend Result<Envelope> readEnvelope(std::string_view raw, Contents contents);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses a whole raw message; the error is the parser's (without the "parse message" prefix).
Result<Envelope> readEnvelope(std::string_view raw, Contents contents = Contents::All);

}  // namespace kestro::mail::mime
