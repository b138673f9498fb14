/*
 * Turns one framed response into typed data. parseResponse looks at the start of the line: '+' is
 * a continuation, '*' leads to parseUntagged, and anything else is the tag of a finished command.
 * All parsers share one Cursor, which moves forward through the text and takes the literals in the
 * order the reader recorded them. Nested data such as ENVELOPE and BODYSTRUCTURE is first read
 * into a generic Value tree and then converted. Malformed input comes back as an error, except for
 * a few lenient spots such as envelope dates.
 */
#include "mail/imap/response.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "mail/mime/charset.h"
#include "mail/mime/encoded_words.h"
#include "model/instant.h"

namespace kestro::mail::imap {

// Changes ASCII letters alone, whatever the locale, so UTF-8 bytes in names pass untouched and
// keywords compare the same everywhere.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// NIL and lists give an empty string, so callers that must tell NIL from "" have to look at kind.
std::string Value::text() const {
  switch (kind) {
    case Kind::Atom:
    case Kind::String:
      return str;
    case Kind::Number:
      return std::to_string(num);
    default:
      return {};
  }
}

namespace {

Error bad(std::string what) {
  return Error("malformed server response: " + std::move(what));
}

// Reads one framed response token by token; literals are taken in order where announced.
class Cursor {
 public:
  // Keeps references, so the response and the limits must outlive the cursor. Literals are moved
  // out of the response, which is therefore spent after parsing.
  Cursor(RawResponse& r, const Limits& lim) : r_(r), lim_(lim) {}

  bool atEnd() const { return pos_ >= r_.text.size(); }
  // Gives '\0' at the end of the text; the reader refuses NUL bytes in lines, so the value cannot
  // be mistaken for real input.
  char peek() const { return atEnd() ? '\0' : r_.text[pos_]; }
  bool consume(char c) {
    if (peek() != c || atEnd()) return false;
    ++pos_;
    return true;
  }
  // On a mismatch the position stays where it was, and the error reports that offset.
  Status expect(char c) {
    if (consume(c)) return {};
    return bad(std::string("expected '") + c + "' at offset " + std::to_string(pos_));
  }
  std::string rest() {
    std::string out = r_.text.substr(std::min(pos_, r_.text.size()));
    pos_ = r_.text.size();
    return out;
  }
  size_t pos() const { return pos_; }
  // The view points into the response text and must be copied if it is to outlive it.
  std::string_view textFrom(size_t from) const { return std::string_view(r_.text).substr(from, pos_ - from); }
  void skipSpaces() {
    while (peek() == ' ') ++pos_;
  }

  // A backslash is allowed, so \Seen reads as one atom. Brackets end an atom, which makes
  // BODY[TEXT] stop after BODY and leaves the section to parseFetch.
  static bool atomChar(char c) {
    return c != ' ' && c != '(' && c != ')' && c != '"' && c != '{' && c != ']' && c != '[' &&
           static_cast<unsigned char>(c) > 0x1f && c != 0x7f;
  }

  // An atom; with brackets=true a "[...]" part (as in BODY[HEADER]) stays inside.
  Result<std::string> atom() {
    size_t start = pos_;
    while (!atEnd() && atomChar(peek())) ++pos_;
    if (pos_ == start) return bad("expected an atom at offset " + std::to_string(pos_));
    return r_.text.substr(start, pos_ - start);
  }

  Result<uint64_t> number() {
    size_t start = pos_;
    uint64_t n = 0;
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
      // Stops before the multiplication could overflow. The bound is slightly strict: the largest
      // number accepted is 18446744073709551609, six below the 64-bit maximum.
      if (n > (UINT64_MAX - 9) / 10) return bad("number too large");
      n = n * 10 + static_cast<uint64_t>(peek() - '0');
      ++pos_;
    }
    if (pos_ == start) return bad("expected a number at offset " + std::to_string(pos_));
    return n;
  }

  Result<uint32_t> number32() {
    auto n = number();
    if (!n) return n.error();
    if (*n > UINT32_MAX) return bad("number out of range: " + std::to_string(*n));
    return static_cast<uint32_t>(*n);
  }

  Result<std::string> quoted() {
    KESTRO_TRY_STATUS(expect('"'));
    std::string out;
    for (;;) {
      if (atEnd()) return bad("unterminated quoted string");
      char c = r_.text[pos_++];
      if (c == '"') return out;
      // A backslash makes the next character literal, so an escaped quote does not end the string.
      if (c == '\\') {
        if (atEnd()) return bad("unterminated quoted string");
        c = r_.text[pos_++];
      }
      out.push_back(c);
    }
  }

