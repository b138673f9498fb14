// Server responses as typed values, parsed from framed responses (reader.h) without I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mail/imap/reader.h"
#include "model/instant.h"
#include "model/result.h"

namespace kestro::mail::imap {

// A generic parenthesised value: atom, number, string (quoted or literal), NIL or list.
struct Value {
  enum class Kind { Atom, Number, String, Nil, List };
  Kind kind = Kind::Nil;
  std::string str;  // atom or string text
  uint64_t num = 0;
  std::vector<Value> items;

  bool isList() const { return kind == Kind::List; }
  bool isNil() const { return kind == Kind::Nil; }
  // Text of an atom, number or string; empty for NIL and lists.
  std::string text() const;
};

struct Address {
  std::string name, adl, mailbox, host;
};

// Subject and display names are decoded to UTF-8 by parseFetch, which knows the message's
// declared charset once the whole FETCH item list is read; envelopeFromValue leaves them as sent.
struct Envelope {
  model::Instant date;  // zero when absent or unreadable
  std::string subject;
  std::vector<Address> from, sender, replyTo, to, cc, bcc;
  std::string inReplyTo, messageID;
};

struct BodyStructure {
  bool multipart = false;
  std::string type, subtype;         // lower-cased
  std::vector<BodyStructure> parts;  // children of a multipart
  std::string disposition;           // as sent; empty when absent
  std::string charset;               // the charset parameter as sent; empty when absent
  bool embeddedMessage = false;      // message/rfc822 carrying its own structure
};

struct BodySection {
  std::string section;  // the text between the brackets, e.g. "" or "HEADER"
  std::optional<std::string> data;
};

struct FetchData {
  uint32_t seq = 0;
  std::optional<uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<model::Instant> internalDate;
  std::optional<int64_t> size;
  std::optional<Envelope> envelope;
  std::optional<BodyStructure> bodyStructure;
  std::vector<BodySection> bodies;
  std::optional<uint64_t> modseq;
};

struct ListData {
  std::vector<std::string> attrs;
  char delim = 0;
  std::string name;  // as sent (modified UTF-7 not decoded)
};

struct StatusData {
  std::string mailbox;  // as sent
  std::optional<int64_t> messages, unseen, uidNext, uidValidity, recent;
};

// "* OK/NO/BAD/BYE/PREAUTH [code] text" and tagged completions.
struct StatusResp {
  std::string status;  // upper case
  std::string code;    // the whole response code without brackets, or empty
  std::string text;
};

struct CapabilityData {
  std::vector<std::string> caps;  // upper case
};
struct ExistsData {
  uint32_t count = 0;
};
struct ExpungeData {
  uint32_t seq = 0;
};
struct RecentData {
  uint32_t count = 0;
};
struct FlagsData {
  std::vector<std::string> flags;
};
// "* SEARCH 2 5 9": the numbers found (UIDs for UID SEARCH).
struct SearchData {
  std::vector<uint32_t> nums;
};
// "* VANISHED (EARLIER) 4:7,9": UIDs no longer in the mailbox, as inclusive ranges (a set may
// span billions of UIDs, so it is never expanded).
struct VanishedData {
  bool earlier = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  bool contains(uint32_t uid) const;
};
// The first personal namespace of "* NAMESPACE": its prefix (e.g. "INBOX.") and delimiter (0: none).
struct NamespaceData {
  std::string prefix;
  char delim = 0;
  bool personal = false;  // false when the server gave no personal namespace (NIL)
};
struct OtherData {
  std::string keyword;
};

using UntaggedData = std::variant<StatusResp, CapabilityData, ExistsData, ExpungeData, RecentData, FetchData, ListData,
                                  StatusData, FlagsData, SearchData, VanishedData, NamespaceData, OtherData>;

struct Response {
  enum class Kind { Continuation, Tagged, Untagged };
  Kind kind = Kind::Untagged;
  std::string tag;    // tagged only
  StatusResp result;  // tagged completion; for a continuation, text holds its text
  UntaggedData data;  // untagged only
};

// Parses one framed response. Literals are moved out of raw.
Result<Response> parseResponse(RawResponse&& raw, const Limits& limits = {});

// Typed views used by the parsers and the tests.
Result<Envelope> envelopeFromValue(const Value& v);
Result<BodyStructure> bodyStructureFromValue(const Value& v, int depth = 0);

// The charset a message declares for its texts: that of its top-level Content-Type, else that
// of its first text part (not looking inside attached messages); empty when none.
std::string declaredCharset(const BodyStructure& b);

// Decodes the envelope's texts (raw 8-bit bytes in the declared charset, then RFC 2047 words).
void decodeEnvelopeTexts(Envelope& e, std::string_view charset);

// "17-Jul-1996 02:44:25 -0700" (INTERNALDATE) and RFC 5322 dates (ENVELOPE).
std::optional<model::Instant> parseInternalDate(std::string_view s);
std::optional<model::Instant> parseRfc5322Date(std::string_view s);

// Upper-cases ASCII letters.
std::string asciiUpper(std::string_view s);
std::string asciiLower(std::string_view s);

}  // namespace kestro::mail::imap
