/*
 * Carries out the changes a user makes to messages and folders: fetching, flagging, moving,
 * deleting and appending messages, and creating, renaming and removing folders. Message operations
 * by UID first select their folder, because UIDs have meaning just within the selected mailbox,
 * and they share one session, so a call changes the selection the next one finds. Folder
 * operations work on full server paths; folderPath and siblingPath turn typed names into such
 * paths using delimiter and the personal namespace prefix.
 */
#include <algorithm>

#include "mail/imap/client.h"
#include "mail/imap/uidset.h"

namespace kestro::mail::imap {

namespace {

// %q: double quotes with backslash escapes for quotes, backslashes and unprintable characters.
std::string quoteName(const std::string& s) {
  std::string out = "\"";
  static const char hex[] = "0123456789abcdef";
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for control characters; they
  // pass unchanged, while byte 0x01 becomes \x01.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One level of a folder path must not hold the delimiter, which would make it several.
Status checkLevel(const std::string& level, char delim) {
  // The delimiter '/' is let through: folderPath has already split its input there, so its levels
  // cannot hold one.
  if (delim != '/' && level.find(delim) != std::string::npos)
    return Error(std::string("numele folderului nu poate conține „") + delim + "”");
  return {};
}

}  // namespace

Status IMAPClient::selectFolder(const std::string& folder, SelectData* out) {
  auto s = session_->select(folder);
  if (!s) return Error::wrap("select " + folder, s.error());
  if (out) *out = *s;
  return {};
}

// Returns an empty optional, not an error, when the server has no body for this UID, as when the
// message is gone. PEEK keeps the fetch from setting \Seen.
Result<std::optional<std::string>> IMAPClient::fetchRaw(const std::string& folder, uint32_t uid) {
  KESTRO_TRY_STATUS(selectFolder(folder));
  auto r = session_->fetch(std::to_string(uid), "(UID BODY.PEEK[])", true);
  if (!r) return Error::wrap("fetch " + folder, r.error());
  // A server may slip in FETCH data for other messages, so the UID is compared before a body is
  // taken.
  for (auto& f : *r)
    if (f.uid == uid)
      for (auto& b : f.bodies)
        if (b.data) return std::optional<std::string>(std::move(*b.data));
  return std::optional<std::string>();
}

Status IMAPClient::storeFlag(const std::string& folder, uint32_t uid, const std::string& flag, bool set) {
  KESTRO_TRY_STATUS(selectFolder(folder));
  // The .SILENT form asks the server not to send the new flags back, as nothing here reads them.
  return session_->store(std::to_string(uid), true, set ? "+FLAGS.SILENT" : "-FLAGS.SILENT", "(" + flag + ")");
}

Status IMAPClient::storeFlags(const std::string& folder, const std::vector<uint32_t>& uids, const std::string& flag,
                              bool set) {
  if (uids.empty()) return {};
  KESTRO_TRY_STATUS(selectFolder(folder));
  return session_->store(compactUIDSet(uids), true, set ? "+FLAGS.SILENT" : "-FLAGS.SILENT", "(" + flag + ")");
}

Status IMAPClient::MoveMessages(const std::string& from, const std::string& to, const std::vector<uint32_t>& uids,
                                std::vector<uint32_t>* moved) {
  // moved runs parallel to uids. It is filled with zeros before anything can fail, so after an
  // error it still has one entry for each message, with 0 for no known new UID.
  if (moved) moved->assign(uids.size(), 0);
  if (uids.empty()) return {};
  KESTRO_TRY_STATUS(selectFolder(from));
  std::string code;
  // The response code is requested just when the caller wants the new UIDs; copiedUIDs then
  // matches it to the order of uids.
  KESTRO_TRY_STATUS(session_->uidMove(compactUIDSet(uids), to, moved ? &code : nullptr));
  if (moved) *moved = copiedUIDs(code, uids);
  return {};
}

// Deletes in two steps, the \Deleted flag and then the expunge. UID EXPUNGE removes just the given
// set.
Status IMAPClient::DeleteMessagesPermanent(const std::string& folder, const std::vector<uint32_t>& uids) {
  if (uids.empty()) return {};
  KESTRO_TRY_STATUS(selectFolder(folder));
  std::string set = compactUIDSet(uids);
  KESTRO_TRY_STATUS(session_->store(set, true, "+FLAGS.SILENT", "(\\Deleted)"));
  auto ue = session_->uidExpunge(set);
  if (ue) return {};
  // On a broken session a second command is pointless. On a working one the server has refused UID
  // EXPUNGE, and plain EXPUNGE is tried; it removes whatever is flagged \Deleted in the folder,
  // not just this set. If that fails too, the first error is the one reported.
  if (!session_->usable()) return ue;
  if (session_->expunge()) return {};
  return ue;
}

Status IMAPClient::EmptyFolder(const std::string& folder) {
  SelectData sel;
  KESTRO_TRY_STATUS(selectFolder(folder, &sel));
  // The set 1:* names no message in an empty mailbox, and a server may reject it.
  if (sel.exists == 0) return {};
  KESTRO_TRY_STATUS(session_->store("1:*", false, "+FLAGS.SILENT", "(\\Deleted)"));
  return session_->expunge();
}

Status IMAPClient::CreateFolder(const std::string& name) {
  // Just the creation decides the result; a failed subscription afterwards is ignored, since the
  // folder exists by then.
  auto c = session_->create(name);
  if (!c) return Error::wrap("create folder " + quoteName(name), c.error());
  (void)session_->subscribe(name);
  return {};
}

Status IMAPClient::RenameFolder(const std::string& from, const std::string& to) {
  auto r = session_->run(Command("RENAME").mailbox(from).mailbox(to));
  if (!r) return Error::wrap("rename folder " + quoteName(from), r.error());
  (void)session_->subscribe(to);
  return {};
}

Status IMAPClient::DeleteFolder(const std::string& name) {
  auto d = delimiter();
  if (!d) return d.error();
  auto listed = session_->listWithStatus();
  if (!listed) return Error::wrap("list folders", listed.error());
  std::vector<std::string> doomed;
  // The delimiter is part of the match, so deleting Work takes Work/2024 along but leaves Workshop
  // alone.
  const std::string under = name + *d;
  for (const auto& m : *listed)
    if (m.list.name.rfind(under, 0) == 0) doomed.push_back(m.list.name);
  // Children before their parents: a server may refuse a folder that still has some.
  std::sort(doomed.begin(), doomed.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // The folder itself goes last. A child's path is longer than its parent's, so sorting by length
  // gives a/b/c, then a/b, then a.
  doomed.push_back(name);
  // The session may have the folder selected; leave it first, as some servers ask.
  (void)session_->run(Command("UNSELECT"));
  for (const auto& f : doomed) {
    // A refused DELETE is forgiven just when the session still works and the folder proves to be
    // gone. If that question fails as well, the folder counts as existing and the DELETE error is
    // returned.
    auto r = session_->run(Command("DELETE").mailbox(f));
    // A parent that only held children may have gone with the last of them.
    if (!r && (!session_->usable() || folderExists(f).valueOr(true)))
      return Error::wrap("delete folder " + quoteName(f), r.error());
    (void)session_->run(Command("UNSUBSCRIBE").mailbox(f));
  }
  return {};
}

// A LIST entry marked \NonExistent does not count, since a server may still list a name that has
// no mailbox behind it.
Result<bool> IMAPClient::folderExists(const std::string& name) {
  auto r = session_->run(Command("LIST").string("").mailbox(name));
  if (!r) return Error::wrap("list folder " + quoteName(name), r.error());
  for (const auto& u : r->untagged)
    if (const auto* l = std::get_if<ListData>(&u)) {
      bool nonExistent = false;
      for (const auto& a : l->attrs) nonExistent = nonExistent || asciiLower(a) == "\\nonexistent";
      if (!nonExistent) return true;
    }
  return false;
}

Result<char> IMAPClient::delimiter() {
  auto ns = session_->personalNamespace();
  if (!ns) return ns.error();
  if (ns->personal && ns->delim) return ns->delim;
  // LIST with an empty pattern asks for the delimiter alone. It is the second choice after the
  // namespace, and '/' is the last when the server names none.
  auto r = session_->run(Command("LIST").string("").string(""));
  if (!r) return Error::wrap("list folders", r.error());
  for (const auto& u : r->untagged)
    if (const auto* l = std::get_if<ListData>(&u); l && l->delim) return l->delim;
  return '/';
}

Result<std::string> IMAPClient::siblingPath(const std::string& folder, const std::string& name) {
  auto d = delimiter();
  if (!d) return d.error();
  KESTRO_TRY_STATUS(checkLevel(name, *d));
  const size_t cut = folder.rfind(*d);
  // A top-level folder has no parent path to copy, so folderPath adds the namespace prefix.
  // Otherwise the kept part already holds it: INBOX.Work and Play give INBOX.Play.
  if (cut == std::string::npos) return folderPath(name);
  return folder.substr(0, cut + 1) + name;
}

// Typed paths use '/' whatever the server uses. With the delimiter '.' and the prefix INBOX. the
// input Work / 2024 becomes INBOX.Work.2024.
Result<std::string> IMAPClient::folderPath(const std::string& typed) {
  auto ns = session_->personalNamespace();
  if (!ns) return ns.error();
  auto d = delimiter();
  if (!d) return d.error();
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = typed.find('/', start);
    std::string level = typed.substr(start, slash == std::string::npos ? slash : slash - start);
    // For a blank level the first erase gets npos as its count and clears the string; in the
    // second, npos + 1 wraps to 0, which is harmless on an empty string.
    level.erase(0, level.find_first_not_of(" \t"));
    level.erase(level.find_last_not_of(" \t") + 1);
    // Also catches a leading, trailing or doubled slash, as each leaves an empty level.
    if (level.empty()) return Error("numele folderului e gol");
    KESTRO_TRY_STATUS(checkLevel(level, *d));
    if (!out.empty()) out += *d;
    out += level;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string& prefix = ns->prefix;
  // INBOX and names already under the prefix stay as they are.
  if (prefix.empty() || asciiUpper(out) == "INBOX" || out.rfind(prefix, 0) == 0) return out;
  // A prefix typed in another case is replaced by the server's spelling, so inbox.Work becomes
  // INBOX.Work instead of INBOX.inbox.Work.
  if (asciiUpper(out.substr(0, prefix.size())) == asciiUpper(prefix)) return prefix + out.substr(prefix.size());
  return prefix + out;
}

Status IMAPClient::AppendRaw(const std::string& folder, std::string_view raw, bool seen, bool flagged) {
  std::vector<std::string> flags;
  if (seen) flags.push_back("\\Seen");
  if (flagged) flags.push_back("\\Flagged");
  auto r = appendFlags(folder, raw, flags);
  if (!r) return r.error();
  return {};
}

Result<uint32_t> IMAPClient::appendFlags(const std::string& folder, std::string_view raw,
                                         const std::vector<std::string>& flags) {
  return session_->append(folder, flags, raw);
}

}  // namespace kestro::mail::imap