  Result<std::string> literal() {
    consume('~');
    KESTRO_TRY_STATUS(expect('{'));
    auto n = number();
    if (!n) return n.error();
    consume('+');
    KESTRO_TRY_STATUS(expect('}'));
    // The position just after "{n}" must be the one the reader noted for the next literal. A "{5}"
    // in the middle of a line has no such entry and is refused.
    if (next_ >= r_.literals.size() || r_.litAt[next_] != pos_) return bad("literal not at a line end");
    std::string out = std::move(r_.literals[next_]);
    ++next_;
    // The count in the text is compared with the bytes really held, in case the two ever disagree.
    if (out.size() != *n) return bad("literal of the wrong size");
    return out;
  }

  bool atString() const { return peek() == '"' || peek() == '{' || peek() == '~'; }

  Result<std::string> string() { return peek() == '"' ? quoted() : literal(); }

  // Keeps NIL, an empty optional, apart from "", which is a present but empty string.
  Result<std::optional<std::string>> nstring() {
    if (atString()) {
      auto s = string();
      if (!s) return s.error();
      return std::optional<std::string>(std::move(*s));
    }
    auto a = atom();
    if (!a) return a.error();
    if (asciiUpper(*a) != "NIL") return bad("expected a string or NIL, got " + *a);
    return std::optional<std::string>();
  }

  Result<std::string> astring() {
    if (atString()) return string();
    return atom();
  }

  // Reads any item, calling itself for lists. depth counts the nesting, so a server sending
  // endless parentheses meets an error instead of exhausting the stack.
  Result<Value> value(int depth) {
    if (depth > lim_.maxDepth) return bad("nesting too deep");
    Value v;
    char c = peek();
    if (atEnd()) return bad("unexpected end of response");
    if (c == '(') {
      ++pos_;
      v.kind = Value::Kind::List;
      skipSpaces();
      while (!consume(')')) {
        if (atEnd()) return bad("unbalanced parentheses");
        auto item = value(depth + 1);
        if (!item) return item.error();
        v.items.push_back(std::move(*item));
        // Parts of a multipart body structure follow each other without a space.
        if (peek() != ')' && peek() != '(' && !consume(' '))
          return bad("expected ' ' or ')' at offset " + std::to_string(pos_));
      }
      return v;
    }
    if (atString()) {
      auto s = string();
      if (!s) return s.error();
      v.kind = Value::Kind::String;
      v.str = std::move(*s);
      return v;
    }
    if (c >= '0' && c <= '9') {
      size_t save = pos_;
      auto n = number();
      // Digits count as a number just when the atom ends with them. For 7BIT the digit 7 is
      // followed by B, so the position is restored and the whole is read as an atom.
      if (n && (atEnd() || !atomChar(peek()))) {
        v.kind = Value::Kind::Number;
        v.num = *n;
        return v;
      }
      pos_ = save;
    }
    auto a = atom();
    if (!a) return a.error();
    // v has not been touched at this point, so its initial kind stands for NIL.
    if (asciiUpper(*a) == "NIL") return v;
    v.kind = Value::Kind::Atom;
    v.str = std::move(*a);
    return v;
  }

  // A list of atoms, e.g. flags or mailbox attributes.
  Result<std::vector<std::string>> atomList() {
    KESTRO_TRY_STATUS(expect('('));
    std::vector<std::string> out;
    skipSpaces();
    while (!consume(')')) {
      if (atEnd()) return bad("unbalanced parentheses");
      auto a = atom();
      if (!a) return a.error();
      out.push_back(std::move(*a));
      if (peek() != ')' && !consume(' ')) return bad("expected ' ' or ')' in a list");
    }
    return out;
  }

 private:
  RawResponse& r_;
  const Limits& lim_;
  // pos_ is the offset in the text and next_ the index of the next unused literal. Both just move
  // forward, apart from the step back in value().
  size_t pos_ = 0;
  size_t next_ = 0;
};

// Splits off the bracketed code: "[UIDVALIDITY 7] ok" gives the code UIDVALIDITY 7 and the text
// ok. Without a closing bracket the whole stays as text.
StatusResp respText(Cursor& c, std::string status) {
  StatusResp s;
  s.status = std::move(status);
  c.skipSpaces();
  std::string rest = c.rest();
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close != std::string::npos) {
      s.code = rest.substr(1, close - 1);
      rest.erase(0, close + 1);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    }
  }
  s.text = std::move(rest);
  return s;
}

