// Reading stored messages: MIME decoding, the body to show, attachments, snippet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "model/result.h"

namespace kestro::mail::mime {

struct Envelope;

// What the reader, the message list and the search index learn from one raw message.
struct ParsedMessage {
  std::string HTML;  // sanitised, ready for the reader
  std::string Text;  // plain-text body (a rendering of the HTML when there is no text part)
  std::vector<model::Attachment> Attachments;
  bool HasRemoteContent = false;  // the HTML, before sanitising, loads http(s) resources
  std::string Cc;                 // the Cc addresses as one display line
  std::string Snippet;            // at most 200 bytes of body text, whole UTF-8 characters
  bool HasAttach = false;
  // The header texts the message list shows, decoded as the synchronisation decodes the
  // server's envelope: Subject, the first From address and its display name, the To
  // addresses joined by ", ".
  std::string Subject, From, FromName, To;
};

// Decodes and sanitises one whole raw message. Fails only with "parse message: <cause>"
// when no message can be read at all; any other input gives a result.
Result<ParsedMessage> ParseRaw(std::string_view raw);

// What the search index and the message list learn from a message: the same Text, Snippet,
// attachment names and header texts as ParseRaw, without sanitising the HTML or decoding
// attachments (the reader does that when the message is shown).
struct IndexedMessage {
  std::string Text;
  std::string Snippet;
  std::vector<std::string> AttachmentNames;
  std::string Subject, From, FromName, To;
};
Result<IndexedMessage> ParseForIndex(std::string_view raw);

struct AttachmentData {
  std::string Filename;  // "attachment" when the part has no name
  std::string ContentType;
  std::string Content;  // decoded bytes
};

// The attachment at index (the position in ParseRaw's Attachments) of a raw message, or
// "parse message: ..." / "attachment index %d out of range (%d attachments)".
Result<AttachmentData> AttachmentBytes(std::string_view raw, int64_t index);

// The email policy's output for preWrap(text), computed directly: the wrapper and escaped
// text pass the policy unchanged except for what the HTML parser does to text (CR LF and CR
// read as LF, NUL dropped, one newline right after <pre> dropped). Equal to
// emailPolicy().Sanitize(preWrap(text)) for every UTF-8 text (a test holds it to that).
std::string sanitizedPreWrap(std::string_view text);
std::string preWrap(std::string_view text);

// Replaces "cid:<id>" references in html by data URLs built from the envelope's inline and
// other parts (exact, case-sensitive ids; "cid:" in any case).
std::string inlineCIDImages(std::string_view html, const Envelope& env);

// A header's addresses as "Name <addr>" or "addr", joined by ", "; empty when none.
std::string addrLine(const Envelope& env, const char* header);

// Up to 200 bytes of one-line preview from the text body, or from the sanitised HTML when the
// text body is only white space.
std::string snippet(std::string_view text, std::string_view sanitisedHTML);

}  // namespace kestro::mail::mime
