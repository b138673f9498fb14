// The full-text index of the stored messages, on Xapian.
//
// One writer (behind a mutex) indexes and deletes; every search runs on its own read-only
// database handle reopened to the latest commit, so searching never waits for indexing and
// never sees half a document. Changes are committed in the background: when indexing pauses
// for a quarter of a second, at the latest three seconds after the first uncommitted change,
// and after every 1,000 changes (bigger batches index slower: the engine's buffer of
// pending postings gets costlier per change than the commits it saves); Flush and Close
// commit at once. A killed process loses at most the changes of the last three seconds; the
// index on disk stays whole.
//
// Every text field's terms are also held in memory (TermList) so that a word matches terms
// containing it without a scan of the term dictionary. Open returns before they are read; a
// search with a word of two or more characters waits until they are, every other search (one
// character, filters only) answers at once. Close writes the lists beside the index with the
// revision they hold, so that the next Open reads them back from one small file; when the index
// has changed since (a killed process, another writer) they come from the term dictionary
// instead, which takes seconds for a million messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"
#include "search/doc.h"

namespace kestro::search {

class Index {
 public:
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Creates the index when path does not exist ("create index: %w"), otherwise opens the one
  // there ("open index: %w"). A damaged or foreign directory fails to open and is left as is.
  static Result<std::unique_ptr<Index>> Open(const std::string& path);

  // Points where tests hold or watch the loading of the term lists.
  struct LoadHooks {
    std::function<void()> beforeLoad;  // on the loading thread, before anything is read
    std::function<void()> waiting;     // on a search's thread, when it starts to wait for the lists
  };
  static Result<std::unique_ptr<Index>> Open(const std::string& path, LoadHooks hooks);
  // Whether the term lists hold every indexed term, so that no search waits.
  bool TermsLoaded() const;

  // Stores doc under its identifier (account|folder|uid), replacing any earlier version.
  // Errors are the engine's, unwrapped.
  Status IndexDoc(const Doc& doc);
  // Removes the document of that message; removing one that isn't there is no error.
  Status Delete(std::string_view account, std::string_view folder, uint32_t uid);
  // The read state of a stored document, for "is:unread"; a missing document is no error.
  Status SetSeen(std::string_view account, std::string_view folder, uint32_t uid, bool seen);

  // Runs a query of the search language, restricted to account and folder when they are not
  // empty, best hits first; limit <= 0 means 100. Sees the changes committed so far.
  // Errors: "search: %w".
  Result<std::vector<Hit>> Search(std::string_view account, std::string_view folder, std::string_view query, int limit);

  // One page of the same search: the hits from offset on (limit <= 0 means 100) and how many
  // documents match in all (counted exactly). byDate orders newest first instead of by score.
  struct Page {
    std::vector<Hit> Hits;
    uint64_t Total = 0;
  };
  Result<Page> SearchPage(std::string_view account, std::string_view folder, std::string_view query, uint64_t offset,
                          int limit, bool byDate = false);

  // Brings the set of documents in line with the messages that exist: removes every document
  // whose message is not among keys, and answers the positions in keys of the messages that
  // have no document.
  struct Key {
    std::string_view Account, Folder;
    uint32_t UID = 0;
  };
  struct Reconciled {
    std::vector<size_t> Missing;
    size_t Removed = 0;
  };
  Result<Reconciled> Reconcile(const std::vector<Key>& keys);
  // Commits pending changes now, so that the next search sees them.
  Status Flush();
  // Commits and closes. Later calls fail.
  Status Close();

 private:
  struct Impl;
  explicit Index(std::unique_ptr<Impl> impl);
  // count: Total counted exactly (every match looked at), else left 0.
  Result<Page> searchRun(std::string_view account, std::string_view folder, std::string_view query, uint64_t offset,
                         int limit, bool byDate, bool count);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::search