// Reads the name and value pairs of one FETCH in whatever order the server sends them. Fields that
// were not sent stay unset, so callers must test each before use.
Result<FetchData> parseFetch(Cursor& c, uint32_t seq, const Limits& lim) {
  FetchData f;
  f.seq = seq;
  KESTRO_TRY_STATUS(c.expect('('));
  c.skipSpaces();
  while (!c.consume(')')) {
    if (c.atEnd()) return bad("unbalanced parentheses in FETCH");
    size_t start = c.pos();
    auto nameR = c.atom();
    if (!nameR) return nameR.error();
    std::string name = asciiUpper(*nameR);
    std::string section;
    bool hasSection = false;
    if (c.peek() == '[') {
      hasSection = true;
      c.consume('[');
      size_t s0 = c.pos();
      // A ']' within a quoted name or parentheses does not end the section, as in
      // BODY[HEADER.FIELDS ("a]b")].
      int depth = 0;
      bool inQuote = false;
      for (;;) {
        if (c.atEnd()) return bad("unterminated section in FETCH");
        char ch = c.peek();
        if (inQuote) {
          if (ch == '\\')
            c.consume(ch);
          else if (ch == '"')
            inQuote = false;
        } else if (ch == '"') {
          inQuote = true;
        } else if (ch == '(') {
          if (++depth > lim.maxDepth) return bad("nesting too deep");
        } else if (ch == ')') {
          --depth;
        } else if (ch == ']' && depth <= 0) {
          break;
        }
        c.consume(ch);
      }
      section = std::string(c.textFrom(s0));
      c.consume(']');
      // The origin of a partial fetch, such as <0>, is checked for form and then dropped.
      if (c.consume('<')) {
        auto n = c.number();
        if (!n) return n.error();
        KESTRO_TRY_STATUS(c.expect('>'));
      }
    }
    (void)start;
    KESTRO_TRY_STATUS(c.expect(' '));
    // BODY with a section is content; BODY without one falls through to the structure branch
    // below.
    if (hasSection && (name == "BODY" || name == "BINARY" || name == "RFC822")) {
      auto d = c.nstring();
      if (!d) return d.error();
      f.bodies.push_back(BodySection{section, std::move(*d)});
    } else if (name == "RFC822" || name == "RFC822.TEXT" || name == "RFC822.HEADER") {
      auto d = c.nstring();
      if (!d) return d.error();
      // The older names are mapped to sections: RFC822 becomes the empty section, like BODY[], and
      // RFC822.TEXT loses its first seven characters to become TEXT.
      f.bodies.push_back(BodySection{name == "RFC822" ? "" : name.substr(7), std::move(*d)});
    } else if (name == "UID") {
      auto n = c.number();
      if (!n) return n.error();
      // Zero is not a valid UID in IMAP, and larger values would be cut by the cast.
      if (*n == 0 || *n > UINT32_MAX) return bad("invalid UID " + std::to_string(*n));
      f.uid = static_cast<uint32_t>(*n);
    } else if (name == "FLAGS") {
      auto l = c.atomList();
      if (!l) return l.error();
      f.flags = std::move(*l);
    } else if (name == "RFC822.SIZE") {
      auto n = c.number();
      if (!n) return n.error();
      if (*n > static_cast<uint64_t>(INT64_MAX)) return bad("size out of range");
      f.size = static_cast<int64_t>(*n);
    } else if (name == "INTERNALDATE") {
      auto s = c.nstring();
      if (!s) return s.error();
      // NIL leaves the date unset, but a date that is present and unreadable fails the whole
      // response.
      if (*s) {
        auto d = parseInternalDate(**s);
        if (!d) return bad("unreadable INTERNALDATE " + **s);
        f.internalDate = *d;
      }
    } else if (name == "ENVELOPE") {
      auto v = c.value(0);
      if (!v) return v.error();
      auto e = envelopeFromValue(*v);
      if (!e) return e.error();
      f.envelope = std::move(*e);
    } else if (name == "BODYSTRUCTURE" || name == "BODY") {
      auto v = c.value(0);
      if (!v) return v.error();
      auto b = bodyStructureFromValue(*v);
      if (!b) return b.error();
      f.bodyStructure = std::move(*b);
    } else if (name == "MODSEQ") {
      KESTRO_TRY_STATUS(c.expect('('));
      auto n = c.number();
      if (!n) return n.error();
      KESTRO_TRY_STATUS(c.expect(')'));
      f.modseq = *n;
    } else {
      auto v = c.value(0);  // an item we do not use (X-GM-...)
      if (!v) return v.error();
    }
    if (c.peek() != ')' && !c.consume(' ')) return bad("expected ' ' or ')' in FETCH");
  }
  // Done after the loop because BODYSTRUCTURE may follow ENVELOPE, and its declared charset is
  // passed on for decoding the header texts.
  if (f.envelope) decodeEnvelopeTexts(*f.envelope, f.bodyStructure ? declaredCharset(*f.bodyStructure) : "");
  return f;
}

