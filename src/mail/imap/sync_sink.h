// Where a synchronisation window puts what it fetched. The service provides it over its stores,
// so that the protocol layer neither writes storage nor waits on it beyond what the sink does.
// Every call is keyed like the stores: account, folder, UID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"

namespace kestro::mail::imap {

class SyncSink {
 public:
  virtual ~SyncSink() = default;

  // The folder's recorded state; zeros when there is none or it can't be read.
  virtual model::SyncState syncState(const std::string& account, const std::string& folder) = 0;
  virtual void saveSyncState(const std::string& account, const std::string& folder, const model::SyncState& s) = 0;

  // What is held of a message: nothing, its raw file alone (stored by a call that ended before
  // it wrote the row), or both.
  enum class Held { Nothing, RawOnly, Whole };
  virtual Held held(const std::string& account, const std::string& folder, uint32_t uid) = 0;

  // Takes one raw message as soon as it has arrived (the bytes are the sink's from then on);
  // gives the path of its file.
  virtual Result<std::string> takeRaw(const std::string& account, const std::string& folder, uint32_t uid,
                                      std::string bytes) = 0;
  // Where the raw file of a message is, or would be.
  virtual std::string rawPath(const std::string& account, const std::string& folder, uint32_t uid) = 0;

  // The metadata of a whole window, in one transaction.
  virtual Status saveMetas(const std::vector<model::MessageMeta>& metas) = 0;

  // The UIDs stored for the folder, in no defined order.
  virtual Result<std::vector<uint32_t>> storedUIDs(const std::string& account, const std::string& folder) = 0;
  // Messages the server no longer has: gone from every local store.
  virtual Status dropMessages(const std::string& account, const std::string& folder,
                              const std::vector<uint32_t>& uids) = 0;
  // Every local trace of the folder's messages, before its UIDs start to name other messages.
  // Repeating it after an interruption finishes the job.
  virtual Status discardFolder(const std::string& account, const std::string& folder) = 0;
  // The server's flags of stored messages (only those that differ are written).
  struct Flags {
    uint32_t uid = 0;
    bool seen = false, flagged = false;
  };
  virtual Status applyFlags(const std::string& account, const std::string& folder, const std::vector<Flags>& flags) = 0;

  // The server's fresh counts of a folder; each only when the server gave it. Failures are the
  // sink's to swallow: counts are refreshed again by the next window.
  virtual void saveCounts(const std::string& account, const std::string& folder, std::optional<int64_t> total,
                          std::optional<int64_t> unread) = 0;
};

}  // namespace kestro::mail::imap
