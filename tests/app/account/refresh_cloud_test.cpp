// The cloud client signed in through the account's token provider, over
// HTTPS, against a cloud fake that takes only the bearer tokens the
// authentication fake would still honour.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "app/account/auth.h"
#include "app/account/refresh.h"
#include "app/account/session.h"
#include "tests/app/account/account_support.h"
#include "tests/engine/cloud_jobs_support.h"

namespace orvek {
namespace {

using testing::FakeAuth;
using testing::Reply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the cloud transcription client against two fakes at once: one issues, refreshes and ends
// sessions, the other takes the audio. They meet in the request check, which asks the first
// whether a token seen by the second still holds. A test signs in, may then move the shared clock
// towards the token's expiry or end the session at the service, and transcribes a tone. It judges
// the outcome by the tokens sent, the refreshes counted and the error text. The clock is moved
// after the sign-in, since the new position is worked out from the expiry the sign-in returned.
constexpr std::uint64_t kStart = 1'800'000'000;
const std::string kSignInRefused = "Orvek AI did not accept your sign-in or API key. Sign in again";

// A 440 Hz sine with a peak of 0.3 at 16,000 samples a second, so tone(2) gives 32,000 samples. A
// fraction of a sample is cut off by the cast.
std::vector<float> tone(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000));
  }
  return samples;
}

// The authentication fake on a clock the client shares, and a signed-in
// client over it.
struct Account {
  // The fake and the client must read the same clock: the client measures the time left on an
  // expiry that the fake accepts or rejects by its own. The check here is non-fatal because a
  // constructor cannot use the ASSERT macros.
  Account() {
    fake.set_clock([this] { return now.load(); });
    EXPECT_TRUE(fake.cloud().running()) << fake.cloud().start_error();
    AccountTestHooks hooks = testing::hooks_for(fake, store);
    hooks.unix_now = [this] { return now.load(); };
    auth = load_session_for_tests(std::move(hooks));
  }
  // A new sign-in; returns its token's expiry.
  std::uint64_t sign_in() {
    // Can be called again on the same account: the new session then takes the place of the old
    // one, with the clock left where the last step put it. A failure is recorded without stopping
    // the test, as the ASSERT macros need a function that returns nothing.
    auto account = testing::sign_in_by_mail(fake, *auth, "ann@x.example");
    EXPECT_TRUE(account.ok()) << (account.ok() ? "" : account.error());
    return auth->session() ? auth->session()->expires_at : 0;
  }
  // Ends the current session at the service only, as another device could.
  void end_session_at_service() {
    // Sends the logout directly instead of through sign_out_remote, so the client keeps its
    // session in memory and in the store and does not know that it is over. Needs a signed-in
    // account, as the session is dereferenced unchecked.
    auto ended = auth_request(*auth, "/logout?scope=local", json::Value::empty_object(),
                              std::string_view(auth->session()->access_token));
    // A fatal check here leaves this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(ended.ok());
    ASSERT_EQ(ended->status, 204);
  }
  std::size_t refreshes() const {
    std::size_t n = 0;
    // The path is compared without its query, so a refresh sent to
    // /auth/v1/token?grant_type=refresh_token counts.
    for (auto& r : fake.cloud().requests()) n += r.path == "/auth/v1/token" ? 1 : 0;
    return n;
  }
  // Refuses, as the real service would, a bearer token the auth fake no longer honours.
  std::function<std::optional<Reply>(const testing::RecordedRequest&)> bearer_check() {
    // The returned function holds a pointer to this Account, so the account must outlive the cloud
    // fake that calls it. The tests declare the account first, which destroys it last.
    return [this](const testing::RecordedRequest& r) -> std::optional<Reply> {
      const std::string bearer = testing::bearer_of(r);
      const std::string prefix = "Bearer ";
      // Searching from position 0 only makes this a starts-with test. "Bearer abc" asks about
      // "abc"; an absent header or another scheme falls through to the 401. An empty result lets
      // the request go on to the fake's usual answer.
      if (bearer.rfind(prefix, 0) == 0 && fake.token_accepted(bearer.substr(prefix.size()))) return std::nullopt;
      return Reply::json(401, R"({"error":{"code":"UNAUTHORIZED","message":"invalid token"}})");
    };
  }
  // The provider shares the AuthClient instead of holding a token, so a client built before a
  // sign-in, as in EndedSessions, still picks up each later session.
  CloudConfig config() {
    CloudConfig c = default_cloud_config(std::make_shared<AccountTokenProvider>(auth));
    c.base_url = cloud_test::kApiBase;
    c.timeout = 20s;
    return c;
  }