// Reads attributes, delimiter and name, as in (\HasNoChildren) "/" Work. A NIL delimiter leaves
// delim at its initial value, and the name is kept as sent, with no UTF-7 decoding here.
Result<ListData> parseList(Cursor& c) {
  ListData l;
  auto attrs = c.atomList();
  if (!attrs) return attrs.error();
  l.attrs = std::move(*attrs);
  KESTRO_TRY_STATUS(c.expect(' '));
  auto d = c.nstring();
  if (!d) return d.error();
  if (*d) {
    if ((*d)->size() != 1) return bad("hierarchy delimiter of more than one character");
    l.delim = (**d)[0];
  }
  KESTRO_TRY_STATUS(c.expect(' '));
  auto name = c.astring();
  if (!name) return name.error();
  l.name = std::move(*name);
  return l;  // extended data (CHILDINFO, OLDNAME) is not used
}

Result<StatusData> parseStatus(Cursor& c) {
  StatusData s;
  auto name = c.astring();
  if (!name) return name.error();
  s.mailbox = std::move(*name);
  KESTRO_TRY_STATUS(c.expect(' '));
  c.skipSpaces();
  KESTRO_TRY_STATUS(c.expect('('));
  c.skipSpaces();
  while (!c.consume(')')) {
    if (c.atEnd()) return bad("unbalanced parentheses in STATUS");
    auto key = c.atom();
    if (!key) return key.error();
    KESTRO_TRY_STATUS(c.expect(' '));
    auto n = c.number();
    if (!n) return n.error();
    // The counts are stored as signed 64-bit values, so larger ones are refused before the cast.
    if (*n > static_cast<uint64_t>(INT64_MAX)) return bad("STATUS count out of range");
    auto v = static_cast<int64_t>(*n);
    // A key that is not known here is skipped together with its number.
    std::string k = asciiUpper(*key);
    if (k == "MESSAGES")
      s.messages = v;
    else if (k == "UNSEEN")
      s.unseen = v;
    else if (k == "UIDNEXT")
      s.uidNext = v;
    else if (k == "UIDVALIDITY")
      s.uidValidity = v;
    else if (k == "RECENT")
      s.recent = v;
    if (c.peek() != ')' && !c.consume(' ')) return bad("expected ' ' or ')' in STATUS");
  }
  return s;
}

