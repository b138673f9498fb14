/*
 * Parses a raw message with GMime and sorts its parts into body text, HTML, attachments, inline
 * parts and others. readEnvelope lets collect flatten the MIME tree into a list of leaves and then
 * works through that list in a fixed order: the message charset, the file names that depend on it,
 * the bodies that depend on the names, the images the HTML refers to, and last the sorting, which
 * moves the parts out. The GMime message stays alive inside the Envelope, so addresses and
 * headerText can read headers later, using the charset found during the parse.
 */
#include "mail/mime/envelope.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <set>

#include "mail/mime/addresses.h"
#include "mail/mime/charset.h"
#include "mail/mime/encoded_words.h"
#include "mail/mime/html_text.h"
#include "mail/mime/init.h"
#include "mail/mime/patterns.h"
#include "mail/mime/text.h"
#include "model/percent.h"

namespace kestro::mail::mime {
namespace {

// Deeper structures are not walked further: no real message needs them and the walk must
// stay bounded on hostile input.
constexpr int kMaxDepth = 64;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GStr = std::unique_ptr<char, GFree>;

// Gives back one GObject reference, so it fits objects this code has created, not pointers
// borrowed from the message.
template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trimAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

std::string crlfToLF(std::string s) {
  if (s.find('\r') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string streamBytes(GMimeStream* mem) {
  // The array belongs to the stream, so its bytes are copied out before the caller lets the stream
  // go.
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  if (!arr || arr->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// Writing the data wrapper undoes the transfer encoding (base64, quoted-printable) but not the
// charset, which toUTF8 handles later for bodies. Missing content and a failed write both give an
// empty string.
std::string decodedContent(GMimePart* part) {
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  if (!w) return {};
  std::unique_ptr<GMimeStream, Unref<GMimeStream>> mem(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(w, mem.get()) < 0) return {};
  return streamBytes(mem.get());
}

std::string messageBytes(GMimeMessagePart* mp) {
  GMimeMessage* m = g_mime_message_part_get_message(mp);
  if (!m) return {};
  std::unique_ptr<GMimeStream, Unref<GMimeStream>> mem(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, mem.get()) < 0) return {};
  return streamBytes(mem.get());
}

// A header's value as it stands in the message, unfolded and trimmed; empty when missing.
std::string rawHeader(GMimeObject* obj, const char* name) {
  GMimeHeaderList* hl = g_mime_object_get_header_list(obj);
  GMimeHeader* h = hl ? g_mime_header_list_get_header(hl, name) : nullptr;
  const char* v = h ? g_mime_header_get_raw_value(h) : nullptr;
  if (!v) return {};
  std::string out;
  // Dropping only CR and LF unfolds the value, because the blank that starts a continuation line
  // stays: "a\r\n b" becomes "a b".
  for (const char* p = v; *p; ++p)
    if (*p != '\r' && *p != '\n') out.push_back(*p);
  size_t b = out.find_first_not_of(" \t"), e = out.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

bool has8bit(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// The file name of a part whose Content-Disposition or Content-Type carries raw 8-bit bytes:
// GMime guesses their charset without knowing the message's, so the header is read again
// after the bytes have been turned into UTF-8 the way all header texts are.
std::string filenameFrom8bit(GMimeObject* obj, std::string_view charset) {
  // The filename in Content-Disposition is preferred to the name in Content-Type. An empty result
  // means that nothing was gained here, and the caller keeps the name GMime found.
  std::string cd = rawHeader(obj, "Content-Disposition");
  if (has8bit(cd)) {
    std::string text = headerBytesToUTF8(cd, charset);
    std::unique_ptr<GMimeContentDisposition, Unref<GMimeContentDisposition>> d(
        g_mime_content_disposition_parse(nullptr, text.c_str()));
    const char* fn = d ? g_mime_content_disposition_get_parameter(d.get(), "filename") : nullptr;
    if (fn && *fn) return fn;
  }
  std::string ct = rawHeader(obj, "Content-Type");
  if (has8bit(ct)) {
    std::string text = headerBytesToUTF8(ct, charset);
    std::unique_ptr<GMimeContentType, Unref<GMimeContentType>> t(g_mime_content_type_parse(nullptr, text.c_str()));
    const char* fn = t ? g_mime_content_type_get_parameter(t.get(), "name") : nullptr;
    if (fn && *fn) return fn;
  }
  return {};
}

struct Leaf {
  GMimeObject* object = nullptr;  // owned by the message
  MimePart part;
  bool attachmentDisposition = false;
  bool inlineDisposition = false;
  bool message = false;  // message/rfc822
  std::string charset;
};

// Walks depth first, so leaves stand in message order; that order decides how plain texts are
// joined and which HTML part counts as the first. With textOnly, parts are still listed with type,
// name and ID, but only possible bodies get their content decoded.
void collect(GMimeObject* obj, int depth, bool textOnly, std::vector<Leaf>& leaves) {
  if (!obj || depth > kMaxDepth) return;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) collect(g_mime_multipart_get_part(mp, i), depth + 1, textOnly, leaves);
    return;
  }
  Leaf leaf;
  leaf.object = obj;
  if (GMimeContentType* ct = g_mime_object_get_content_type(obj)) {
    GStr mt(g_mime_content_type_get_mime_type(ct));
    if (mt) leaf.part.contentType = lowerASCII(mt.get());
    if (const char* cs = g_mime_content_type_get_parameter(ct, "charset")) leaf.charset = cs;
  }
  if (GMimeContentDisposition* cd = g_mime_object_get_content_disposition(obj)) {
    leaf.attachmentDisposition = g_mime_content_disposition_is_attachment(cd);
    const char* d = g_mime_content_disposition_get_disposition(cd);
    leaf.inlineDisposition = d && g_ascii_strcasecmp(d, "inline") == 0;
  }
  if (const char* cid = g_mime_object_get_content_id(obj)) leaf.part.contentID = model::percentDecode(trimAngles(cid));
  // An enclosed message is one leaf and is not walked into, so its texts do not mix with the outer
  // body.
  if (GMIME_IS_MESSAGE_PART(obj)) {
    leaf.message = true;
    if (const char* fn = g_mime_object_get_content_disposition_parameter(obj, "filename")) leaf.part.filename = fn;
    if (!textOnly) leaf.part.content = messageBytes(GMIME_MESSAGE_PART(obj));
  } else if (GMIME_IS_PART(obj)) {
    GMimePart* part = GMIME_PART(obj);
    if (const char* fn = g_mime_part_get_filename(part)) leaf.part.filename = fn;
    // Must accept at least what isBodyText accepts; otherwise a body chosen later would have no
    // content in textOnly mode. File names added afterwards by filenameFrom8bit can only rule
    // candidates out.
    const bool maybeBody = !leaf.attachmentDisposition && leaf.part.filename.empty() &&
                           (leaf.part.contentType == "text/plain" || leaf.part.contentType == "text/html");
    if (!textOnly || maybeBody) leaf.part.content = decodedContent(part);
  } else {
    return;
  }
  leaves.push_back(std::move(leaf));
}

// A file name is enough to keep a text part out of the body, even without an attachment
// disposition.
bool isBodyText(const Leaf& l) {
  return !l.message && !l.attachmentDisposition && l.part.filename.empty() &&
         (l.part.contentType == "text/plain" || l.part.contentType == "text/html");
}

}  // namespace

struct Envelope::Impl {
  GMimeMessage* message = nullptr;
  ~Impl() {
    if (message) g_object_unref(message);
  }
};

Envelope::Envelope() = default;
Envelope::~Envelope() = default;
Envelope::Envelope(Envelope&&) noexcept = default;
Envelope& Envelope::operator=(Envelope&&) noexcept = default;

std::vector<Envelope::Address> Envelope::addresses(const char* header) const {
  std::vector<Address> out;
  if (!impl_ || !impl_->message) return out;
  // The bytes become UTF-8 before GMime parses them, so the message's own charset is used and
  // GMime has none to guess.
  std::string value = headerBytesToUTF8(rawHeader(GMIME_OBJECT(impl_->message), header), charset);
  if (value.empty() || tooDeepForGMime(value)) return out;
  std::unique_ptr<InternetAddressList, Unref<InternetAddressList>> list(
      internet_address_list_parse(nullptr, value.c_str()));
  if (!list) return out;
  // Groups are flattened into their members, one level (group members cannot be groups).
  auto add = [&out](InternetAddress* a) {
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return;
    const char* name = internet_address_get_name(a);
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    // An encoded word that claims UTF-8 but is not can still leave bad bytes.
    out.push_back({headerBytesToUTF8(name ? name : "", ""), headerBytesToUTF8(addr ? addr : "", "")});
  };
  int n = internet_address_list_length(list.get());
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list.get(), i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      // The member list is borrowed from the group, so it must not be unreferenced here.
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
      int m = members ? internet_address_list_length(members) : 0;
      for (int j = 0; j < m; ++j) add(internet_address_list_get_address(members, j));
    } else {
      add(a);
    }
  }
  return out;
}

std::string Envelope::headerText(const char* header) const {
  if (!impl_ || !impl_->message) return {};
  return decodeHeaderText(rawHeader(GMIME_OBJECT(impl_->message), header), charset);
}

Result<Envelope> readEnvelope(std::string_view raw, Contents contents) {
  ensureGMime();
  // An mbox "From " envelope line is not part of the message.
  if (raw.starts_with("From ")) {
    // The test includes the space, so a "From:" header is not taken for this line. Without a
    // newline there is nothing left to parse.
    size_t nl = raw.find('\n');
    raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
  }
  // GMime reads address headers while it builds the message.
  const std::optional<std::string> defused = withoutDeepGroups(raw);
  // raw may now point into defused, so defused has to stay in scope for as long as raw is used.
  if (defused) raw = *defused;
  std::unique_ptr<GMimeStream, Unref<GMimeStream>> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  std::unique_ptr<GMimeParser, Unref<GMimeParser>> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
  if (!message) return Error("no message found in the data");

  Envelope env;
  env.impl_ = std::make_unique<Envelope::Impl>();
  env.impl_->message = message;

  std::vector<Leaf> leaves;
  GMimeObject* top = g_mime_message_get_mime_part(message);
  collect(top, 0, contents == Contents::BodyTextOnly, leaves);
  if (GMimeContentType* ct = top ? g_mime_object_get_content_type(top) : nullptr)
    if (const char* cs = g_mime_content_type_get_parameter(ct, "charset")) env.charset = cs;
  // A multipart top usually carries no charset, so the first text leaf speaks for the message: if
  // it says iso-8859-2, raw header bytes are read as that. The charset stays empty when that leaf
  // declares none.
  if (env.charset.empty()) {
    auto text = std::find_if(leaves.begin(), leaves.end(),
                             [](const Leaf& l) { return l.part.contentType.starts_with("text/"); });
    if (text != leaves.end()) env.charset = text->charset;
  }
  // Needs env.charset, and must run before isBodyText is asked: a name found here takes a text
  // part out of the body.
  for (Leaf& l : leaves)
    if (std::string fn = filenameFrom8bit(l.object, env.charset); !fn.empty()) l.part.filename = std::move(fn);

  // Marks the leaves used up as bodies, so that the sorting below passes over them.
  std::vector<bool> body(leaves.size(), false);
  const Leaf* htmlLeaf = nullptr;
  for (size_t i = 0; i < leaves.size(); ++i) {
    Leaf& l = leaves[i];
    if (!isBodyText(l)) continue;
    if (l.part.contentType == "text/plain") {
      if (!env.text.empty()) env.text.push_back('\n');
      env.text += crlfToLF(toUTF8(l.part.content, l.charset));
      body[i] = true;
    } else if (!htmlLeaf) {
      // Only the first HTML part becomes the body; later ones go on to the sorting. The pointer
      // refers into leaves, so the vector must not grow from here on.
      htmlLeaf = &l;
      body[i] = true;
    }
  }
  // A reader of the text alone needs the HTML only to render it when there is no text part,
  // or to tell referenced images from attachments; converting it (charset detection) is
  // among the costliest steps of a parse.
  bool needHTML = contents == Contents::All || env.text.empty();
  for (size_t i = 0; i < leaves.size() && !needHTML; ++i)
    needHTML = !body[i] && leaves[i].part.contentType.starts_with("image/") && !leaves[i].part.contentID.empty();
  // When the conversion is skipped, env.html stays empty and no reference is missed, because a
  // single image leaf with a content ID is enough to set needHTML.
  if (htmlLeaf && needHTML) env.html = crlfToLF(toUTF8(htmlLeaf->part.content, htmlLeaf->charset));

  std::set<std::string, std::less<>> referenced;
  if (!env.html.empty()) {
    for (const auto& m : cidRefPattern().findAll(env.html)) referenced.insert(trimAngles(m.groups[0]));
  }
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (body[i]) continue;
    Leaf& l = leaves[i];
    bool referencedImage =
        l.part.contentType.starts_with("image/") && !l.part.contentID.empty() && referenced.count(l.part.contentID) > 0;
    // Enclosed messages are attachments in any case. An image with a file name and a content ID is
    // inline when the HTML refers to it and an attachment when it does not. A second HTML part
    // without name, ID or disposition ends up in others.
    if (l.message || ((l.attachmentDisposition || !l.part.filename.empty()) && !referencedImage))
      env.attachments.push_back(std::move(l.part));
    else if (!l.part.contentID.empty() || l.inlineDisposition || referencedImage)
      env.inlines.push_back(std::move(l.part));
    else
      env.others.push_back(std::move(l.part));
  }

  // An empty text has already forced needHTML, so any HTML body there is has been converted by
  // now.
  if (env.text.empty() && !env.html.empty()) {
    // The text body must not be empty when there is HTML (search and previews use it): the
    // rendering; for HTML without visible text, its texts including the hidden ones; for
    // HTML that is markup only, the markup itself.
    env.text = renderHTMLText(env.html, kIndexText);
    if (env.text.empty()) env.text = collapseSpace(stripTags(env.html));
    if (env.text.empty()) env.text = collapseSpace(env.html);
  }
  return env;
}

}  // namespace kestro::mail::mime
