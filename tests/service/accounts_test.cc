/*
 * Drives the Service that Env builds through adding, listing and deleting mail accounts, and
 * through turning a stored record into login credentials. AddAccount logs in to the server first;
 * once that works, the password goes to the secret store and the record is kept without it. creds
 * joins the two again for a login, with the record's own password as the fallback. The tests that
 * need live mail servers begin with KESTRO_REQUIRE_SERVERS; the others use a closed port or no
 * connection at all.
 */
#include <gtest/gtest.h>

#include "auth/secret_store.h"
#include "service/accounts.h"
#include "service/background.h"
#include "storage/kv.h"
#include "service_env.h"

namespace kestro::service {
namespace {

using testenv::account;
using testenv::Env;

TEST(ServiceAccounts, AddKeepsPasswordOnlyInSecretStore) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto a = env.svc->AddAccount(account("svc01"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->ID, "svc01-kestro-test");
  EXPECT_EQ(a->Name, "svc01@kestro.test");
  EXPECT_EQ(a->AuthType, "password");
  EXPECT_EQ(a->Color, accountColor(a->ID));
  EXPECT_EQ(a->Password, "");
  EXPECT_EQ(env.svc->background().watcherCount(), 1u);

  // The record is read from the store itself, since a blank password in the returned value alone
  // would not show what was written.
  auto stored = env.svc->context().kv.GetAccount(a->ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Password, "");
  auto secret = auth::GetSecret(a->ID, auth::kKindPassword);
  ASSERT_TRUE(secret.ok()) << secret.error().message();
  EXPECT_EQ(*secret, "svc01-pw");
  // creds gets a record with a blank password, so the svc01-pw it returns can only have come from
  // the secret store.
  auto c = env.svc->accounts().creds(*stored);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Password, "svc01-pw");
  EXPECT_EQ(c->Username, "svc01@kestro.test");

  auto list = env.svc->ListAccounts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Password, "");

  // A second account of the same address gets the next free identifier.
  auto again = env.svc->AddAccount(account("svc01"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, "svc01-kestro-test-2");
  EXPECT_EQ(env.svc->background().watcherCount(), 2u);

  // Deleting removes the record and the secret, stops the watcher, keeps everything else.
  ASSERT_TRUE(env.svc->DeleteAccount(again->ID).ok());
  EXPECT_EQ(env.svc->background().watcherCount(), 1u);
  // A secret that is absent reads as a successful, empty result and not as an error, which is why
  // the value is dereferenced directly.
  EXPECT_EQ(*auth::GetSecret(again->ID, auth::kKindPassword), "");
  EXPECT_FALSE(env.svc->context().kv.GetAccount(again->ID).ok());
  // Deleting an unknown identifier succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(env.svc->DeleteAccount("never-existed").ok());
  ASSERT_TRUE(env.svc->DeleteAccount(a->ID).ok());
}

TEST(ServiceAccounts, WrongPasswordSavesNothing) {
  KESTRO_REQUIRE_SERVERS();
  Env env;
  auto in = account("svc02");
  in.Password = "wrong";
  auto a = env.svc->AddAccount(in);
  ASSERT_FALSE(a.ok());
  // rfind with position 0 tests for a prefix; what follows it is the server's own wording and is
  // not fixed here.
  EXPECT_EQ(a.error().message().rfind("login svc02@kestro.test: ", 0), 0u) << a.error().message();
  EXPECT_TRUE(env.svc->ListAccounts()->empty());
  // This is the identifier the address would have been given, so a secret written before the
  // failed login would show up here.
  EXPECT_EQ(*auth::GetSecret("svc02-kestro-test", auth::kKindPassword), "");
  EXPECT_EQ(env.svc->background().watcherCount(), 0u);
}

TEST(ServiceAccounts, MissingFieldsAndBadServer) {
  Env env;
  // Pointers to members: each pass starts from a complete record and blanks one field, so every
  // one of the three is shown to be required by itself.
  for (auto blank : {&model::Account::Email, &model::Account::IMAPHost, &model::Account::Username}) {
    model::Account a;
    a.Email = "x@example.org";
    a.IMAPHost = "127.0.0.1";
    a.Username = "x";
    a.*blank = "";
    auto r = env.svc->AddAccount(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "email, IMAP host and username are required");
  }
  model::Account a;
  a.Email = "x@example.org";
  a.IMAPHost = "127.0.0.1";
  a.IMAPPort = 1;  // nothing listens there
  a.Username = "x";
  auto r = env.svc->AddAccount(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("connect 127.0.0.1:1: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(env.svc->ListAccounts()->empty());
}

TEST(ServiceAccounts, CredsFallBackToRecordPassword) {
  Env env;
  model::Account a;
  // Nothing is stored in the secret store under this identifier, which leaves the record as the
  // source.
  a.ID = "no-secret-here";
  a.Username = "u";
  a.Password = "in-record";
  auto c = env.svc->accounts().creds(a);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Password, "in-record");
  // Neither the keyring nor the record: said, never a login with an empty password.
  a.Password.clear();
  auto none = env.svc->accounts().creds(a);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no password is stored for account no-secret-here in the keyring");
  // The OAuth type has no stored secret here either, and is refused in the same way.
  a.AuthType = "oauth_microsoft";
  EXPECT_FALSE(env.svc->accounts().creds(a).ok());
  EXPECT_FALSE(env.svc->AddMicrosoftAccount("", "id").ok());
  EXPECT_EQ(env.svc->AddMicrosoftAccount("a@b.c", "").error().message(), "email și Client ID sunt obligatorii");
}

// A keyring that cannot be reached is an error, not an empty password to log in with. (ctest runs
// each test in a process of its own, so libsecret meets this bus first.)
TEST(ServiceAccounts, CredsReportAnUnreachableKeyring) {
  Env env;
  // The bus address must be changed before the first use of the keyring in this process.
  env.setVar("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + env.dir.str() + "/no-bus");
  auth::setSecretTimeout(std::chrono::milliseconds(500));
  model::Account a;
  a.ID = "keyring-away";
  a.Username = "u";
  auto c = env.svc->accounts().creds(a);
  ASSERT_FALSE(c.ok());
  // The word tells this failure apart from the missing-password one, whose message says "keyring".
  EXPECT_NE(c.error().message().find("keychain"), std::string::npos) << c.error().message();
}

}  // namespace
}  // namespace kestro::service
