// The stored mail read back: messages, their sources and attachments, and search over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "model/search_page.h"
#include "service/context.h"

namespace kestro::search {
struct Hit;
}  // namespace kestro::search

namespace kestro::service {

class Accounts;
class MailboxOps;

struct AttachmentFile;

// Set when a search meets damage in the index; the next start sets the index aside.
inline constexpr std::string_view kIndexDamagedSetting = "search_index_damaged";

class Reading {
 public:
  Reading(const Context& ctx, Accounts& accounts, MailboxOps& mailbox)
      : ctx_(ctx), accounts_(accounts), mailbox_(mailbox) {}
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  Result<model::MessageBody> GetMessage(const std::string& account, const std::string& folder, uint32_t uid);
  Result<std::string> MessageSource(const std::string& account, const std::string& folder, uint32_t uid);
  Result<std::string> AttachmentDataURI(const std::string& account, const std::string& folder, uint32_t uid,
                                        int64_t index);
  Status OpenAttachment(const std::string& account, const std::string& folder, uint32_t uid, int64_t index);
  Result<std::string> SaveAttachment(const std::string& account, const std::string& folder, uint32_t uid,
                                     int64_t index);
  Status OpenAttachmentInBrowser(const std::string& account, const std::string& folder, uint32_t uid, int64_t index);

  Result<std::vector<model::SearchHit>> Search(const std::string& account, const std::string& query);
  Result<std::vector<model::SearchHit>> SearchAdvanced(const std::string& account, const std::string& folder,
                                                       const std::string& query, const std::string& flagFilter,
                                                       int64_t minSize, int64_t maxSize);
  // The same search a page at a time from offset (in the index's order; the page's Next goes
  // on), newest first unless sort is "relevance", with the count of all the index matched.
  Result<model::SearchPage> SearchPage(const std::string& account, const std::string& folder, const std::string& query,
                                       const std::string& flagFilter, int64_t minSize, int64_t maxSize,
                                       const std::string& sort, int64_t offset, int64_t limit);

 private:
  Error searchFailed(const Error& e);
  // The hit with its stored metadata, unless it is gone locally or the filters leave it out.
  std::optional<model::SearchHit> resultOf(search::Hit& h, const std::string& flagFilter, int64_t minSize,
                                           int64_t maxSize);
  Result<AttachmentFile> attachment(const std::string& account, const std::string& folder, uint32_t uid, int64_t index);
  Result<std::string> readRaw(const std::string& account, const std::string& folder, uint32_t uid,
                              model::MessageMeta* meta = nullptr);
  // The message's raw bytes fetched from the server again and stored in place of a file that is
  // missing or not what was stored.
  Result<std::string> fetchAgain(const model::MessageMeta& m);

  const Context& ctx_;
  Accounts& accounts_;
  MailboxOps& mailbox_;
};

}  // namespace kestro::service
