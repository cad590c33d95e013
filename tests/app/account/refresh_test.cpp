/*
 * Tests access-token refresh and remote sign-out against a fake authentication service, with
 * client and fake reading one settable clock. A test signs in or stores a session, sets how many
 * seconds the token has left, asks for a token or signs out, and then checks the answer, the
 * requests sent and the stored entry. Refresh requests wait at a gate, so a test that refreshes on
 * its own thread must open it first. The two threaded tests open it late, to make their calls
 * overlap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/account/auth.h"
#include "app/account/refresh.h"
#include "app/account/session.h"
#include "base/json.h"
#include "tests/app/account/account_support.h"

namespace orvek {
namespace {

using testing::FakeAuth;
using testing::Reply;
using namespace std::chrono_literals;

using TokenResult = Result<std::string, std::string>;

// "token: T" or "message: M", so a mismatch prints plainly.
std::string shown(const TokenResult& r) { return r.ok() ? "token: " + *r : "message: " + r.error(); }
std::string token_text(const std::string& t) { return "token: " + t; }
std::string message_text(std::string_view m) { return "message: " + std::string(m); }

constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kTokenRoute = "/auth/v1/token";

// A client on a fixed clock over the stateful fake. Refresh requests can be
// held at the fake once they are logged.
class Refresh : public ::testing::Test {
 protected:
  Refresh() {
    fake.set_clock([this] { return now.load(); });
  }
  // Runs before the members are destroyed, so a refresh still held when a test ends early is let
  // go before the fake shuts down. Opening a gate that is already open does no harm.
  ~Refresh() override { gate.open(); }
  void SetUp() override { ASSERT_TRUE(fake.cloud().running()) << fake.cloud().start_error(); }

  // Loads whatever session the store holds at this moment, so an entry meant for the client must
  // be written before the call. An entry written later stays unknown to it.
  std::shared_ptr<AuthClient> client() {
    AccountTestHooks hooks = testing::hooks_for(fake, store);
    hooks.unix_now = [this] { return now.load(); };
    return load_session_for_tests(std::move(hooks));
  }
  // A client whose stored session has `left` seconds before it expires.
  std::shared_ptr<AuthClient> client_with(std::uint64_t left) {
    // The fake never issued these tokens, so the tests that refresh or log out with them script
    // its answer.
    store->put(kCredentialService, kSessionEntry,
               json::to_compact(Session{"old-access", "old-refresh", now + left, "user-1", "old@x.example"}));
    return client();
  }
  // Signed in at the fake, the token with `left` seconds to go.
  std::shared_ptr<AuthClient> signed_in(std::uint64_t left, const std::string& email = "ann@x.example") {
    auto auth = client();
    auto account = testing::sign_in_by_mail(fake, *auth, email);
    EXPECT_TRUE(account.ok()) << (account.ok() ? "" : account.error());
    // The time left is set by moving the shared clock, not by changing the token: signed_in(10)
    // puts now ten seconds before the expiry. The fake sees the same time, so the token is still
    // valid there.
    now = auth->session()->expires_at - left;
    return auth;
  }
  std::vector<testing::RecordedRequest> requests_to(const std::string& prefix) const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : fake.cloud().requests()) {
      // Matches the start of the full target, query included, so the bare token route also finds
      // /auth/v1/token?grant_type=refresh_token.
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  // The clock and the gate stand before the fake because its callbacks use both: it is built after
  // them and destroyed before them.
  std::atomic<std::uint64_t> now{kNow};
  testing::RequestGate gate{kTokenRoute};
  FakeAuth fake{std::string(testing::kTestPublishableKey), [this] {
                  testing::FakeCloud::Options o;
                  o.check_request = [this](const testing::RecordedRequest& r) { return gate.hold(r); };
                  return o;
                }()};
  std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>();
};

// Pins the edge of the margin. With 301 seconds left the current token comes back and nothing is
// sent; with 300 left the same call refreshes.
TEST_F(Refresh, MarginIsStrictOnWholeSeconds) {
  gate.open();
  auto auth = signed_in(301);
  const Session before = *auth->session();
  const std::size_t sent = fake.cloud().request_count();
  auto token = refresh_access_token(*auth);
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(*token, before.access_token);
  EXPECT_EQ(fake.cloud().request_count(), sent);

  now = before.expires_at - 300;
  token = refresh_access_token(*auth);
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_NE(*token, before.access_token);
  auto refreshes = requests_to(kTokenRoute);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":")" + before.refresh_token + R"("})");
  ASSERT_NE(refreshes[0].header("apikey"), nullptr);
  EXPECT_EQ(*refreshes[0].header("apikey"), testing::kTestPublishableKey);
  // The refresh token in the body and the apikey header are all that identify the caller; the old
  // access token is not sent along.
  EXPECT_EQ(refreshes[0].header("authorization"), nullptr);
  // The new session is in memory and in the store.
  const Session after = *auth->session();
  EXPECT_EQ(after.access_token, *token);
  // The new lifetime counts from the time of the refresh, so the 300 seconds still left on the old
  // token are not added.
  EXPECT_EQ(after.expires_at, now + 3600);
  EXPECT_EQ(store->get(kCredentialService, kSessionEntry), json::to_compact(after));
}

// The email is present but empty, which must be treated as no news about the address and not as a
// new value.
std::string token_answer_without_email() {
  return R"({"access_token":"new-access","refresh_token":"new-refresh","expires_in":3600,)"
         R"("user":{"id":"user-1","email":""}})";
}

TEST_F(Refresh, OutcomeTable) {
  gate.open();
  struct Row {
    const char* name;
    Reply reply;
    std::uint64_t left;
    std::string want;
    bool signed_out = false;
  };
  const std::string transport(kAuthTransportFailure);
  // A failed refresh is judged by the time left. With 200 seconds the old token is still returned
  // and the failure stays hidden; with 3 seconds the caller gets the message. The
  // refresh_token_already_used answer is the exception: it ends the session even with 200 seconds
  // left, while a 401 with an unknown code does not.
  const Row rows[] = {
      {"transport, time left", Reply::close_without_answer(), 200, token_text("old-access")},
      {"transport, nearly expired", Reply::close_without_answer(), 3, message_text(transport)},
      {"already used", Reply::json(400, R"({"code":400,"error_code":"refresh_token_already_used"})"), 200,
       message_text(kSignedOutByService), true},
      {"unknown 401, time left", Reply::json(401, R"({"error_code":"mystery"})"), 200, token_text("old-access")},
      {"unknown 401, nearly expired", Reply::json(401, R"({"error_code":"mystery"})"), 3,
       message_text(kSignInDidNotWork)},
      {"503, nearly expired", Reply::json(503, "{}"), 3,
       message_text("Orvek AI sign-in is not answering right now. Try again in a minute.")},
      {"2xx not a token answer, time left", Reply::json(200, R"({"access_token":"x"})"), 200,
       token_text("old-access")},
      {"2xx not a token answer, nearly expired", Reply::text(200, "<html>ok</html>", "text/html"), 3,
       message_text(kSignInDidNotWork)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store->put(kCredentialService, kApiKeyEntry, "key-1");
    auto auth = client_with(row.left);
    const std::string stored = *store->get(kCredentialService, kSessionEntry);
    // Counted after the client is made and the key stored, so that only writes by the refresh
    // itself can change it.
    const auto writes = store->counts().writes;
    fake.cloud().script("POST", kTokenRoute, row.reply);
    EXPECT_EQ(shown(refresh_access_token(*auth)), row.want);
    // The API key shares the store with the session and has to survive every outcome, a forced
    // sign-out included.
    EXPECT_EQ(store->get(kCredentialService, kApiKeyEntry), "key-1");
    if (row.signed_out) {
      EXPECT_EQ(store->get(kCredentialService, kSessionEntry), std::nullopt);
      EXPECT_EQ(current_account(*auth), std::nullopt);
    } else {
      EXPECT_EQ(store->get(kCredentialService, kSessionEntry), stored);
      // Comparing the entry alone would miss a rewrite with the same content; the write count
      // catches it.
      EXPECT_EQ(store->counts().writes, writes);
      EXPECT_TRUE(current_account(*auth).has_value());
    }
  }
}

TEST_F(Refresh, AnswerWithoutEmailKeepsTheOldOne) {
  gate.open();
  auto auth = client_with(10);
  fake.cloud().script("POST", kTokenRoute, Reply::json(200, token_answer_without_email()));
  EXPECT_EQ(shown(refresh_access_token(*auth)), token_text("new-access"));
  // The tokens and the expiry are new, while the address is carried over from the old session. The
  // comparison is on exact text, so the order of the fields in the stored entry matters too.
  EXPECT_EQ(store->get(kCredentialService, kSessionEntry),
            R"({"access_token":"new-access","refresh_token":"new-refresh","expires_at":)" +
                std::to_string(kNow + 3600) + R"(,"user_id":"user-1","email":"old@x.example"})");
}

// The gate stays shut while the threads start, so the first refresh is held in flight and the
// other callers can pile up behind it.
TEST_F(Refresh, ManyCallersShareOneRefresh) {
  auto auth = signed_in(10);
  AccountTokenProvider provider(auth);
  constexpr int kThreads = 8;
  // Each thread writes only its own slot, so the results need no lock. They are read after all
  // threads have been joined.
  std::vector<TokenResult> got(kThreads, fail(std::string("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { got[i] = provider.access_token(); });
  }
  ASSERT_TRUE(fake.cloud().wait_for_requests(3, 10s));  // otp, verify, the refresh
  gate.open();
  for (auto& t : threads) t.join();
  // Holds for late threads as well: one that asks after the refresh is done finds a token with a
  // full lifetime and has no reason to send another.
  ASSERT_EQ(requests_to(kTokenRoute).size(), 1u);
  const std::string renewed = auth->session()->access_token;
  for (const auto& token : got) EXPECT_EQ(shown(token), token_text(renewed));
  // A second refresh with the used token would have signed the user out.
  EXPECT_TRUE(current_account(*auth).has_value());
  EXPECT_TRUE(fake.session_live(renewed));
}

// The sign-out starts while the refresh is held at the gate. It has to end the session as the
// refresh leaves it, so its logout must carry the new token; either way of interleaving the two
// threads must give this result.
TEST_F(Refresh, SignOutDuringRefreshLogsOutTheRefreshedSession) {
  auto auth = signed_in(10);
  TokenResult refreshed = fail(std::string("unset"));
  std::thread refresher([&] { refreshed = refresh_access_token(*auth); });
  ASSERT_TRUE(fake.cloud().wait_for_requests(3, 10s));
  std::thread signer([&] { sign_out_remote(*auth); });
  gate.open();
  refresher.join();
  signer.join();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  auto logouts = requests_to("/auth/v1/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(testing::bearer_of(logouts[0]), "Bearer " + *refreshed);
  // Nothing may stay live at the service, or the user would be signed out here while the refreshed
  // session went on there.
  EXPECT_EQ(fake.live_sessions(), 0u);
  EXPECT_EQ(current_account(*auth), std::nullopt);
}

// The provider keeps no token of its own but looks at the session on each call. One provider
// therefore follows a switch from one user to another and then a sign-out. The 1000 seconds left
// keep refreshes out of the picture.
TEST_F(Refresh, ProviderFollowsTheSessionOfTheMoment) {
  gate.open();
  auto auth = signed_in(1000, "ann@x.example");
  AccountTokenProvider provider(auth);
  EXPECT_EQ(shown(provider.access_token()), token_text(auth->session()->access_token));

  ASSERT_TRUE(testing::sign_in_by_mail(fake, *auth, "bob@x.example").ok());
  const Session bob = *auth->session();
  EXPECT_EQ(bob.email, "bob@x.example");
  EXPECT_EQ(shown(provider.access_token()), token_text(bob.access_token));

  sign_out_remote(*auth);
  const std::size_t sent = fake.cloud().request_count();
  EXPECT_EQ(shown(provider.access_token()), message_text(kNotSignedIn));
  // Without a session the provider fails at once, before anything is sent.
  EXPECT_EQ(fake.cloud().request_count(), sent);
}

TEST_F(Refresh, SignOutRemote) {
  gate.open();
  // Signed in: the exact logout, the session over at the fake and here.
  auto auth = signed_in(1000);
  // Copied beforehand, since the sign-out removes the session and the checks below still need its
  // token.
  const std::string token = auth->session()->access_token;
  // An empty result means there is no error to report.
  EXPECT_EQ(sign_out_remote(*auth), std::nullopt);
  auto logouts = requests_to("/auth/v1/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].method, "POST");
  EXPECT_EQ(logouts[0].target, "/auth/v1/logout?scope=local");
  EXPECT_EQ(logouts[0].body, "{}");
  EXPECT_EQ(testing::bearer_of(logouts[0]), "Bearer " + token);
  ASSERT_NE(logouts[0].header("apikey"), nullptr);
  EXPECT_FALSE(fake.session_live(token));
  EXPECT_EQ(store->get(kCredentialService, kSessionEntry), std::nullopt);

  // The service failing or gone: still signed out, the key untouched.
  struct Row {
    const char* name;
    std::optional<Reply> reply;  // none: nothing listens
  };
  const Row rows[] = {{"500", Reply::json(500, "{}")}, {"closed", Reply::close_without_answer()}, {"down", {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store->put(kCredentialService, kApiKeyEntry, "key-1");
    std::shared_ptr<AuthClient> failing;
    if (row.reply) {
      failing = client_with(1000);
      fake.cloud().script("POST", "/auth/v1/logout", *row.reply);
    } else {
      store->put(kCredentialService, kSessionEntry,
                 json::to_compact(Session{"a", "r", now + 1000, "user-1", "x@y.example"}));
      AccountTestHooks hooks = testing::hooks_for(fake, store);
      // Loopback port 1 stands for a service that is down: the connection itself fails, unlike the
      // closed row, where the fake takes the request and then hangs up.
      hooks.settings.auth_base_url = "http://127.0.0.1:1";
      failing = load_session_for_tests(std::move(hooks));
    }
    // Shows that the session was really loaded; otherwise finding none after the sign-out would
    // prove nothing.
    ASSERT_TRUE(current_account(*failing).has_value());
    // Ending the session here does not depend on the service's answer, so a 500, a dropped
    // connection and a refused one all count as success.
    EXPECT_EQ(sign_out_remote(*failing), std::nullopt);
    EXPECT_EQ(current_account(*failing), std::nullopt);
    EXPECT_EQ(store->get(kCredentialService, kSessionEntry), std::nullopt);
    EXPECT_EQ(store->get(kCredentialService, kApiKeyEntry), "key-1");
  }

  // Without a session nothing is sent, and a leftover entry still goes.
  auto empty = client();
  // Written after the client was made, so the client has no session in memory while the store has
  // an entry. The text is not even JSON, which shows that the entry is removed without having to
  // be readable.
  store->put(kCredentialService, kSessionEntry, "left over");
  const std::size_t sent = fake.cloud().request_count();
  EXPECT_EQ(sign_out_remote(*empty), std::nullopt);
  EXPECT_EQ(fake.cloud().request_count(), sent);
  EXPECT_EQ(store->get(kCredentialService, kSessionEntry), std::nullopt);
}

}  // namespace
}  // namespace orvek