  // Declared ahead of the fake and the client because both have callbacks that read it: members
  // are destroyed in reverse order, so the clock goes last.
  std::atomic<std::uint64_t> now{kStart};
  FakeAuth fake{std::string(testing::kTestPublishableKey)};
  std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>();
  std::shared_ptr<AuthClient> auth;
};

// If the certificates could not be made, the failure is recorded and the options are returned
// without TLS settings.
testing::FakeCloud::Options tls_with(std::function<std::optional<Reply>(const testing::RecordedRequest&)> check) {
  const auto& certs = testing::test_certificates();
  EXPECT_TRUE(certs.ok()) << (certs.ok() ? "" : certs.error());
  testing::FakeCloud::Options o;
  if (certs.ok()) o.tls = certs->server;
  o.check_request = std::move(check);
  return o;
}

// The token is fresh, so the client sends it as it is. The missing x-api-key header shows that the
// session is used in place of a key, not beside it.
TEST(SignedInCloud, ShortFileCarriesTheBearerToken) {
  Account account;
  account.sign_in();
  testing::FakeCloud cloud(tls_with(account.bearer_check()));
  ASSERT_TRUE(cloud.running()) << cloud.start_error();
  auto client = cloud_test::client_for(cloud, account.config());
  ASSERT_TRUE(client);
  const auto samples = tone(2);
  auto result = cloud_transcribe_chunk(*client, samples);
  ASSERT_TRUE(result.ok()) << result.error().display();
  auto sent = cloud.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, testing::kTranscribePath);
  EXPECT_EQ(testing::bearer_of(sent[0]), "Bearer " + account.auth->session()->access_token);
  EXPECT_EQ(sent[0].header("x-api-key"), nullptr);
  EXPECT_EQ(account.refreshes(), 0u);
}

TEST(SignedInCloud, PartUploadRefreshesOnceMidway) {
  Account account;
  const std::uint64_t expires_at = account.sign_in();
  const std::string old_token = account.auth->session()->access_token;
  std::atomic<bool> moved{false};
  auto options = tls_with(account.bearer_check());
  // At the first piece the token comes inside the refresh margin.
  options.on_body_bytes = [&](std::string_view method, std::string_view target, std::size_t) {
    // The exchange comes last in the condition, so only a piece upload can set the flag, and only
    // the first one moves the clock even when several workers upload at once.
    if (method == "PUT" && target.find("/parts/") != std::string_view::npos && !moved.exchange(true)) {
      // Leaves exactly the margin on the token, the largest remainder at which a refresh is
      // already due.
      account.now = expires_at - kRefreshMargin;
    }
  };
  jobs_test::Service service(jobs_test::small_pieces(16384), std::move(options));
  auto client = cloud_test::client_for(service.fake, account.config());
  ASSERT_TRUE(client);
  const auto samples = tone(5);
  jobs_test::PartRun run(samples);
  JobSave job;
  auto words = cloud_run_part(*client, run.request(), job);
  ASSERT_TRUE(words.ok()) << words.error().display();

  EXPECT_TRUE(moved.load());
  // Several workers can find the token due at the same time, yet they have to share one refresh.
  EXPECT_EQ(account.refreshes(), 1u);
  const std::string new_token = account.auth->session()->access_token;
  // The two tokens must differ, or sorting the pieces by token below would prove nothing.
  ASSERT_NE(new_token, old_token);
  auto pieces = service.requests("PUT");
  // More pieces than workers are needed: with only four, all of them could carry the old token and
  // the upper bound below could not fail.
  ASSERT_GE(pieces.size(), 8u);
  // Each of the four upload workers may have fetched one token before the
  // move; every later request fetched it after the refresh.
  std::size_t old_ones = 0;
  for (const auto& piece : pieces) {
    const std::string bearer = testing::bearer_of(piece);
    EXPECT_TRUE(bearer == "Bearer " + old_token || bearer == "Bearer " + new_token) << bearer;
    old_ones += bearer == "Bearer " + old_token ? 1 : 0;
  }
  EXPECT_GE(old_ones, 1u);  // the first piece
  EXPECT_LE(old_ones, 4u);
  // What came after the upload carries the new token.
  auto all = service.fake.requests();
  EXPECT_EQ(testing::bearer_of(all.back()), "Bearer " + new_token);
  EXPECT_TRUE(current_account(*account.auth).has_value());
}

