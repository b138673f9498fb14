// The part of a folder not yet on this computer searched on the server (IMAP SEARCH), and a
// message found there downloaded when it is opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mail/imap/client.h"
#include "model/records.h"
#include "model/result.h"
#include "model/search_page.h"
#include "service/context.h"

namespace kestro::service {

class Accounts;
class Reading;
class Syncing;

// The query of the search language as server criteria: words as TEXT (or FROM, TO, SUBJECT, BODY
// under their prefixes), read state, date bounds (by the Date header, as the index has them), the
// flag filter and the size bounds. "has:attachment" has no criterion: it is checked on the
// structure of what is found.
std::vector<mail::imap::IMAPClient::Criterion> serverCriteria(const std::string& query, const std::string& flagFilter,
                                                              int64_t minSize, int64_t maxSize);

class ServerSearch {
 public:
  ServerSearch(const Context& ctx, Accounts& accounts, Syncing& sync, Reading& reading)
      : ctx_(ctx), accounts_(accounts), sync_(sync), reading_(reading) {}
  ServerSearch(const ServerSearch&) = delete;
  ServerSearch& operator=(const ServerSearch&) = delete;

  // The folder's messages on the server that match and are not stored here, newest first, a page
  // of at most limit of them (200 when 0 or less) with the count of all. A page after the first
  // takes the UIDs below `before` (the previous page's Next): found again by the server, so that
  // messages downloaded or deleted meanwhile neither repeat nor shift the pages. With
  // has:attachment the count leaves out only the hits without one that were looked at so far.
  Result<model::ServerHits> Search(const std::string& account, const std::string& folder, const std::string& query,
                                   const std::string& flagFilter, int64_t minSize, int64_t maxSize, int64_t limit,
                                   uint32_t before = 0);
  // A message such a search found, downloaded (when not yet here) and read. The UIDs must still
  // be of uidValidity; a message removed from the server since fails with errc::kGoneFromServer.
  Result<model::MessageBody> Open(const std::string& account, const std::string& folder, uint32_t uid,
                                  uint32_t uidValidity);

 private:
  const Context& ctx_;
  Accounts& accounts_;
  Syncing& sync_;
  Reading& reading_;
};

}  // namespace kestro::service
