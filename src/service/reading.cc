/*
 * Reads messages back from the local store and downloads one again when its file cannot be used.
 * Message bodies, sources and attachments all start in readRaw, which finds the index row, checks
 * the file against it and turns to fetchAgain if they disagree. The attachment methods extract the
 * content anew on every call and differ in where they send it. Searches take hits from the search
 * index and pass each through resultOf, which joins it with its stored row and applies the filters
 * the index does not hold.
 */
#include "service/reading.h"

#include <algorithm>
#include <filesystem>

#include "mail/imap/client.h"
#include "mail/mime/parse.h"
#include "model/base64.h"
#include "platform/open_file.h"
#include "platform/user_dirs.h"
#include "search/index.h"
#include "service/accounts.h"
#include "service/file_names.h"
#include "service/images.h"
#include "service/mailbox_ops.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

// Carries one extracted attachment between the methods here. Filename is the name as the message
// gives it, so it goes through safeFile before it becomes part of a path.
struct AttachmentFile {
  std::string Filename, ContentType, Content;
};

// On success meta, when given, receives the row found at the start; on failure it is left
// untouched.
Result<std::string> Reading::readRaw(const std::string& account, const std::string& folder, uint32_t uid,
                                     model::MessageMeta* meta) {
  auto m = ctx_.mi.Get(account, folder, uid);
  if (!m) return m.error();
  auto raw = storage::EMLStore::Read(m->Path);
  // A file gone, cut or emptied since it was stored (sizes are those of the bytes stored).
  const bool whole = raw && (m->Size <= 0 || raw->size() == static_cast<size_t>(m->Size));
  // With a stored Size of 5000, a file of 4096 bytes is not whole and is fetched again. A Size of
  // 0 or less gives nothing to compare with, so any readable file is accepted.
  if (!whole) {
    if (ctx_.isOffline()) {
      return Error(raw ? "the message is stored incomplete; it is downloaded again when online"
                       : "the message's file is missing; it is downloaded again when online",
                   std::string(errc::kMessageIncomplete));
    }
    raw = fetchAgain(*m);
    if (!raw) return raw.error();
  }
  if (meta) *meta = std::move(*m);
  return raw;
}

// withIMAP hands back only a Status, so the bytes leave the lambda through the captured optional.
// A failed status is a failed download, while success with no bytes means that the server no
// longer has the message.
Result<std::string> Reading::fetchAgain(const model::MessageMeta& m) {
  std::optional<std::string> bytes;
  Status st = accounts_.withIMAP(m.AccountID, [&](mail::imap::IMAPClient& c) -> Status {
    auto got = c.fetchRaw(m.Folder, m.UID);
    if (!got) return got.error();
    bytes = std::move(*got);
    return {};
  });
  if (!st) return Error::wrap("download the message again", st.error());
  if (!bytes) {
    // Gone from the server meanwhile: the row goes too, as the next synchronisation would do.
    mailbox_.dropLocal(m.AccountID, m.Folder, m.UID);
    mailbox_.recountUnread(m.AccountID, m.Folder);
    return Error("the message is no longer on the server", std::string(errc::kNoRows));
  }
  // The file is written before the row changes, so the row is not pointed at a file that could not
  // be written.
  auto path = ctx_.eml.Write(m.AccountID, m.Folder, m.UID, *bytes);
  if (!path) return Error::wrap("write eml", path.error());
  // If the row says 5000 bytes and the server sent 5120, keeping the old size would make every
  // later read fail the length check and download again. When size and path already agree, the row
  // is left alone.
  if (m.Size != static_cast<int64_t>(bytes->size()) || m.Path != *path) {
    model::MessageMeta fixed = m;
    fixed.Size = static_cast<int64_t>(bytes->size());
    fixed.Path = *path;
    (void)ctx_.mi.UpsertMetas({fixed});
  }
  return std::move(*bytes);
}

