// The secret store against the real Secret Service of scripts/testenv (gnome-keyring on a
// private session bus), and without one. Every test uses its own owner identifiers, so the
// tests can share one keyring while ctest runs them in parallel.
#include "auth/secret_store.h"

#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing.h"

namespace kestro::auth {
namespace {

std::string owner(std::string_view test) {
  return "secret-test-" + std::string(test) + "-" + std::to_string(getpid());
}

TEST(SecretStore, StoresOverwritesReadsAndDeletes) {
  KESTRO_REQUIRE_SERVERS();
  const std::string id = owner("cycle");
  ASSERT_TRUE(SetSecret(id, kKindPassword, "first-pw").ok());
  auto got = GetSecret(id, kKindPassword);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "first-pw");

  ASSERT_TRUE(SetSecret(id, kKindPassword, "second-pw").ok());
  got = GetSecret(id, kKindPassword);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "second-pw");

  // The other kind of the same owner is a different item.
  got = GetSecret(id, kKindMSALCache);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");

  ASSERT_TRUE(DeleteSecret(id, kKindPassword).ok());
  got = GetSecret(id, kKindPassword);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(DeleteSecret(id, kKindPassword).ok()) << "deleting a missing secret succeeds";
}

TEST(SecretStore, MissingSecretReadsEmpty) {
  KESTRO_REQUIRE_SERVERS();
  auto got = GetSecret(owner("never-written"), kKindPassword);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST(SecretStore, SizeLimitKeepsEarlierValue) {
  KESTRO_REQUIRE_SERVERS();
  const std::string id = owner("limit");
  const std::string exact(kMaxSecretBytes, 'x');
  ASSERT_TRUE(SetSecret(id, kKindMSALCache, exact).ok());
  auto got = GetSecret(id, kKindMSALCache);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, exact);

  auto st = SetSecret(id, kKindMSALCache, std::string(kMaxSecretBytes + 1, 'y'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "data passed to Set was too big");
  got = GetSecret(id, kKindMSALCache);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, exact);

  // The limit counts bytes, not characters: 1281 two-byte letters are 2562 bytes.
  std::string wide;
  for (int i = 0; i < 1281; ++i) wide += "ă";
  EXPECT_FALSE(SetSecret(owner("limit-wide"), kKindPassword, wide).ok());
  ASSERT_TRUE(DeleteSecret(id, kKindMSALCache).ok());
}

TEST(SecretStore, SecretsRoundTripByteForByte) {
  KESTRO_REQUIRE_SERVERS();
  const std::string cases[] = {
      "parolă cu diacritice șțăîâ",   "🔑 emoji and 中文",
      std::string("nul\0inside", 10), "quotes \" ' and backslash \\ and newline\n",
      "\xff\xfe not utf-8",           " leading and trailing spaces ",
  };
  const std::string id = owner("bytes");
  for (const auto& secret : cases) {
    ASSERT_TRUE(SetSecret(id, kKindPassword, secret).ok());
    auto got = GetSecret(id, kKindPassword);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, secret);
  }
  // An owner with non-ASCII letters is a key like any other.
  const std::string uid = owner("ünïcødé");
  ASSERT_TRUE(SetSecret(uid, kKindPassword, "x").ok());
  EXPECT_EQ(GetSecret(uid, kKindPassword).valueOr("?"), "x");
  ASSERT_TRUE(DeleteSecret(uid, kKindPassword).ok());
  ASSERT_TRUE(DeleteSecret(id, kKindPassword).ok());
}

