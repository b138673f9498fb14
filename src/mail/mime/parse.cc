#include "mail/mime/parse.h"

#include <glib.h>

#include <map>

#include "mail/mime/envelope.h"
#include "mail/mime/patterns.h"
#include "mail/mime/sanitize.h"
#include "mail/mime/text.h"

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

std::string preWrap(std::string_view text) {
  std::string html = "<pre style=\"white-space:pre-wrap;font-family:inherit\">";
  appendEscapedHTML(html, text);
  html += "</pre>";
  return html;
}

}  // namespace

std::string inlineCIDImages(std::string_view html, const Envelope& env) {
  std::map<std::string, std::string, std::less<>> urls;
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
  std::string source = hasNonSpace(text) ? std::string(text) : stripTags(sanitisedHTML);
  std::string one = collapseSpace(source);
  return std::string(utf8Prefix(one, kSnippetBytes));
}

Result<ParsedMessage> ParseRaw(std::string_view raw) {
  auto env = readEnvelope(raw);
  if (!env.ok()) return Error::wrap("parse message", env.error());
  ParsedMessage pm;
  pm.Text = env->text;
  pm.Cc = addrLine(*env, "Cc");
  std::string html = env->html;
  if (html.empty() && !env->text.empty()) html = preWrap(env->text);
  pm.HasRemoteContent = !html.empty() && remoteRefPattern().search(html);
  html = inlineCIDImages(html, *env);
  pm.HTML = emailPolicy().Sanitize(html);
  for (const MimePart& p : env->attachments) {
    pm.Attachments.push_back(
        {p.filename.empty() ? kDefaultFilename : p.filename, p.contentType, static_cast<int64_t>(p.content.size())});
  }
  pm.HasAttach = !pm.Attachments.empty();
  pm.Snippet = snippet(pm.Text, pm.HTML);
  return pm;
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
