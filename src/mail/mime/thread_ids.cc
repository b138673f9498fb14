/*
 * Scans a raw header block line by line and picks out the IDs that thread a message, without
 * building a MIME tree. Folded headers are joined first, then matched by name, and GMime turns the
 * values into bare IDs. In-Reply-To is merged into the parents only after the scan, so the order
 * of the headers in the message does not matter.
 */
#include "mail/mime/thread_ids.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>

#include "mail/mime/init.h"

namespace kestro::mail::mime {
namespace {

// The size test comes first because it makes reading the byte after the name valid; a space before
// the colon means no match.
bool nameIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
  });
}

// Each header of the block with its folded lines joined, handed to fn(name-and-value).
template <typename Fn>
void eachHeader(std::string_view raw, Fn&& fn) {
  std::string current;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) break;  // the end of the header block
    if ((line[0] == ' ' || line[0] == '\t') && !current.empty()) {
      current += ' ';
      current += line.substr(1);
      continue;
    }
    // A header is complete only when the next one starts, so the last is handed over after the
    // loop.
    if (!current.empty()) fn(std::string_view(current));
    current.assign(line);
  }
  if (!current.empty()) fn(std::string_view(current));
}

// Empty IDs are dropped, so erasing an empty MessageID from the parents later removes nothing.
std::vector<std::string> references(const std::string& value) {
  std::vector<std::string> out;
  std::unique_ptr<GMimeReferences, decltype(&g_mime_references_free)> refs(
      g_mime_references_parse(nullptr, value.c_str()), &g_mime_references_free);
  if (!refs) return out;
  const int n = g_mime_references_length(refs.get());
  for (int i = 0; i < n; ++i)
    if (const char* id = g_mime_references_get_message_id(refs.get(), i); id && *id) out.emplace_back(id);
  return out;
}

}  // namespace

ThreadIDs ReadThreadIDs(std::string_view raw) {
  ensureGMime();
  ThreadIDs out;
  std::string inReplyTo, refs;
  eachHeader(raw, [&](std::string_view h) {
    const auto value = [&](size_t nameLen) { return std::string(h.substr(nameLen + 1)); };
    // The first Message-ID that decodes wins: an unreadable one leaves the field empty and a later
    // one is tried. The numbers passed to value are the name lengths, and the colon is skipped
    // there.
    if (out.MessageID.empty() && nameIs(h, "message-id")) {
      if (char* id = g_mime_utils_decode_message_id(value(10).c_str())) {
        out.MessageID = id;
        g_free(id);
      }
    } else if (inReplyTo.empty() && nameIs(h, "in-reply-to")) {
      inReplyTo = value(11);
    } else if (refs.empty() && nameIs(h, "references")) {
      refs = value(10);
    }
  });
  out.Parents = references(refs);
  // In-Reply-To sometimes holds more than the ID (a date, a name): its last ID is the parent.
  if (auto answered = references(inReplyTo); !answered.empty())
    if (std::find(out.Parents.begin(), out.Parents.end(), answered.back()) == out.Parents.end())
      out.Parents.push_back(answered.back());
  // A message naming itself among its parents would join conversations through itself only.
  std::erase(out.Parents, out.MessageID);
  return out;
}

}  // namespace kestro::mail::mime
