// What the other parts ask of the synchronisation. The Service runs the synchronisation itself
// and answers through this interface, so the parts never depend on the Service.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"

namespace kestro::service {

class Syncing {
 public:
  Syncing() = default;
  Syncing(const Syncing&) = delete;
  Syncing& operator=(const Syncing&) = delete;

  // The account's inbox brought up to date (nothing while offline).
  virtual Status SyncAccount(const std::string& account) = 0;
  // The folder brought up to date; false when offline or superseded by a newer request.
  virtual Result<bool> syncFolderIfNewest(const std::string& account, const std::string& folder) = 0;
  // The folder synchronised as background work of the operation that asks (WaitBackground
  // waits for it).
  virtual void syncLater(const std::string& account, const std::string& folder) = 0;
  // Completes a stored message from its raw file and indexes it for search; failures are logged.
  virtual void indexMeta(model::MessageMeta m) = 0;
  // The same for messages a synchronisation brought in, whose rows may have changed since: only
  // what the raw file teaches is written to them. raws holds the raw bytes at hand by file path
  // (the others are read from their files). Safe on several threads.
  virtual void indexAll(std::vector<model::MessageMeta> metas, std::map<std::string, std::string> raws) = 0;
  // Held while work outside the synchronisation changes a folder's messages on the server, so
  // that no synchronisation runs meanwhile.
  virtual std::unique_lock<std::mutex> exclusive() = 0;
  // One synchronisation event to the shell.
  virtual void emitSync(const std::string& folder, const std::string& phase, const std::string& detail, bool isError,
                        const model::Account& a) = 0;

 protected:
  ~Syncing() = default;
};

}  // namespace kestro::service