// The metadata comes from the index row; the bodies, attachments and Cc come from parsing the raw
// bytes.
Result<model::MessageBody> Reading::GetMessage(const std::string& account, const std::string& folder, uint32_t uid) {
  model::MessageMeta meta;
  auto raw = readRaw(account, folder, uid, &meta);
  if (!raw) return raw.error();
  auto p = mail::mime::ParseRaw(*raw);
  if (!p) return p.error();
  model::MessageBody b;
  b.Meta = std::move(meta);
  b.HTML = std::move(p->HTML);
  b.Text = std::move(p->Text);
  b.Attachments = std::move(p->Attachments);
  b.HasRemoteContent = p->HasRemoteContent;
  b.Cc = std::move(p->Cc);
  return b;
}

Result<std::string> Reading::MessageSource(const std::string& account, const std::string& folder, uint32_t uid) {
  return readRaw(account, folder, uid);
}

Result<AttachmentFile> Reading::attachment(const std::string& account, const std::string& folder, uint32_t uid,
                                           int64_t index) {
  auto raw = readRaw(account, folder, uid);
  if (!raw) return raw.error();
  auto a = mail::mime::AttachmentBytes(*raw, index);
  if (!a) return a.error();
  return AttachmentFile{std::move(a->Filename), std::move(a->ContentType), std::move(a->Content)};
}

Result<std::string> Reading::AttachmentDataURI(const std::string& account, const std::string& folder, uint32_t uid,
                                               int64_t index) {
  auto a = attachment(account, folder, uid, index);
  if (!a) return a.error();
  // A data URI without a type is read as plain text, so an unnamed type is given as generic
  // binary. With type image/png and the content "Hi" the result is "data:image/png;base64,SGk=".
  const std::string type = a->ContentType.empty() ? "application/octet-stream" : a->ContentType;
  return "data:" + type + ";base64," + model::base64Encode(a->Content);
}

Status Reading::OpenAttachment(const std::string& account, const std::string& folder, uint32_t uid, int64_t index) {
  auto a = attachment(account, folder, uid, index);
  if (!a) return a.error();
  const std::string dir = platform::tempDir() + "/Kestro-attachments";
  // Temporary folders can be shared between users, so the folder and the file are requested with
  // access for their owner only.
  auto st = ensureDir(dir, 0700);
  if (!st) return st;
  // The prefix keeps equal names apart: attachment 1 of message 42, with the safe name report.pdf,
  // becomes "42-1-report.pdf". Opening it again writes to the same path.
  const std::string path = dir + "/" + std::to_string(uid) + "-" + std::to_string(index) + "-" + safeFile(a->Filename);
  st = writeFile(path, a->Content, 0600);
  if (!st) return Error::wrap("write attachment", st.error());
  return platform::OpenFile(path, [this](const std::string& words) { ctx_.logFailure(words); });
}

// Returns the path that was written. uniqueFilePath chooses it, so callers should show this path
// and not assume the attachment's own name.
Result<std::string> Reading::SaveAttachment(const std::string& account, const std::string& folder, uint32_t uid,
                                            int64_t index) {
  auto a = attachment(account, folder, uid, index);
  if (!a) return a.error();
  const std::string dir = platform::downloadsDir();
  if (dir.empty()) return Error("cannot determine the home folder");
  auto st = ensureDir(dir, 0755);
  if (!st) return st.error();
  auto path = uniqueFilePath(std::filesystem::path(dir) / safeFile(a->Filename));
  if (!path) return path.error();
  st = writeFile(path->string(), a->Content, 0644);
  if (!st) return Error::wrap("save attachment", st.error());
  return path->string();
}

Status Reading::OpenAttachmentInBrowser(const std::string& account, const std::string& folder, uint32_t uid,
                                        int64_t index) {
  auto a = attachment(account, folder, uid, index);
  if (!a) return a.error();
  return openImageInBrowser(safeFile(a->Filename), a->Content);
}

namespace {
// The number of hits SearchAdvanced requests, and the page size SearchPage uses when the caller
// gives none.
constexpr int kSearchLimit = 200;
}

Result<std::vector<model::SearchHit>> Reading::Search(const std::string& account, const std::string& query) {
  return SearchAdvanced(account, "", query, "", 0, 0);
}

