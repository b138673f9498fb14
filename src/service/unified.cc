/*
 * Builds the message lists that span all accounts. A kind is turned into a filter and a set of
 * folders, and the message index then merges or counts the rows of those folders. Paging and
 * counting share that folder choice, so their totals agree with the rows listed.
 */
#include "service/unified.h"

#include "mail/imap/response.h"
#include "storage/kv.h"

namespace kestro::service {

Result<std::vector<storage::FolderRef>> unifiedFolders(const Context& ctx, const std::string& kind,
                                                       storage::ListFilter* filter) {
  if (kind == "inboxes")
    *filter = storage::ListFilter::All;
  else if (kind == "unread")
    *filter = storage::ListFilter::Unread;
  else if (kind == "flagged")
    *filter = storage::ListFilter::Flagged;
  else
    return Error("unknown list of all accounts: \"" + kind + "\"");
  auto accounts = ctx.kv.ListAccounts();
  if (!accounts) return accounts.error();
  std::vector<storage::FolderRef> out;
  for (const auto& a : *accounts) {
    auto folders = ctx.kv.ListFolders(a.ID);
    // One account's failed folder read fails the whole list rather than leaving that account out.
    if (!folders) return folders.error();
    for (const auto& f : *folders) {
      if (f.NoSelect) continue;
      const bool inbox = f.Special == "inbox" || mail::imap::asciiLower(f.Name) == "inbox";
      if (*filter == storage::ListFilter::All) {
        if (inbox) {
          // The first match ends the search, so an account adds at most one inbox even if a second
          // folder also matches.
          out.push_back({a.ID, f.Name});
          break;
        }
        continue;
      }
      if (f.Special == "trash" || f.Special == "junk") continue;
      out.push_back({a.ID, f.Name});
    }
  }
  return out;
}

Result<model::MessagePage> unifiedRange(const Context& ctx, const std::string& kind, int64_t offset, int64_t limit) {
  storage::ListFilter filter{};
  auto folders = unifiedFolders(ctx, kind, &filter);
  if (!folders) return folders.error();
  auto items = ctx.mi.RangeMerged(*folders, filter, offset, limit);
  if (!items) return items.error();
  model::MessagePage page;
  page.Items = std::move(*items);
  // Only the first page pays for a count: offset 0 gets the total, offset 50 keeps -1, meaning not
  // counted.
  page.Total = -1;
  if (offset <= 0) {
    auto n = ctx.mi.CountMerged(*folders, filter);
    if (!n) return n.error();
    page.Total = *n;
  }
  return page;
}

Result<int64_t> unifiedCount(const Context& ctx, const std::string& kind) {
  storage::ListFilter filter{};
  auto folders = unifiedFolders(ctx, kind, &filter);
  if (!folders) return folders.error();
  return ctx.mi.CountMerged(*folders, filter);
}

}  // namespace kestro::service
