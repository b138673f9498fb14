#include "mail/imap/client.h"
#include "mail/imap/uidset.h"

namespace kestro::mail::imap {

namespace {

// %q: double quotes with backslash escapes for quotes, backslashes and unprintable characters.
std::string quoteName(const std::string& s) {
  std::string out = "\"";
  static const char hex[] = "0123456789abcdef";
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

}  // namespace

Status IMAPClient::selectFolder(const std::string& folder, SelectData* out) {
  auto s = session_->select(folder);
  if (!s) return Error::wrap("select " + folder, s.error());
  if (out) *out = *s;
  return {};
}

Status IMAPClient::storeFlag(const std::string& folder, uint32_t uid, const std::string& flag, bool set) {
  KESTRO_TRY_STATUS(selectFolder(folder));
  return session_->store(std::to_string(uid), true, set ? "+FLAGS.SILENT" : "-FLAGS.SILENT", "(" + flag + ")");
}

Status IMAPClient::MoveMessages(const std::string& from, const std::string& to, const std::vector<uint32_t>& uids) {
  if (uids.empty()) return {};
  KESTRO_TRY_STATUS(selectFolder(from));
  return session_->uidMove(compactUIDSet(uids), to);
}

Status IMAPClient::DeleteMessagesPermanent(const std::string& folder, const std::vector<uint32_t>& uids) {
  if (uids.empty()) return {};
  KESTRO_TRY_STATUS(selectFolder(folder));
  std::string set = compactUIDSet(uids);
  KESTRO_TRY_STATUS(session_->store(set, true, "+FLAGS.SILENT", "(\\Deleted)"));
  auto ue = session_->uidExpunge(set);
  if (ue) return {};
  if (!session_->usable()) return ue;
  if (session_->expunge()) return {};
  return ue;
}

Status IMAPClient::EmptyFolder(const std::string& folder) {
  SelectData sel;
  KESTRO_TRY_STATUS(selectFolder(folder, &sel));
  if (sel.exists == 0) return {};
  KESTRO_TRY_STATUS(session_->store("1:*", false, "+FLAGS.SILENT", "(\\Deleted)"));
  return session_->expunge();
}

Status IMAPClient::CreateFolder(const std::string& name) {
  auto c = session_->create(name);
  if (!c) return Error::wrap("create folder " + quoteName(name), c.error());
  (void)session_->subscribe(name);
  return {};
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
