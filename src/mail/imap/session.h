// One IMAP connection and its command queue: tags, literals (synchronising or not), continuation
// requests, capability tracking and the dispatch of untagged data. Commands run one at a time on
// the task that owns the session; every read and write is bounded by the stall limit, except the
// wait inside IDLE, which the caller bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/conn.h"
#include "mail/imap/reader.h"
#include "mail/imap/response.h"
#include "model/result.h"

namespace kestro::mail::imap {

// Error codes of a tagged NO or BAD completion.
inline constexpr std::string_view kRespNo = "imap: NO";
inline constexpr std::string_view kRespBad = "imap: BAD";

struct SessionOptions {
  // A read or write that makes no progress for this long fails the command (and the session).
  std::chrono::milliseconds stallLimit = std::chrono::seconds(30);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  Limits limits;
  // Plain text first, then STARTTLS; unset: as the port says (startTLSPort).
  std::optional<bool> startTLS;
};

// A SASL client mechanism.
class SaslClient {
 public:
  virtual ~SaslClient() = default;
  struct Initial {
    std::string mechanism;
    std::string response;
  };
  virtual Result<Initial> Start() = 0;
  virtual Result<std::string> Next(std::string_view challenge) = 0;
};

// A command line with its arguments; strings become quoted strings or literals as needed.
class Command {
 public:
  explicit Command(std::string_view verb) { text_ = std::string(verb); }
  Command& atom(std::string_view a);
  Command& string(std::string_view s);      // quoted when safe, else a literal
  Command& mailbox(std::string_view utf8);  // modified UTF-7, then string()
  Command& literal(std::string_view data);

  struct Piece {
    std::string text;  // text before the literal (or the tail)
    std::string_view literal;
    std::string owned;  // literal bytes owned by the command (small ones)
    bool hasLiteral = false;
  };
  std::vector<Piece> pieces() const;
  const std::string& verbText() const { return text_; }

 private:
  std::string text_;
  struct Lit {
    size_t at;
    std::string owned;
    std::string_view view;
  };
  std::vector<Lit> lits_;
};

struct CommandResult {
  StatusResp result;
  std::vector<UntaggedData> untagged;
};

struct SelectData {
  uint32_t exists = 0;
  uint32_t uidValidity = 0;
  bool readOnly = false;
  uint64_t highestModSeq = 0;  // 0 when the server keeps no modification sequences here
};

struct ListedMailbox {
  ListData list;  // name decoded to UTF-8
  std::optional<StatusData> status;
};

class Session {
 public:
  explicit Session(SessionOptions opts = {});
  ~Session();

  // TLS connection and greeting. The error is the transport's (callers wrap it).
  Status connect(const std::string& host, uint16_t port);

  // Every untagged response, as it arrives, whatever command is running (also in IDLE).
  void setUntaggedHandler(std::function<void(const UntaggedData&)> h) { handler_ = std::move(h); }

  // Runs one command to its tagged completion. A NO or BAD completion is an error whose text
  // is the server's answer; an unreadable untagged response fails the command after its end.
  Result<CommandResult> run(const Command& cmd);

  // Sends the commands in one write and reads their completions in order, so that one round
  // trip carries them all; each gets its own outcome, as run would give it. Commands carrying
  // literals run one after the other instead (a literal may need the server's go-ahead).
  std::vector<Result<CommandResult>> runPipelined(const std::vector<Command>& cmds);

  bool hasCap(std::string_view cap);
  // ENABLE of an extension the server offers; true once the server has enabled it. Asked at
  // most once per session.
  bool enable(std::string_view ext);
  bool enabled(std::string_view ext) const;
  // The personal namespace (NAMESPACE); an empty prefix and delimiter 0 when the server has
  // no NAMESPACE or gives none.
  Result<NamespaceData> personalNamespace();

