// The message index: metadata of every locally known message in one SQLite table ("messages.db"),
// listed newest first (date descending, then UID descending).
//
// Thread-safe: any number of threads may call it at once. Connections come from a pool of at
// most 6 (WAL, synchronous NORMAL, busy timeout 5000 ms): one writes, the others read.
//
// Offset paging (Range) and Count are served from an in-memory ordered key list per folder, kept
// in step with every write made through this object and dropped when another connection (another
// process) changes the file; the offset becomes a keyset cursor, so deep offsets cost the same as
// the first page while the result stays exactly that of LIMIT/OFFSET on the list order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/conversation.h"
#include "model/records.h"
#include "model/result.h"

namespace kestro::storage {

struct MsgKey {
  std::string Account, Folder;
  uint32_t UID = 0;
};

// How often an address text occurs in one field of the stored messages, and the newest date
// (Unix milliseconds) of those messages.
struct AddressUse {
  std::string Addresses;  // a From address, or a To line (addresses joined by ", ")
  std::string Name;       // a display name the From address came with, or empty
  int64_t Count = 0;
  int64_t LastDate = 0;
};

// One folder of a list made of several folders.
struct FolderRef {
  std::string Account, Folder;
};

// Which rows of the folders a merged list holds.
enum class ListFilter { All, Unread, Flagged };
// What a message says of its place in a conversation, read from its raw headers: its own
// Message-ID and the IDs it answers (In-Reply-To, References), without angle brackets.
struct ThreadHeads {
  std::string Account, Folder;
  uint32_t UID = 0;
  std::string MessageID;
  std::vector<std::string> Parents;  // References in order, then In-Reply-To when not among them
  std::string Subject;               // the fallback for a message without any ID
};

// A row still without its conversation key.
struct UnthreadedRow {
  std::string Account, Folder;
  uint32_t UID = 0;
  std::string Path, Subject;
};

struct IndexStats {
  int64_t Count = 0;
  int64_t Bytes = 0;
};

class MsgIndex {
 public:
  // Opens the file, applies the connection settings and creates the table and its indexes when
  // missing. A file that is not a database, or whose "messages" table has another shape, fails with
  // an error naming the file. Errors are not wrapped.
  static Result<std::unique_ptr<MsgIndex>> OpenMsgIndex(const std::string& path);
  ~MsgIndex();
  MsgIndex(const MsgIndex&) = delete;
  MsgIndex& operator=(const MsgIndex&) = delete;

  void Close();
  // Called (outside any lock of the index, on the writing thread) after a write through Upsert
  // or UpsertMetas that added rows, so they can be given what the rows alone do not hold.
  void SetOnAdded(std::function<void()> hook);

