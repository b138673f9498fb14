// IMAP sessions of one account: dial and log in, list folders, synchronise a window of a folder,
// change messages and mailboxes on the server, and watch a mailbox with IDLE.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/session.h"
#include "model/records.h"
#include "model/result.h"

namespace kestro::mail::imap {

class SyncSink;

// Credentials of one login: XOAUTH2 when AccessToken is set (Password is then ignored),
// otherwise LOGIN with Username and Password.
struct Creds {
  std::string Username;
  std::string Password;
  std::string AccessToken;
};
using CredsFunc = std::function<Result<Creds>()>;

// SASL XOAUTH2: the initial response carries the bearer token; any challenge is a rejection.
class xoauth2Client : public SaslClient {
 public:
  xoauth2Client(std::string username, std::string token) : username(std::move(username)), token(std::move(token)) {}
  Result<Initial> Start() override;
  Result<std::string> Next(std::string_view challenge) override;

  std::string username;
  std::string token;
};

// Logs a connected, not yet authenticated session in. Errors: "login XOAUTH2 %s: %w" or
// "login %s: %w" with the account's e-mail address.
Status authenticate(Session& session, const Creds& creds, const model::Account& account);

class IMAPClient {
 public:
  IMAPClient(std::unique_ptr<Session> session, model::Account account)
      : session_(std::move(session)), account_(std::move(account)) {}
  IMAPClient(IMAPClient&&) = default;
  IMAPClient& operator=(IMAPClient&&) = default;
  ~IMAPClient();  // closes the connection (without LOGOUT) when Close was not called

  // LOGOUT (outcome ignored), then closes the connection.
  void Close();

  // Every mailbox with its counts and special-use tag, in the server's order. "list folders: %w".
  Result<std::vector<model::Folder>> ListFolders();

  // The newest `window` messages (80 when below 1) of a folder into the sink; gives the
  // metadata of the messages newly downloaded.
  Result<std::vector<model::MessageMeta>> SyncFolder(SyncSink& sink, const std::string& folder, int window);

  struct WindowResult {
    std::vector<model::MessageMeta> fresh;
    uint32_t count = 0;  // messages in the mailbox at selection
  };
  // The window of `size` (0: 80) sequence numbers ending at `end` (0 or beyond the count: the
  // newest). On error, *countOnError carries the count when the selection had succeeded. Raw
  // files are written as their messages arrive: a body fetch that fails half-way leaves the
  // files of the messages that arrived whole (no index rows); the next call stores their rows and
  // gives them among the new messages, since nothing indexed them or ran the rules on them.
  Result<WindowResult> syncWindow(SyncSink& sink, const std::string& folder, uint32_t end, uint32_t size,
                                  uint32_t* countOnError = nullptr);

  // The folder selected, the UIDs the server holds up to the highest one the synchronisation has
  // seen (what lies above is the synchronisation's, with the rules it runs), ascending; only
  // those dated (Date header) from the day of sentSince (Unix seconds) on when given. When the
  // folder's UIDs were renumbered, sets *renumbered and gives none, or fails without it.
  Result<std::vector<uint32_t>> olderUIDs(SyncSink& sink, const std::string& folder,
                                          std::optional<int64_t> sentSince = std::nullopt, bool* renumbered = nullptr);
  // With the folder selected by olderUIDs: the given messages not yet held, metadata and bodies,
  // into the sink; gives those newly stored.
  Result<std::vector<model::MessageMeta>> fetchUIDs(SyncSink& sink, const std::string& folder,
                                                    const std::vector<uint32_t>& uids);

  // One criterion of a server search: a key ("TEXT", "FROM", "SEEN", "SENTSINCE", "LARGER"...)
  // and its argument when it takes one (a day as Unix seconds for the date keys).
  struct Criterion {
    std::string key;
    std::optional<std::string> text;
    std::optional<int64_t> number;
  };
  // The folder selected (its UIDs must be those of its synchronisation, whose validity *validity
  // gets), the UIDs of the messages matching every criterion (all when none), ascending.
  Result<std::vector<uint32_t>> searchServer(SyncSink& sink, const std::string& folder,
                                             const std::vector<Criterion>& criteria, uint32_t* validity = nullptr);
  // With the folder selected: the metadata of the given messages, without their bodies (nothing is
  // stored), in the server's order.
  Result<std::vector<model::MessageMeta>> fetchMetas(const std::string& folder, const std::vector<uint32_t>& uids);
  // The folder selected when its UIDs are still of the given validity; else an error.
  Status selectValid(const std::string& folder, uint32_t validity);

  // Before selecting a folder that will be reconciled: the extensions reconciling uses.
  Status prepareReconcile();
  // With the folder selected (sel): the stored messages the server no longer has are removed
  // and the flags changed elsewhere taken, at the cost of one round trip at most; state's
  // HighestModSeq and FlagsAt advance.
  Status reconcile(SyncSink& sink, const std::string& folder, const SelectData& sel, model::SyncState& state);

