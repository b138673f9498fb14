// The stored mail read back: messages, their sources and attachments, and search over them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"

namespace kestro::service {

struct AttachmentFile;

class Reading {
 public:
  explicit Reading(const Context& ctx) : ctx_(ctx) {}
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

  const Context& ctx_;
};

}  // namespace kestro::service
