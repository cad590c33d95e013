// The credential store against a secret service stand-in that lists an item
// and has lost it by the fetch: the read is "no entry", not a failure.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "tests/fakes/dbus/fake_secret_service.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

using platform::CredentialErrorKind;

// The reads in a process of its own, whose store library finds the stand-in
// first; run only by ItemGoneBetweenSearchAndFetch.
TEST(SecretServiceStandIn, DISABLED_Child) {
  ASSERT_STREQ(std::getenv("SECRET_SERVICE_BUS_NAME"), testing::FakeSecretService::kName);
  platform::CredentialStore& store = *platform::system_credential_store();
  struct Row {
    const char* entry;
    std::optional<CredentialErrorKind> error;
  };
  const Row rows[] = {
      {"gone", CredentialErrorKind::NoEntry},   // GetSecrets answers NoSuchObject
      {"empty", CredentialErrorKind::NoEntry},  // GetSecrets answers without the item
      {"present", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    auto read = store.read("ai.orvek.captions", row.entry);
    if (!row.error) {
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_EQ(*read, "kept:" + std::string(row.entry));
      continue;
    }
    ASSERT_FALSE(read.ok()) << *read;
    EXPECT_EQ(read.error().kind, *row.error) << read.error().detail;
  }
}

TEST(SecretServiceStandIn, ItemGoneBetweenSearchAndFetch) {
  testing::FakeSecretService service;
  ASSERT_TRUE(service.ready()) << service.error();
  testing::TempDir dir;
  testing::Child child({"/proc/self/exe", "--gtest_filter=SecretServiceStandIn.DISABLED_Child",
                        "--gtest_also_run_disabled_tests"},
                       {{std::string("SECRET_SERVICE_BUS_NAME=") + testing::FakeSecretService::kName}, {}},
                       dir / "stderr");
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(child.exit_code(), 0) << child.stderr_text();
  const std::string prefix = "/org/freedesktop/secrets/collection/test/";
  EXPECT_EQ(service.fetched(), (std::vector<std::string>{prefix + "gone", prefix + "empty", prefix + "present"}));
}

}  // namespace
}  // namespace orvek
