// An e-mail sign-in end to end: the fake service's mailbox, the session in
// the real keyring, and a sign-out that removes it again.

#include <gtest/gtest.h>

#include "app/account/email.h"
#include "app/account/refresh.h"
#include "app/account/session.h"
#include "tests/app/account/account_support.h"

namespace orvek {
namespace {

// Runs one sign-in from the mailed code to the stored session, a reload and the sign-out. The fake
// service and each loaded session take this value as their clock, so the expiry in the stored JSON
// can be written out exactly: 1800000000 + 3600 = 1800003600. Each make() loads a session from the
// same store, which is how the case plays a restart.
constexpr std::uint64_t kNow = 1'800'000'000;

TEST(KeyringEmailSignIn, CodeFromTheMailboxToTheStoredSession) {
  testing::FakeAuth fake{std::string(testing::kTestPublishableKey)};
  ASSERT_TRUE(fake.cloud().running()) << fake.cloud().start_error();
  fake.set_clock([] { return kNow; });
  auto store = platform::system_credential_store();
  auto make = [&] {
    AccountTestHooks hooks = testing::hooks_for(fake, store);
    hooks.unix_now = [] { return kNow; };
    return load_session_for_tests(std::move(hooks));
  };
  auto auth = make();
  ASSERT_EQ(current_account(*auth), std::nullopt);

  ASSERT_TRUE(send_email_code(*auth, "  Ann@X.Example ").ok());
  const auto codes = fake.mailbox("ann@x.example");
  ASSERT_EQ(codes.size(), 1u);
  // The code is typed with a space after its third character and the address in another case than
  // before; both must still match what the service mailed.
  const std::string typed = codes[0].substr(0, 3) + " " + codes[0].substr(3);
  auto account = verify_email_code(*auth, "ANN@x.example", typed);
  ASSERT_TRUE(account.ok()) << account.error();
  const std::string user = testing::FakeAuth::user_id_for("ann@x.example");
  EXPECT_EQ(*account, (AccountInfo{user, "ann@x.example"}));

  // Unlock::Never asks the store for the item without unlocking anything.
  auto stored = store->read(kCredentialService, kSessionEntry, platform::Unlock::Never);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, R"({"access_token":"access-0-2","refresh_token":"refresh-0-2","expires_at":)" +
                         std::to_string(kNow + 3600) + R"(,"user_id":")" + user + R"(","email":"ann@x.example"})");
  // A restart reads it back.
  auto again = make();
  EXPECT_EQ(current_account(*again), *account);
  EXPECT_EQ(again->session(), auth->session());

  EXPECT_EQ(sign_out_remote(*again), std::nullopt);
  // The sign-out has to end the session at the service as well as remove the keyring entry checked
  // next.
  EXPECT_EQ(fake.live_sessions(), 0u);
  auto gone = store->read(kCredentialService, kSessionEntry, platform::Unlock::Never);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, platform::CredentialErrorKind::NoEntry);
}

}  // namespace
}  // namespace orvek
