/*
 * Stores, reads and removes secrets in the keyring through libsecret's blocking calls. GetSecret,
 * SetSecret and DeleteSecret share one course: check the key, start a Watchdog, connect, then make
 * their calls with the watchdog's cancellable, so that a single time limit covers the whole
 * operation. Failures of those calls mostly pass through fromGError, which tells a service that
 * does not answer from one that refuses; a read can also end as locked. The time limit and the
 * prompt switch are shared by the process, while t_quiet belongs to each thread.
 */
#include "auth/secret_store.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kestro::auth {
namespace {

std::atomic<long long> g_timeoutMs{60'000};
std::atomic<bool> g_unlockPrompts{false};
thread_local bool t_quiet = false;

const SecretSchema* schema() {
  // Built once; the zeroed rest of attributes ends the list for libsecret. With SECRET_SCHEMA_NONE
  // the schema name takes part in matching, so changing it or an attribute name would hide the
  // secrets already stored.
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "app.kestro.Secret";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// Cancels the call it guards when the time is up. libsecret's synchronous calls wait for
// unlock prompts without any limit of their own.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      // False only when the limit passed with done_ still unset. The predicate also covers a
      // wake-up without cause and a call that finished before the thread began to wait.
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        // Set before the cancel, so that the cancelled call, once it returns, finds fired() true
        // and reports a timeout.
        fired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Watchdog() {
    {
      // done_ is set under the mutex so that the thread cannot miss it between its check and its
      // wait. The join comes before the unref because the thread may still be using cancellable_.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool fired() const { return fired_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

Error unavailable(std::string_view why) {
  return Error::withCause("secret store unavailable: " + std::string(why),
                          Error(std::string(why), std::string(kErrUnavailable)));
}

std::string messageOf(GError* e) {
  if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
  return e->message ? e->message : "unknown error";
}

// Failures that mean nobody is answering on the bus, as opposed to the keyring refusing.
bool meansUnreachable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e->code == G_DBUS_ERROR_NO_REPLY || e->code == G_DBUS_ERROR_DISCONNECTED ||
           e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
           e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_TIMEOUT ||
           e->code == G_DBUS_ERROR_TIMED_OUT;
  }
  if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_TIMED_OUT;
  return false;
}

Error fromGError(GError* e, const Watchdog& wd) {
  // Asked first, because a cancelled call's own error speaks only of cancellation. It also means e
  // may be null once the watchdog has fired.
  if (wd.fired()) {
    return unavailable("no answer from the Secret Service within " + std::to_string(secretTimeout().count()) +
                       " ms (is the keyring locked?)");
  }
  if (meansUnreachable(e)) return unavailable(messageOf(e));
  return Error(messageOf(e));
}

// Attribute values travel as D-Bus strings, which must be valid UTF-8 without NUL.
bool validKeyPart(std::string_view s) {
  // The key goes to libsecret as a C string, so a NUL inside would cut it short and let two keys
  // meet in one item.
  return s.find('\0') == std::string_view::npos && g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// The service connection (with a negotiated transfer session), or why there is none.
Result<SecretService*> connect(const Watchdog& wd) {
  GError* raw = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, wd.cancellable(), &raw);
  ErrorPtr err(raw);
  if (!svc) {
    if (wd.fired()) return fromGError(err.get(), wd);
    return unavailable(err ? messageOf(err.get()) : "no Secret Service");
  }
  return svc;
}

// The attributes identifying one item; the strings must outlive the table.
struct Attributes {
  std::string service{kServiceName};
  std::string key;
  GHashTable* table;
  // The table has no free functions and only points into the members. A copy would share pointers
  // into the first object's strings, which is why copying is deleted.
  explicit Attributes(std::string k) : key(std::move(k)), table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("key"), key.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

Error locked(std::string_view why = {}) {
  std::string text = "the keyring is locked";
  if (!why.empty()) text.append(" (").append(why).append(")");
  return Error(std::move(text), std::string(kErrLocked));
}

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// A lookup answers "nothing" both when nothing is stored and when the item is locked; a search
// over locked items too tells the two apart. With prompts, the keyring is asked to unlock them.
// True when the secret can now be looked up again.
Result<bool> unlockFound(SecretService* service, const Attributes& attrs, bool prompt, const Watchdog& wd) {
  GError* raw = nullptr;
  ItemList found;
  found.items = secret_service_search_sync(service, schema(), attrs.table, SECRET_SEARCH_ALL, wd.cancellable(), &raw);
  ErrorPtr err(raw);
  if (err) return fromGError(err.get(), wd);
  // Borrows the pointers held by found, so this list is freed alone, without dropping the items'
  // references.
  GList* lockedItems = nullptr;
  for (GList* l = found.items; l; l = l->next)
    if (secret_item_get_locked(SECRET_ITEM(l->data))) lockedItems = g_list_append(lockedItems, l->data);
  if (!lockedItems) return false;
  if (!prompt) {
    g_list_free(lockedItems);
    return locked();
  }
  GList* unlocked = nullptr;
  // raw is still null at this point, since a search error has returned above. The unlocked list
  // brings references of its own and is therefore freed together with them.
  const gint n = secret_service_unlock_sync(service, lockedItems, wd.cancellable(), &unlocked, &raw);
  g_list_free(lockedItems);
  g_list_free_full(unlocked, g_object_unref);
  ErrorPtr unlockErr(raw);
  // Tested before the error, so that a prompt left open until the limit is reported as locked, not
  // as unavailable.
  if (wd.fired()) return locked("nobody answered its unlock prompt");
  if (unlockErr) return locked(messageOf(unlockErr.get()));
  if (n <= 0) return locked("the unlock prompt was dismissed");
  return true;
}

Status checkKey(std::string_view owner, std::string_view kind) {
  if (!validKeyPart(owner) || !validKeyPart(kind)) return Error("invalid secret key");
  return {};
}

}  // namespace

void setSecretTimeout(std::chrono::milliseconds timeout) {
  g_timeoutMs = timeout.count();
}
std::chrono::milliseconds secretTimeout() {
  return std::chrono::milliseconds(g_timeoutMs.load());
}

void setUnlockPrompts(bool allowed) {
  g_unlockPrompts = allowed;
}

NoUnlockPrompts::NoUnlockPrompts() : before_(t_quiet) {
  // Guards nest: an outer one saves false, an inner one saves true, and the inner's end leaves the
  // thread quiet until the outer restores false. Each must end on the thread that created it.
  t_quiet = true;
}
NoUnlockPrompts::~NoUnlockPrompts() {
  t_quiet = before_;
}

std::string secretKey(std::string_view owner, std::string_view kind) {
  std::string k;
  k.reserve(owner.size() + 1 + kind.size());
  k.append(owner).append(":").append(kind);
  return k;
}

Result<std::string> GetSecret(std::string_view owner, std::string_view kind) {
  KESTRO_TRY_STATUS(checkKey(owner, kind));
  Watchdog wd(secretTimeout());
  auto svc = connect(wd);
  if (!svc) return svc.error();
  std::unique_ptr<SecretService, GObjectUnref> service(*svc);

  Attributes attrs(secretKey(owner, kind));
  SecretValue* value = nullptr;
  // At most two lookups: the second runs only after unlockFound returned true, and the loop ends
  // with it whatever it finds, so one call does not go through the unlock step twice.
  for (int attempt = 0;; ++attempt) {
    GError* raw = nullptr;
    value = secret_service_lookup_sync(service.get(), schema(), attrs.table, wd.cancellable(), &raw);
    ErrorPtr err(raw);
    if (err) {
      if (value) secret_value_unref(value);
      return fromGError(err.get(), wd);
    }
    if (value || attempt > 0) break;
    auto again = unlockFound(service.get(), attrs, g_unlockPrompts && !t_quiet, wd);
    if (!again) return again.error();
    if (!*again) break;
  }
  if (!value) return std::string();
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  // The length is passed along, so bytes after a NUL are kept.
  std::string out(data ? data : "", data ? len : 0);
  secret_value_unref(value);
  return out;
}

Status SetSecret(std::string_view owner, std::string_view kind, std::string_view secret) {
  // Tested before any contact with the keyring, so an oversized secret cannot disturb the stored
  // one.
  if (secret.size() > kMaxSecretBytes || kServiceName.size() > kMaxServiceNameBytes) {
    return Error("data passed to Set was too big");
  }
  KESTRO_TRY_STATUS(checkKey(owner, kind));
  Watchdog wd(secretTimeout());
  auto svc = connect(wd);
  if (!svc) return svc.error();
  std::unique_ptr<SecretService, GObjectUnref> service(*svc);

  Attributes attrs(secretKey(owner, kind));
  // Only a display name in the keyring, such as "Kestro:a1:password"; lookups go by the
  // attributes.
  const std::string label = std::string(kServiceName) + ":" + attrs.key;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* raw = nullptr;
  const gboolean stored = secret_service_store_sync(service.get(), schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), value, wd.cancellable(), &raw);
  secret_value_unref(value);
  ErrorPtr err(raw);
  if (!stored) {
    if (err) return fromGError(err.get(), wd);
    return Error("the keyring did not store the secret");
  }
  return {};
}

Status DeleteSecret(std::string_view owner, std::string_view kind) {
  KESTRO_TRY_STATUS(checkKey(owner, kind));
  Watchdog wd(secretTimeout());
  auto svc = connect(wd);
  if (!svc) return svc.error();
  std::unique_ptr<SecretService, GObjectUnref> service(*svc);

  Attributes attrs(secretKey(owner, kind));
  GError* raw = nullptr;
  // FALSE without an error just means there was nothing to remove.
  secret_service_clear_sync(service.get(), schema(), attrs.table, wd.cancellable(), &raw);
  // The return value is no guide, as FALSE has two meanings, so err alone decides.
  ErrorPtr err(raw);
  if (err) return fromGError(err.get(), wd);
  return {};
}

}  // namespace kestro::auth
