/*
 * Pins how the sign-in session and the API key move between the credential store and the client's
 * memory. A typical test seeds an in-memory store, builds a client over it, calls the session or
 * key functions, then checks the store's contents and call counts. The client reads the stored
 * session while it is being built, so entries are put before that and failures meant for later
 * calls are armed after it. From then on the session is answered from memory, while the API key is
 * read from the store again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/account/session.h"
#include "tests/app/account/account_support.h"

namespace orvek {
namespace {

using testing::MemoryCredentialStore;
using platform::CredentialError;
using platform::CredentialErrorKind;

// Puts the text straight into the store, so a test can plant entries that store_session would not
// write. put is not counted as a write.
std::shared_ptr<MemoryCredentialStore> store_with_session(std::string text) {
  auto store = std::make_shared<MemoryCredentialStore>();
  store->put(kCredentialService, kSessionEntry, std::move(text));
  return store;
}

TEST(AccountSession, StoredSessionTable) {
  const std::string good =
      R"({"access_token":"a","refresh_token":"r","expires_at":1700000000,"user_id":"u","email":"e@x.example"})";
  struct Row {
    const char* name;
    std::string stored;
    std::optional<Session> read;
  };
  // nullopt means the whole entry counts as no session, with no partly filled result. A missing
  // email refuses the entry, an empty one does not. expires_at must be a plain whole number from
  // zero up, so 1e9 is refused although its value is whole. A repeated key spoils the entry, while
  // an unknown one such as provider is skipped.
  const Row rows[] = {
      {"whole", good, Session{"a", "r", 1700000000, "u", "e@x.example"}},
      {"empty object", "{}", std::nullopt},
      {"not JSON", "access_token=a", std::nullopt},
      {"email missing", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u"})", std::nullopt},
      {"email empty", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u","email":""})",
       Session{"a", "r", 1, "u", ""}},
      {"expires_at -1", R"({"access_token":"a","refresh_token":"r","expires_at":-1,"user_id":"u","email":""})",
       std::nullopt},
      {"expires_at 1.5", R"({"access_token":"a","refresh_token":"r","expires_at":1.5,"user_id":"u","email":""})",
       std::nullopt},
      {"expires_at 1e9", R"({"access_token":"a","refresh_token":"r","expires_at":1e9,"user_id":"u","email":""})",
       std::nullopt},
      {"expires_at text", R"({"access_token":"a","refresh_token":"r","expires_at":"1","user_id":"u","email":""})",
       std::nullopt},
      {"repeated key",
       R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":1,"user_id":"u","email":""})",
       std::nullopt},
      {"unknown key",
       R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u","email":"","provider":"google"})",
       Session{"a", "r", 1, "u", ""}},
      // The reader's array form is no stored session.
      {"array", R"(["a","r",1,"u",""])", std::nullopt},
      {"text after the object", good + "x", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto store = store_with_session(row.stored);
    auto client = testing::client_over(store);
    EXPECT_EQ(client->session(), row.read);
    // An unreadable entry is left as it is.
    EXPECT_EQ(store->get(kCredentialService, kSessionEntry), row.stored);
    // Comparing the text alone would miss a rewrite with the same bytes, so the counts must stay
    // at zero too.
    EXPECT_EQ(store->counts().writes + store->counts().removes, 0u);
  }
}

TEST(AccountSession, StoredJsonIsCompactInFieldOrderAndReadsBack) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = testing::client_over(store);
  // The quote in the token has to be escaped. The expiry is 2^64 - 1, which a double cannot hold
  // exactly. The bytes C3 A9 are é in UTF-8 and are expected to come out unescaped.
  Session s{"acc\"ess", "ref", 18446744073709551615ULL, "u-9", "\xC3\xA9@x.example"};
  EXPECT_FALSE(store_session(*client, s).has_value());
  EXPECT_EQ(store->get(kCredentialService, kSessionEntry),
            R"({"access_token":"acc\"ess","refresh_token":"ref","expires_at":18446744073709551615,)"
            R"("user_id":"u-9","email":"é@x.example"})");
  EXPECT_EQ(testing::client_over(store)->session(), s);  // a restart reads it whole
  EXPECT_FALSE(store_session(*client, std::nullopt).has_value());
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(client->session().has_value());
  // Deleting what is not there succeeds.
  EXPECT_FALSE(store_session(*client, std::nullopt).has_value());
}

TEST(AccountSession, AccountIsMemoryOnly) {
  auto store = store_with_session(
      R"({"access_token":"a","refresh_token":"r","expires_at":0,"user_id":"u-1","email":"e@x.example"})");
  auto client = testing::client_over(store);
  // Taken after the client is built, so its start reads are in the baseline and a further read
  // would show as a difference.
  const auto reads = store->counts().reads;
  // Expired long ago, and still the account.
  EXPECT_EQ(current_account(*client), (AccountInfo{"u-1", "e@x.example"}));
  EXPECT_EQ(store->counts().reads, reads);
  EXPECT_EQ(serialize_account(*current_account(*client)), R"({"id":"u-1","email":"e@x.example"})");
  EXPECT_EQ(serialize_account(AccountInfo{"x", ""}), R"({"id":"x","email":""})");
}

TEST(AccountSession, OnlyTheStartReadMayPrompt) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = testing::client_over(store);
  EXPECT_EQ(store->counts().prompting_reads, 1u);
  (void)get_api_key_entry(*client);
  (void)get_api_key_entry(*client);
  // One read at the start plus one for each of the two key requests makes 3, so the key is not
  // cached.
  EXPECT_EQ(store->counts().reads, 3u);
  EXPECT_EQ(store->counts().prompting_reads, 1u);
}

// Two tests walk this table by index, pairing entry i with kinds[i] or texts[i], so a change of
// order or length here must be made in both arrays. The last two fields feed the messages:
// "secret" and 2560 appear in the too-long text, 2 in the ambiguous one.
const CredentialError kFailures[] = {
    {CredentialErrorKind::PlatformFailure, "dbus said no", {}, 0},
    {CredentialErrorKind::NoAccess, "locked", {}, 0},
    {CredentialErrorKind::NoEntry, {}, {}, 0},
    {CredentialErrorKind::TooLong, {}, "secret", 2560},
    {CredentialErrorKind::BadEncoding, {}, {}, 0},
    {CredentialErrorKind::Invalid, "bad", "entry", 0},
    {CredentialErrorKind::Ambiguous, "two", {}, 2},
};

TEST(AccountSession, StoreFailuresArePrintedAndMemoryFollows) {
  const char* kinds[] = {"platform failure", "no access", "no entry", "too long", "other", "other", "other"};
  for (std::size_t i = 0; i < std::size(kFailures); ++i) {
    for (bool signing_in : {true, false}) {
      SCOPED_TRACE(std::string(kinds[i]) + (signing_in ? " write" : " delete"));
      auto store = store_with_session(json::to_compact(testing::sample_session("old")));
      auto client = testing::client_over(store);
      // Signing in writes and signing out removes, so the failure is set on the one operation
      // store_session will use, after the client has read the old session.
      store->fail_on(signing_in ? MemoryCredentialStore::Op::Write : MemoryCredentialStore::Op::Remove,
                     kFailures[i]);
      std::optional<Session> next;
      if (signing_in) next = testing::sample_session("new");
      ::testing::internal::CaptureStderr();
      auto failure = store_session(*client, next);
      // Stderr names only the kind; the store's own text, such as "dbus said no", goes back in the
      // returned error. A NoEntry on delete is reported here too, whereas delete_api_key_entry
      // takes it as success.
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "keychain: the sign-in could not be saved (" + std::string(kinds[i]) + ")\n");
      EXPECT_EQ(failure, kFailures[i]);
      // The client takes the new state even when the store refuses it. The two then disagree:
      // memory holds "new" or nothing, while the store keeps "old" for a later client to read.
      EXPECT_EQ(client->session(), next);
      EXPECT_EQ(store->get(kCredentialService, kSessionEntry), json::to_compact(testing::sample_session("old")));
    }
  }
}

TEST(AccountSession, ThrowingStoreIsAFailureNotACrash) {
  auto store = std::make_shared<MemoryCredentialStore>();
  // Armed before the client is built, so its start read throws as well and has to end as no
  // session.
  store->throw_on(MemoryCredentialStore::Op::Read);
  store->throw_on(MemoryCredentialStore::Op::Write);
  store->throw_on(MemoryCredentialStore::Op::Remove);
  auto client = testing::client_over(store);
  EXPECT_FALSE(client->session().has_value());
  ::testing::internal::CaptureStderr();
  auto failure = store_session(*client, testing::sample_session());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keychain: the sign-in could not be saved (platform failure)\n");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(client->session(), testing::sample_session());
  EXPECT_FALSE(get_api_key_entry(*client).has_value());
  auto set = set_api_key_entry(*client, "k");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "Platform secure storage failure: credential store fault");
  EXPECT_FALSE(delete_api_key_entry(*client).ok());
}

TEST(AccountSession, HeldStoreCallNeverBlocksTheAccountRead) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = testing::client_over(store);
  EXPECT_FALSE(store_session(*client, testing::sample_session("old")).has_value());
  store->hold(MemoryCredentialStore::Op::Write);
  std::thread writer([&] { (void)store_session(*client, testing::sample_session("new")); });
  // Waiting here makes sure the read below runs while store_session is still inside the store. If
  // the session lock were kept across that call, the read would wait for a release that this same
  // thread makes only afterwards, and the test would hang.
  ASSERT_TRUE(store->wait_held(1));
  // The writer sits inside the store: the session lock is free.
  EXPECT_EQ(current_account(*client), (AccountInfo{"user-1old", "a@b.example"}));
  store->release();
  writer.join();
  EXPECT_EQ(current_account(*client), (AccountInfo{"user-1new", "a@b.example"}));
}

TEST(AccountApiKey, KeyTable) {
  struct Row {
    const char* name;
    std::string given;
    std::optional<std::string> stored;  // none: refused
  };
  // Unicode white space is trimmed at the ends: C2 A0 is U+00A0 and E3 80 80 is U+3000. The space
  // inside "ok key" stays. A key with nothing left after trimming is refused.
  const Row rows[] = {
      {"plain", "ok_key", "ok_key"},
      {"spaces", "  ok_key  ", "ok_key"},
      {"line end", "ok_key\r\n", "ok_key"},
      {"tab before", "\tok_key", "ok_key"},
      {"no-break and ideographic spaces", "\xC2\xA0ok key\xE3\x80\x80", "ok key"},
      {"blank", " \n\t", std::nullopt},
      {"empty", "", std::nullopt},
      {"only U+3000", "\xE3\x80\x80", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto store = std::make_shared<MemoryCredentialStore>();
    store->put(kCredentialService, kApiKeyEntry, "earlier");
    auto client = testing::client_over(store);
    auto set = set_api_key_entry(*client, row.given);
    if (row.stored) {
      ASSERT_TRUE(set.ok()) << set.error();
      EXPECT_EQ(store->get(kCredentialService, kApiKeyEntry), row.stored);
      EXPECT_EQ(get_api_key_entry(*client), row.stored);
    } else {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error(), "the API key is empty");
      EXPECT_EQ(store->get(kCredentialService, kApiKeyEntry), "earlier");
      EXPECT_EQ(store->counts().writes, 0u);
    }
  }
}

TEST(AccountApiKey, StoredValuesAndDeletes) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> read;
  };
  // put goes round the trimming in set_api_key_entry, so the read has to trim for itself:
  // "k-1\r\n" gives "k-1", and a blank entry reads as no key.
  const Row rows[] = {
      {"nothing", std::nullopt, std::nullopt},
      {"blank", " \n\xC2\xA0", std::nullopt},
      {"empty", "", std::nullopt},
      {"a key", "k-1", "k-1"},
      {"a key with a line end, stored elsewhere", "k-1\r\n", "k-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto store = std::make_shared<MemoryCredentialStore>();
    if (row.stored) store->put(kCredentialService, kApiKeyEntry, *row.stored);
    auto client = testing::client_over(store);
    EXPECT_EQ(get_api_key_entry(*client), row.read);
    EXPECT_TRUE(delete_api_key_entry(*client).ok());
    // A blank entry reads as absent but still takes up a place, so the delete must remove it too.
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(delete_api_key_entry(*client).ok());  // nothing there: still fine
  }
}

TEST(AccountApiKey, StoreFailuresGiveTheirTexts) {
  const char* texts[] = {
      "Platform secure storage failure: dbus said no",
      "Couldn't access platform secure storage: locked",
      "No matching entry found in secure storage",
      "Attribute 'secret' is longer than platform limit of 2560 chars",
      "Data is not UTF-8 encoded",
      "Attribute entry is invalid: bad",
      "Entry is matched by 2 credentials: two",
  };
  for (std::size_t i = 0; i < std::size(kFailures); ++i) {
    SCOPED_TRACE(texts[i]);
    auto store = std::make_shared<MemoryCredentialStore>();
    store->put(kCredentialService, kApiKeyEntry, "k");
    auto client = testing::client_over(store);
    store->fail_on(MemoryCredentialStore::Op::Write, kFailures[i]);
    store->fail_on(MemoryCredentialStore::Op::Remove, kFailures[i]);
    store->fail_on(MemoryCredentialStore::Op::Read, kFailures[i]);
    auto set = set_api_key_entry(*client, "k2");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), texts[i]);
    auto removed = delete_api_key_entry(*client);
    // A delete of what is not there is success, whatever the store says.
    if (kFailures[i].kind == CredentialErrorKind::NoEntry) {
      EXPECT_TRUE(removed.ok());
    } else {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error(), texts[i]);
    }
    // A failed read gives no key and no error, so a caller cannot tell it from an absent key.
    EXPECT_FALSE(get_api_key_entry(*client).has_value());
  }
}

}  // namespace
}  // namespace orvek