// Damage is recognised by a word in the error text, so this test depends on the index library's
// wording. The log gets the original message and the caller a wrapped error with its own code;
// other errors pass through unchanged.
Error Reading::searchFailed(const Error& e) {
  // Damage found inside an index that opened: it is set aside and rebuilt at the next start
  // (or at once by `kestro reindex`); the mail itself is untouched.
  if (e.message().find("DatabaseCorruptError") != std::string::npos) {
    (void)ctx_.kv.SetSetting(kIndexDamagedSetting, "1");
    ctx_.logFailure("search index damaged: " + e.message());
    return Error::wrap("the search index is damaged; it is rebuilt at the next start", e, errc::kSearchIndexDamaged);
  }
  return e;
}

// Both size bounds are inclusive, and 0 or less turns a bound off: minSize 1000 keeps a message of
// exactly 1000 bytes. A flagFilter other than the two words filters nothing. The fragments are
// moved out of h, so a hit can be turned into a result only once.
std::optional<model::SearchHit> Reading::resultOf(search::Hit& h, const std::string& flagFilter, int64_t minSize,
                                                  int64_t maxSize) {
  auto meta = ctx_.mi.Get(h.Account, h.Folder, h.UID);
  if (!meta) return std::nullopt;
  if (flagFilter == "flagged" && !meta->Flagged) return std::nullopt;
  if (flagFilter == "unflagged" && meta->Flagged) return std::nullopt;
  if (minSize > 0 && meta->Size < minSize) return std::nullopt;
  if (maxSize > 0 && meta->Size > maxSize) return std::nullopt;
  model::SearchHit sh;
  sh.Meta = std::move(*meta);
  sh.Score = h.Score;
  sh.Fragments = std::move(h.Fragments);
  return sh;
}

// The filters run after the index has applied its limit: if 150 of 200 hits are filtered out, 50
// are returned even when the index has more matches. SearchPage reads on in that case.
Result<std::vector<model::SearchHit>> Reading::SearchAdvanced(const std::string& account, const std::string& folder,
                                                              const std::string& query, const std::string& flagFilter,
                                                              int64_t minSize, int64_t maxSize) {
  auto hits = ctx_.index.Search(account, folder, query, kSearchLimit);
  if (!hits) return searchFailed(hits.error());
  std::vector<model::SearchHit> out;
  out.reserve(hits->size());
  for (auto& h : *hits)
    if (auto r = resultOf(h, flagFilter, minSize, maxSize)) out.push_back(std::move(*r));
  return out;
}

// offset and Next count index hits, not the items shown, so hits that were filtered out are not
// read again on the next page.
Result<model::SearchPage> Reading::SearchPage(const std::string& account, const std::string& folder,
                                              const std::string& query, const std::string& flagFilter, int64_t minSize,
                                              int64_t maxSize, const std::string& sort, int64_t offset, int64_t limit) {
  if (offset < 0) offset = 0;
  if (limit <= 0) limit = kSearchLimit;
  limit = std::min<int64_t>(limit, 1000);
  const bool byDate = sort != "relevance";
  model::SearchPage page;
  page.Next = offset;
  // The filters the index does not hold can leave a page short: the index is read on until the
  // page is full or every match has been looked at.
  while (static_cast<int64_t>(page.Items.size()) < limit) {
    // Only the missing number is requested, so a page cannot overfill. With limit 50 and 20 of the
    // first 50 hits filtered out, the next round asks for 20 from position 50.
    const int want = static_cast<int>(limit - static_cast<int64_t>(page.Items.size()));
    auto got = ctx_.index.SearchPage(account, folder, query, static_cast<uint64_t>(page.Next), want, byDate);
    if (!got) return searchFailed(got.error());
    page.Total = static_cast<int64_t>(got->Total);
    page.Next += static_cast<int64_t>(got->Hits.size());
    for (auto& h : got->Hits)
      if (auto r = resultOf(h, flagFilter, minSize, maxSize)) page.Items.push_back(std::move(*r));
    // An empty batch must end the loop even below Total, because Next would no longer advance.
    if (got->Hits.empty() || page.Next >= page.Total) break;
  }
  // -1 tells the caller that no further page exists, also when the offset lay past the end.
  if (page.Next >= page.Total) page.Next = -1;
  return page;
}

}  // namespace kestro::service
