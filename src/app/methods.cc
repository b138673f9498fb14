// Every bound method of the App, in one table. A method whose core operation is not built yet
// answers notYet(); wiring it is a change of its body alone.
#include "app/methods.h"

#include <cstdlib>
#include <unordered_map>

#include "app/bind.h"
#include "app/mailto.h"
#include "app/printable.h"
#include "storage/kv.h"

namespace kestro::app {

using bind::Call;
using bind::gated;
using bind::ungated;
using model::Account;
using model::CalendarAccount;
using model::CalendarEvent;
using model::ComposeMessage;
using model::Contact;
using model::Folder;
using model::MessageBody;
using model::MessageMeta;
using model::MessagePage;
using model::Rule;
using model::SearchHit;
using model::Signature;
using S = std::string;
// The lambdas below spell out their return types with these aliases. That lets one body return a
// value on one path and an Error on another, which return type deduction would reject.
template <typename T>
using R = Result<T>;
template <typename T>
using List = Result<std::vector<T>>;

// "error" is the text of the outer error, while "code" and "detail" come from whichever error
// coded() finds. Both are left out when there is no coded error; when there is one, "detail" is
// present even if it wraps nothing, and is then an empty text.
Json errorReply(const Error& e) {
  Json reply = {{"error", e.message()}};
  if (const Error* coded = e.coded()) {
    reply["code"] = coded->code();
    reply["detail"] = coded->cause() ? coded->cause()->message() : std::string();
  }
  return reply;
}

// The fixed code lets a caller tell this answer from a real failure without comparing its text.
Error notYet() {
  return Error("not available yet", std::string(bind::kNotYetCode));
}

namespace {

// Each entry ties the name a caller sends to a lambda whose parameters after the first are the
// call's arguments in order, so reordering or retyping them changes what callers must send. A
// gated lambda receives a Call with a Service reference it can use directly. An ungated one
// receives the App, whose svc() can be null, and has to choose an answer for that case itself.
// Names must be unique, because findMethod keeps only the first entry of a name.
std::vector<Method> buildTable() {
  return {
      ungated(
          "WaitReady", [](App& a) { return a.WaitReady(); }, Gate::Waits),
      ungated("BootMark", [](App& a, S text) { a.BootMark(text); }),

      gated("ListAccounts", [](Call& c) -> List<Account> { return c.svc.ListAccounts(); }),
      gated("AddAccount", [](Call& c, Account a) -> R<Account> { return c.svc.AddAccount(std::move(a)); }),
      gated("AddMicrosoftAccount",
            [](Call& c, S email, S clientID) -> R<Account> { return c.svc.AddMicrosoftAccount(email, clientID); }),
      gated("DeleteAccount", [](Call& c, S account) -> Status { return c.svc.DeleteAccount(account); }),
      ungated("GuessSettings",
              [](App& a, S email) -> Account {
                // The pointer is fetched once, so the test and the call use the same Service.
                if (auto* s = a.svc()) return s->GuessSettings(email);
                Account acc;  // what the interface gets while the Service is absent
                acc.Email = email;
                return acc;
              }),
      gated("SyncAccount", [](Call& c, S account) -> Status { return c.svc.SyncAccount(account); }),
      gated("SyncFolder", [](Call& c, S account, S folder) -> Status { return c.svc.SyncFolder(account, folder); }),
      // Runs in the background and reports through "sync:event" only.
      gated("DownloadAllFolder",
            [](Call& c, S account, S folder) -> Status {
              // The two names are captured by value because the parameters are gone once this
              // lambda returns. svc is bound to the Service itself and not to c, which may end
              // with the call; the Service has to outlive the task. The reply says only that the
              // work was handed over, not how it went.
              c.app.go([&svc = c.svc, account, folder] { svc.DownloadAllFolder(account, folder); });
              return okStatus();
            }),
      gated("ListFolders", [](Call& c, S account) -> List<Folder> { return c.svc.ListFolders(account); }),
      gated("ListMessages",
            [](Call& c, S account, S folder) -> List<MessageMeta> { return c.svc.ListMessages(account, folder); }),
      gated("ListMessagesPage",
            [](Call& c, S account, S folder, int64_t beforeDate, uint32_t beforeUID, int64_t limit) -> R<MessagePage> {
              return c.svc.ListMessagesPage(account, folder, beforeDate, beforeUID, limit);
            }),
      gated("ListMessagesRange",
            [](Call& c, S account, S folder, int64_t offset, int64_t limit) -> R<MessagePage> {
              return c.svc.ListMessagesRange(account, folder, offset, limit);
            }),
      gated("ListConversations",
            [](Call& c, S account, S folder, int64_t offset, int64_t limit) -> R<model::ConversationPage> {
              return c.svc.ListConversations(account, folder, offset, limit);
            }),
      gated("GetConversation",
            [](Call& c, S account, S folder, uint32_t uid) -> List<MessageMeta> {
              return c.svc.GetConversation(account, folder, uid);
            }),
      gated("FolderCount",
            [](Call& c, S account, S folder) -> R<int64_t> { return c.svc.FolderCount(account, folder); }),
      gated("GetMessage",
            [](Call& c, S account, S folder, uint32_t uid) -> R<MessageBody> {
              return c.svc.GetMessage(account, folder, uid);
            }),
      gated(
          "MessageSource",
          [](Call& c, S account, S folder, uint32_t uid) -> R<S> { return c.svc.MessageSource(account, folder, uid); }),
      gated("AttachmentDataURI",
            [](Call& c, S account, S folder, uint32_t uid, int64_t n) -> R<S> {
              return c.svc.AttachmentDataURI(account, folder, uid, n);
            }),
      gated("OpenAttachment",
            [](Call& c, S account, S folder, uint32_t uid, int64_t n) -> Status {
              return c.svc.OpenAttachment(account, folder, uid, n);
            }),
      gated("SaveAttachment",
            [](Call& c, S account, S folder, uint32_t uid, int64_t n) -> R<S> {
              return c.svc.SaveAttachment(account, folder, uid, n);
            }),
      gated("OpenAttachmentInBrowser",
            [](Call& c, S account, S folder, uint32_t uid, int64_t n) -> Status {
              return c.svc.OpenAttachmentInBrowser(account, folder, uid, n);
            }),
      gated("SaveImageURL", [](Call& c, S url) -> R<S> { return c.svc.SaveImageURL(url); }),
      gated("OpenImageURLInBrowser", [](Call& c, S url) -> Status { return c.svc.OpenImageURLInBrowser(url); }),
      ungated("DomainFavicon",
              [](App& a, S domain) -> S {
                // Without a Service the answer is an empty text, not an error.
                if (auto* s = a.svc()) return s->DomainFavicon(domain);
                return "";
              }),
      gated("Search", [](Call& c, S account, S query) -> List<SearchHit> { return c.svc.Search(account, query); }),
      gated("SearchIndexState", [](Call& c) -> S { return c.svc.SearchIndexState(); }),
      gated("SearchAdvanced",
            [](Call& c, S account, S folder, S query, S flags, int64_t minSize, int64_t maxSize) -> List<SearchHit> {
              return c.svc.SearchAdvanced(account, folder, query, flags, minSize, maxSize);
            }),
      gated("MarkSeen",
            [](Call& c, S account, S folder, uint32_t uid, bool seen) -> Status {
              return c.svc.MarkSeen(account, folder, uid, seen);
            }),
      gated("SetFlagged",
            [](Call& c, S account, S folder, uint32_t uid, bool flagged) -> Status {
              return c.svc.SetFlagged(account, folder, uid, flagged);
            }),
      gated("MoveMessage",
            [](Call& c, S account, S from, S to, uint32_t uid) -> List<uint32_t> {
              // The answer is a list of numbers, not a bare status, and both folders come before
              // the uid. MoveMessageTo below places its target after the uid.
              return c.svc.MoveMessage(account, from, to, uid);
            }),
      gated("MoveMessageTo",
            [](Call& c, S account, S folder, uint32_t uid, S toAccount, S toFolder) -> Status {
              // The bound name differs from the Service's: this entry calls MoveMessageAcross.
              // Four of the five arguments are texts, so a swapped account and folder would still
              // compile and decode.
              return c.svc.MoveMessageAcross(account, folder, uid, toAccount, toFolder);
            }),
      gated("DeleteMessage",
            [](Call& c, S account, S folder, uint32_t uid) -> List<uint32_t> {
              return c.svc.DeleteMessage(account, folder, uid);
            }),
      gated("DeleteMessages",
            [](Call& c, S account, S folder, std::vector<uint32_t> uids) -> List<uint32_t> {
              return c.svc.DeleteMessages(account, folder, uids);
            }),
      gated("ArchiveMessage",
            [](Call& c, S account, S folder, uint32_t uid) -> List<uint32_t> {
              return c.svc.ArchiveMessage(account, folder, uid);
            }),
      gated("EmptyFolder", [](Call& c, S account, S folder) -> Status { return c.svc.EmptyFolder(account, folder); }),
      gated("CreateFolder", [](Call& c, S account, S name) -> Status { return c.svc.CreateFolder(account, name); }),
      gated("RenameFolder",
            [](Call& c, S account, S folder, S newName) -> Status {
              return c.svc.RenameFolder(account, folder, newName);
            }),
      gated("DeleteFolder", [](Call& c, S account, S folder) -> Status { return c.svc.DeleteFolder(account, folder); }),
      gated("Stats", [](Call& c, S account) -> R<model::AccountStat> { return c.svc.Stats(account); }),
      gated("ListRules", [](Call& c, S account) -> List<Rule> { return c.svc.ListRules(account); }),
      gated("SaveRule", [](Call& c, S account, Rule r) -> Status { return c.svc.SaveRule(account, std::move(r)); }),
      gated("DeleteRule", [](Call& c, S account, S ruleID) -> Status { return c.svc.DeleteRule(account, ruleID); }),
      gated("ApplyRulesNow", [](Call& c, S account) -> R<int64_t> { return c.svc.ApplyRulesNow(account); }),
      gated("SendMessage", [](Call& c, ComposeMessage m) -> Status { return c.svc.SendMessage(m); }),
      gated("SaveDraft",
            [](Call& c, ComposeMessage m, uint32_t replaces) -> R<uint32_t> { return c.svc.SaveDraft(m, replaces); }),
      gated("DeleteDraft", [](Call& c, S account, uint32_t uid) -> Status { return c.svc.DeleteDraft(account, uid); }),
      gated("GetComposeState", [](Call& c) -> R<S> { return c.svc.GetComposeState(); }),
      gated("SetComposeState",
            [](Call& c, S state) -> Status {
              // Nothing from this call is passed on, so success means only that it returned.
              c.svc.SetComposeState(state);
              return okStatus();
            }),
      gated("GetSignature", [](Call& c, S account) -> R<Signature> { return c.svc.GetSignature(account); }),
      gated("SaveSignature",
            [](Call& c, S account, Signature sig) -> Status { return c.svc.SaveSignature(account, sig); }),
      gated("ListContacts", [](Call& c) -> List<Contact> { return c.svc.ListContacts(); }),
      gated("RefreshContacts", [](Call& c) -> List<Contact> { return c.svc.RefreshContacts(); }),
      gated("AddContact", [](Call& c, S name, S email) -> Status { return c.svc.AddContact(name, email); }),
      gated("UpdateContact",
            [](Call& c, S oldEmail, S name, S email) -> Status { return c.svc.UpdateContact(oldEmail, name, email); }),
      gated("DeleteContact", [](Call& c, S email) -> Status { return c.svc.DeleteContact(email); }),
      gated("SuggestAddresses", [](Call& c) -> List<Contact> { return c.svc.SuggestAddresses(); }),
      gated("ListCalendarAccounts", [](Call& c) -> List<CalendarAccount> { return c.svc.ListCalendarAccounts(); }),
      gated("AddCalendarAccount",
            [](Call& c, CalendarAccount a) -> R<CalendarAccount> { return c.svc.AddCalendarAccount(std::move(a)); }),
      gated("DeleteCalendarAccount", [](Call& c, S account) -> Status { return c.svc.DeleteCalendarAccount(account); }),
      gated("CalendarEvents",
            [](Call& c, S start, S end) -> List<CalendarEvent> { return c.svc.CalendarEvents(start, end); }),
      gated("CreateCalendarEvent",
            [](Call& c, S account, CalendarEvent e) -> Status { return c.svc.CreateCalendarEvent(account, e); }),
      gated("UpdateCalendarEvent", [](Call& c, CalendarEvent e) -> Status { return c.svc.UpdateCalendarEvent(e); }),
      gated("DeleteCalendarEvent",
            [](Call& c, S account, S path) -> Status { return c.svc.DeleteCalendarEvent(account, path); }),
      gated("ListCalendars", [](Call& c) -> List<model::CalendarInfo> { return c.svc.ListCalendars(); }),
      gated("UpdateCalendarSeries", [](Call& c, CalendarEvent e) -> Status { return c.svc.UpdateCalendarSeries(e); }),
      gated("DeleteCalendarOccurrence",
            [](Call& c, CalendarEvent e) -> Status { return c.svc.DeleteCalendarOccurrence(e); }),
      ungated("SetOffline",
              [](App& a, bool offline) {
                // Without a Service the request does nothing and still succeeds; the wish is not
                // kept here for later.
                if (auto* s = a.svc()) s->SetOffline(offline);
              }),
      ungated("IsOffline",
              [](App& a) -> bool {
                auto* s = a.svc();
                // The && guards the null pointer and also sets the default: without a Service the
                // answer is false.
                return s && s->IsOffline();
              }),
      ungated("GetSyncInterval",
              [](App& a) -> int64_t {
                auto* s = a.svc();
                // 0 is also the answer while there is no Service, so a caller cannot take it as
                // proof of a stored setting.
                return s ? s->GetSyncInterval() : 0;
              }),
      gated("SetSyncInterval", [](Call& c, int64_t minutes) -> Status { return c.svc.SetSyncInterval(minutes); }),
      ungated("CurrentDataDir",
              [](App& a) -> S {
                // Read from the App's options and not from the Service, so it can answer before a
                // Service exists. A failure to find the folder is reported as an empty text, and
                // its error is dropped.
                auto d = a.options().dataDir();
                return d.ok() ? *d : S();
              }),
      ungated("ChooseDataDir", [](App& a) -> R<S> { return chooseDataDir(a); }),
      ungated("MoveDataDir", [](App& a, S folder) -> R<S> { return moveDataDir(a, folder); }),
      ungated("OpenPrintable", [](App& a, S html) -> R<S> { return openPrintable(a, html); }),
      ungated("UpdateMenu", [](App& a, MenuLabels labels) { a.UpdateMenu(labels); }),
      ungated("GetSenderIcons",
              [](App& a) -> bool {
                auto* s = a.svc();
                // Here the default without a Service is true, the opposite of IsOffline; the ||
                // skips the call on a null pointer.
                return !s || s->GetSenderIcons();
              }),
      gated("SetSenderIcons", [](Call& c, bool on) -> Status { return c.svc.SetSenderIcons(on); }),

      gated("ListUnifiedRange",
            [](Call& c, S kind, int64_t offset, int64_t limit) -> R<MessagePage> {
              return c.svc.ListUnifiedRange(kind, offset, limit);
            }),
      gated("UnifiedCount", [](Call& c, S kind) -> R<int64_t> { return c.svc.UnifiedCount(kind); }),
      gated("GetKeepMail", [](Call& c, S account) -> R<S> { return c.svc.GetKeepMail(account); }),
      gated("SetKeepMail", [](Call& c, S account, S keep) -> Status { return c.svc.SetKeepMail(account, keep); }),
      // The page's mailto: links are decoded here too, so that both ways into a compose tab agree.
      ungated("ParseMailto", [](App&, S uri) -> R<Json> { return parseMailto(uri); }),
      gated("SearchPage",
            [](Call& c, S account, S folder, S query, S flags, int64_t minSize, int64_t maxSize, S sort, int64_t offset,
               int64_t limit) -> R<model::SearchPage> {
              // Arguments of the same type are told apart by position alone. sort stands between
              // the two sizes and the paging pair, so the order is four texts, two numbers, one
              // text, two numbers.
              return c.svc.SearchPage(account, folder, query, flags, minSize, maxSize, sort, offset, limit);
            }),
      gated("SearchServer",
            [](Call& c, S account, S folder, S query, S flags, int64_t minSize, int64_t maxSize, int64_t limit,
               uint32_t before) -> R<model::ServerHits> {
              // Unlike SearchPage this takes no sort and no offset: limit comes straight after the
              // sizes, and the last argument is a uint32_t.
              return c.svc.SearchServer(account, folder, query, flags, minSize, maxSize, limit, before);
            }),
      gated("OpenServerHit",
            [](Call& c, S account, S folder, uint32_t uid, uint32_t uidValidity) -> R<MessageBody> {
              // An IMAP UID identifies a message only together with its folder's UIDVALIDITY. The
              // caller therefore passes both, as the same uid may name another message once that
              // value has changed.
              return c.svc.OpenServerHit(account, folder, uid, uidValidity);
            }),

      // For end-to-end tests only: sends a "sync:event" through the Service's own callback.
      bind::debugGated("DebugSyncEvent",
                       [](Call& c, model::SyncEvent ev) -> Status {
                         // The callback may be unset; then no event is sent and the call still
                         // succeeds.
                         if (c.svc.OnSyncEvent) c.svc.OnSyncEvent(ev);
                         return okStatus();
                       }),
      // For end-to-end tests only: the event of a native menu item, as if it was picked (the
      // browser front draws no menu). Only items that send an event to the interface.
      bind::debugGated("DebugMenuItem",
                       [](Call& c, S key) -> Status {
                         // The default labels are enough, because keys and actions do not depend
                         // on the language. The loop reads a member of a temporary Menu, which
                         // keeps the whole object alive until the loop ends; a function returning
                         // a reference into it would not give that guarantee in older C++
                         // standards.
                         for (const auto& sub : buildMenu().submenus)
                           for (const auto& item : sub.items)
                             if (!item.separator && item.key == key && item.action.starts_with("menu:")) {
                               // The first match ends the search. "compose" emits "menu:compose",
                               // while "quit" and "about" have actions without the "menu:" prefix
                               // and fall through to the error below.
                               c.app.emit(item.action);
                               return okStatus();
                             }
                         return Error("no menu item " + key);
                       }),
      // For tests only: the arguments as they arrived, whatever their JSON types.
      Method{"DebugEcho", Gate::Open, [](App&, const Json& args) -> Result<Json> { return args; }, true},
  };
}

// Built on first use and never changed afterwards. findMethod's index holds pointers to these
// entries and views of their names, so the vector must not grow or be reassigned later.
const std::vector<Method>& table() {
  static const std::vector<Method> t = buildTable();
  return t;
}

// The variable is read again on each call, so the answer is not fixed at startup. Only the exact
// text "1" counts: "true" or "01" leaves the debug methods off.
bool debugEnabled() {
  const char* v = std::getenv("KESTRO_DEBUG_METHODS");
  return v && std::string_view(v) == "1";
}

}  // namespace

// Both lists are static, so the returned span stays valid after the call. With debugging off it
// covers a filtered copy, whose entries have other addresses than those findMethod returns:
// compare methods by name, not by pointer.
std::span<const Method> methods() {
  static const std::vector<Method> open = [] {
    std::vector<Method> v;
    for (const auto& m : table())
      if (!m.debugOnly) v.push_back(m);
    return v;
  }();
  return debugEnabled() ? std::span<const Method>(table()) : std::span<const Method>(open);
}

const Method* findMethod(std::string_view name) {
  // The index covers debug-only entries too, since it is built once while the debug setting is
  // read per lookup. emplace ignores a name that is already present, so a second entry with the
  // same name could never be reached.
  static const auto index = [] {
    std::unordered_map<std::string_view, const Method*> m;
    for (const auto& e : table()) m.emplace(e.name, &e);
    return m;
  }();
  auto it = index.find(name);
  // A disabled debug method gives the same null as an unknown name, so invoke reports both in the
  // same words.
  if (it == index.end() || (it->second->debugOnly && !debugEnabled())) return nullptr;
  return it->second;
}

// Failures come back as an Error in three ways: the name is not found, the method itself returns
// one, or something derived from std::exception is thrown. Other thrown types pass through to the
// caller.
Result<std::string> invoke(App& app, std::string_view method, const Json& args) {
  const Method* m = findMethod(method);
  // The name comes from the caller, so it is quoted as JSON: Foo is reported as "Foo", with quotes
  // or control characters inside it escaped.
  if (!m) return Error("unknown method " + model::jsonText(Json(std::string(method))));
  try {
    auto r = m->run(app, args);
    // The method's own error is passed on as it is, so errorReply can still find its code.
    if (!r.ok()) return r.error();
    // Encoding stays inside the try because turning a value into text can throw as well.
    return model::jsonText(*r);
  } catch (const std::exception& e) {
    // Such an error is built from text alone, so unlike a method's own error it brings no code for
    // the page to word.
    return Error(std::string(method) + ": internal error: " + e.what());
  }
}

Result<std::string> invoke(App& app, std::string_view method, std::string_view argsJson) {
  // The false turns off nlohmann's exceptions, so broken text gives a discarded value, tested
  // next. An empty text is broken too: a call without arguments has to send "[]".
  Json args = Json::parse(argsJson.begin(), argsJson.end(), nullptr, false);
  if (args.is_discarded()) return Error(std::string(method) + ": the arguments are not valid JSON");
  // Only the syntax has been checked so far; text such as "5" is valid JSON and reaches the
  // method's run although it is not an array.
  return invoke(app, method, args);
}

}  // namespace kestro::app
