// The credential store on the real secret service. Each case runs through
// tests/with-keyring on a session bus and keyring of its own (one case locks
// the keyring for good).

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/account/session.h"
#include "app/account/session_test_hooks.h"
#include "app/analytics/analytics_test_hooks.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "tests/app/account/account_support.h"
#include "tests/support/app_state.h"

// Drives the credential store and the account functions on top of it against the running secret
// service, and checks the outcome with libsecret directly. start() loads a new client from the
// keyring, so a second call stands for a restart, while listed, store_raw and
// lock_default_collection reach the service without going through the store. The keyring is shared
// state: a locked collection stays locked for the rest of the case, so everything that needs it
// open comes first. The case without a bus starts this same program again as a child with a
// changed environment.
extern char** environ;

namespace orvek {
namespace {

using platform::CredentialErrorKind;

// The mapping as the store writes it, spelled out again here.
const SecretSchema* test_schema() {
  static const SecretSchema s = [] {
    // Zero filling also ends the attribute list: libsecret stops at the first attribute without a
    // name, here the third.
    SecretSchema made{};
    made.name = "ai.orvek.captions";
    // Without the flag that ignores the name, libsecret matches the schema name too, so only items
    // stored under this schema are found.
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0].name = "service";
    made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    made.attributes[1].name = "entry";
    made.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return made;
  }();
  return &s;
}

// The caller gets a reference and has to unref it. An error fails the test but does not stop it.
SecretService* service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  return s;
}

GHashTable* attributes(std::string_view entry) {
  // The keys are literals and get no free function; the values are copies that the table frees.
  // The entry is a view with no promised terminator, hence g_strndup with its length.
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(t, const_cast<char*>("service"), g_strdup("ai.orvek.captions"));
  g_hash_table_insert(t, const_cast<char*>("entry"), g_strndup(entry.data(), entry.size()));
  return t;
}

struct Listed {  // matches in unlocked and in locked collections
  std::size_t unlocked = 0;
  std::size_t locked = 0;
};

Listed listed(std::string_view entry) {
  SecretService* s = service();
  GHashTable* attrs = attributes(entry);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* error = nullptr;
  // Searches for paths only: nothing is unlocked and no secret is fetched, so counting does not
  // change the state being tested.
  secret_service_search_for_dbus_paths_sync(s, test_schema(), attrs, nullptr, &unlocked, &locked, &error);
  EXPECT_EQ(error, nullptr);
  if (error != nullptr) g_error_free(error);
  // g_strv_length does not take null, so an absent list is counted as 0 here; g_strfreev below
  // accepts null.
  Listed out{unlocked ? g_strv_length(unlocked) : 0, locked ? g_strv_length(locked) : 0};
  g_strfreev(unlocked);
  g_strfreev(locked);
  g_hash_table_unref(attrs);
  g_object_unref(s);
  return out;
}

// Puts bytes into the keyring under the store's own schema and attributes but past the store, so a
// case can plant content such as broken UTF-8.
void store_raw(std::string_view entry, std::string_view bytes) {
  SecretService* s = service();
  GHashTable* attrs = attributes(entry);
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  GError* error = nullptr;
  EXPECT_TRUE(secret_service_store_sync(s, test_schema(), attrs, SECRET_COLLECTION_DEFAULT, "raw", value, nullptr,
                                        &error));
  EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  g_object_unref(s);
}

void lock_default_collection() {
  SecretService* s = service();
  GError* error = nullptr;
  SecretCollection* c =
      secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  // An ASSERT leaves only this helper, not the calling test. That is why callers check
  // listed(...).locked afterwards.
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(c, nullptr);
  GList* objects = g_list_append(nullptr, c);
  GList* locked = nullptr;
  // The return value is the number of objects that were locked, so 1 means the collection itself.
  EXPECT_EQ(secret_service_lock_sync(s, objects, nullptr, &locked, &error), 1);
  EXPECT_EQ(error, nullptr);
  // The locked list comes with a reference to each object, so both are released. The objects list
  // merely borrows c, which is released on its own.
  g_list_free_full(locked, g_object_unref);
  g_list_free(objects);
  g_object_unref(c);
  g_object_unref(s);
}

