/*
 * Runs the email sign-in calls, send_email_code and verify_email_code, against a fake auth service
 * and an in-memory credential store. A test checks the returned value or error text, then looks at
 * what reached the service or the store. Comparing the service's request count before and after a
 * call tells an input refused locally from one the service refused. The last test shuts a gate on
 * the token route to force an order between a refresh and a verify on two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/account/auth.h"
#include "app/account/email.h"
#include "app/account/refresh.h"
#include "app/account/session.h"
#include "base/json.h"
#include "tests/app/account/account_support.h"

namespace orvek {
namespace {

using testing::FakeAuth;
using testing::Reply;
using namespace std::chrono_literals;

const std::string kOtpRoute = "/auth/v1/otp";
const std::string kVerifyRoute = "/auth/v1/verify";

class EmailSignIn : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so a request still held at the gate when a test ends
  // early is released before the fake service goes away.
  ~EmailSignIn() override { gate.open(); }
  void SetUp() override { ASSERT_TRUE(fake.cloud().running()) << fake.cloud().start_error(); }

  std::shared_ptr<AuthClient> client() {
    AccountTestHooks hooks = testing::hooks_for(fake, store);
    // A fixed clock makes expiry arithmetic exact: the refresh test sets an expiry of
    // 1'800'000'010, ten seconds after this.
    hooks.unix_now = [] { return std::uint64_t{1'800'000'000}; };
    return load_session_for_tests(std::move(hooks));
  }
  std::vector<testing::RecordedRequest> requests_to(const std::string& prefix) const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : fake.cloud().requests()) {
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  // Must be declared before fake. The service's check_request callback uses the gate, and members
  // are destroyed in reverse order, so the gate outlives the service. Send and verify requests
  // pass while it is shut; most tests here never open it.
  testing::RequestGate gate{"/auth/v1/token"};
  FakeAuth fake{std::string(testing::kTestPublishableKey), [this] {
                  testing::FakeCloud::Options o;
                  o.check_request = [this](const testing::RecordedRequest& r) { return gate.hold(r); };
                  return o;
                }()};
  // Handed to the client through the hooks and also read directly by the tests, so they see what
  // was really persisted and not just what the client reports.
  std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>();
};

TEST_F(EmailSignIn, AddressTable) {
  auto auth = client();
  const std::string local_253(253 - std::string("@x.example").size(), 'a');
  // "é" is two bytes in UTF-8: 250 + 2 bytes of local part, then "@x.eu".
  const std::string two_byte_254 = std::string(247, 'a') + "\u00e9" + "@x.eu";
  const std::string two_byte_255 = std::string(248, 'a') + "\u00e9" + "@x.eu";
  // 247 + 2 + 5 = 254 bytes, the longest address accepted. The other string has only 254
  // characters but 255 bytes and is refused, so the limit counts UTF-8 bytes.
  ASSERT_EQ(two_byte_254.size(), 254u);
  ASSERT_EQ(two_byte_255.size(), 255u);
  struct Row {
    std::string typed;
    std::optional<std::string> sent;  // none: rejected without a request
  };
  // Outer whitespace is trimmed, Unicode spaces included, while inner whitespace refuses the
  // address. Lower-casing follows full Unicode rules: U+0130 becomes "i" plus a combining dot, and
  // a sigma at the end of a word takes its final form. The last row has 244 + 10 = 254 bytes.
  const Row rows[] = {
      {"  Ann.Lee@Example.COM \t", "ann.lee@example.com"},
      {"\u3000ANN@X.EXAMPLE\u2028", "ann@x.example"},
      {"\u0130STANBUL@X.TR", "i\u0307stanbul@x.tr"},
      {"\u03a3\u0391\u03a3@X.GR", "\u03c3\u03b1\u03c2@x.gr"},
      {"a@b@c.example", "a@b@c.example"},  // the part after the first "@" holds a "."
      {"a@b.c@d", "a@b.c@d"},
      {"ann.example.com", std::nullopt},
      {"@x.example", std::nullopt},
      {"ann@example", std::nullopt},
      {"ann@.example.com", std::nullopt},
      {"ann@x.example.", std::nullopt},
      {"ann lee@x.example", std::nullopt},
      {"ann\tlee@x.example", std::nullopt},
      {"ann\u00a0lee@x.example", std::nullopt},
      {"a.b@c", std::nullopt},  // the "." is before the "@"
      {"", std::nullopt},
      {"   ", std::nullopt},
      {two_byte_254, two_byte_254},
      {two_byte_255, std::nullopt},
      {std::string(254 - 10, 'A') + "@X.EXAMPLE", std::string(254 - 10, 'a') + "@x.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    const std::size_t before = fake.cloud().request_count();
    auto sent = send_email_code(*auth, row.typed);
    if (!row.sent) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error(), kBadEmailAddress);
      // An unchanged count proves the refusal came before any network call.
      EXPECT_EQ(fake.cloud().request_count(), before);
      continue;
    }
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_EQ(fake.cloud().request_count(), before + 1);
    const auto r = fake.cloud().requests().back();
    EXPECT_EQ(r.target, kOtpRoute);
    // The body is compared as text, so the key order, create_user before email, is part of what is
    // checked.
    json::Writer w;
    w.begin_object();
    w.key("create_user");
    w.boolean(true);
    w.key("email");
    w.string(*row.sent);
    w.end_object();
    EXPECT_EQ(r.body, w.take());
    EXPECT_EQ(r.header("authorization"), nullptr);
    // Exactly one mail holds because no two accepted rows normalize to the same address. A new row
    // that repeats one would find two.
    EXPECT_EQ(fake.mailbox(*row.sent).size(), 1u);
  }
}

TEST_F(EmailSignIn, CodeTable) {
  auto auth = client();
  struct Row {
    std::string typed;
    std::optional<std::string> sent;
  };
  const Row rows[] = {
      {"123 456", "123456"},
      {" 12\t34\u00a05\u30006 ", "123456"},
      {"1234567890", "1234567890"},
      {"12345", std::nullopt},
      {"12345678901", std::nullopt},
      {"\uff11\uff12\uff13\uff14\uff15\uff16", std::nullopt},  // full-width digits
      {"12345a", std::nullopt},
      {"abcdef", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    const std::size_t before = fake.cloud().request_count();
    // An address the send would refuse: the service judges it here.
    auto got = verify_email_code(*auth, "  Not An Address ", row.typed);
    // Well-formed codes fail too, since no code was sent to this address. The error text and the
    // request count tell the two kinds of failure apart.
    ASSERT_FALSE(got.ok());
    if (!row.sent) {
      EXPECT_EQ(got.error(), kBadSignInCode);
      EXPECT_EQ(fake.cloud().request_count(), before);
      continue;
    }
    EXPECT_EQ(got.error(), "That code is wrong or has expired. Ask for a new one.");
    ASSERT_EQ(fake.cloud().request_count(), before + 1);
    const auto r = fake.cloud().requests().back();
    EXPECT_EQ(r.target, kVerifyRoute);
    // The address is trimmed and lower-cased as for a send, but its inner spaces go out unchanged.
    EXPECT_EQ(r.body, R"({"email":"not an address","token":")" + *row.sent + R"(","type":"email"})");
  }
}

TEST_F(EmailSignIn, WrongOrReusedCodeLeavesEverythingAsItWas) {
  auto auth = client();
  ASSERT_TRUE(testing::sign_in_by_mail(fake, *auth, "ann@x.example").ok());
  ASSERT_TRUE(set_api_key_entry(*auth, "key-1").ok());
  const Session ann = *auth->session();
  // This code was issued to Ann and is tried below with Bob's address, for which a different code
  // is pending.
  const std::string used = fake.mailbox("ann@x.example").back();
  ASSERT_TRUE(send_email_code(*auth, "bob@x.example").ok());
  for (const std::string& code : {used, std::string("000000")}) {
    SCOPED_TRACE(code);
    auto got = verify_email_code(*auth, "bob@x.example", code);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "That code is wrong or has expired. Ask for a new one.");
    EXPECT_EQ(auth->session(), ann);
    // Comparing the stored text as well as the live session catches a failed verify that changes
    // only one of them.
    EXPECT_EQ(store->get(kCredentialService, kSessionEntry), json::to_compact(ann));
    EXPECT_EQ(store->get(kCredentialService, kApiKeyEntry), "key-1");
  }
}

TEST_F(EmailSignIn, TokenAnswerWithoutRefreshTokenStoresNothing) {
  auto auth = client();
  fake.cloud().script("POST", kVerifyRoute,
                      Reply::json(200, R"({"access_token":"a","expires_in":3600,"user":{"id":"u","email":"e@x.io"}})"));
  // Counting writes also catches a session that was stored and then removed again, which reading
  // the store afterwards would miss.
  const auto writes = store->counts().writes;
  auto got = verify_email_code(*auth, "e@x.io", "123456");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kSignInDidNotWork);
  EXPECT_EQ(store->counts().writes, writes);
  EXPECT_EQ(auth->session(), std::nullopt);
}

TEST_F(EmailSignIn, ErrorRows) {
  struct Row {
    const char* name;
    std::optional<Reply> reply;  // none: nothing listens
    std::string want;
  };
  const std::string busy = "Too many tries. Wait a minute and try again.";
  // The error_code in the body decides the text even under a general status such as 400. A bare
  // 429 is enough for the busy text, and a 502 with an HTML body must not depend on parsing JSON.
  const Row rows[] = {
      {"429", Reply::json(429, "{}"), busy},
      {"send rate", Reply::json(400, R"({"code":400,"error_code":"over_email_send_rate_limit"})"), busy},
      {"signup disabled", Reply::json(422, R"({"error_code":"signup_disabled"})"),
       "This account cannot sign in. Contact " + std::string(testing::kTestSupportEmail) + "."},
      {"validation", Reply::json(400, R"({"error_code":"validation_failed"})"),
       "That email address does not look right."},
      {"502 html", Reply::text(502, "<html>Bad gateway</html>", "text/html"),
       "Orvek AI sign-in is not answering right now. Try again in a minute."},
      {"no connection", std::nullopt, std::string(kAuthTransportFailure)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built here and not with client(), because the base URL has to be changed before the session
    // is loaded.
    AccountTestHooks hooks = testing::hooks_for(fake, store);
    if (!row.reply) hooks.settings.auth_base_url = "http://127.0.0.1:1";
    auto auth = load_session_for_tests(std::move(hooks));
    if (row.reply) {
      // Both routes get the same reply because sending and verifying must report a failure in the
      // same words.
      fake.cloud().script("POST", kOtpRoute, *row.reply);
      fake.cloud().script("POST", kVerifyRoute, *row.reply);
    }
    auto sent = send_email_code(*auth, "ann@x.example");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), row.want);
    auto verified = verify_email_code(*auth, "ann@x.example", "123456");
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), row.want);
    EXPECT_EQ(auth->session(), std::nullopt);
    EXPECT_EQ(store->get(kCredentialService, kSessionEntry), std::nullopt);
  }
}

TEST_F(EmailSignIn, VerifyDuringRefreshWaitsThenReplacesTheSession) {
  auto auth = client();
  ASSERT_TRUE(testing::sign_in_by_mail(fake, *auth, "ann@x.example").ok());
  // Ann's token is inside the margin: the refresh goes out and is held.
  Session ann = *auth->session();
  ann.expires_at = 1'800'000'010;
  store_session(*auth, ann);
  ASSERT_TRUE(send_email_code(*auth, "bob@x.example").ok());
  // Taken after Bob's code was sent, so before + 1 is the refresh and before + 2 is the verify.
  const std::size_t before = fake.cloud().request_count();
  std::thread refresher([&] { (void)refresh_access_token(*auth); });
  // The verifier starts only once the refresh is at the service. Started earlier, it could finish
  // first and the test would prove nothing about waiting.
  ASSERT_TRUE(fake.cloud().wait_for_requests(before + 1, 10s));
  std::atomic<bool> verified{false};
  // A placeholder error; the verifier thread overwrites it, and it is read only after the join.
  Result<AccountInfo, std::string> bob = fail(std::string("unset"));
  std::thread verifier([&] {
    bob = verify_email_code(*auth, "bob@x.example", fake.mailbox("bob@x.example").back());
    verified = true;
  });
  // The verify answer arrives while the refresh holds the operation lock.
  ASSERT_TRUE(fake.cloud().wait_for_requests(before + 2, 10s));
  EXPECT_FALSE(verified.load());  // the refresh still holds the operation lock
  gate.open();
  refresher.join();
  verifier.join();
  ASSERT_TRUE(bob.ok()) << bob.error();
  EXPECT_EQ(bob->email, "bob@x.example");
  EXPECT_EQ(current_account(*auth), *bob);
  EXPECT_EQ(store->get(kCredentialService, kSessionEntry), json::to_compact(*auth->session()));
  // Bob's session is the one left in place: the refresh of Ann's token, which finished after the
  // gate opened, did not overwrite it.
  EXPECT_EQ(auth->session()->email, "bob@x.example");
}

}  // namespace
}  // namespace orvek
