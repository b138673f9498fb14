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
#include <optional>
#include <string>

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

  std::optional<kestro::testing::TempDir> dir_;
  pid_t daemonPid_ = -1;
  int listenFd_ = -1;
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
  const std::string address = busAddress([this](const kestro::testing::TempDir& d) -> std::string {
    const std::string conf = d.str() + "/bus.conf";
    std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:path=" << d.str()
                        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    const std::string cmd = "dbus-daemon --config-file=" + conf + " --fork --print-pid=1 > " + d.str() + "/pid";
    if (std::system(cmd.c_str()) != 0) return "";
    daemonPid_ = std::stoi(kestro::testing::readFile(d.path() / "pid"));
    return "unix:path=" + d.str() + "/bus";
  });
  if (address.empty()) GTEST_SKIP() << "dbus-daemon unavailable";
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

}  // namespace
}  // namespace kestro::auth
