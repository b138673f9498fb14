#include "service/threading.h"

#include <algorithm>
#include <filesystem>

#include "mail/mime/thread_ids.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

constexpr int64_t kFillBatch = 1000;

// The folders whose copies stay out of a conversation opened in `folder`: what the user threw
// away (or the server took for spam), unless the conversation is opened from there.
Result<std::vector<std::string>> asideFolders(const Context& ctx, const std::string& account,
                                              const std::string& folder) {
  auto folders = ctx.kv.ListFolders(account);
  if (!folders) return folders.error();
  std::vector<std::string> aside;
  for (const auto& f : *folders)
    if ((f.Special == "trash" || f.Special == "junk") && f.Name != folder) aside.push_back(f.Name);
  return aside;
}

}  // namespace

Result<size_t> Threading::Fill(bool wait) {
  std::unique_lock lock(fillMu_, std::defer_lock);
  if (!lock.try_lock()) {
    // A pass over a few new messages is waited for; one over a whole older store is not.
    if (!wait && longPass_) return size_t{0};
    lock.lock();
  }
  struct PassEnd {
    std::atomic<bool>& flag;
    ~PassEnd() { flag = false; }
  } passEnd{longPass_};
  // A caller that waits is the pass over a whole store (at start): callers storing new mail meanwhile
  // leave their rows to it rather than wait for its end.
  if (wait) longPass_ = true;
  size_t keyed = 0;
  while (!ctx_.isClosing()) {
    auto rows = ctx_.mi.Unthreaded(kFillBatch);
    if (!rows) return Error::wrap("conversation keys", rows.error());
    if (rows->empty()) break;
    if (rows->size() == static_cast<size_t>(kFillBatch)) longPass_ = true;
    std::vector<storage::ThreadHeads> heads;
    heads.reserve(rows->size());
    size_t unreadable = 0;
    std::string firstError;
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
      } else if (std::error_code ec; !std::filesystem::exists(r.Path, ec) && !ec) {
        // A file that is gone is told once per start by the search index check, which has it fetched again.
      } else if (unreadable++ == 0) {
        firstError = h.Account + "|" + h.Folder + "|" + std::to_string(h.UID) + ": " + head.error().message();
      }
      heads.push_back(std::move(h));
    }
    if (unreadable > 0)
      ctx_.logFailure("conversation keys: " + std::to_string(unreadable) +
                      " raw files unreadable, placed by subject (" + firstError + ")");
    if (auto st = ctx_.mi.SetThreads(heads); !st) return Error::wrap("conversation keys", st.error());
    keyed += heads.size();
  }
  return keyed;
}

Result<model::ConversationPage> Threading::List(const std::string& account, const std::string& folder, int64_t offset,
                                                int64_t limit) {
  // New mail is keyed as it is stored; rows stored otherwise (by a process without the background
  // work) join here. While a long pass runs (an older store being keyed) the list shows what is
  // keyed so far.
  if (auto n = Fill(false); !n) return n.error();
  auto aside = asideFolders(ctx_, account, folder);
  if (!aside) return aside.error();
  model::ConversationPage page;
  auto total = ctx_.mi.ConversationCount(account, folder);
  if (!total) return total.error();
  page.Total = *total;
  auto items = ctx_.mi.Conversations(account, folder, offset, limit, *aside);
  if (!items) return items.error();
  page.Items = std::move(*items);
  return page;
}

Result<std::vector<model::MessageMeta>> Threading::Messages(const std::string& account, const std::string& folder,
                                                            uint32_t uid) {
  if (auto n = Fill(false); !n) return n.error();
  auto list = ctx_.mi.Conversation(account, folder, uid);
  if (!list) return list.error();
  auto aside = asideFolders(ctx_, account, folder);
  if (!aside) return aside.error();
  std::erase_if(*list, [&](const model::MessageMeta& m) {
    return std::find(aside->begin(), aside->end(), m.Folder) != aside->end();
  });
  return list;
}

}  // namespace kestro::service
