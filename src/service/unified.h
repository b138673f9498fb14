// The lists that show several accounts at once: every inbox ("inboxes"), and the unread
// ("unread") or flagged ("flagged") messages of every folder but Trash and Junk. Rows keep their
// own account and folder, so every action on them goes where the message lives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"
#include "storage/msg_index.h"

namespace kestro::service {

// The folders a list is made of, in the order that breaks date ties: accounts as listed, then
// their folders as listed. An unknown kind is an error naming it.
Result<std::vector<storage::FolderRef>> unifiedFolders(const Context& ctx, const std::string& kind,
                                                       storage::ListFilter* filter);

// An offset page of the list; the total only with the first page (-1 otherwise), as for a folder.
Result<model::MessagePage> unifiedRange(const Context& ctx, const std::string& kind, int64_t offset, int64_t limit);
Result<int64_t> unifiedCount(const Context& ctx, const std::string& kind);

}  // namespace kestro::service
