/*
 * Turns a composed message into one string, headers first and nested multipart bodies after them.
 * BuildMIME parses the recipients, moves data: images out of the HTML, derives the plain text from
 * the rewritten HTML and decodes the attachments, and only then starts writing. The
 * MultipartWriter objects of the nesting levels append to the same string, so the order of calls
 * is the order of bytes: an inner writer must be closed before its parent starts another part.
 */
#include "mail/mime/compose.h"

#include <gmime/gmime.h>
#include <sys/random.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "mail/mime/addresses.h"
#include "mail/mime/base64.h"
#include "mail/mime/flowed.h"
#include "mail/mime/header_encoding.h"
#include "mail/mime/html_text.h"
#include "mail/mime/init.h"
#include "mail/mime/patterns.h"
#include "mail/mime/text.h"

namespace kestro::mail::mime {
namespace {

std::string lowerASCII(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Matches by substring in a type that must already be lower case, so "image/svg+xml" gives "svg".
// A type that matches nothing gets "png".
std::string extensionFor(const std::string& type) {
  if (type.find("jpeg") != std::string::npos || type.find("jpg") != std::string::npos) return "jpg";
  if (type.find("gif") != std::string::npos) return "gif";
  if (type.find("webp") != std::string::npos) return "webp";
  if (type.find("svg") != std::string::npos) return "svg";
  return "png";
}

// RFC 5322 date in local time with English names: "Tue, 03 Feb 2026 14:05:09 +0200".
std::string rfc5322Date(std::time_t now) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&now, &tm);
  long off = tm.tm_gmtoff / 60;
  // The sign is taken off before the split, because quotient and remainder of a negative offset
  // could both be negative. An offset of -12600 seconds is -210 minutes, becomes 210 and prints as
  // "-0330".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

std::string addressList(const std::vector<Address>& list) {
  std::string v;
  for (const Address& a : list) {
    if (!v.empty()) v += ", ";
    v += formatAddress(a);
  }
  return v;
}

std::string param(std::string_view name, std::string_view value) {
  return std::string("; ") + std::string(name) + "=" + formatParamValue(value);
}

// Quoted-printable with CRLF line ends, by GMime's encoder (which works on LF text).
void appendQuotedPrintable(std::string& out, std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR followed by LF is dropped, so CRLF and LF input give the same output and a lone CR
    // is kept as data.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  std::vector<unsigned char> buf(GMIME_QP_ENCODE_LEN(lf.size()) + 8);
  // GMime's quoted-printable encoder takes -1 as its start state, meaning that no character is
  // pending.
  int state = -1;
  guint32 save = 0;
  size_t n = g_mime_encoding_quoted_encode_close(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(),
                                                 buf.data(), &state, &save);
  for (size_t k = 0; k < n; ++k) {
    // The LFs here are the encoder's own soft breaks as well as the line ends of the text; both
    // become CRLF.
    if (buf[k] == '\n') out.push_back('\r');
    out.push_back(static_cast<char>(buf[k]));
  }
}

}  // namespace

std::string randomBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop asks for the rest
    // until the buffer is full.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no kernel randomness: nothing sensible left to do
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Writes nothing yet: the boundary must be known early, because it goes into the enclosing
// Content-Type header before the first part. The writer keeps a reference, so the string has to
// outlive it.
MultipartWriter::MultipartWriter(std::string& out) : out_(out), boundary_(randomBoundary()) {}

void MultipartWriter::startPart(const std::vector<std::string>& headerLines) {
  // The CRLF in front of a delimiter belongs to the delimiter, not to the body before it, so
  // bodies keep their exact bytes. The first delimiter needs none because the header block has
  // just ended with an empty line.
  out_ += first_ ? "--" : "\r\n--";
  first_ = false;
  out_ += boundary_;
  out_ += "\r\n";
  for (const std::string& h : headerLines) out_ += h;
  out_ += "\r\n";
}

void MultipartWriter::close() {
  out_ += first_ ? "--" : "\r\n--";
  out_ += boundary_;
  out_ += "--\r\n";
}

Status writeTextPart(MultipartWriter& w, std::string_view mediaType, std::string_view text,
                     std::string_view moreParams) {
  w.startPart(
      {headerLine("Content-Transfer-Encoding", "quoted-printable"),
       headerLine("Content-Type", std::string(mediaType) + param("charset", "utf-8") + std::string(moreParams))});
  appendQuotedPrintable(w.out(), text);
  return okStatus();
}

std::pair<std::string, std::vector<inlineImg>> extractDataImages(std::string_view html) {
  std::vector<inlineImg> imgs;
  std::string out = dataImagePattern().replace(html, [&](const Pattern::Match& m) {
    std::string_view payload = m.groups[1];
    while (!payload.empty() && isSpace(payload.front())) payload.remove_prefix(1);
    while (!payload.empty() && isSpace(payload.back())) payload.remove_suffix(1);
    auto data = decodeBase64Strict(payload);
    // A payload that does not decode leaves its match untouched and uses up no number: if the
    // second of three images is bad, the third becomes img2.
    if (!data.ok()) return std::string(html.substr(m.begin, m.end - m.begin));
    std::string type = lowerASCII(m.groups[0]);
    size_t n = imgs.size() + 1;
    inlineImg img{"img" + std::to_string(n) + ".kestro", type, "image" + std::to_string(n) + "." + extensionFor(type),
                  std::move(*data)};
    // Built before img is moved into the list, since the move may empty cid.
    std::string repl = "src=\"cid:" + img.cid + "\"";
    imgs.push_back(std::move(img));
    return repl;
  });
  return {std::move(out), std::move(imgs)};
}

std::string textAlternative(std::string_view html) {
  return flowText(renderHTMLLines(html));
}

Result<std::string> BuildMIME(const model::Account& account, const model::ComposeMessage& msg) {
  ensureGMime();
  auto to = parseAddrs(msg.To);
  if (!to.ok()) return Error::wrap("to", to.error());
  std::vector<Address> cc = parseAddrs(msg.Cc).valueOr({});
  std::vector<Address> bcc = parseAddrs(msg.Bcc).valueOr({});

  auto [html, images] = extractDataImages(msg.HTML);
  std::string text = textAlternative(html);

  // Decode attachments first so that a bad one fails before anything is built.
  std::vector<std::string> attachData;
  attachData.reserve(msg.Attachments.size());
  for (const auto& a : msg.Attachments) {
    auto d = decodeBase64Strict(a.Content);
    if (!d.ok()) return Error::wrap("attachment " + a.Filename, d.error());
    attachData.push_back(std::move(*d));
  }

  std::string out;
  // Just a reservation that saves regrowing the string. 57 bytes of data make 76 base64 characters
  // plus CRLF, 78 in all, so 5700 bytes count as 7800; the 512 leaves room for the part's headers.
  size_t estimate = html.size() * 2 + 4096;
  for (const auto& d : attachData) estimate += d.size() / 57 * 78 + 512;
  for (const auto& i : images) estimate += i.data.size() / 57 * 78 + 512;
  out.reserve(estimate);

  MultipartWriter mixed(out);
  out += headerLine("Content-Type", "multipart/mixed" + param("boundary", mixed.boundary()));
  out += headerLine("MIME-Version", "1.0");
  out += headerLine("Subject", encodeUnstructured(msg.Subject));
  if (!bcc.empty()) out += headerLine("Bcc", addressList(bcc));
  if (!cc.empty()) out += headerLine("Cc", addressList(cc));
  if (!to->empty()) out += headerLine("To", addressList(*to));
  out += headerLine("From", formatAddress({account.Name, account.Email}));
  out += headerLine("Date", rfc5322Date(std::time(nullptr)));
  out += "\r\n";

  // The alternative goes into multipart/related when there are images and straight into
  // multipart/mixed when there are none; parent stands for whichever applies.
  MultipartWriter* parent = &mixed;
  std::unique_ptr<MultipartWriter> related;
  if (!images.empty()) {
    related = std::make_unique<MultipartWriter>(out);
    mixed.startPart({headerLine(
        "Content-Type", "multipart/related" + param("boundary", related->boundary()) + param("type", "text/html"))});
    parent = related.get();
  }
  MultipartWriter alt(out);
  parent->startPart({headerLine("Content-Type", "multipart/alternative" + param("boundary", alt.boundary()))});
  KESTRO_TRY_STATUS(writeTextPart(alt, "text/plain", text, param("format", "flowed") + param("delsp", "yes")));
  KESTRO_TRY_STATUS(writeTextPart(alt, "text/html", html));
  alt.close();

  if (related) {
    // Images follow the alternative because the first part of multipart/related is its root.
    // Content-Id has the angle brackets that the cid: URL in the HTML leaves out.
    for (const inlineImg& img : images) {
      related->startPart({headerLine("Content-Disposition", "inline" + param("filename", img.filename)),
                          headerLine("Content-Id", "<" + img.cid + ">"),
                          headerLine("Content-Transfer-Encoding", "base64"), headerLine("Content-Type", img.ctype)});
      appendBase64Lines(out, img.data);
    }
    related->close();
  }

  // attachData was filled in the same order without gaps, so index i is the same attachment in
  // both lists.
  for (size_t i = 0; i < msg.Attachments.size(); ++i) {
    const auto& a = msg.Attachments[i];
    std::string type = a.ContentType.empty() ? "application/octet-stream" : a.ContentType;
    // Control characters in a type from the interface must not reach the header.
    if (!isPrintableASCII(type)) type = "application/octet-stream";
    mixed.startPart({headerLine("Content-Disposition", "attachment" + param("filename", a.Filename)),
                     headerLine("Content-Transfer-Encoding", "base64"), headerLine("Content-Type", type)});
    appendBase64Lines(out, attachData[i]);
    std::string().swap(attachData[i]);  // let go of each decoded copy once it is written
  }
  mixed.close();
  return out;
}

}  // namespace kestro::mail::mime