// Messages counts and events start with a number, as in "23 EXISTS", and the rest with a keyword.
// An unknown keyword gives OtherData and its remaining text is left unread, which parseResponse
// accepts.
Result<UntaggedData> parseUntagged(Cursor& c, const Limits& lim) {
  if (c.peek() >= '0' && c.peek() <= '9') {
    auto n = c.number32();
    if (!n) return n.error();
    KESTRO_TRY_STATUS(c.expect(' '));
    auto kw = c.atom();
    if (!kw) return kw.error();
    std::string k = asciiUpper(*kw);
    if (k == "EXISTS") return UntaggedData(ExistsData{*n});
    if (k == "RECENT") return UntaggedData(RecentData{*n});
    if (k == "EXPUNGE") return UntaggedData(ExpungeData{*n});
    if (k == "FETCH") {
      KESTRO_TRY_STATUS(c.expect(' '));
      auto f = parseFetch(c, *n, lim);
      if (!f) return f.error();
      return UntaggedData(std::move(*f));
    }
    return UntaggedData(OtherData{k});
  }
  auto kw = c.atom();
  if (!kw) return kw.error();
  std::string k = asciiUpper(*kw);
  if (k == "OK" || k == "NO" || k == "BAD" || k == "BYE" || k == "PREAUTH") return UntaggedData(respText(c, k));
  if (k == "CAPABILITY") {
    CapabilityData cap;
    std::string rest = c.rest();
    size_t i = 0;
    while (i < rest.size()) {
      size_t j = rest.find(' ', i);
      if (j == std::string::npos) j = rest.size();
      // Capabilities are stored in upper case so that lookups need one spelling; doubled spaces
      // yield no empty entries.
      if (j > i) cap.caps.push_back(asciiUpper(rest.substr(i, j - i)));
      i = j + 1;
    }
    return UntaggedData(std::move(cap));
  }
  if (k == "LIST" || k == "LSUB") {
    KESTRO_TRY_STATUS(c.expect(' '));
    auto l = parseList(c);
    if (!l) return l.error();
    return UntaggedData(std::move(*l));
  }
  if (k == "STATUS") {
    KESTRO_TRY_STATUS(c.expect(' '));
    auto s = parseStatus(c);
    if (!s) return s.error();
    return UntaggedData(std::move(*s));
  }
  if (k == "FLAGS") {
    KESTRO_TRY_STATUS(c.expect(' '));
    auto l = c.atomList();
    if (!l) return l.error();
    return UntaggedData(FlagsData{std::move(*l)});
  }
  if (k == "SEARCH") {
    SearchData d;
    // A bare SEARCH without numbers is valid and means that nothing matched.
    while (c.consume(' ')) {
      if (c.peek() == '(') break;  // "(MODSEQ n)" after the numbers
      auto n = c.number32();
      if (!n) return n.error();
      d.nums.push_back(*n);
    }
    return UntaggedData(std::move(d));
  }
  if (k == "NAMESPACE") {
    NamespaceData d;
    KESTRO_TRY_STATUS(c.expect(' '));
    auto v = c.value(0);
    if (!v) return v.error();
    // v is the list of personal namespaces and its first entry a prefix and delimiter pair:
    // (("INBOX." ".")) gives INBOX. and '.'. Further personal namespaces are ignored, and NIL
    // leaves personal unset.
    if (v->isList() && !v->items.empty() && v->items[0].isList() && v->items[0].items.size() >= 2) {
      const auto& first = v->items[0].items;
      d.personal = true;
      d.prefix = first[0].text();
      std::string delim = first[1].text();
      // A NIL delimiter has empty text and becomes 0, which callers take as unknown.
      d.delim = delim.empty() ? 0 : delim[0];
    }
    c.rest();  // the other users' and the shared namespaces are of no use here
    return UntaggedData(std::move(d));
  }
  if (k == "VANISHED") {
    VanishedData d;
    KESTRO_TRY_STATUS(c.expect(' '));
    if (c.peek() == '(') {
      auto tag = c.atomList();
      if (!tag) return tag.error();
      for (const auto& t : *tag) d.earlier = d.earlier || asciiUpper(t) == "EARLIER";
      KESTRO_TRY_STATUS(c.expect(' '));
    }
    for (;;) {
      auto lo = c.number32();
      if (!lo) return lo.error();
      uint32_t hi = *lo;
      if (c.consume(':')) {
        auto h = c.number32();
        if (!h) return h.error();
        hi = *h;
      }
      // The ends of a range may come in either order, so 116:43 is stored as 43 to 116. A single
      // UID becomes a range of one, and contains() relies on the low end coming first.
      d.ranges.emplace_back(std::min(*lo, hi), std::max(*lo, hi));
      if (!c.consume(',')) break;
    }
    return UntaggedData(std::move(d));
  }
  return UntaggedData(OtherData{k});
}

std::string nstr(const Value& v) {
  return v.isNil() ? std::string() : v.text();
}

// NIL is an empty list. An address must have exactly four fields, and one bad address fails the
// entire envelope.
Result<std::vector<Address>> addressList(const Value& v) {
  std::vector<Address> out;
  if (v.isNil()) return out;
  if (!v.isList()) return bad("address list expected in ENVELOPE");
  for (const Value& a : v.items) {
    if (!a.isList() || a.items.size() != 4) return bad("address of the wrong form in ENVELOPE");
    out.push_back(Address{nstr(a.items[0]), nstr(a.items[1]), nstr(a.items[2]), nstr(a.items[3])});
  }
  return out;
}

