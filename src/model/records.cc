/*
 * Converts the records to and from JSON. Each record's eachField names its keys and fields, and
 * the overloads of writeValue and readValue handle one value by its type, calling themselves for
 * nested records and lists. A failed read throws DecodeError from any depth, and readRecord turns
 * it into an Error. The public toJson and fromJson functions at the end are thin wrappers, a few
 * of which drop a key when its value is empty.
 */
#include "model/records.h"

#include <limits>

namespace kestro::model {
namespace {

// Each record lists its fields once, in JSON key order; the writer and the reader walk that list.
template <class F> void eachField(Account& r, F&& f) {
  // The key is the JSON name, so changing one breaks reading of JSON already written: the old key
  // would be ignored and the field left at its default. f receives each field with its own type,
  // which selects the overload.
  f("id", r.ID); f("name", r.Name); f("email", r.Email); f("username", r.Username);
  f("password", r.Password); f("authType", r.AuthType); f("clientId", r.ClientID);
  f("imapHost", r.IMAPHost); f("imapPort", r.IMAPPort); f("smtpHost", r.SMTPHost);
  f("smtpPort", r.SMTPPort); f("color", r.Color);
}
template <class F> void eachField(CalendarAccount& r, F&& f) {
  f("id", r.ID); f("name", r.Name); f("url", r.URL); f("username", r.Username);
  f("password", r.Password); f("color", r.Color); f("insecure", r.Insecure);
}
template <class F> void eachField(CalendarEvent& r, F&& f) {
  f("uid", r.UID); f("accountId", r.AccountID); f("calendarName", r.CalendarName);
  f("calendarPath", r.CalendarPath); f("path", r.Path); f("summary", r.Summary);
  f("description", r.Description); f("location", r.Location); f("start", r.Start); f("end", r.End);
  f("allDay", r.AllDay); f("color", r.Color); f("etag", r.ETag); f("recurrenceId", r.RecurrenceID);
  f("isSeries", r.IsSeries); f("rrule", r.RRule); f("reminder", r.Reminder); f("error", r.Error);
}
template <class F> void eachField(CalendarInfo& r, F&& f) {
  f("accountId", r.AccountID); f("accountName", r.AccountName); f("path", r.Path); f("name", r.Name);
  f("color", r.Color); f("error", r.Error);
}
template <class F> void eachField(MessageMeta& r, F&& f) {
  f("accountId", r.AccountID); f("folder", r.Folder); f("uid", r.UID); f("from", r.From);
  f("fromName", r.FromName); f("to", r.To); f("subject", r.Subject); f("date", r.Date);
  f("seen", r.Seen); f("flagged", r.Flagged); f("hasAttach", r.HasAttach); f("snippet", r.Snippet);
  f("size", r.Size); f("path", r.Path);
}
template <class F> void eachField(Attachment& r, F&& f) {
  f("filename", r.Filename); f("contentType", r.ContentType); f("size", r.Size);
}
template <class F> void eachField(MessageBody& r, F&& f) {
  f("meta", r.Meta); f("html", r.HTML); f("text", r.Text); f("attachments", r.Attachments);
  f("hasRemoteContent", r.HasRemoteContent); f("cc", r.Cc);
}
template <class F> void eachField(MessagePage& r, F&& f) { f("items", r.Items); f("total", r.Total); }
template <class F> void eachField(ComposeAttachment& r, F&& f) {
  f("filename", r.Filename); f("contentType", r.ContentType); f("content", r.Content);
}
template <class F> void eachField(ComposeMessage& r, F&& f) {
  f("accountId", r.AccountID); f("to", r.To); f("cc", r.Cc); f("bcc", r.Bcc); f("subject", r.Subject);
  f("html", r.HTML); f("attachments", r.Attachments);
}
template <class F> void eachField(Folder& r, F&& f) {
  f("name", r.Name); f("display", r.Display); f("total", r.Total); f("unread", r.Unread);
  f("special", r.Special); f("delim", r.Delim); f("noSelect", r.NoSelect);
}
template <class F> void eachField(Rule& r, F&& f) {
  f("id", r.ID); f("name", r.Name); f("field", r.Field); f("op", r.Op); f("value", r.Value);
  f("action", r.Action); f("moveTo", r.MoveTo); f("enabled", r.Enabled);
}
template <class F> void eachField(Signature& r, F&& f) { f("html", r.HTML); f("enabled", r.Enabled); }
template <class F> void eachField(Contact& r, F&& f) { f("name", r.Name); f("email", r.Email); }
template <class F> void eachField(SearchHit& r, F&& f) {
  f("meta", r.Meta); f("score", r.Score); f("fragments", r.Fragments);
}
template <class F> void eachField(AccountStat& r, F&& f) {
  f("accountId", r.AccountID); f("email", r.Email); f("messages", r.Messages); f("bytes", r.Bytes);
}
template <class F> void eachField(SyncEvent& r, F&& f) {
  f("accountId", r.AccountID); f("accountEmail", r.AccountEmail); f("folder", r.Folder);
  f("phase", r.Phase); f("detail", r.Detail); f("isError", r.IsError); f("time", r.Time);
}
template <class F> void eachField(SyncState& r, F&& f) {
  f("uidValidity", r.UIDValidity); f("maxUid", r.MaxUID); f("highestModSeq", r.HighestModSeq); f("flagsAt", r.FlagsAt);
}

// Carries a failure out of nested reads. It does not derive from std::exception, hence its own
// catch in readRecord.
struct DecodeError {
  std::string message;
};

// Does not return, so the readers can use the value right after their check. A number for a string
// field "name" gives: json: cannot unmarshal number into field "name" of type string.
[[noreturn]] void typeError(const nlohmann::json& v, const char* want, const std::string& key) {
  throw DecodeError{"json: cannot unmarshal " + std::string(v.type_name()) + " into field \"" + key + "\" of type " +
                    want};
}

// A field of a type without an overload here, such as a plain int, would match the record template
// and fail to compile for want of an eachField. A new field type needs both a writer and a reader.
Json writeValue(const std::string& v) { return v; }
Json writeValue(int64_t v) { return v; }
Json writeValue(uint32_t v) { return v; }
Json writeValue(bool v) { return v; }
Json writeValue(double v) { return v; }
// The empty instant is written as "0001-01-01T00:00:00Z", not as null.
Json writeValue(const Instant& v) { return v.rfc3339(); }
// Declared ahead so that the list writer can call it for lists of records.
template <class R> Json writeValue(const R& r);
template <class E> Json writeValue(const std::vector<E>& v) {
  // Starts as an array so that an empty list is written as [] and not null.
  Json a = Json::array();
  for (const auto& e : v) a.push_back(writeValue(e));
  return a;
}
template <class R> Json writeValue(const R& r) {
  Json j = Json::object();
  // eachField takes a mutable record because the reader shares it. The cast is sound since this
  // lambda takes every field as const and changes nothing.
  eachField(const_cast<R&>(r), [&](const char* k, const auto& v) { j[k] = writeValue(v); });
  return j;
}

void readValue(const nlohmann::json& j, std::string& v, const std::string& k) {
  if (!j.is_string()) typeError(j, "string", k);
  v = j.get<std::string>();
}
void readValue(const nlohmann::json& j, bool& v, const std::string& k) {
  if (!j.is_boolean()) typeError(j, "bool", k);
  v = j.get<bool>();
}
void readValue(const nlohmann::json& j, double& v, const std::string& k) {
  // Whole numbers are accepted too: 7 is read as 7.0.
  if (!j.is_number()) typeError(j, "float64", k);
  v = j.get<double>();
}
void readValue(const nlohmann::json& j, int64_t& v, const std::string& k) {
  // The JSON library keeps non-negative numbers from parsed text as unsigned, so these need a
  // range check before the cast: 9223372036854775808 is refused instead of turning negative.
  // Numbers with a fraction or exponent are floats and are refused, even 5.0.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) typeError(j, "int64", k);
    v = static_cast<int64_t>(j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    v = j.get<int64_t>();
  } else {
    typeError(j, "int64", k);
  }
}
void readValue(const nlohmann::json& j, uint32_t& v, const std::string& k) {
  if (!j.is_number_integer()) typeError(j, "uint32", k);
  // Refuses -1 and 4294967296. A value stored as signed is refused even when positive, which
  // matters for JSON built in code from an int rather than parsed from text.
  if (!j.is_number_unsigned() || j.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) typeError(j, "uint32", k);
  v = static_cast<uint32_t>(j.get<uint64_t>());
}
void readValue(const nlohmann::json& j, Instant& v, const std::string& k) {
  if (!j.is_string()) typeError(j, "time", k);
  auto t = Instant::parse(j.get<std::string>());
  // Passes on the parser's own message, which quotes the text but not the key. An empty string
  // fails here; a missing or null time does not reach this reader from a record.
  if (!t) throw DecodeError{t.error().message()};
  v = *t;
}
template <class R> void readValue(const nlohmann::json& j, R& r, const std::string& k);
template <class E> void readValue(const nlohmann::json& j, std::vector<E>& v, const std::string& k) {
  // The list replaces what v held; nothing is appended to old items.
  v.clear();
  if (!j.is_array()) typeError(j, "list", k);
  for (const auto& e : j) {
    E item{};
    // A null element becomes a default item, so the others keep their positions: [null, "a"] read
    // as strings gives "" and "a". Errors inside an element that is not a record name the list's
    // key, without an index.
    if (!e.is_null()) readValue(e, item, k);
    v.push_back(std::move(item));
  }
}
template <class R> void readValue(const nlohmann::json& j, R& r, const std::string& k) {
  if (!j.is_object()) typeError(j, "object", k);
  // Walks the known fields, not the JSON, so unknown keys are ignored. For a nested record, errors
  // name the inner key alone, without the path to it.
  eachField(r, [&](const char* key, auto& field) {
    auto it = j.find(key);
    // Absent and null mean the same: the field keeps the value it had, which is the default when
    // called from readRecord.
    if (it == j.end() || it->is_null()) return;
    readValue(*it, field, key);
  });
}

// The boundary between exceptions and Results: on failure the partly filled record is dropped and
// the caller gets the Error alone.
template <class R> Result<R> readRecord(const nlohmann::json& j) {
  R r{};
  try {
    // The top level has no key, so JSON that is not an object is reported with the field name "".
    readValue(j, r, "");
  } catch (const DecodeError& e) {
    return Error(e.message);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  return r;
}

}  // namespace

// Gives a copy without the password; the record itself is unchanged.
Account Account::Safe() const {
  Account a = *this;
  a.Password.clear();
  return a;
}

CalendarAccount CalendarAccount::Safe() const {
  CalendarAccount a = *this;
  a.Password.clear();
  return a;
}

// A password that is set is written in full, so call Safe() first when it must stay out of the
// output. With it cleared the key disappears altogether, while the calendar account's writer keeps
// "password" with an empty string.
Json toJson(const Account& r) {
  Json j = writeValue(r);
  if (r.Password.empty()) j.erase("password");
  return j;
}

// "error" appears only when there is one; other empty fields are still written.
Json toJson(const CalendarEvent& r) {
  Json j = writeValue(r);
  if (r.Error.empty()) j.erase("error");
  return j;
}

Json toJson(const CalendarInfo& r) {
  Json j = writeValue(r);
  if (r.Error.empty()) j.erase("error");
  return j;
}

// Defines two entry points per record, a named one such as fromJsonAccount and the
// fromJson<Account> specialisation, both calling readRecord. T must be a single bare name because
// it is pasted into the function's name.
#define KESTRO_RECORD_JSON_IMPL(T)                                                    \
  Result<T> fromJson##T(const nlohmann::json& j) { return readRecord<T>(j); }        \
  template <> Result<T> fromJson<T>(const nlohmann::json& j) { return readRecord<T>(j); }
// For records written with all their keys. Account, CalendarEvent and CalendarInfo have their own
// toJson above, so listing them here would define it twice.
#define KESTRO_RECORD_JSON_WRITE(T) \
  Json toJson(const T& r) { return writeValue(r); }

// A new record needs an eachField above, a line in this list and, unless it has its own toJson,
// one in the next.
KESTRO_RECORD_JSON_IMPL(Account)
KESTRO_RECORD_JSON_IMPL(CalendarAccount)
KESTRO_RECORD_JSON_IMPL(CalendarEvent)
KESTRO_RECORD_JSON_IMPL(CalendarInfo)
KESTRO_RECORD_JSON_IMPL(MessageMeta)
KESTRO_RECORD_JSON_IMPL(Attachment)
KESTRO_RECORD_JSON_IMPL(MessageBody)
KESTRO_RECORD_JSON_IMPL(MessagePage)
KESTRO_RECORD_JSON_IMPL(ComposeAttachment)
KESTRO_RECORD_JSON_IMPL(ComposeMessage)
KESTRO_RECORD_JSON_IMPL(Folder)
KESTRO_RECORD_JSON_IMPL(Rule)
KESTRO_RECORD_JSON_IMPL(Signature)
KESTRO_RECORD_JSON_IMPL(Contact)
KESTRO_RECORD_JSON_IMPL(SearchHit)
KESTRO_RECORD_JSON_IMPL(AccountStat)
KESTRO_RECORD_JSON_IMPL(SyncEvent)
KESTRO_RECORD_JSON_IMPL(SyncState)

KESTRO_RECORD_JSON_WRITE(CalendarAccount)
KESTRO_RECORD_JSON_WRITE(MessageMeta)
KESTRO_RECORD_JSON_WRITE(Attachment)
KESTRO_RECORD_JSON_WRITE(MessageBody)
KESTRO_RECORD_JSON_WRITE(MessagePage)
KESTRO_RECORD_JSON_WRITE(ComposeAttachment)
KESTRO_RECORD_JSON_WRITE(ComposeMessage)
KESTRO_RECORD_JSON_WRITE(Folder)
KESTRO_RECORD_JSON_WRITE(Rule)
KESTRO_RECORD_JSON_WRITE(Signature)
KESTRO_RECORD_JSON_WRITE(Contact)
KESTRO_RECORD_JSON_WRITE(SearchHit)
KESTRO_RECORD_JSON_WRITE(AccountStat)
KESTRO_RECORD_JSON_WRITE(SyncEvent)
KESTRO_RECORD_JSON_WRITE(SyncState)

}  // namespace kestro::model
