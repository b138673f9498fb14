/*
 * Turns the bytes of a stored message into the body to show, the texts to index or one attachment.
 * The three entry points each decode the message afresh through readEnvelope and pass on its error
 * under the same prefix. ParseRaw puts cid images into the HTML before sanitising it, then takes
 * the snippet from the finished text and HTML. ParseForIndex asks for the body text only and turns
 * to ParseRaw when that text is blank. Plain text takes a shorter road, which must give the same
 * HTML as the policy would.
 */
#include "mail/mime/parse.h"

#include <glib.h>
#include <unicode/utf8.h>

#include <map>

#include "mail/mime/envelope.h"
#include "mail/mime/html_text.h"
#include "mail/mime/patterns.h"
#include "mail/mime/sanitize.h"
#include "mail/mime/text.h"
#include "model/html_escape.h"

namespace kestro::mail::mime {
namespace {

constexpr size_t kSnippetBytes = 200;
constexpr const char* kDefaultFilename = "attachment";

std::string base64(std::string_view bytes) {
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(enc);
  g_free(enc);
  return out;
}

// Strips every angle bracket at both ends, so <<a1> and a1 give the same key. inlineCIDImages
// applies it both to the parts' ids and to the ids in the references; without that the two might
// not compare equal.
std::string trimAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

bool hasNonSpace(std::string_view s) {
  for (char c : s)
    if (!isSpace(c)) return true;
  return false;
}

// Shared by preWrap and sanitizedPreWrap. It has to stay in the exact form the sanitiser writes
// (lower-case names, double quotes, nothing to escape), since sanitizedPreWrap copies it to the
// output unparsed.
constexpr std::string_view kPreOpen = "<pre style=\"white-space:pre-wrap;font-family:inherit\">";

}  // namespace

std::string preWrap(std::string_view text) {
  std::string html(kPreOpen);
  model::appendEscapedHTML(html, text);
  html += "</pre>";
  return html;
}

std::string sanitizedPreWrap(std::string_view text) {
  // Past this line the text is valid UTF-8, so U8_NEXT never yields a negative code point in the
  // loop below.
  if (!isValidUTF8(text)) return emailPolicy().Sanitize(preWrap(text));
  // The HTML parser's input rules: CR LF and lone CR become LF; NUL is dropped (in body
  // text); C0 and C1 controls other than TAB, LF, FF and CR, and the noncharacters, become
  // U+FFFD.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string norm;
  norm.reserve(text.size());
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c == '\r') {
      // i already stands after the CR, so skipping an LF here makes one newline of the pair:
      // "a\r\nb" becomes "a\nb".
      if (i < n && text[static_cast<size_t>(i)] == '\n') ++i;
      norm.push_back('\n');
    } else if (c == 0) {
      continue;
    } else if ((c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
               (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFF) == 0xFFFE || (c & 0xFFFF) == 0xFFFF) {
      // The masked tests catch the last two code points of each plane: 0x1FFFE & 0xFFFF is 0xFFFE.
      norm += kReplacement;
    } else {
      norm.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  std::string_view body = norm;
  // Comes after the loop so that a leading CR LF counts as the newline to drop. Only one goes: two
  // leading newlines leave one.
  if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  std::string html(kPreOpen);
  html.reserve(kPreOpen.size() + body.size() + body.size() / 16 + 8);
  model::appendEscapedHTML(html, body);
  html += "</pre>";
  return html;
}

std::string inlineCIDImages(std::string_view html, const Envelope& env) {
  std::map<std::string, std::string, std::less<>> urls;
  // others is read after inlines and the assignment overwrites, so of parts with the same id the
  // last one wins, and one in others beats one in inlines.
  for (const auto* list : {&env.inlines, &env.others}) {
    for (const MimePart& p : *list) {
      std::string id = trimAngles(p.contentID);
      if (id.empty() || p.content.empty()) continue;
      std::string type = p.contentType.empty() ? "application/octet-stream" : p.contentType;
      urls[id] = "data:" + type + ";base64," + base64(p.content);
    }
  }
  if (urls.empty()) return std::string(html);
  return cidRefPattern().replace(html, [&](const Pattern::Match& m) {
    auto it = urls.find(trimAngles(m.groups[0]));
    if (it == urls.end()) return std::string(html.substr(m.begin, m.end - m.begin));
    return it->second;
  });
}

std::string addrLine(const Envelope& env, const char* header) {
  std::string line;
  for (const auto& a : env.addresses(header)) {
    if (!line.empty()) line += ", ";
    if (!a.name.empty())
      line += a.name + " <" + a.addr + ">";
    else
      line += a.addr;
  }
  return line;
}

std::string snippet(std::string_view text, std::string_view sanitisedHTML) {
  std::string one = hasNonSpace(text) ? collapseSpace(text, kSnippetBytes)
                                      : collapseSpace(renderHTMLText(sanitisedHTML, kIndexText), kSnippetBytes);
  return std::string(utf8Prefix(one, kSnippetBytes));
}

namespace {

// The header texts the message list shows, as ParsedMessage describes them.
template <typename Out>
void fillHeaderTexts(const Envelope& env, Out& out) {
  out.Subject = env.headerText("Subject");
  if (auto from = env.addresses("From"); !from.empty()) {
    out.From = from.front().addr;
    out.FromName = from.front().name;
  }
  for (const auto& a : env.addresses("To")) {
    // The separator depends on what To already holds, so out must arrive with To empty.
    if (!out.To.empty()) out.To += ", ";
    out.To += a.addr;
  }
}

}  // namespace

Result<ParsedMessage> ParseRaw(std::string_view raw) {
  auto env = readEnvelope(raw);
  if (!env.ok()) return Error::wrap("parse message", env.error());
  ParsedMessage pm;
  pm.Text = env->text;
  pm.Cc = addrLine(*env, "Cc");
  // A message with neither text nor HTML takes the else branch and ends with empty HTML.
  if (env->html.empty() && !env->text.empty()) {
    // Plain text: the wrapper is known markup around escaped text, so the policy's result
    // is computed without a parse. Remote references and cid URLs can only be text here;
    // the patterns still see them, as they would in the wrapper.
    std::string html = preWrap(env->text);
    pm.HasRemoteContent = remoteRefPattern().search(html);
    std::string inlined = inlineCIDImages(html, *env);
    // Equal strings mean no cid was replaced, so the direct result holds; otherwise the data URLs
    // are only in inlined and the policy has to parse it.
    pm.HTML = inlined == html ? sanitizedPreWrap(env->text) : emailPolicy().Sanitize(inlined);
  } else {
    std::string html = env->html;
    pm.HasRemoteContent = !html.empty() && remoteRefPattern().search(html);
    pm.HTML = emailPolicy().Sanitize(inlineCIDImages(html, *env));
  }
  for (const MimePart& p : env->attachments) {
    pm.Attachments.push_back(
        {p.filename.empty() ? kDefaultFilename : p.filename, p.contentType, static_cast<int64_t>(p.content.size())});
  }
  pm.HasAttach = !pm.Attachments.empty();
  pm.Snippet = snippet(pm.Text, pm.HTML);
  fillHeaderTexts(*env, pm);
  return pm;
}

Result<IndexedMessage> ParseForIndex(std::string_view raw) {
  auto env = readEnvelope(raw, Contents::BodyTextOnly);
  if (!env.ok()) return Error::wrap("parse message", env.error());
  IndexedMessage im;
  if (hasNonSpace(env->text)) {
    im.Snippet = snippet(env->text, {});
  } else {
    // The snippet then comes from the sanitised HTML: rare enough to take the whole road.
    auto full = ParseRaw(raw);
    if (!full) return full.error();
    im.Snippet = std::move(full->Snippet);
  }
  // Moved only now: the test and the snippet above read env->text.
  im.Text = std::move(env->text);
  for (const MimePart& p : env->attachments)
    im.AttachmentNames.push_back(p.filename.empty() ? kDefaultFilename : p.filename);
  fillHeaderTexts(*env, im);
  return im;
}

Result<AttachmentData> AttachmentBytes(std::string_view raw, int64_t index) {
  auto env = readEnvelope(raw);
  if (!env.ok()) return Error::wrap("parse message", env.error());
  auto count = static_cast<int64_t>(env->attachments.size());
  if (index < 0 || index >= count)
    return Error("attachment index " + std::to_string(index) + " out of range (" + std::to_string(count) +
                 " attachments)");
  MimePart& p = env->attachments[static_cast<size_t>(index)];
  return AttachmentData{p.filename.empty() ? kDefaultFilename : p.filename, p.contentType, std::move(p.content)};
}

}  // namespace kestro::mail::mime