  // Inserts or merges: an existing row takes every new value except an empty Snippet or Path.
  Status Upsert(const model::MessageMeta& m);
  // The same for many rows in one transaction with one prepared statement; all or nothing.
  Status UpsertMetas(const std::vector<model::MessageMeta>& metas);
  // The texts learnt from reading the raw messages (From, FromName, To, Subject, HasAttach and a
  // non-empty Snippet) into the rows that exist, in one transaction; flags, dates and paths are
  // left as they are, and a row that is gone is not brought back.
  Status UpdateTexts(const std::vector<model::MessageMeta>& metas);
  // The row, or an Error with code errc::kNoRows when there is none.
  Result<model::MessageMeta> Get(std::string_view account, std::string_view folder, uint32_t uid);
  // Keyset page: rows dated before beforeDateMs, or dated beforeDateMs with a smaller UID.
  // limit <= 0 means 100.
  Result<std::vector<model::MessageMeta>> Page(std::string_view account, std::string_view folder, int64_t beforeDateMs,
                                               int64_t beforeUID, int64_t limit);
  // Offset page of the list order; limit <= 0 means 100, offset < 0 means 0.
  Result<std::vector<model::MessageMeta>> Range(std::string_view account, std::string_view folder, int64_t offset,
                                                int64_t limit);
  Result<std::vector<model::MessageMeta>> AllMetas(std::string_view account, std::string_view folder);
  Result<int64_t> Count(std::string_view account, std::string_view folder);
  // Offset page of several folders listed as one: date descending, then the folder's place in
  // `folders`, then UID descending; exactly LIMIT/OFFSET over that order. Without a filter it is
  // served from the folders' key lists (deep offsets cost as much as the first page), the unread
  // and flagged rows from key lists of their own that follow flag changes (beyond 32 folders,
  // from their partial indexes). Unfiltered, at most 32 folders.
  Result<std::vector<model::MessageMeta>> RangeMerged(const std::vector<FolderRef>& folders, ListFilter filter,
                                                      int64_t offset, int64_t limit);
  Result<int64_t> CountMerged(const std::vector<FolderRef>& folders, ListFilter filter);
  // No error when the row does not exist.
  Status Delete(std::string_view account, std::string_view folder, uint32_t uid);
  // The UIDs of the folder's rows, in no defined order.
  Result<std::vector<uint32_t>> UIDs(std::string_view account, std::string_view folder);
  // Deletes the given rows of a folder in one transaction (missing ones are no error).
  Status DeleteMany(std::string_view account, std::string_view folder, const std::vector<uint32_t>& uids);
  // Deletes every row of the folder.
  Status DeleteFolder(std::string_view account, std::string_view folder);
  struct FlagUpdate {
    uint32_t UID = 0;
    bool Seen = false, Flagged = false;
  };
  // Sets the flags of existing rows in one transaction; the UIDs of the rows that changed.
  Result<std::vector<uint32_t>> SetFlags(std::string_view account, std::string_view folder,
                                         const std::vector<FlagUpdate>& flags);
  // Rows and sum of sizes over all folders of the account (0, 0 when it has none).
  Result<IndexStats> Stats(std::string_view account);
  // Every stored message's key, in no defined order.
  Result<std::vector<MsgKey>> Keys();
  // Every distinct From address and every distinct To line of the stored messages, with their
  // counts and newest dates (From rows first).
  Result<std::vector<AddressUse>> AddressUses();

  // Conversations. Every row carries a conversation key, shared by the messages of an account
  // (in any folder) that are linked by their Message-IDs; a new row has none until SetThreads.
  //
  // Rows without a key, at most limit (<= 0: 500), in no defined order.
  Result<std::vector<UnthreadedRow>> Unthreaded(int64_t limit);
  // Gives each message its key in one transaction: the key of any conversation that one of its
  // IDs already belongs to, merging conversations it links; a message without IDs joins the
  // others of its account with the same subject (reply and forward prefixes aside). Rows that
  // are gone are skipped.
  Status SetThreads(const std::vector<ThreadHeads>& heads);
  // The folder's conversations, newest first (by their newest message in the folder, then its
  // UID); a row without a key yet is a conversation of its own. Each counts its messages in the
  // account's folders but the `aside` ones (other than this folder). Served from an ordering kept
  // per folder like the key lists, so a deep page costs what the first does. limit <= 0 means
  // 100, offset < 0 means 0.
  Result<std::vector<model::ConversationHead>> Conversations(std::string_view account, std::string_view folder,
                                                             int64_t offset, int64_t limit,
                                                             const std::vector<std::string>& aside = {});
  Result<int64_t> ConversationCount(std::string_view account, std::string_view folder);
  // Every message of the conversation of the given one, across the account's folders, oldest
  // first; a copy of a message in another folder (same Message-ID) is listed once, preferring
  // the given folder. An error with code errc::kNoRows when the message is not stored.
  Result<std::vector<model::MessageMeta>> Conversation(std::string_view account, std::string_view folder, uint32_t uid);

  struct Impl;

 private:
  explicit MsgIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::storage
