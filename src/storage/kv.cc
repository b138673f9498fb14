#include "storage/kv.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include "storage/quote.h"
#include "storage/sqlite_db.h"

namespace kestro::storage {
namespace {

constexpr int64_t kHashType = 4;
constexpr std::string_view kSpace = " \t\n\v\f\r";

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rkey (
  id      INTEGER PRIMARY KEY,
  key     TEXT NOT NULL,
  type    INTEGER NOT NULL,
  version INTEGER NOT NULL,
  etime   INTEGER,
  mtime   INTEGER NOT NULL,
  len     INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS rkey_key_idx ON rkey (key);
CREATE INDEX IF NOT EXISTS rkey_etime_idx ON rkey (etime) WHERE etime IS NOT NULL;
CREATE TABLE IF NOT EXISTS rhash (
  kid   INTEGER NOT NULL,
  field TEXT NOT NULL,
  value BLOB NOT NULL,
  FOREIGN KEY (kid) REFERENCES rkey (id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS rhash_pk_idx ON rhash (kid, field);
CREATE INDEX IF NOT EXISTS rhash_key_id_idx ON rhash (kid);
PRAGMA user_version = 1;
)sql";

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A whole decimal integer with an optional sign.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

char folderRank(const std::string& special) {
  static constexpr std::pair<std::string_view, char> kRanks[] = {{"inbox", '0'},   {"drafts", '1'}, {"sent", '2'},
                                                                 {"archive", '3'}, {"junk", '4'},   {"trash", '5'}};
  for (const auto& [name, rank] : kRanks)
    if (special == name) return rank;
  return '9';
}

bool hasAll(const std::vector<std::string>& have, std::initializer_list<std::string_view> want) {
  for (auto w : want)
    if (std::find(have.begin(), have.end(), w) == have.end()) return false;
  return true;
}

// Makes sure an opened file is a key-value store of this layout, creating it when the file is
// new. The error names the file.
Status prepareSchema(sql::Conn& c, const std::string& path) {
  auto named = [&](const Error& e) { return Error(path + ": " + e.message()); };
  if (auto st = c.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON"); !st)
    return named(st.error());
  {
    // A damaged file is refused here, before anything reads or writes it.
    auto st = sql::Stmt::prepare(c.get(), "PRAGMA quick_check(1)");
    if (!st) return named(st.error());
    auto row = st->step();
    if (!row) return named(row.error());
    if (*row && st->text(0) != "ok") return Error(path + ": database is damaged: " + st->text(0));
  }
  auto tables = sql::tableNames(c.get());
  if (!tables) return named(tables.error());
  auto version = c.queryInt("PRAGMA user_version");
  if (!version) return named(version.error());
  if (!tables->empty()) {
    auto rkey = sql::columnNames(c.get(), "rkey");
    auto rhash = sql::columnNames(c.get(), "rhash");
    if (!rkey) return named(rkey.error());
    if (!rhash) return named(rhash.error());
    if (rkey->empty() || rhash->empty()) {
      std::string list;
      for (const auto& t : *tables) list += (list.empty() ? "" : ", ") + t;
      return Error(path + ": not a key-value store (tables: " + list + ")");
    }
    if (!hasAll(*rkey, {"id", "key", "type", "version", "etime", "mtime", "len"}) ||
        !hasAll(*rhash, {"kid", "field", "value"}))
      return Error(path + ": not a key-value store (unexpected columns of rkey or rhash)");
    if (*version > 1) return Error(path + ": unsupported key-value store version " + std::to_string(*version));
    if (*version == 1) return {};
  }
  auto tx = sql::Tx::begin(c.get());
  if (!tx) return named(tx.error());
  if (auto st = c.exec(kSchema); !st) return named(st.error());
  if (auto st = tx->commit(); !st) return named(st.error());
  return {};
}

}  // namespace

struct KV::Impl {
  std::mutex mu;
  sql::Conn conn;
  sql::Stmt getField, getAll, selKey, insKey, touchKey, insField, updField, delField, dataVersion;

  // Folder lists are read on every screen change; decoded and sorted lists are kept per key until
  // a write through this store touches the key or another connection changes the file.
  std::map<std::string, std::vector<model::Folder>, std::less<>> folderLists;
  int64_t seenVersion = -1;

  void dropCachesIfChangedElsewhere() {
    int64_t v = -2;
    if (auto row = dataVersion.step(); row && *row) v = dataVersion.int64(0);
    dataVersion.reset();
    if (v != seenVersion || v < 0) folderLists.clear();
    seenVersion = v;
  }
  void forget(std::string_view key) {
    if (auto it = folderLists.find(key); it != folderLists.end()) folderLists.erase(it);
  }

  Status prepareAll() {
    struct {
      sql::Stmt* st;
      std::string_view text;
    } const list[] = {
        {&getField,
         "SELECT h.value FROM rkey k JOIN rhash h ON h.kid = k.id WHERE k.key = ?1 AND k.type = 4 "
         "AND (k.etime IS NULL OR k.etime > ?3) AND h.field = ?2"},
        {&getAll,
         "SELECT h.field, h.value FROM rkey k JOIN rhash h ON h.kid = k.id WHERE k.key = ?1 AND k.type = 4 "
         "AND (k.etime IS NULL OR k.etime > ?2)"},
        {&selKey, "SELECT id, type FROM rkey WHERE key = ?1"},
        {&insKey, "INSERT INTO rkey (key, type, version, etime, mtime, len) VALUES (?1, 4, 1, NULL, ?2, 0)"},
        // len is recounted rather than adjusted, so that it stays right whatever else maintains it.
        {&touchKey,
         "UPDATE rkey SET version = version + ?2, mtime = ?3, len = (SELECT count(*) FROM rhash WHERE kid = ?1) "
         "WHERE id = ?1"},
        {&insField, "INSERT OR IGNORE INTO rhash (kid, field, value) VALUES (?1, ?2, ?3)"},
        {&updField, "UPDATE rhash SET value = ?3 WHERE kid = ?1 AND field = ?2"},
        {&delField, "DELETE FROM rhash WHERE kid = ?1 AND field = ?2"},
        {&dataVersion, "PRAGMA data_version"},
    };
    for (const auto& s : list) {
      auto st = sql::Stmt::prepare(conn.get(), s.text);
      if (!st) return st.error();
      *s.st = std::move(*st);
    }
    return {};
  }

  Status ensureOpen() const {
    if (!conn.get()) return Error("kv: store is closed");
    return {};
  }

  // The key's id, or 0 when absent.
  Result<int64_t> keyId(std::string_view key) {
    selKey.bind(1, key);
    auto row = selKey.step();
    if (!row) {
      selKey.reset();
      return row.error();
    }
    int64_t id = 0, type = 0;
    if (*row) id = selKey.int64(0), type = selKey.int64(1);
    selKey.reset();
    if (id != 0 && type != kHashType) return Error("key type mismatch");
    return id;
  }

  Status set(std::string_view key, std::string_view field, std::string_view value) {
    KESTRO_TRY_STATUS(ensureOpen());
    forget(key);
    auto tx = sql::Tx::begin(conn.get());
    if (!tx) return tx.error();
    const int64_t now = nowMillis();
    auto id = keyId(key);
    if (!id) return id.error();
    const bool newKey = *id == 0;
    if (newKey) {
      insKey.bind(1, key).bind(2, now);
      KESTRO_TRY_STATUS(insKey.exec());
      *id = sqlite3_last_insert_rowid(conn.get());
    }
    insField.bind(1, *id).bind(2, field).bindBlob(3, value);
    KESTRO_TRY_STATUS(insField.exec());
    const bool newField = sqlite3_changes(conn.get()) == 1;
    if (!newField) {
      updField.bind(1, *id).bind(2, field).bindBlob(3, value);
      KESTRO_TRY_STATUS(updField.exec());
    }
    touchKey.bind(1, *id).bind(2, int64_t{newKey ? 0 : 1}).bind(3, now);
    KESTRO_TRY_STATUS(touchKey.exec());
    return tx->commit();
  }

  Result<std::string> get(std::string_view key, std::string_view field) {
    KESTRO_TRY_STATUS(ensureOpen());
    getField.bind(1, key).bind(2, field).bind(3, nowMillis());
    auto row = getField.step();
    if (!row) {
      getField.reset();
      return row.error();
    }
    if (!*row) {
      getField.reset();
      return Error(std::string(errc::kNotFound), std::string(errc::kNotFound));
    }
    std::string v = getField.text(0);
    getField.reset();
    return v;
  }

  Result<std::vector<std::pair<std::string, std::string>>> getAllOf(std::string_view key) {
    KESTRO_TRY_STATUS(ensureOpen());
    getAll.bind(1, key).bind(2, nowMillis());
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      auto row = getAll.step();
      if (!row) {
        getAll.reset();
        return row.error();
      }
      if (!*row) break;
      out.emplace_back(getAll.text(0), getAll.text(1));
    }
    getAll.reset();
    return out;
  }

  Result<int64_t> del(std::string_view key, std::string_view field) {
    KESTRO_TRY_STATUS(ensureOpen());
    forget(key);
    auto tx = sql::Tx::begin(conn.get());
    if (!tx) return tx.error();
    auto id = keyId(key);
    if (!id) return id.error();
    if (*id == 0) return int64_t{0};
    delField.bind(1, *id).bind(2, field);
    KESTRO_TRY_STATUS(delField.exec());
    const int64_t n = sqlite3_changes(conn.get());
    if (n > 0) {
      touchKey.bind(1, *id).bind(2, int64_t{1}).bind(3, nowMillis());
      KESTRO_TRY_STATUS(touchKey.exec());
    }
    KESTRO_TRY_STATUS(tx->commit());
    return n;
  }

  // Decodes every value of a hash, skipping the ones that do not decode.
  template <typename T>
  Result<std::vector<T>> list(std::string_view key) {
    auto all = getAllOf(key);
    if (!all) return all.error();
    std::vector<T> out;
    out.reserve(all->size());
    for (const auto& [field, value] : *all)
      if (auto r = model::decode<T>(value)) out.push_back(std::move(*r));
    return out;
  }
};

KV::KV(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KV::~KV() = default;

Result<std::unique_ptr<KV>> KV::OpenKV(const std::string& path) {
  auto wrap = [](const Error& e) { return Error::wrap("open kv", e); };
  auto impl = std::make_unique<Impl>();
  auto conn = sql::Conn::open(path);
  if (!conn) return wrap(Error(path + ": " + conn.error().message()));
  impl->conn = std::move(*conn);
  sqlite3_busy_timeout(impl->conn.get(), 5000);
  if (auto st = prepareSchema(impl->conn, path); !st) return wrap(st.error());
  if (auto st = impl->prepareAll(); !st) return wrap(Error(path + ": " + st.error().message()));
  return std::unique_ptr<KV>(new KV(std::move(impl)));
}

Status KV::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->getField = {}, impl_->getAll = {}, impl_->selKey = {}, impl_->insKey = {};
  impl_->touchKey = {}, impl_->insField = {}, impl_->updField = {}, impl_->delField = {};
  impl_->dataVersion = {};
  impl_->folderLists.clear();
  if (impl_->conn.get()) {
    impl_->conn.close();
  }
  return {};
}

Status KV::HSet(std::string_view key, std::string_view field, std::string_view value) {
  std::lock_guard lock(impl_->mu);
  return impl_->set(key, field, value);
}
Result<std::string> KV::HGet(std::string_view key, std::string_view field) {
  std::lock_guard lock(impl_->mu);
  return impl_->get(key, field);
}
Result<std::vector<std::pair<std::string, std::string>>> KV::HGetAll(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  return impl_->getAllOf(key);
}
Result<int64_t> KV::HDel(std::string_view key, std::string_view field) {
  std::lock_guard lock(impl_->mu);
  return impl_->del(key, field);
}

// --- accounts

Status KV::SaveAccount(const model::Account& a) {
  return HSet("accounts", a.ID, model::encode(a));
}

Result<model::Account> KV::GetAccount(std::string_view id) {
  auto v = HGet("accounts", id);
  if (!v && !v.error().is(errc::kNotFound)) return v.error();
  if (!v || v->empty()) return Error("account " + quote(id) + " not found", std::string(errc::kNotFound));
  return model::decode<model::Account>(*v);
}

Result<std::vector<model::Account>> KV::ListAccounts() {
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
  impl_->dropCachesIfChangedElsewhere();
  if (auto it = impl_->folderLists.find(key); it != impl_->folderLists.end()) return it->second;
  auto folders = impl_->list<model::Folder>(key);
  if (!folders) return folders.error();
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(folders->size());
  for (size_t i = 0; i < folders->size(); ++i)
    keys.emplace_back(folderRank((*folders)[i].Special) + (*folders)[i].Display, i);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<model::Folder> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(std::move((*folders)[k.second]));
  impl_->folderLists[key] = out;
  return out;
}

// --- sync state

Result<model::SyncState> KV::GetSyncState(std::string_view account, std::string_view folder) {
  auto v = HGet("syncstate:" + std::string(account), folder);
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
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return uid;
}

Status KV::ClearRulesPending(std::string_view account, std::string_view folder) {
  auto r = HDel("rulespending:" + std::string(account), folder);
  if (!r) return r.error();
  return {};
}

// --- signatures

Result<model::Signature> KV::GetSignature(std::string_view account) {
  auto v = HGet("signatures", account);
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
  auto v = HGet("settings", name);
  if (!v) return {};
  return std::string(trim(*v));
}

Status KV::SetSetting(std::string_view name, std::string_view value) {
  return HSet("settings", name, value);
}

int64_t KV::GetSyncIntervalMin() {
  auto v = HGet("settings", "syncIntervalMin");
  if (!v) return -1;
  return parseInt(trim(*v)).value_or(-1);
}

Status KV::SetSyncIntervalMin(int64_t minutes) {
  return HSet("settings", "syncIntervalMin", std::to_string(minutes));
}

// --- trash bookkeeping

namespace {
std::string trashField(std::string_view account, uint32_t uid) {
  return std::string(account) + "|" + std::to_string(uid);
}
}  // namespace

std::optional<int64_t> KV::TrashSeenAt(std::string_view account, uint32_t uid) {
  auto v = HGet("trashseen", trashField(account, uid));
  if (!v) return std::nullopt;
  return parseInt(trim(*v));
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
  nlohmann::json j = nlohmann::json::parse(v->begin(), v->end(), nullptr, false);
  if (j.is_discarded()) return {};
  auto list = model::fromJsonList<model::Contact>(j);
  if (!list) return {};
  return std::move(*list);
}

Status KV::SaveContacts(const std::vector<model::Contact>& contacts) {
  const std::string text = model::jsonText(model::toJsonList(contacts));
  return HSet("contacts_cache", "all", text);
}

// --- legacy metadata

Result<std::vector<model::MessageMeta>> KV::ListMessageMetas(std::string_view account, std::string_view folder) {
  std::unique_lock lock(impl_->mu);
  auto out = impl_->list<model::MessageMeta>("meta:" + std::string(account) + ":" + std::string(folder));
  lock.unlock();
  if (out) std::stable_sort(out->begin(), out->end(), [](const auto& a, const auto& b) { return b.Date < a.Date; });
  return out;
}

}  // namespace kestro::storage
