#include "mail/imap/client.h"

namespace kestro::mail::imap {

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
  size_t pos = name.rfind(delim);
  if (pos == std::string::npos || pos + 1 == name.size()) return name;
  return name.substr(pos + 1);
}

Result<std::vector<model::Folder>> IMAPClient::ListFolders() {
  auto listed = session_->listWithStatus();
  if (!listed) return Error::wrap("list folders", listed.error());
  std::vector<model::Folder> out;
  for (const auto& m : *listed) {
    bool nonExistent = false;
    for (const auto& a : m.list.attrs)
      if (asciiLower(a) == "\\nonexistent") nonExistent = true;
    if (nonExistent) continue;
    model::Folder f;
    f.Name = m.list.name;
    f.Display = displayName(f.Name, m.list.delim);
    f.Special = specialUse(m.list.attrs, f.Name);
    if (m.status) {
      if (m.status->messages) f.Total = *m.status->messages;
      if (m.status->unseen) f.Unread = *m.status->unseen;
    } else if (auto st = session_->status(f.Name)) {
      if (st->messages) f.Total = *st->messages;
      if (st->unseen) f.Unread = *st->unseen;
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace kestro::mail::imap