// Extension fields at the end of a body structure are optional, so a missing one gives nullptr
// instead of an access past the end.
const Value* at(const Value& v, size_t i) {
  return i < v.items.size() ? &v.items[i] : nullptr;
}

}  // namespace

// Takes the ten fields in their fixed order: date, subject, six address lists, In-Reply-To and
// Message-ID. The texts stay as the server sent them until decodeEnvelopeTexts runs.
Result<Envelope> envelopeFromValue(const Value& v) {
  if (!v.isList() || v.items.size() < 10) return bad("ENVELOPE of the wrong form");
  Envelope e;
  // Senders write dates in many broken ways, so an unreadable one leaves the field unset and the
  // message is still usable.
  if (auto d = parseRfc5322Date(nstr(v.items[0]))) e.date = *d;
  e.subject = nstr(v.items[1]);
  // The order must match items 2 to 7 of the envelope, since the loop pairs them by position.
  std::vector<Address>* lists[] = {&e.from, &e.sender, &e.replyTo, &e.to, &e.cc, &e.bcc};
  for (size_t i = 0; i < 6; ++i) {
    auto l = addressList(v.items[2 + i]);
    if (!l) return l.error();
    *lists[i] = std::move(*l);
  }
  e.inReplyTo = nstr(v.items[8]);
  e.messageID = nstr(v.items[9]);
  return e;
}

// Subject and display names go through full header decoding, whereas mailbox and host just have
// their bytes brought to UTF-8.
void decodeEnvelopeTexts(Envelope& e, std::string_view charset) {
  e.subject = mime::decodeHeaderText(e.subject, charset);
  for (auto* list : {&e.from, &e.sender, &e.replyTo, &e.to, &e.cc, &e.bcc}) {
    for (Address& a : *list) {
      a.name = mime::decodeHeaderText(a.name, charset);
      a.mailbox = mime::headerBytesToUTF8(a.mailbox, charset);
      a.host = mime::headerBytesToUTF8(a.host, charset);
    }
  }
}

namespace {

// Searches depth first and returns a pointer into b, valid as long as b is.
const BodyStructure* firstTextPart(const BodyStructure& b) {
  if (!b.multipart) return b.type == "text" ? &b : nullptr;
  for (const auto& p : b.parts)
    if (const BodyStructure* t = firstTextPart(p)) return t;
  return nullptr;
}

// The value of a parameter in a body parameter list ("NAME" "value" ...), name in any case.
std::string parameter(const Value* params, std::string_view name) {
  if (!params || !params->isList()) return {};
  // Steps over name and value pairs; a last name without a value is ignored. The name argument
  // must be lower case, as just the list's side is lowered.
  for (size_t i = 0; i + 1 < params->items.size(); i += 2)
    if (asciiLower(params->items[i].text()) == name) return params->items[i + 1].text();
  return {};
}

}  // namespace

bool VanishedData::contains(uint32_t uid) const {
  for (const auto& [lo, hi] : ranges)
    if (uid >= lo && uid <= hi) return true;
  return false;
}

std::string declaredCharset(const BodyStructure& b) {
  // A charset on the part itself wins over that of the first text part below it; the result is
  // empty when neither declares one.
  if (!b.charset.empty()) return b.charset;
  const BodyStructure* t = firstTextPart(b);
  return t ? t->charset : std::string();
}

