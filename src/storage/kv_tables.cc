// The typed tables of the key-value store: accounts, calendar accounts, folders, sync state,
// signatures, rules, settings, trash bookkeeping, contacts and legacy metadata, each a hash of
// the records' JSON forms or decimal texts.
#include <algorithm>
#include <charconv>
#include <mutex>

#include "platform/text.h"
#include "storage/kv.h"
#include "storage/kv_impl.h"
#include "storage/quote.h"

namespace kestro::storage {
namespace {

// A whole decimal integer with an optional sign.
std::optional<int64_t> parseInt(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus, so one leading plus is dropped first: "+15"
  // parses as 15, and a lone "+" becomes empty and gives nullopt.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits must reach the end of the text. "15m" stops at the m and a number beyond 64 bits
  // sets ec, and both give nullopt instead of a partial value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives the character that ListFolders puts in front of a folder's display name to build its sort
// key. The match is exact and case-sensitive, so "Inbox" would not rank as "inbox".
char folderRank(const std::string& special) {
  static constexpr std::pair<std::string_view, char> kRanks[] = {{"inbox", '0'},   {"drafts", '1'}, {"sent", '2'},
                                                                 {"archive", '3'}, {"junk", '4'},   {"trash", '5'}};
  for (const auto& [name, rank] : kRanks)
    if (special == name) return rank;
  // '9' sorts after the ranks '0' to '5', so folders without one of the six roles follow them and
  // are ordered among themselves by display name.
  return '9';
}

}  // namespace

// --- accounts

Status KV::SaveAccount(const model::Account& a) {
  return HSet("accounts", a.ID, model::encode(a));
}

Result<model::Account> KV::GetAccount(std::string_view id) {
  auto v = HGet("accounts", id);
  // A failure other than "not found" is passed on as it is, so that a store that cannot be read is
  // not reported as a missing account.
  if (!v && !v.error().is(errc::kNotFound)) return v.error();
  if (!v || v->empty()) return Error("account " + quote(id) + " not found", std::string(errc::kNotFound));
  return model::decode<model::Account>(*v);
}

Result<std::vector<model::Account>> KV::ListAccounts() {
  // The lock covers reading the table; it is released before the sort, which works on a vector
  // that belongs to this call.
  std::unique_lock lock(impl_->mu);
  auto out = impl_->list<model::Account>("accounts");
  lock.unlock();
  if (out) std::sort(out->begin(), out->end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

Status KV::DeleteAccount(std::string_view id) {
  auto r = HDel("accounts", id);
  if (!r) return r.error();
  return {};
}

// --- calendar accounts

Status KV::SaveCalendarAccount(model::CalendarAccount a) {
  // The account is taken by value, so clearing the password changes this copy and not the caller's
  // object. It must happen before encode, or the password would be written into the stored JSON.
  a.Password.clear();
  return HSet("calaccounts", a.ID, model::encode(a));
}

Result<model::CalendarAccount> KV::GetCalendarAccount(std::string_view id) {
  auto v = HGet("calaccounts", id);
  if (!v) return v.error();
  return model::decode<model::CalendarAccount>(*v);
}

Result<std::vector<model::CalendarAccount>> KV::ListCalendarAccounts() {
  std::lock_guard lock(impl_->mu);
  return impl_->list<model::CalendarAccount>("calaccounts");
}

Status KV::DeleteCalendarAccount(std::string_view id) {
  auto r = HDel("calaccounts", id);
  if (!r) return r.error();
  return {};
}

// --- folders

Status KV::SaveFolder(std::string_view account, const model::Folder& f) {
  return HSet("folders:" + std::string(account), f.Name, model::encode(f));
}

Result<std::vector<model::Folder>> KV::ListFolders(std::string_view account) {
  const std::string key = "folders:" + std::string(account);
  std::lock_guard lock(impl_->mu);
  KESTRO_TRY_STATUS(impl_->ensureOpen());
  // This has to come before the lookup below; otherwise a list kept from before an outside change
  // would still be returned.
  impl_->dropCachesIfChangedElsewhere();
  if (auto it = impl_->folderLists.find(key); it != impl_->folderLists.end()) return it->second;
  auto folders = impl_->list<model::Folder>(key);
  if (!folders) return folders.error();
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(folders->size());
  // The sort key is the rank character followed by the display name: an inbox shown as "Post"
  // becomes "0Post" and a plain folder "Alpha" becomes "9Alpha", so the inbox comes first. The
  // index travels with the key, so the folders themselves are moved once, after sorting.
  for (size_t i = 0; i < folders->size(); ++i)
    keys.emplace_back(folderRank((*folders)[i].Special) + (*folders)[i].Display, i);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<model::Folder> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(std::move((*folders)[k.second]));
  // The map keeps its own copy under the same lock that covered the read, and the caller gets a
  // separate vector that it may change freely.
  impl_->folderLists[key] = out;
  return out;
}

Status KV::DeleteFolder(std::string_view account, std::string_view name) {
  // The folder record goes last. The four removals are separate writes, so if an earlier one fails
  // the folder is still listed and the deletion can be repeated.
  for (std::string_view table : {"syncstate:", "rulespending:", "rawless:", "folders:"})
    if (auto r = HDel(std::string(table) + std::string(account), name); !r) return r.error();
  return {};
}

// --- sync state

Result<model::SyncState> KV::GetSyncState(std::string_view account, std::string_view folder) {
  auto v = HGet("syncstate:" + std::string(account), folder);
  // A missing entry, an empty one and a failed read all give a default state; a value that is
  // present but cannot be decoded is returned as an error.
  if (!v || v->empty()) return model::SyncState{};
  return model::decode<model::SyncState>(*v);
}

Status KV::SetSyncState(std::string_view account, std::string_view folder, const model::SyncState& s) {
  return HSet("syncstate:" + std::string(account), folder, model::encode(s));
}

Status KV::SetRulesPendingAfter(std::string_view account, std::string_view folder, uint32_t uid) {
  return HSet("rulespending:" + std::string(account), folder, std::to_string(uid));
}

std::optional<uint32_t> KV::RulesPendingAfter(std::string_view account, std::string_view folder) {
  auto v = HGet("rulespending:" + std::string(account), folder);
  if (!v) return std::nullopt;
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), uid);
  // The text must be one complete unsigned 32-bit number: "42" gives 42, while "42 " and
  // "4294967296" give nullopt, the same answer as a missing entry.
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return uid;
}

Status KV::ClearRulesPending(std::string_view account, std::string_view folder) {
  auto r = HDel("rulespending:" + std::string(account), folder);
  if (!r) return r.error();
  return {};
}

// --- messages whose raw files are gone

Status KV::SetRawless(std::string_view account, std::string_view folder, const std::vector<uint32_t>& uids) {
  const std::string key = "rawless:" + std::string(account);
  // An empty list removes the field instead of storing empty text.
  if (uids.empty()) {
    auto r = HDel(key, folder);
    if (!r) return r.error();
    return {};
  }
  // One value per folder: tens of thousands of marks are one write, not one each.
  std::string v;
  // UIDs are joined by single blanks, so 7 and 12 become "7 12", the form that Rawless reads back.
  for (uint32_t uid : uids) {
    if (!v.empty()) v += ' ';
    v += std::to_string(uid);
  }
  return HSet(key, folder, v);
}

std::vector<uint32_t> KV::Rawless(std::string_view account, std::string_view folder) {
  std::vector<uint32_t> out;
  auto v = HGet("rawless:" + std::string(account), folder);
  if (!v) return out;
  const char* p = v->data();
  const char* const end = p + v->size();
  while (p < end) {
    uint32_t uid = 0;
    auto [next, ec] = std::from_chars(p, end, uid);
    // Reading stops at the first text that is not a number but keeps what came before it: "7 12 x
    // 9" gives 7 and 12.
    if (ec != std::errc()) break;
    if (uid != 0) out.push_back(uid);
    p = next;
    while (p < end && *p == ' ') ++p;
  }
  // std::unique removes only neighbouring duplicates, so the list must be sorted first: "12 7 12"
  // becomes 7, 12.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// --- flag changes made offline

namespace {
// "folder|uid|flag", read from the right: a folder name may hold '|', a UID or a flag never does.
std::string queuedField(std::string_view folder, uint32_t uid, std::string_view flag) {
  return std::string(folder) + "|" + std::to_string(uid) + "|" + std::string(flag);
}
}  // namespace

// The field holds the message and the flag but not the wanted state, so queuing the opposite
// change later replaces the earlier one and the last request wins.
Status KV::QueueFlag(std::string_view account, std::string_view folder, uint32_t uid, std::string_view flag, bool set) {
  return HSet("offlineflags:" + std::string(account), queuedField(folder, uid, flag), set ? "1" : "0");
}

std::vector<KV::QueuedFlag> KV::QueuedFlags(std::string_view account, std::string_view folder) {
  std::vector<QueuedFlag> out;
  auto all = HGetAll("offlineflags:" + std::string(account));
  if (!all) return out;
  for (const auto& [field, value] : *all) {
    const size_t b = field.rfind('|');
    // In "a|b|5|seen" the last bar is at 5 and the one before it at 3, which leaves "a|b" as the
    // folder. The test for b == 0 keeps b - 1 from wrapping round to npos, which would make rfind
    // search the whole text.
    const size_t a = b == std::string::npos || b == 0 ? std::string::npos : field.rfind('|', b - 1);
    if (a == std::string::npos || std::string_view(field).substr(0, a) != folder) continue;
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(field.data() + a + 1, field.data() + b, uid);
    // The UID has to fill the space between the two bars and must not be 0; entries that break
    // this are skipped without an error.
    if (ec != std::errc() || end != field.data() + b || uid == 0) continue;
    out.push_back({uid, field.substr(b + 1), value == "1"});
  }
  return out;
}

void KV::UnqueueFlag(std::string_view account, std::string_view folder, uint32_t uid, std::string_view flag) {
  (void)HDel("offlineflags:" + std::string(account), queuedField(folder, uid, flag));
}

// --- signatures

Result<model::Signature> KV::GetSignature(std::string_view account) {
  auto v = HGet("signatures", account);
  // No stored signature, an empty value and a failed read all look the same to the caller: a
  // default signature.
  if (!v || v->empty()) return model::Signature{};
  return model::decode<model::Signature>(*v);
}

Status KV::SetSignature(std::string_view account, const model::Signature& s) {
  return HSet("signatures", account, model::encode(s));
}

// --- rules

Result<std::vector<model::Rule>> KV::ListRules(std::string_view account) {
  std::unique_lock lock(impl_->mu);
  auto out = impl_->list<model::Rule>("rules:" + std::string(account));
  lock.unlock();
  if (out) std::sort(out->begin(), out->end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

Status KV::SaveRule(std::string_view account, const model::Rule& r) {
  return HSet("rules:" + std::string(account), r.ID, model::encode(r));
}

Status KV::DeleteRule(std::string_view account, std::string_view id) {
  auto r = HDel("rules:" + std::string(account), id);
  if (!r) return r.error();
  return {};
}

// --- settings

std::string KV::GetSetting(std::string_view name) {
  // A missing setting, a failed read and a value of blanks all come back as the empty string, so
  // callers cannot tell them apart.
  auto v = HGet("settings", name);
  if (!v) return {};
  return std::string(platform::trimSpace(*v));
}

Status KV::SetSetting(std::string_view name, std::string_view value) {
  return HSet("settings", name, value);
}

int64_t KV::GetSyncIntervalMin() {
  auto v = HGet("settings", "syncIntervalMin");
  if (!v) return -1;
  // The value is trimmed before parsing, so " 15 " gives 15. The result -1 stands for missing,
  // unreadable and non-numeric values alike.
  return parseInt(platform::trimSpace(*v)).value_or(-1);
}

Status KV::SetSyncIntervalMin(int64_t minutes) {
  return HSet("settings", "syncIntervalMin", std::to_string(minutes));
}

// --- trash bookkeeping

namespace {
// One hash serves all accounts, so the account is part of the field: account "a1" and UID 42 give
// "a1|42". The setter, the getter and the clearing call must all build it here to meet the same
// entry.
std::string trashField(std::string_view account, uint32_t uid) {
  return std::string(account) + "|" + std::to_string(uid);
}
}  // namespace

std::optional<int64_t> KV::TrashSeenAt(std::string_view account, uint32_t uid) {
  auto v = HGet("trashseen", trashField(account, uid));
  if (!v) return std::nullopt;
  return parseInt(platform::trimSpace(*v));
}

Status KV::SetTrashSeen(std::string_view account, uint32_t uid, int64_t seconds) {
  return HSet("trashseen", trashField(account, uid), std::to_string(seconds));
}

void KV::ClearTrashSeen(std::string_view account, uint32_t uid) {
  (void)HDel("trashseen", trashField(account, uid));
}

// --- contacts

std::vector<model::Contact> KV::GetContacts() {
  auto v = HGet("contacts_cache", "all");
  if (!v) return {};
  // The last argument turns exceptions off, so malformed text gives a discarded value, tested
  // below, instead of a throw.
  nlohmann::json j = nlohmann::json::parse(v->begin(), v->end(), nullptr, false);
  if (j.is_discarded()) return {};
  auto list = model::fromJsonList<model::Contact>(j);
  if (!list) return {};
  return std::move(*list);
}

// The whole list is one value under the field "all", so a save replaces the previous list instead
// of adding to it.
Status KV::SaveContacts(const std::vector<model::Contact>& contacts) {
  const std::string text = model::jsonText(model::toJsonList(contacts));
  return HSet("contacts_cache", "all", text);
}

// --- legacy metadata

Result<std::vector<model::MessageMeta>> KV::ListMessageMetas(std::string_view account, std::string_view folder) {
  std::unique_lock lock(impl_->mu);
  auto out = impl_->list<model::MessageMeta>("meta:" + std::string(account) + ":" + std::string(folder));
  lock.unlock();
  // Newest first. The stable sort leaves messages with equal dates in the order in which the table
  // returned them.
  if (out) std::stable_sort(out->begin(), out->end(), [](const auto& a, const auto& b) { return b.Date < a.Date; });
  return out;
}

}  // namespace kestro::storage
