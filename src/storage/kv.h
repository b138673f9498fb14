// The key-value store of everything that is not message metadata: accounts, calendar accounts,
// folders, rules, signatures, sync states, settings, contacts, trash bookkeeping. Every key names
// a hash of fields; values are the records' JSON forms or decimal text. Kept in "kv.db" with the
// layout of tables rkey and rhash (user version 1) so that existing files keep opening.
//
// The store itself is the hash primitives at the end (kv.cc); the typed tables are built on
// them (kv_tables.cc).
//
// Safe to use from many threads: one connection; every operation runs alone and atomically.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "model/result.h"

namespace kestro::storage {

class KV {
 public:
  // Opens or creates the database file. Failure: "open kv: %w", the cause naming the file
  // (also for a file that is not a database or holds some other database).
  static Result<std::unique_ptr<KV>> OpenKV(const std::string& path);
  ~KV();
  KV(const KV&) = delete;
  KV& operator=(const KV&) = delete;

  Status Close();

  // Accounts, under "accounts" by ID. Get: "account %q not found" when missing, empty or on a
  // store error; a damaged value gives its decoding error. List: sorted by Name byte-wise;
  // damaged values are skipped.
  Status SaveAccount(const model::Account& a);
  Result<model::Account> GetAccount(std::string_view id);
  Result<std::vector<model::Account>> ListAccounts();
  Status DeleteAccount(std::string_view id);

  // Calendar accounts, under "calaccounts"; the password is never stored. Get of a missing one
  // fails with the store's not-found error (code errc::kNotFound). List in no defined order.
  Status SaveCalendarAccount(model::CalendarAccount a);
  Result<model::CalendarAccount> GetCalendarAccount(std::string_view id);
  Result<std::vector<model::CalendarAccount>> ListCalendarAccounts();
  Status DeleteCalendarAccount(std::string_view id);

  // Folders of an account ("folders:" + account), listed inbox, drafts, sent, archive, junk,
  // trash, then the rest by Display, byte-wise.
  Status SaveFolder(std::string_view account, const model::Folder& f);
  Result<std::vector<model::Folder>> ListFolders(std::string_view account);
  // The folder's record with its sync state, rules mark and raw-file marks.
  Status DeleteFolder(std::string_view account, std::string_view name);

  // Missing, empty or a store error: a zero state and no error; a damaged value: its error.
  Result<model::SyncState> GetSyncState(std::string_view account, std::string_view folder);
  Status SetSyncState(std::string_view account, std::string_view folder, const model::SyncState& s);
  // The highest UID a folder held before a synchronisation whose rules have not run yet on
  // what it stored (the process stopped or the connection broke in between); nullopt when
  // nothing is pending or on a store error.
  std::optional<uint32_t> RulesPendingAfter(std::string_view account, std::string_view folder);
  Status SetRulesPendingAfter(std::string_view account, std::string_view folder, uint32_t uid);
  Status ClearRulesPending(std::string_view account, std::string_view folder);

  // Messages whose rows stayed but whose raw files are gone: their bodies are fetched again by
  // the folder's next synchronisation. Setting an empty list clears the folder's mark; the UIDs
  // come back sorted, empty when none or on a store error.
  Status SetRawless(std::string_view account, std::string_view folder, const std::vector<uint32_t>& uids);
  std::vector<uint32_t> Rawless(std::string_view account, std::string_view folder);

  // Flag changes made while offline, waiting to be sent: flag is "\\Seen" or "\\Flagged".
  // A later change of the same flag of the same message replaces the earlier one.
  struct QueuedFlag {
    uint32_t UID = 0;
    std::string Flag;
    bool Set = false;
  };
  Status QueueFlag(std::string_view account, std::string_view folder, uint32_t uid, std::string_view flag, bool set);
  // Those of one folder; empty on a store error.
  std::vector<QueuedFlag> QueuedFlags(std::string_view account, std::string_view folder);
  // Sent (or no longer wanted): gone from the queue.
  void UnqueueFlag(std::string_view account, std::string_view folder, uint32_t uid, std::string_view flag);

  // Missing, empty or a store error: an empty, disabled signature; a damaged value: its error.
  Result<model::Signature> GetSignature(std::string_view account);
  Status SetSignature(std::string_view account, const model::Signature& s);

  // Rules of an account, sorted by Name byte-wise.
  Result<std::vector<model::Rule>> ListRules(std::string_view account);
  Status SaveRule(std::string_view account, const model::Rule& r);
  Status DeleteRule(std::string_view account, std::string_view id);

  // Settings: values trimmed; empty when missing or on any error.
  std::string GetSetting(std::string_view name);
  Status SetSetting(std::string_view name, std::string_view value);
  // "syncIntervalMin" as an integer; -1 when missing or not a number.
  int64_t GetSyncIntervalMin();
  Status SetSyncIntervalMin(int64_t minutes);

  // When a message was first seen in Trash (Unix seconds); nullopt when missing, unreadable or
  // on a store error.
  std::optional<int64_t> TrashSeenAt(std::string_view account, uint32_t uid);
  Status SetTrashSeen(std::string_view account, uint32_t uid, int64_t seconds);
  void ClearTrashSeen(std::string_view account, uint32_t uid);

  // The cached contact list; empty when missing, damaged or on a store error.
  std::vector<model::Contact> GetContacts();
  Status SaveContacts(const std::vector<model::Contact>& contacts);

  // Legacy per-message metadata ("meta:" + account + ":" + folder), newest Date first.
  Result<std::vector<model::MessageMeta>> ListMessageMetas(std::string_view account, std::string_view folder);

  // Hash primitives on which the above are built (also used by the tests).
  Status HSet(std::string_view key, std::string_view field, std::string_view value);
  // The value, or an Error with code errc::kNotFound ("not found") when the field is missing.
  Result<std::string> HGet(std::string_view key, std::string_view field);
  Result<std::vector<std::pair<std::string, std::string>>> HGetAll(std::string_view key);
  // Removes fields; returns how many existed.
  Result<int64_t> HDel(std::string_view key, std::string_view field);

 private:
  struct Impl;
  explicit KV(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::storage
