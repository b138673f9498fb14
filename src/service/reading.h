// The stored mail read back: messages, their sources and attachments, and search over them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"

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

 private:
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