  // The message's raw bytes; nothing when the server no longer has it.
  Result<std::optional<std::string>> fetchRaw(const std::string& folder, uint32_t uid);
  Status storeFlag(const std::string& folder, uint32_t uid, const std::string& flag, bool set);
  Status storeFlags(const std::string& folder, const std::vector<uint32_t>& uids, const std::string& flag, bool set);
  // *moved (when asked): the UID each message got in `to`, in the order of uids; 0 where the
  // server did not say (no UIDPLUS).
  Status MoveMessages(const std::string& from, const std::string& to, const std::vector<uint32_t>& uids,
                      std::vector<uint32_t>* moved = nullptr);
  Status DeleteMessagesPermanent(const std::string& folder, const std::vector<uint32_t>& uids);
  Status EmptyFolder(const std::string& folder);
  Status CreateFolder(const std::string& name);
  // RENAME; the server renames the children with it.
  Status RenameFolder(const std::string& from, const std::string& to);
  // DELETE of the folder, its children first (deepest first).
  Status DeleteFolder(const std::string& name);
  // Whether the server still lists the folder.
  Result<bool> folderExists(const std::string& name);
  // The server's name for a folder path typed by the user with "/" between the levels: the
  // levels joined with the server's delimiter, under its personal namespace prefix.
  // "numele folderului e gol" for an empty level; a level holding the delimiter is refused.
  Result<std::string> folderPath(const std::string& typed);
  // The server's name for `name` in the same parent as `folder` (under the namespace prefix at the
  // top level).
  Result<std::string> siblingPath(const std::string& folder, const std::string& name);
  // The server's hierarchy delimiter (from NAMESPACE, else LIST; '/' when it gives none).
  Result<char> delimiter();
  Status AppendRaw(const std::string& folder, std::string_view raw, bool seen, bool flagged);
  Result<uint32_t> appendFlags(const std::string& folder, std::string_view raw, const std::vector<std::string>& flags);

  Session& session() { return *session_; }
  const model::Account& account() const { return account_; }

 private:
  Status selectFolder(const std::string& folder, SelectData* out = nullptr);
  // The fetched metadata of a window stored: the bodies of the messages not yet held fetched
  // (the folder's counts with them), then every row saved in one transaction.
  Status storeFetched(SyncSink& sink, const std::string& folder, const std::vector<FetchData>& metas, WindowResult& out,
                      uint32_t& windowMax, std::optional<StatusData>& counts);

  std::unique_ptr<Session> session_;
  model::Account account_;
};

// Opens an authenticated session to "%s:%d" (IMAPHost, IMAPPort) with implicit TLS.
// Errors: "connect %s: %w", or the error of authenticate unchanged.
Result<IMAPClient> Dial(const model::Account& account, const Creds& creds, SessionOptions opts = {});

// The special-use tag of a mailbox from its attributes, else from its whole lower-cased name.
std::string specialUse(const std::vector<std::string>& attrs, const std::string& name);
// The text shown for a mailbox: "Inbox", or the part after the last delimiter (0 means '/').
std::string displayName(const std::string& name, char delim);

// The metadata of one FETCH result.
model::MessageMeta metaFromBuffer(const std::string& accountID, const std::string& folder, const FetchData& f);
// True when a non-multipart part (message/rfc822 contents not walked) has an "attachment" disposition.
bool bodyStructureHasAttachment(const BodyStructure* bs);

// A signal that carries nothing and is only ever closed; closing it wakes every waiter at once.
class StopSignal {
 public:
  void close();
  bool closed() const { return closed_.load(); }
  // Waits up to d; true when closed.
  bool waitFor(std::chrono::milliseconds d);
  // Runs f when the signal closes (at once when it already is); give the id to unsubscribe.
  int subscribe(std::function<void()> f);
  void unsubscribe(int id);

 private:
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::function<void()>> subs_;
  int nextID_ = 0;
};

struct IdleTimings {
  std::chrono::milliseconds renew = std::chrono::minutes(20);
  std::chrono::milliseconds retry = std::chrono::seconds(30);
  SessionOptions session;
  // Called each time the server has accepted an IDLE (a hook for tests and diagnostics).
  std::function<void()> onIdling;
};

// One watcher connection: log in, select, IDLE until stop (no error) or a failure (its error).
Status idleOnce(const model::Account& account, const CredsFunc& creds, const std::string& mailbox,
                const std::function<void()>& onChange, StopSignal& stop, const IdleTimings& t = {});
// idleOnce again and again, 30 s after every failure, until stop is closed or the credentials
// fail with errc::kReauth (a sign-in only the user can renew).
void WatchIdle(const model::Account& account, const CredsFunc& creds, const std::string& mailbox,
               const std::function<void()>& onChange, StopSignal& stop, const IdleTimings& t = {});

}  // namespace kestro::mail::imap