std::shared_ptr<AuthClient> start() {
  AccountTestHooks hooks;
  hooks.store = platform::system_credential_store();
  return load_session_for_tests(std::move(hooks));
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without a bus address no case
    // goes on to the keyring.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/with-keyring";
  }
  platform::CredentialStore& store = *platform::system_credential_store();
};

TEST_F(Keyring, SessionSurvivesARestartAndAnOverwriteLeavesOneItem) {
  auto first = start();
  EXPECT_FALSE(first->session().has_value());
  // The address starts with a two-byte UTF-8 letter, so the round trip covers text outside ASCII.
  const Session s{"acc", "ref", 1700000000, "u-1", "\xC3\xA9@x.example"};
  EXPECT_FALSE(store_session(*first, s).has_value());
  EXPECT_EQ(start()->session(), s);
  const Session next{"acc2", "ref2", 1700003600, "u-1", ""};
  EXPECT_FALSE(store_session(*first, next).has_value());
  // The second store must replace the item and not add one beside it; a search by attributes would
  // otherwise find two.
  EXPECT_EQ(listed(kSessionEntry).unlocked, 1u);
  EXPECT_EQ(start()->session(), next);
  EXPECT_FALSE(store_session(*first, std::nullopt).has_value());
  EXPECT_EQ(listed(kSessionEntry).unlocked, 0u);
  EXPECT_FALSE(start()->session().has_value());
  EXPECT_FALSE(store_session(*first, std::nullopt).has_value());  // nothing there: fine
}

TEST_F(Keyring, ApiKeyRoundTripAndLargeSecret) {
  auto client = start();
  EXPECT_FALSE(get_api_key_entry(*client).has_value());
  // The blanks and the newline around the key are trimmed before it is stored, as the next line
  // shows.
  ASSERT_TRUE(set_api_key_entry(*client, "  key-1\n").ok());
  EXPECT_EQ(get_api_key_entry(*client), "key-1");
  ASSERT_TRUE(set_api_key_entry(*client, "key-2").ok());
  EXPECT_EQ(listed(kApiKeyEntry).unlocked, 1u);
  EXPECT_EQ(get_api_key_entry(*client), "key-2");
  ASSERT_TRUE(delete_api_key_entry(*client).ok());
  // Deleting an entry that is already gone counts as success.
  ASSERT_TRUE(delete_api_key_entry(*client).ok());
  EXPECT_FALSE(get_api_key_entry(*client).has_value());

  // 256 * 1024 is 262144 bytes, which must come back whole.
  const std::string big(256 * 1024, 'k');
  ASSERT_TRUE(store.write(kCredentialService, "big", big).ok());
  auto back = store.read(kCredentialService, "big");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, big);
  auto missing = store.read(kCredentialService, "not-there");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, CredentialErrorKind::NoEntry);
}

TEST_F(Keyring, InvalidUtf8IsNoSessionAndNoKey) {
  // The byte FF occurs nowhere in valid UTF-8, and C3 in the key below opens a two-byte character
  // whose second byte is missing.
  store_raw(kSessionEntry, "{\"access_token\":\"\xFF\"}");
  store_raw(kApiKeyEntry, "key-\xC3");
  auto read = store.read(kCredentialService, kApiKeyEntry);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "Data is not UTF-8 encoded");
  auto client = start();
  EXPECT_FALSE(client->session().has_value());
  EXPECT_FALSE(get_api_key_entry(*client).has_value());
  EXPECT_EQ(listed(kSessionEntry).unlocked, 1u);  // left as it is
}