// What a user sees in the keyring: label "Kestro:owner:kind", service "Kestro", key "owner:kind".
TEST(SecretStore, ItemCarriesServiceKeyAndLabel) {
  KESTRO_REQUIRE_SERVERS();
  const std::string id = owner("item");
  ASSERT_TRUE(SetSecret(id, kKindPassword, "pw").ok());
  ASSERT_TRUE(SetSecret(id, kKindPassword, "pw2").ok());

  SecretSchema any{};
  any.name = "any";
  any.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  any.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
  const std::string key = id + ":password";
  GError* err = nullptr;
  GList* items = secret_password_search_sync(&any, SECRET_SEARCH_ALL, nullptr, &err, "key", key.c_str(), nullptr);
  ASSERT_EQ(err, nullptr) << err->message;
  ASSERT_EQ(g_list_length(items), 1u) << "writing twice leaves one item";
  auto* item = static_cast<SecretRetrievable*>(items->data);
  gchar* label = secret_retrievable_get_label(item);
  EXPECT_STREQ(label, ("Kestro:" + key).c_str());
  g_free(label);
  GHashTable* attrs = secret_retrievable_get_attributes(item);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attrs, "service")), "Kestro");
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attrs, "key")), key.c_str());
  g_hash_table_unref(attrs);
  g_list_free_full(items, g_object_unref);
  ASSERT_TRUE(DeleteSecret(id, kKindPassword).ok());
}

TEST(SecretStore, KeysThatCannotTravelAreRefused) {
  // Checked before any connection, so this needs no server.
  EXPECT_FALSE(GetSecret("bad\xff", kKindPassword).ok());
  EXPECT_FALSE(SetSecret(std::string("a\0b", 3), kKindPassword, "x").ok());
  EXPECT_FALSE(DeleteSecret("ok", "bad\xc3").ok());
  EXPECT_EQ(secretKey("acct", "password"), "acct:password");
}

// The cases without a Secret Service run in a fresh child process: the session bus and the
// service proxy are process-wide singletons fixed by the first call.
void expectUnavailable(const Status& st, std::string_view what) {
  if (st.ok()) {
    std::cerr << what << ": unexpectedly succeeded";
    std::_Exit(1);
  }
  if (!st.error().is(kErrUnavailable) || st.error().message().rfind("secret store unavailable: ", 0) != 0) {
    std::cerr << what << ": " << st.error().message();
    std::_Exit(2);
  }
}

Status asStatus(const Result<std::string>& r) {
  return r.ok() ? Status() : Status(r.error());
}

// gtest runs each death-test body in a re-executed copy of this program, which starts the test
// from its first line again. The parent prepares the bus once and hands its address down in the
// environment; the child finds it there and prepares nothing.
constexpr const char* kChildBusVar = "KESTRO_TEST_CHILD_BUS";

class SecretStoreUnavailable : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override {
    if (!inChild()) unsetenv(kChildBusVar);
    if (daemonPid_ > 0) kill(daemonPid_, SIGKILL);
  }
  static bool inChild() { return std::getenv(kChildBusVar) != nullptr && !ownsVar_; }
  // The bus address for this test: made by prepare() in the parent, inherited in the child.
  template <typename Prepare>
  std::string busAddress(Prepare prepare) {
    if (const char* a = std::getenv(kChildBusVar)) return a;
    dir_.emplace();
    std::string address = prepare(*dir_);
    setenv(kChildBusVar, address.c_str(), 1);
    ownsVar_ = true;
    return address;
  }
  // In the child only: point libsecret at the bus before its first use.
  static void useBus(const std::string& address, std::chrono::milliseconds timeout) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setSecretTimeout(timeout);
  }

  // A private session bus on which anybody may own any name and nothing is activated; its
  // address, or empty when dbus-daemon would not start.
  std::string privateBus(const kestro::testing::TempDir& d) {
    const std::string conf = d.str() + "/bus.conf";
    std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:path=" << d.str()
                        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    const std::string cmd = "dbus-daemon --config-file=" + conf + " --fork --print-pid=1 > " + d.str() + "/pid";
    if (std::system(cmd.c_str()) != 0) return "";
    daemonPid_ = std::stoi(kestro::testing::readFile(d.path() / "pid"));
    return "unix:path=" + d.str() + "/bus";
  }
  // gnome-keyring on bus with a home of its own; with a password, its login keyring is made and
  // unlocked with it as a session does. True once the Secret Service is on the bus.
  bool startKeyring(const kestro::testing::TempDir& d, const std::string& bus, const std::string& password) {
    const std::string home = d.str() + "/home";
    const std::string feed = password.empty() ? "" : "printf %s " + password + " | ";
    const std::string cmd =
        "mkdir -m 700 -p " + home + "/run && " + feed + "DBUS_SESSION_BUS_ADDRESS=" + bus + " HOME=" + home +
        " XDG_RUNTIME_DIR=" + home + "/run XDG_DATA_HOME=" + home + " gnome-keyring-daemon --foreground " +
        (password.empty() ? "" : "--unlock ") + "--components=secrets >/dev/null 2>&1 & echo $! > " + d.str() +
        "/gkpid; DBUS_SESSION_BUS_ADDRESS=" + bus + " gdbus wait --session --timeout 10 org.freedesktop.secrets";
    const int rc = std::system(cmd.c_str());
    keyringPid_ = std::stoi(kestro::testing::readFile(d.path() / "gkpid"));
    return rc == 0;
  }

  std::optional<kestro::testing::TempDir> dir_;
  pid_t daemonPid_ = -1;
  int listenFd_ = -1;
  pid_t keyringPid_ = -1;
  static inline bool ownsVar_ = false;
};