// Converts a body structure, calling itself for each child of a multipart; depth limits that
// recursion. Types and subtypes are lowered for comparison, while the disposition keeps the
// server's case.
Result<BodyStructure> bodyStructureFromValue(const Value& v, int depth) {
  if (depth > 64) return bad("body structure nested too deep");
  if (!v.isList() || v.items.empty()) return bad("BODYSTRUCTURE of the wrong form");
  BodyStructure b;
  auto disposition = [&](const Value* d) {
    // A missing or NIL disposition is passed over, leaving the field as it was. Otherwise the
    // first item of the list is the type, such as attachment.
    if (d && d->isList() && !d->items.empty() && !d->items[0].isList()) b.disposition = d->items[0].text();
  };
  // A part that starts with a list is a multipart: the children come first, then the subtype. With
  // two children the subtype is item 2, the parameters item 3 and the disposition item 4.
  if (v.items[0].isList()) {
    b.multipart = true;
    b.type = "multipart";
    size_t i = 0;
    while (i < v.items.size() && v.items[i].isList()) {
      auto child = bodyStructureFromValue(v.items[i], depth + 1);
      if (!child) return child.error();
      b.parts.push_back(std::move(*child));
      ++i;
    }
    if (i < v.items.size()) b.subtype = asciiLower(v.items[i].text());
    b.charset = parameter(at(v, i + 1), "charset");
    // extension data: parameters, then disposition
    disposition(at(v, i + 2));
    return b;
  }
  if (v.items.size() < 7) return bad("BODYSTRUCTURE part with too few fields");
  b.type = asciiLower(v.items[0].text());
  b.subtype = asciiLower(v.items[1].text());
  b.charset = parameter(&v.items[2], "charset");
  // ext is the index of the MD5 field. The seven basic fields put it at 7; a text part adds a line
  // count, which moves it to 8, and an embedded message adds envelope, structure and line count,
  // which moves it to 10.
  size_t ext = 7;
  if (b.type == "text") {
    ext = 8;
  } else if (b.type == "message" && (b.subtype == "rfc822" || b.subtype == "global") && v.items.size() >= 10 &&
             v.items[8].isList()) {
    b.embeddedMessage = true;  // its structure is not walked for attachments
    ext = 10;
  }
  // extension data: MD5, then disposition
  disposition(at(v, ext + 1));
  return b;
}

// Consumes the raw response, whose literals are moved into the result.
Result<Response> parseResponse(RawResponse&& raw, const Limits& limits) {
  Cursor c(raw, limits);
  Response r;
  if (c.consume('+')) {
    r.kind = Response::Kind::Continuation;
    c.consume(' ');
    r.result.text = c.rest();
    return r;
  }
  if (c.consume('*')) {
    KESTRO_TRY_STATUS(c.expect(' '));
    r.kind = Response::Kind::Untagged;
    auto d = parseUntagged(c, limits);
    if (!d) return d.error();
    // These kinds are read to their last character, so anything left over means the line was
    // misread. The others may leave data behind, such as the extended fields of LIST.
    bool strict = std::holds_alternative<FetchData>(*d) || std::holds_alternative<ExistsData>(*d) ||
                  std::holds_alternative<ExpungeData>(*d) || std::holds_alternative<StatusData>(*d);
    c.skipSpaces();
    if (strict && !c.atEnd()) return bad("unexpected data after the response");
    r.data = std::move(*d);
    return r;
  }
  auto tag = c.atom();
  if (!tag) return tag.error();
  r.kind = Response::Kind::Tagged;
  r.tag = std::move(*tag);
  KESTRO_TRY_STATUS(c.expect(' '));
  auto st = c.atom();
  if (!st) return st.error();
  std::string s = asciiUpper(*st);
  // After a tag just these three are valid; BYE and PREAUTH come untagged.
  if (s != "OK" && s != "NO" && s != "BAD") return bad("tagged response with status " + s);
  r.result = respText(c, s);
  return r;
}

// ---- dates ----

namespace {

// Compares the first three letters in any case, so September and SEP both give 9; 0 means no
// month.
int monthIndex(std::string_view m) {
  static constexpr std::array<const char*, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  if (m.size() < 3) return 0;
  std::string l = asciiLower(m.substr(0, 3));
  for (size_t i = 0; i < names.size(); ++i)
    if (l == names[i]) return static_cast<int>(i) + 1;
  return 0;
}

// A small reader over date text. lit() and num() return false without moving when nothing matches,
// which lets callers try optional parts.
struct Scan {
  std::string_view s;
  size_t p = 0;
  // Skips blanks and comments, which may nest: in "(a (b) c)" the depth goes 1, 2, 1, 0. An
  // unclosed comment runs to the end of the text.
  void ws() {
    for (;;) {
      while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
      if (p < s.size() && s[p] == '(') {  // comment
        int depth = 0;
        while (p < s.size()) {
          if (s[p] == '(')
            ++depth;
          else if (s[p] == ')' && --depth == 0) {
            ++p;
            break;
          }
          ++p;
        }
        continue;
      }
      break;
    }
  }
  // The digit limit keeps n from overflowing; out is set to 0 when no digit is found.
  bool num(int& out, int maxDigits) {
    size_t start = p;
    int n = 0;
    while (p < s.size() && p - start < static_cast<size_t>(maxDigits) && s[p] >= '0' && s[p] <= '9')
      n = n * 10 + (s[p++] - '0');
    out = n;
    return p > start;
  }
  std::string_view word() {
    size_t start = p;
    while (p < s.size() && std::isalpha(static_cast<unsigned char>(s[p]))) ++p;
    return s.substr(start, p - start);
  }
  bool lit(char c) {
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  }
};

std::optional<model::Instant> build(int y, int mo, int d, int h, int mi, int sec, int offsetSec) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60 || y < 1 || y > 9999) return std::nullopt;
  // A leap second is moved back to 59, so it stays within its own minute.
  if (sec == 60) sec = 59;
  // The fields are local time, so the offset is subtracted to get UTC: 01:00 at +0200 is 23:00 of
  // the day before. The offset is still passed on with the instant.
  int64_t t = model::daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
              mi * 60 + sec - offsetSec;
  return model::Instant::fromUnix(t, 0, offsetSec);
}

}  // namespace

