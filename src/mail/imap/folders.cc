/*
 * Builds an account's folder list from the server's LIST answer, its STATUS counts and the
 * personal namespace. ListFolders makes one pass over the mailboxes, calling displayName for the
 * label and specialUse for the role. A failed listing ends the call, while a failed namespace or
 * STATUS query just leaves the prefix empty or the counts unset.
 */
#include "mail/imap/client.h"

namespace kestro::mail::imap {

// Attributes win over the name: a folder called Trash that carries \Junk gives junk. Names are
// compared whole, so Sent Items gives sent but Old Sent gives the empty string.
std::string specialUse(const std::vector<std::string>& attrs, const std::string& name) {
  for (const auto& a : attrs) {
    std::string l = asciiLower(a);
    if (l == "\\junk") return "junk";
    if (l == "\\sent") return "sent";
    if (l == "\\trash") return "trash";
    if (l == "\\drafts") return "drafts";
    if (l == "\\archive") return "archive";
  }
  std::string n = asciiLower(name);
  if (n == "inbox") return "inbox";
  if (n == "sent" || n == "sent mail" || n == "sent items") return "sent";
  if (n == "drafts") return "drafts";
  if (n == "trash" || n == "deleted" || n == "deleted items") return "trash";
  if (n == "junk" || n == "spam") return "junk";
  if (n == "archive") return "archive";
  return "";
}

std::string displayName(const std::string& name, char delim) {
  if (asciiLower(name) == "inbox") return "Inbox";
  if (delim == 0) delim = '/';
  // Work/2024 gives 2024, but a name ending in the delimiter, such as Work/, is returned whole
  // rather than as an empty label.
  size_t pos = name.rfind(delim);
  if (pos == std::string::npos || pos + 1 == name.size()) return name;
  return name.substr(pos + 1);
}

Result<std::vector<model::Folder>> IMAPClient::ListFolders() {
  auto listed = session_->listWithStatus();
  if (!listed) return Error::wrap("list folders", listed.error());
  // Special folders are known by name too, as the levels below the personal namespace name them.
  std::string prefix;
  if (auto ns = session_->personalNamespace(); ns && ns->personal) prefix = asciiLower(ns->prefix);
  std::vector<model::Folder> out;
  for (const auto& m : *listed) {
    bool nonExistent = false, noSelect = false;
    for (const auto& a : m.list.attrs) {
      const std::string l = asciiLower(a);
      if (l == "\\nonexistent") nonExistent = true;
      if (l == "\\noselect") noSelect = true;
    }
    if (nonExistent) continue;
    model::Folder f;
    f.Name = m.list.name;
    f.Display = displayName(f.Name, m.list.delim);
    if (m.list.delim) f.Delim = std::string(1, m.list.delim);
    f.NoSelect = noSelect;
    // f.Name keeps the server's spelling because the STATUS query below uses it; just this copy
    // loses the prefix. With the prefix inbox. the name INBOX.Sent becomes Sent, which specialUse
    // knows.
    std::string plain = f.Name;
    if (!prefix.empty() && asciiLower(plain).rfind(prefix, 0) == 0 && plain.size() > prefix.size())
      plain = plain.substr(prefix.size());
    f.Special = specialUse(m.list.attrs, plain);
    if (m.status) {
      if (m.status->messages) f.Total = *m.status->messages;
      if (m.status->unseen) f.Unread = *m.status->unseen;
    } else if (!noSelect) {
      // The listing brought no counts for this folder, so it is asked alone; a refusal is ignored
      // and the folder is still listed.
      if (auto st = session_->status(f.Name)) {
        if (st->messages) f.Total = *st->messages;
        if (st->unseen) f.Unread = *st->unseen;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace kestro::mail::imap
