// The plain records exchanged with the interface and kept locally. Each has one fixed
// JSON form (key order as declared here); encode/decode below are the only way in and out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/instant.h"
#include "model/result.h"

namespace kestro::model {

using Json = nlohmann::ordered_json;

using AuthType = std::string;
inline constexpr std::string_view kAuthPassword = "password";
inline constexpr std::string_view kAuthOAuthMicrosoft = "oauth_microsoft";

struct Account {
  std::string ID, Name, Email, Username, Password;
  model::AuthType AuthType;
  std::string ClientID, IMAPHost;
  int64_t IMAPPort = 0;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string Color;
  // A copy with Password emptied; the record itself is not changed.
  Account Safe() const;
  bool operator==(const Account&) const = default;
};

struct CalendarAccount {
  std::string ID, Name, URL, Username, Password, Color;
  bool Insecure = false;
  CalendarAccount Safe() const;
  bool operator==(const CalendarAccount&) const = default;
};

struct CalendarEvent {
  std::string UID, AccountID, CalendarName, CalendarPath, Path, Summary, Description, Location, Start, End;
  bool AllDay = false;
  std::string Color;
  // The object's entity tag when it was listed; an edit made with it fails instead of overwriting
  // a change someone else made since.
  std::string ETag;
  // The occurrence's original start as an iCalendar value in the form of the series' DTSTART
  // (empty for a single event), and whether it belongs to a series; together with path and uid
  // they name the object and the VEVENT an occurrence came from.
  std::string RecurrenceID;
  bool IsSeries = false;
  // The series' rule as an RRULE value ("FREQ=WEEKLY;BYDAY=MO;COUNT=5"), empty for a single
  // event; a new event with one repeats by it.
  std::string RRule;
  // Minutes before the start at which a reminder goes off (0: at the start), -1 for none.
  int64_t Reminder = -1;
  // Set only on an entry that stands for a calendar (or account) whose listing failed: it then
  // carries accountId, calendarName, calendarPath and color, no times, and this text.
  std::string Error;
  bool operator==(const CalendarEvent&) const = default;
};

// One calendar of a calendar account, for choosing where a new event goes and for its colour.
struct CalendarInfo {
  std::string AccountID, AccountName, Path, Name, Color;
  // Set only on an entry standing for an account whose calendars could not be listed.
  std::string Error;
  bool operator==(const CalendarInfo&) const = default;
};

struct MessageMeta {
  std::string AccountID, Folder;
  uint32_t UID = 0;
  std::string From, FromName, To, Subject;
  Instant Date;
  bool Seen = false, Flagged = false, HasAttach = false;
  std::string Snippet;
  int64_t Size = 0;
  std::string Path;
  bool operator==(const MessageMeta&) const = default;
};

struct Attachment {
  std::string Filename, ContentType;
  int64_t Size = 0;
  bool operator==(const Attachment&) const = default;
};

struct MessageBody {
  MessageMeta Meta;
  std::string HTML, Text;
  std::vector<Attachment> Attachments;
  bool HasRemoteContent = false;
  std::string Cc;
  bool operator==(const MessageBody&) const = default;
};

struct MessagePage {
  std::vector<MessageMeta> Items;
  int64_t Total = 0;
  bool operator==(const MessagePage&) const = default;
};

struct ComposeAttachment {
  std::string Filename, ContentType, Content;
  bool operator==(const ComposeAttachment&) const = default;
};

struct ComposeMessage {
  std::string AccountID, To, Cc, Bcc, Subject, HTML;
  std::vector<ComposeAttachment> Attachments;
  bool operator==(const ComposeMessage&) const = default;
};

struct Folder {
  std::string Name, Display;
  int64_t Total = 0, Unread = 0;
  std::string Special;
  // The server's hierarchy delimiter ("" when it has none) and whether the folder can hold
  // messages at all (\Noselect: only a parent of others).
  std::string Delim;
  bool NoSelect = false;
  bool operator==(const Folder&) const = default;
};

struct Rule {
  std::string ID, Name, Field, Op, Value, Action, MoveTo;
  bool Enabled = false;
  bool operator==(const Rule&) const = default;
};

struct Signature {
  std::string HTML;
  bool Enabled = false;
  bool operator==(const Signature&) const = default;
};

struct Contact {
  std::string Name, Email;
  bool operator==(const Contact&) const = default;
};

struct SearchHit {
  MessageMeta Meta;
  double Score = 0;
  std::vector<std::string> Fragments;
  bool operator==(const SearchHit&) const = default;
};

struct AccountStat {
  std::string AccountID, Email;
  int64_t Messages = 0, Bytes = 0;
  bool operator==(const AccountStat&) const = default;
};

struct SyncEvent {
  std::string AccountID, AccountEmail, Folder, Phase, Detail;
  bool IsError = false;
  std::string Time;
  bool operator==(const SyncEvent&) const = default;
};

// The last synchronisation point of one folder (kept in the key-value store).
struct SyncState {
  uint32_t UIDValidity = 0;
  uint32_t MaxUID = 0;
  // The server's HIGHESTMODSEQ when the folder was last reconciled (0: unknown or no CONDSTORE).
  int64_t HighestModSeq = 0;
  // When the flags of every stored message were last refreshed (Unix seconds).
  int64_t FlagsAt = 0;
  bool operator==(const SyncState&) const = default;
};

// JSON form of each record. fromJson fails on a value of the wrong type; unknown keys are
// ignored and missing or null keys leave the field empty.
#define KESTRO_RECORD(T)   \
  Json toJson(const T& r); \
  Result<T> fromJson##T(const nlohmann::json& j);
KESTRO_RECORD(Account)
KESTRO_RECORD(CalendarAccount)
KESTRO_RECORD(CalendarEvent)
KESTRO_RECORD(CalendarInfo)
KESTRO_RECORD(MessageMeta)
KESTRO_RECORD(Attachment)
KESTRO_RECORD(MessageBody)
KESTRO_RECORD(MessagePage)
KESTRO_RECORD(ComposeAttachment)
KESTRO_RECORD(ComposeMessage)
KESTRO_RECORD(Folder)
KESTRO_RECORD(Rule)
KESTRO_RECORD(Signature)
KESTRO_RECORD(Contact)
KESTRO_RECORD(SearchHit)
KESTRO_RECORD(AccountStat)
KESTRO_RECORD(SyncEvent)
KESTRO_RECORD(SyncState)
#undef KESTRO_RECORD

// Generic access: decode<Account>(text), fromJson<Account>(json), encode(record).
template <typename T>
Result<T> fromJson(const nlohmann::json& j);
#define KESTRO_RECORD_SPEC(T) \
  template <>                 \
  Result<T> fromJson<T>(const nlohmann::json& j);
KESTRO_RECORD_SPEC(Account)
KESTRO_RECORD_SPEC(CalendarAccount)
KESTRO_RECORD_SPEC(CalendarEvent) KESTRO_RECORD_SPEC(MessageMeta) KESTRO_RECORD_SPEC(Attachment)
    KESTRO_RECORD_SPEC(MessageBody) KESTRO_RECORD_SPEC(MessagePage) KESTRO_RECORD_SPEC(ComposeAttachment)
        KESTRO_RECORD_SPEC(ComposeMessage) KESTRO_RECORD_SPEC(Folder) KESTRO_RECORD_SPEC(Rule)
            KESTRO_RECORD_SPEC(Signature) KESTRO_RECORD_SPEC(Contact) KESTRO_RECORD_SPEC(SearchHit)
                KESTRO_RECORD_SPEC(AccountStat) KESTRO_RECORD_SPEC(SyncEvent) KESTRO_RECORD_SPEC(SyncState)
#undef KESTRO_RECORD_SPEC
                    template <typename T>
                    Result<T> decode(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON");
  return fromJson<T>(j);
}
// JSON text of j; invalid UTF-8 in its strings becomes U+FFFD instead of throwing.
template <typename J>
std::string jsonText(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}
template <typename T>
std::string encode(const T& r) {
  return jsonText(toJson(r));
}
// Lists: null and [] both read as empty.
template <typename T>
Result<std::vector<T>> fromJsonList(const nlohmann::json& j) {
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into list");
  for (const auto& e : j) {
    auto r = fromJson<T>(e);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}
template <typename T>
Json toJsonList(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(toJson(e));
  return a;
}

}  // namespace kestro::model