  Status login(std::string_view user, std::string_view password);
  Status authenticate(SaslClient& mech);
  Result<SelectData> select(std::string_view mailbox);
  Result<std::vector<ListedMailbox>> listWithStatus();
  Result<StatusData> status(std::string_view mailbox);
  // FETCH or UID FETCH of a set with the given items text, e.g. "(UID FLAGS)".
  Result<std::vector<FetchData>> fetch(std::string_view set, std::string_view items, bool uid);
  // The same, handing each FETCH result to `each` as soon as it has arrived, so that its data can
  // be written out while the rest is still on the way. The first error of `each` stops further
  // calls; the command still runs to its end, then gives that error. A STATUS (MESSAGES UNSEEN)
  // of mailbox travels in the same round trip; the counts come back in *counts when the STATUS
  // succeeded (its failure is not the fetch's).
  Status fetchEachWithStatus(std::string_view set, std::string_view items, bool uid,
                             const std::function<Status(FetchData&&)>& each, std::string_view mailbox,
                             std::optional<StatusData>* counts);
  // SELECT of mailbox and a FETCH by sequence numbers in one round trip. The fetch's outcome
  // counts only when the selection succeeded and held at least the highest number asked for.
  struct SelectedFetch {
    SelectData selected;
    Result<std::vector<FetchData>> fetched = std::vector<FetchData>{};
  };
  Result<SelectedFetch> selectAndFetch(std::string_view mailbox, uint32_t first, uint32_t last, std::string_view items);
  Status store(std::string_view set, bool uid, std::string_view op, std::string_view flags);
  // UID MOVE, or UID COPY + UID STORE \Deleted + UID EXPUNGE (or EXPUNGE without UIDPLUS). The
  // server's COPYUID response code, when it gave one, in *copyUID.
  Status uidMove(std::string_view set, std::string_view dest, std::string* copyUID = nullptr);
  Status expunge();
  Status uidExpunge(std::string_view set);
  Status create(std::string_view mailbox);
  Status subscribe(std::string_view mailbox);
  // APPEND with the flags and the message as one literal; the UID of APPENDUID, or 0.
  Result<uint32_t> append(std::string_view mailbox, const std::vector<std::string>& flags, std::string_view message);
  Status logout();

  // IDLE in three steps: start (until the server's continuation), wait (until wake() says so
  // after some untagged data, the deadline, or an interrupt of the connection), done.
  enum class IdleEnd { Woken, Deadline, Interrupted };
  Status idleStart();
  Result<IdleEnd> idleWait(Clock::time_point deadline, const std::function<bool()>& wake);
  Status idleDone();

  Conn& conn() { return conn_; }
  void close() { conn_.close(); }
  bool usable() const { return conn_.isOpen() && !broken_; }

 private:
  Result<Response> next(std::optional<Clock::time_point> deadline, bool keepOnTimeout = false);
  Status send(std::string_view data);
  Status sendCommand(const Command& cmd, const std::string& tag, CommandResult& res, bool& finished);
  void handleUntagged(Response& r, CommandResult* res);
  Error completionError(const StatusResp& s) const;
  void noteCapabilityCode(const std::string& code);
  Clock::time_point stallDeadline() const { return Clock::now() + opts_.stallLimit; }
  std::string nextTag();

  SessionOptions opts_;
  Conn conn_;
  ResponseReader reader_;
  std::string inbuf_;
  size_t inpos_ = 0;
  uint64_t tagCounter_ = 0;
  std::vector<std::string> caps_;
  std::vector<std::string> enabled_, enableAsked_;
  std::optional<NamespaceData> namespace_;
  bool capsKnown_ = false;
  bool broken_ = false;
  std::string byeText_;
  std::optional<Error> parseError_;
  std::string idleTag_;
  std::function<void(const UntaggedData&)> handler_;
  const std::function<Status(FetchData&&)>* fetchSink_ = nullptr;
  std::optional<Error> sinkError_;
};

}  // namespace kestro::mail::imap
