#include "service/threading.h"

#include "mail/mime/thread_ids.h"
#include "storage/eml_store.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

constexpr int64_t kFillBatch = 1000;

}  // namespace

Result<size_t> Threading::Fill() {
  std::lock_guard lock(fillMu_);
  size_t keyed = 0;
  while (!ctx_.isClosing()) {
    auto rows = ctx_.mi.Unthreaded(kFillBatch);
    if (!rows) return Error::wrap("conversation keys", rows.error());
    if (rows->empty()) break;
    std::vector<storage::ThreadHeads> heads;
    heads.reserve(rows->size());
    for (auto& r : *rows) {
      storage::ThreadHeads h;
      h.Account = std::move(r.Account);
      h.Folder = std::move(r.Folder);
      h.UID = r.UID;
      h.Subject = std::move(r.Subject);
      // A file that cannot be read leaves the subject to place the message; the row must get a
      // key all the same, or it would be read again at every pass.
      if (auto head = storage::EMLStore::ReadHead(r.Path); head) {
        auto ids = mail::mime::ReadThreadIDs(*head);
        h.MessageID = std::move(ids.MessageID);
        h.Parents = std::move(ids.Parents);
      } else {
        ctx_.logFailure("conversation key of " + h.Account + "|" + h.Folder + "|" + std::to_string(h.UID) + ": " +
                        head.error().message());
      }
      heads.push_back(std::move(h));
    }
    if (auto st = ctx_.mi.SetThreads(heads); !st) return Error::wrap("conversation keys", st.error());
    keyed += heads.size();
  }
  return keyed;
}

Result<model::ConversationPage> Threading::List(const std::string& account, const std::string& folder, int64_t offset,
                                                int64_t limit) {
  // What arrived since the last pass joins its conversation before the list is read.
  if (auto n = Fill(); !n) return n.error();
  model::ConversationPage page;
  auto total = ctx_.mi.ConversationCount(account, folder);
  if (!total) return total.error();
  page.Total = *total;
  auto items = ctx_.mi.Conversations(account, folder, offset, limit);
  if (!items) return items.error();
  page.Items = std::move(*items);
  return page;
}

Result<std::vector<model::MessageMeta>> Threading::Messages(const std::string& account, const std::string& folder,
                                                            uint32_t uid) {
  if (auto n = Fill(); !n) return n.error();
  return ctx_.mi.Conversation(account, folder, uid);
}

}  // namespace kestro::service
