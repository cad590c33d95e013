/*
 * Checks how cloud_credentials chooses between a signed-in session and a stored API key when it
 * builds the cloud configuration. Each table row gets its own store, auth client and application
 * state, so nothing carries over from one row to the next. A session wins over a key, a key counts
 * only without a session, and with neither the call fails with a request to sign in.
 */
#include <gtest/gtest.h>

#include "app/account/refresh.h"
#include "app/account/session.h"
#include "tests/app/account/account_support.h"
#include "tests/app/app_support.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;

TEST(CloudCredentials, FromSessionKeyOrNeither) {
  struct Row {
    const char* name;
    bool session;
    std::optional<std::string> key;  // as stored
    std::string base_url;            // the setting
    bool want_provider;
    std::string want_key;
    std::optional<std::string> want_error;
  };
  const std::string first(kSignInFirst);
  // Keys are trimmed before use: "  key-2\n" becomes "key-2", and a key made of a space, a tab and
  // the wide space U+3000 counts as none. The base URL is passed on untouched, with its spaces and
  // final slash.
  const Row rows[] = {
      {"session and key", true, "key-1", "https://api.example.com", true, "", std::nullopt},
      {"key only", false, "key-1", "https://api.example.com", false, "key-1", std::nullopt},
      {"key stored with spaces", false, "  key-2\n", "https://api.example.com", false, "key-2", std::nullopt},
      {"white-space key", false, " \t\u3000", "https://api.example.com", false, "", first},
      {"nothing", false, std::nullopt, "https://api.example.com", false, "", first},
      {"base as entered, signed in", true, std::nullopt, "  https://api.example.com/ ", true, "", std::nullopt},
      {"base as entered, key", false, "key-1", "http://localhost:8080/", false, "key-1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    auto store = std::make_shared<testing::MemoryCredentialStore>();
    if (row.key) store->put(kCredentialService, kApiKeyEntry, *row.key);
    AuthConfig config;
    config.store = store;
    config.unix_now = [] { return std::uint64_t{1'700'000'000}; };
    std::optional<Session> session;
    // Expires 100,000 seconds after the fixed clock, far outside the refresh margin, so the
    // provider can hand out tok-1 without a refresh.
    if (row.session) session = Session{"tok-1", "ref-1", 1'700'100'000, "user-1", "a@b.example"};
    auto auth = std::make_shared<AuthClient>(std::move(config), session);
    Settings settings = default_settings();
    settings.cloud_base_url = row.base_url;
    auto state = testing::make_state(dir.path(), {}, auth, settings);

    auto got = cloud_credentials(*state, settings);
    if (row.want_error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *row.want_error);
      // A failed result has no configuration to read, so the checks below are for successful rows
      // only.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->base_url, row.base_url);
    EXPECT_EQ(got->api_key, row.want_key);
    EXPECT_EQ(got->model, "turbo");
    EXPECT_EQ(got->fallback_model, std::optional<std::string>("standard"));
    EXPECT_EQ(got->timeout, 600s);
    EXPECT_FALSE(got->speakers);
    ASSERT_EQ(got->token_provider != nullptr, row.want_provider);
    if (row.want_provider) {
      // The provider works on the shared state: no request while the token is good.
      auto token = got->token_provider->access_token();
      ASSERT_TRUE(token.ok()) << token.error();
      EXPECT_EQ(*token, "tok-1");
    }
  }
}

}  // namespace
}  // namespace orvek