TEST_F(SecretStoreUnavailable, DeadBusSaysSoAndWritesNothing) {
  const std::string address =
      busAddress([](const kestro::testing::TempDir& d) { return "unix:path=" + d.str() + "/no-bus-here"; });
  EXPECT_EXIT(
      {
        useBus(address, std::chrono::seconds(10));
        expectUnavailable(SetSecret("acct", kKindPassword, "pw"), "set");
        expectUnavailable(asStatus(GetSecret("acct", kKindPassword)), "get");
        expectUnavailable(DeleteSecret("acct", kKindPassword), "delete");
        std::cerr << SetSecret("acct", kKindPassword, "pw").error().message();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^secret store unavailable: .+");
}

TEST_F(SecretStoreUnavailable, BusWithoutSecretServiceSaysSo) {
  // A private session bus on which nobody owns org.freedesktop.secrets and nothing can be
  // activated, as on a desktop without a keyring daemon.
  const std::string address =
      busAddress([this](const kestro::testing::TempDir& d) -> std::string { return privateBus(d); });
  if (address.empty()) KESTRO_UNAVAILABLE("KESTRO_REQUIRE_SERVERS", "dbus-daemon unavailable");
  EXPECT_EXIT(
      {
        useBus(address, std::chrono::seconds(10));
        expectUnavailable(SetSecret("acct", kKindPassword, "pw"), "set");
        expectUnavailable(asStatus(GetSecret("acct", kKindPassword)), "get");
        std::cerr << SetSecret("acct", kKindPassword, "pw").error().message();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^secret store unavailable: .+");
}

TEST_F(SecretStoreUnavailable, SilentBusEndsWithinTheTimeout) {
  // A socket that accepts connections and never answers: the call must give up on its own.
  const std::string address = busAddress([this](const kestro::testing::TempDir& d) -> std::string {
    const std::string path = d.str() + "/silent";
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (listenFd_ < 0 || path.size() >= sizeof(sa.sun_path)) return "";
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listenFd_, 8) != 0) return "";
    return "unix:path=" + path;
  });
  ASSERT_FALSE(address.empty());
  EXPECT_EXIT(
      {
        useBus(address, std::chrono::milliseconds(300));
        auto st = SetSecret("acct", kKindPassword, "pw");
        expectUnavailable(st, "set");
        std::cerr << st.error().message();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "secret store unavailable: no answer");
  if (listenFd_ >= 0) close(listenFd_);
}

// A keyring daemon whose unlock prompt never comes back, as when gnome-keyring is started on
// a machine where its prompter cannot open a window: without a limit the call would wait for
// ever. The stand-in prompter owns the prompter's bus name and leaves every call unanswered.
class SilentPrompter {
 public:
  explicit SilentPrompter(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &err);
    if (!conn_) {
      g_error_free(err);
      return;
    }
    static const char* xml =
        "<node><interface name='org.gnome.keyring.internal.Prompter'>"
        "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
        "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='StopPrompting'><arg type='o' direction='in'/></method></interface></node>";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* inv, gpointer self) {
          static_cast<SilentPrompter*>(self)->held_.push_back(inv);  // never answered
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(conn_, "/org/gnome/keyring/Prompter", node_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* r =
        g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      owned_ = true;
      g_variant_unref(r);
    }
  }
  ~SilentPrompter() {
    for (auto* inv : held_) g_object_unref(inv);
    if (conn_) g_object_unref(conn_);
    if (node_) g_dbus_node_info_unref(node_);
  }
  SilentPrompter(const SilentPrompter&) = delete;
  SilentPrompter& operator=(const SilentPrompter&) = delete;
  bool ok() const { return owned_; }

 private:
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;
  bool owned_ = false;
};

TEST_F(SecretStoreUnavailable, UnansweredUnlockPromptEndsWithinTheTimeout) {
  std::unique_ptr<SilentPrompter> prompter;
  const std::string address = busAddress([&](const kestro::testing::TempDir& d) -> std::string {
    const std::string bus = privateBus(d);
    if (bus.empty()) return "";
    prompter = std::make_unique<SilentPrompter>(bus);
    if (!prompter->ok()) return "";
    // A keyring daemon with a fresh home: storing needs a new login keyring, hence a prompt.
    return startKeyring(d, bus, "") ? bus : "";
  });
  if (address.empty()) {
    if (keyringPid_ > 0) kill(keyringPid_, SIGKILL);
    KESTRO_UNAVAILABLE("KESTRO_REQUIRE_SERVERS", "could not start a private keyring daemon");
  }
  EXPECT_EXIT(
      {
        useBus(address, std::chrono::milliseconds(1000));
        auto st = SetSecret("acct", kKindPassword, "pw");
        expectUnavailable(st, "set");
        std::cerr << st.error().message();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "secret store unavailable: no answer");
  if (keyringPid_ > 0) kill(keyringPid_, SIGKILL);
}

// A collection locked after the secret was stored (a screen lock, or the user's own choice):
// the lookup is an error that says so, never an empty text a caller would log in with. Where
// prompts are allowed the keyring is asked to unlock, and a prompt nobody answers ends the same.
TEST_F(SecretStoreUnavailable, LockedCollectionIsAnErrorNeverAnEmptyText) {
  const std::string address = busAddress([&](const kestro::testing::TempDir& d) -> std::string {
    const std::string bus = privateBus(d);
    if (bus.empty()) return "";
    // A login keyring made and unlocked with the password on standard input, as a session does.
    return startKeyring(d, bus, "locked-test-pw") ? bus : "";
  });
  if (address.empty()) {
    if (keyringPid_ > 0) kill(keyringPid_, SIGKILL);
    KESTRO_UNAVAILABLE("KESTRO_REQUIRE_SERVERS", "could not start a private keyring daemon");
  }
  EXPECT_EXIT(
      {
        useBus(address, std::chrono::seconds(5));
        const auto fail = [](const std::string& what) {
          std::cerr << "FAILED: " << what;
          std::_Exit(1);
        };
        if (!SetSecret("acct", kKindPassword, "pw").ok()) fail("store");
        auto before = GetSecret("acct", kKindPassword);
        if (!before || *before != "pw") fail("read before the lock");
        const std::string lock = "DBUS_SESSION_BUS_ADDRESS=" + address +
                                 " gdbus call --session --dest org.freedesktop.secrets --object-path "
                                 "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                                 "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null";
        if (std::system(lock.c_str()) != 0) fail("lock");

        auto locked = GetSecret("acct", kKindPassword);
        if (locked) fail("a locked secret read as \"" + *locked + "\"");
        if (!locked.error().is(kErrLocked)) fail(locked.error().message());
        // Nothing stored stays nothing stored.
        auto none = GetSecret("nobody", kKindPassword);
        if (!none || !none->empty()) fail("a missing secret");

        setUnlockPrompts(true);
        {
          NoUnlockPrompts quiet;  // background work never prompts
          auto q = GetSecret("acct", kKindPassword);
          if (q || !q.error().is(kErrLocked)) fail("quiet lookup");
        }
        auto prompted = GetSecret("acct", kKindPassword);  // no prompter on this bus
        if (prompted || !prompted.error().is(kErrLocked)) fail("prompted lookup");
        std::cerr << locked.error().message() << " / " << prompted.error().message();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^the keyring is locked / the keyring is locked");
  if (keyringPid_ > 0) kill(keyringPid_, SIGKILL);
}

}  // namespace
}  // namespace kestro::auth
