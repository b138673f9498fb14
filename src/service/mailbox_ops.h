// The user's changes to messages and folders (the server first, the local store only after the
// server accepted), and the local bookkeeping they share with the other parts: special folders,
// dropping a message from the local stores, unread counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/result.h"
#include "service/context.h"

namespace kestro::mail::imap {
class IMAPClient;
}  // namespace kestro::mail::imap

namespace kestro::service {

class Accounts;
class Syncing;

class MailboxOps {
 public:
  MailboxOps(const Context& ctx, Accounts& accounts, Syncing& sync) : ctx_(ctx), accounts_(accounts), sync_(sync) {}
  MailboxOps(const MailboxOps&) = delete;
  MailboxOps& operator=(const MailboxOps&) = delete;

  // Flag changes go to the server first (local only while offline), then to the local store.
  Status MarkSeen(const std::string& account, const std::string& folder, uint32_t uid, bool seen);
  Status SetFlagged(const std::string& account, const std::string& folder, uint32_t uid, bool flagged);
  // Moves and deletes give the UIDs the messages got in the folder they went to (in the order
  // given; 0 where the server did not say), so that they can be moved back; none when they are
  // gone for good.
  Result<std::vector<uint32_t>> MoveMessage(const std::string& account, const std::string& from, const std::string& to,
                                            uint32_t uid);
  Status MoveMessageAcross(const std::string& fromAccount, const std::string& fromFolder, uint32_t uid,
                           const std::string& toAccount, const std::string& toFolder);
  Result<std::vector<uint32_t>> DeleteMessage(const std::string& account, const std::string& folder, uint32_t uid);
  Result<std::vector<uint32_t>> DeleteMessages(const std::string& account, const std::string& folder,
                                               const std::vector<uint32_t>& uids);
  Result<std::vector<uint32_t>> ArchiveMessage(const std::string& account, const std::string& folder, uint32_t uid);
  Status EmptyFolder(const std::string& account, const std::string& folder);
  // name: levels separated by "/", placed under the server's personal namespace.
  Status CreateFolder(const std::string& account, const std::string& name);
  // newName: a new name in the same parent, or with "/" a whole new path. Neither the inbox nor
  // a special folder; the local copy goes and the renamed folder is synchronised anew.
  Status RenameFolder(const std::string& account, const std::string& folder, const std::string& newName);
  // The folder, its children and their messages, on the server and here.
  Status DeleteFolder(const std::string& account, const std::string& folder);
  Result<model::AccountStat> Stats(const std::string& account);

  // The name of the account's folder with the special-use tag ("trash", "drafts", ...); empty
  // when it has none.
  std::string specialFolder(const std::string& account, const std::string& tag);
  std::string trashFolder(const std::string& account);
  // The message gone from the raw store, the message index and the search index.
  void dropLocal(const std::string& account, const std::string& folder, uint32_t uid);
  void dropStored(const std::string& account, const std::string& folder, const model::MessageMeta& m);
  // The folder's unread count in its record, counted from the message index.
  void recountUnread(const std::string& account, const std::string& folder);

 private:
  Status saveListing(const std::string& account, mail::imap::IMAPClient& c);
  // Runs op, which takes the messages out of the folder on the server, then drops them here.
  // They count as gone from before op starts, so that a synchronisation running meanwhile does
  // not store them again.
  Status takeAway(const std::string& account, const std::string& folder, const std::vector<uint32_t>& uids,
                  const std::function<Status()>& op);
  Result<model::Folder> ownFolder(const std::string& account, const std::string& folder);
  Status changeFlag(const std::string& account, const std::string& folder, uint32_t uid, const std::string& flag,
                    bool value, bool model::MessageMeta::*field);

  const Context& ctx_;
  Accounts& accounts_;
  Syncing& sync_;
};

}  // namespace kestro::service