std::optional<model::Instant> parseInternalDate(std::string_view s) {
  Scan sc{s};
  // One-digit days are padded with a space in this format, as in " 1-Jul-2024 09:05:00 +0300".
  sc.ws();
  int d, y, h, mi, sec, z;
  if (!sc.num(d, 2) || !sc.lit('-')) return std::nullopt;
  int mo = monthIndex(sc.word());
  if (!mo || !sc.lit('-') || !sc.num(y, 4) || !sc.lit(' ')) return std::nullopt;
  if (!sc.num(h, 2) || !sc.lit(':') || !sc.num(mi, 2) || !sc.lit(':') || !sc.num(sec, 2) || !sc.lit(' '))
    return std::nullopt;
  bool neg = false;
  if (sc.lit('-'))
    neg = true;
  else if (!sc.lit('+'))
    return std::nullopt;
  if (!sc.num(z, 4)) return std::nullopt;
  // The zone is read as one number and split: 0330 gives 330, then 3 hours and 30 minutes, 12600
  // seconds.
  int off = (z / 100 * 3600 + z % 100 * 60) * (neg ? -1 : 1);
  return build(y, mo, d, h, mi, sec, off);
}

// Accepts looser forms than the standard's own: the day name, its comma, the seconds and the zone
// may be missing, and dashes may stand between day, month and year.
std::optional<model::Instant> parseRfc5322Date(std::string_view s) {
  Scan sc{s};
  sc.ws();
  // optional day name
  size_t save = sc.p;
  std::string_view w = sc.word();
  if (!w.empty()) {
    sc.ws();
    // Without a comma the position goes back to just after the word, so "Mon 1 Jul 2024" reads
    // like "Mon, 1 Jul 2024".
    if (!sc.lit(',')) sc.p = save + w.size();
    sc.ws();
  } else {
    sc.p = save;
  }
  int d, y, h, mi, sec = 0;
  if (!sc.num(d, 2)) return std::nullopt;
  sc.ws();
  sc.lit('-');
  int mo = monthIndex(sc.word());
  if (!mo) return std::nullopt;
  sc.ws();
  sc.lit('-');
  size_t ys = sc.p;
  if (!sc.num(y, 4)) return std::nullopt;
  // Short years follow the mail standard: 24 becomes 2024, 97 becomes 1997, and the three-digit
  // 124 becomes 2024.
  if (sc.p - ys <= 2)
    y += y < 50 ? 2000 : 1900;
  else if (sc.p - ys == 3)
    y += 1900;
  sc.ws();
  if (!sc.num(h, 2) || !sc.lit(':') || !sc.num(mi, 2)) return std::nullopt;
  if (sc.lit(':') && !sc.num(sec, 2)) return std::nullopt;
  sc.ws();
  int off = 0;
  if (sc.p < s.size() && (s[sc.p] == '+' || s[sc.p] == '-')) {
    bool neg = s[sc.p] == '-';
    ++sc.p;
    int z;
    size_t zs = sc.p;
    // Just a zone of four digits is used; with fewer, the time is taken as UTC.
    if (sc.num(z, 4) && sc.p - zs == 4) off = (z / 100 * 3600 + z % 100 * 60) * (neg ? -1 : 1);
  } else {
    std::string zone = asciiUpper(sc.word());
    // The named zones are the North American ones from the mail standard, in hours from UTC. Other
    // names, GMT among them, and a missing zone leave the offset at 0.
    static const std::pair<const char*, int> zones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                                        {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    for (auto& [n, o] : zones)
      if (zone == n) off = o * 3600;
  }
  return build(y, mo, d, h, mi, sec, off);
}

}  // namespace kestro::mail::imap