// One client and one cloud fake serve three sign-ins in turn. Each block signs in afresh because
// the one before it leaves its session ended at the service.
TEST(SignedInCloud, EndedSessions) {
  Account account;
  jobs_test::Service service(jobs_test::small_pieces(16384), tls_with(account.bearer_check()));
  auto client = cloud_test::client_for(service.fake, account.config());
  ASSERT_TRUE(client);
  const auto samples = tone(2);
  const std::string signed_out = "you are signed out: " + std::string(kSignedOutByService);

  {
    SCOPED_TRACE("inside the margin, short file");
    const std::uint64_t expires_at = account.sign_in();
    account.end_session_at_service();
    // With 100 seconds left a refresh is due. The service rejects it because the session is over,
    // and the client then drops the session from memory and from the store.
    account.now = expires_at - 100;
    auto result = cloud_transcribe_chunk(*client, samples);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().display(), HasSubstr(signed_out));
    EXPECT_EQ(current_account(*account.auth), std::nullopt);
    EXPECT_EQ(account.store->get(kCredentialService, kSessionEntry), std::nullopt);
  }
  // Taken between the blocks, so that the part upload is measured only against requests made
  // before it.
  const std::size_t before = service.fake.request_count();
  {
    SCOPED_TRACE("inside the margin, part upload");
    const std::uint64_t expires_at = account.sign_in();
    account.end_session_at_service();
    account.now = expires_at - 100;
    jobs_test::PartRun run(samples);
    JobSave job;
    auto words = cloud_run_part(*client, run.request(), job);
    ASSERT_FALSE(words.ok());
    // The cause is the same as for the short file, but a part upload reports the general refusal
    // instead of the signed-out reason.
    EXPECT_THAT(words.error().display(), HasSubstr(kSignInRefused));
    EXPECT_EQ(current_account(*account.auth), std::nullopt);
    // Nothing reached the service: no token, no request.
    EXPECT_EQ(service.fake.request_count(), before);
  }
  {
    SCOPED_TRACE("outside the margin, refused by the service");
    const std::uint64_t expires_at = account.sign_in();
    account.end_session_at_service();
    // With 1000 seconds left no refresh is due, so the client sends a token it believes good and
    // the refusal comes from the cloud fake's 401.
    account.now = expires_at - 1000;
    auto result = cloud_transcribe_chunk(*client, samples);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().display(), HasSubstr(kSignInRefused));
    jobs_test::PartRun run(samples);
    JobSave job;
    auto words = cloud_run_part(*client, run.request(), job);
    ASSERT_FALSE(words.ok());
    EXPECT_THAT(words.error().display(), HasSubstr(kSignInRefused));
    // No refresh was due, so the user is still signed in here.
    EXPECT_TRUE(current_account(*account.auth).has_value());
  }
}

}  // namespace
}  // namespace orvek
