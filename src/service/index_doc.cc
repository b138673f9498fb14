#include "service/index_doc.h"

#include <utility>

#include "mail/mime/parse.h"
#include "mail/mime/text.h"

namespace kestro::service {

Result<search::Doc> docForIndex(model::MessageMeta& m, std::string_view raw) {
  auto parsed = mail::mime::ParseForIndex(raw);
  if (!parsed) return parsed.error();
  m.Snippet = std::move(parsed->Snippet);
  if (!parsed->AttachmentNames.empty()) m.HasAttach = true;
  // Rows stored before raw 8-bit header bytes were decoded hold them as they came; the raw file
  // gives the decoded texts (a full repair of the search index passes every row through here).
  for (auto [stored, decoded] : {std::pair{&m.Subject, &parsed->Subject}, std::pair{&m.From, &parsed->From},
                                 std::pair{&m.FromName, &parsed->FromName}, std::pair{&m.To, &parsed->To}})
    if (!mail::mime::isValidUTF8(*stored)) *stored = std::move(*decoded);
  search::Doc d;
  d.Account = m.AccountID;
  d.Folder = m.Folder;
  d.UID = m.UID;
  d.From = m.From;
  d.FromName = m.FromName;
  d.To = m.To;
  d.Subject = m.Subject;
  d.Date = m.Date;
  d.HasAttach = m.HasAttach;
  d.Seen = m.Seen;
  d.Body = std::move(parsed->Text);
  for (const auto& name : parsed->AttachmentNames) {
    if (!d.AttachNames.empty()) d.AttachNames += ' ';
    d.AttachNames += name;
  }
  return d;
}

}  // namespace kestro::service