TEST_F(Keyring, LockedKeyringIsNoAccess) {
  auto client = start();
  ASSERT_TRUE(set_api_key_entry(*client, "key-1").ok());
  lock_default_collection();
  // Makes sure the lock took hold; otherwise the refusals below would be tested on an open
  // keyring.
  ASSERT_EQ(listed(kApiKeyEntry).locked, 1u);

  auto read = store.read(kCredentialService, kApiKeyEntry);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, CredentialErrorKind::NoAccess);
  EXPECT_FALSE(get_api_key_entry(*client).has_value());

  auto removed = delete_api_key_entry(*client);
  ASSERT_FALSE(removed.ok());
  // Only the fixed start is compared, since the reason after it comes from the layer below.
  EXPECT_THAT(removed.error(), ::testing::StartsWith("Couldn't access platform secure storage: "));
  EXPECT_EQ(listed(kApiKeyEntry).locked, 1u);

  auto set = set_api_key_entry(*client, "key-2");
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.error(), ::testing::StartsWith("Couldn't access platform secure storage: "));
  ::testing::internal::CaptureStderr();
  // The failed save is both returned and reported on stderr, so the capture has to surround this
  // call alone.
  auto stored = store_session(*client, Session{"a", "r", 1, "u", ""});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keychain: the sign-in could not be saved (no access)\n");
  ASSERT_TRUE(stored.has_value());
  // The sign-in holds in memory although it could not be saved.
  EXPECT_EQ(current_account(*client), (AccountInfo{"u", ""}));
}

// Without a prompter the start-up read cannot unlock: signed out, at once.
TEST_F(Keyring, LockedKeyringAtStartIsSignedOut) {
  EXPECT_FALSE(store_session(*start(), Session{"a", "r", 1, "u", ""}).has_value());
  lock_default_collection();
  ASSERT_EQ(listed(kSessionEntry).locked, 1u);
  EXPECT_FALSE(start()->session().has_value());
  // The failed read must neither unlock nor remove the item.
  EXPECT_EQ(listed(kSessionEntry).locked, 1u);
}

// A locked keyring keeps the stored session: the sign-out says so instead of
// a null reply, and the session in memory is gone all the same.
TEST_F(Keyring, SignOutWithTheKeyringLockedSaysSo) {
  auto client = start();
  ASSERT_FALSE(store_session(*client, Session{"a", "r", 1, "u", ""}).has_value());
  lock_default_collection();
  ASSERT_EQ(listed(kSessionEntry).locked, 1u);
  auto dispatcher = std::make_shared<Dispatcher>(command_table());
  dispatcher->manage(orvek::testing::make_state(std::filesystem::temp_directory_path(), {}, client, default_settings(),
                                                analytics_without_sender(true)));
  EXPECT_THAT(testing::call_awaited(*dispatcher, "sign_out"),
              ::testing::StartsWith(R"({"ok":false,"error":"Couldn't access platform secure storage: )"));
  // The two halves part here: the client has forgotten the account, while the item below is still
  // in the locked collection.
  EXPECT_FALSE(current_account(*client).has_value());
  EXPECT_EQ(listed(kSessionEntry).locked, 1u);
}

// The calls in a process whose session bus is gone; run only by NoSessionBus.
TEST(KeyringNoBus, DISABLED_Child) {
  auto client = start();
  EXPECT_FALSE(client->session().has_value());
  EXPECT_FALSE(get_api_key_entry(*client).has_value());
  auto set = set_api_key_entry(*client, "key-1");
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.error(), ::testing::StartsWith("Couldn't access platform secure storage: "));
  // Something must follow the prefix, so an error without a reason fails.
  EXPECT_GT(set.error().size(), std::string("Couldn't access platform secure storage: ").size());
  auto removed = delete_api_key_entry(*client);
  ASSERT_FALSE(removed.ok());
  EXPECT_THAT(removed.error(), ::testing::StartsWith("Couldn't access platform secure storage: "));
}

TEST(KeyringNoBus, NoSessionBus) {
  // A process of its own: libsecret and GIO keep the bus they found first.
  std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvek-no-bus"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // The inherited bus address is skipped so that the dead one set above is the only entry of
    // that name. DISPLAY goes too, which leaves the child no X display.
    if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("DISPLAY=")) continue;
    env.emplace_back(v);
  }
  std::vector<char*> envp;
  // The pointers lead into the strings of env, so env has to be complete by now: another entry
  // could move the strings and leave them dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=KeyringNoBus.DISABLED_Child";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does not set errno, so 0 is the success value.
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so this is settled before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvek
