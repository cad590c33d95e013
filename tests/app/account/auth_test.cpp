/*
 * Tests the requests an AuthClient sends to the authentication service and the functions that read
 * the answers. The AuthRequest tests run a fake service on this machine and send through
 * auth_request, so they can compare the answer with the request the fake logged. The AuthAnswers
 * tables need no network: they give JSON text to parse_token_response, auth_error_message and
 * is_session_revoked. An HTTP answer, even a 502, comes back as a value with its status, while a
 * request without an answer comes back as an error, and the tests keep the two apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/account/auth.h"
#include "app/account/session.h"
#include "tests/app/account/account_support.h"
#include "tests/fakes/test_certs.h"

namespace orvek {
namespace {

using testing::FakeAuth;
using testing::Reply;
using namespace std::chrono_literals;

// Text that does not parse fails the test but does not end it, because an ASSERT cannot be used in
// a function that returns a value. The caller then goes on with JSON null, which the text "null"
// gives without a failure.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value::null();
}

// Writes the value back as JSON, so a string keeps its quotes; expected codes below are therefore
// raw literals with the quotes inside. Members keep the order they were read in: an answer with
// error_code before code is expected back in that order.
std::string text_of(const json::Value& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}

// GoogleTest builds a new fixture for each test, so each starts with an empty request log and an
// empty store. That is why the tests can check exact request counts.
class AuthRequest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test goes on against a fake
  // that did not start.
  void SetUp() override { ASSERT_TRUE(fake.cloud().running()) << fake.cloud().start_error(); }

  // Every call makes a new AuthClient over the fixture's one store. The default limit leaves ample
  // room for a local answer; the test of a stalled answer passes 300 ms instead.
  std::shared_ptr<AuthClient> client(std::chrono::milliseconds limit = 30s) {
    AccountTestHooks hooks = testing::hooks_for(fake, store);
    hooks.request_limit = limit;
    return load_session_for_tests(std::move(hooks));
  }

  // The key must equal the one hooks_for puts in the client's settings, or the fake answers 401,
  // as WrongPublishableKeyIsRefused shows.
  FakeAuth fake{std::string(testing::kTestPublishableKey)};
  std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>();
};

// Pins what goes over the wire. The path is given without its prefix and keeps its query: "/otp"
// is sent as "/auth/v1/otp". Body keys are sent sorted: the "/otp" row gives email first, and the
// fake must receive create_user first.
TEST_F(AuthRequest, TheFiveRequestsAsSent) {
  auto auth = client();
  struct Row {
    std::string path;
    std::string body;  // as given, keys out of order
    // Empty means that no authorization header may be sent at all, not one with an empty value.
    std::optional<std::string> bearer;
    std::string target;
    std::string sent;
  };
  const Row rows[] = {
      {"/otp", R"({"email":"a@b.example","create_user":true})", std::nullopt, "/auth/v1/otp",
       R"({"create_user":true,"email":"a@b.example"})"},
      {"/verify", R"({"type":"email","token":"123456","email":"a@b.example"})", std::nullopt, "/auth/v1/verify",
       R"({"email":"a@b.example","token":"123456","type":"email"})"},
      {"/token?grant_type=pkce", R"({"code_verifier":"v","auth_code":"c"})", std::nullopt,
       "/auth/v1/token?grant_type=pkce", R"({"auth_code":"c","code_verifier":"v"})"},
      {"/token?grant_type=refresh_token", R"({"refresh_token":"r-1"})", std::nullopt,
       "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":"r-1"})"},
      {"/logout?scope=local", "{}", "tok-1", "/auth/v1/logout?scope=local", "{}"},
  };
  // All rows share one client and one fake, so row i must be request number i + 1. A retry or an
  // extra request breaks the count, and the equality also makes back() the row's own request.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.path);
    auto answer = auth_request(*auth, row.path, parsed(row.body),
                               row.bearer ? std::optional<std::string_view>(*row.bearer) : std::nullopt);
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_EQ(fake.cloud().request_count(), i + 1);
    const auto r = fake.cloud().requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, row.target);
    EXPECT_EQ(r.body, row.sent);
    // header() gives a null pointer for an absent header, so the ASSERT must come before the
    // dereference on the next line.
    ASSERT_NE(r.header("apikey"), nullptr);
    EXPECT_EQ(*r.header("apikey"), testing::kTestPublishableKey);
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    if (row.bearer) {
      ASSERT_NE(r.header("authorization"), nullptr);
      EXPECT_EQ(*r.header("authorization"), "Bearer " + *row.bearer);
    } else {
      EXPECT_EQ(r.header("authorization"), nullptr);
    }
  }
}

// Takes one account through the life of a session. Each step needs what the one before returned:
// the code from the mailbox, the first refresh token, the rotated token, then the new access token
// for the logout. The steps cannot be reordered.
TEST_F(AuthRequest, CodeSignInRefreshRotationAndLogoutThroughTheFake) {
  auto auth = client();
  auto otp = auth_request(*auth, "/otp", parsed(R"({"create_user":true,"email":"a@b.example"})"));
  ASSERT_TRUE(otp.ok());
  EXPECT_EQ(otp->status, 200);
  auto codes = fake.mailbox("a@b.example");
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].size(), 6u);

  json::Value::Object verify_body;
  verify_body.push_back({"email", json::Value::string("a@b.example")});
  verify_body.push_back({"token", json::Value::string(codes[0])});
  verify_body.push_back({"type", json::Value::string("email")});
  // Kept because the same body is sent twice: the first time gives 200, the second 403, since the
  // code is used up.
  const json::Value verify = json::Value::object(verify_body);
  auto verified = auth_request(*auth, "/verify", verify);
  ASSERT_TRUE(verified.ok());
  ASSERT_EQ(verified->status, 200);
  // 1000 is the time to which an expires_in is added, as the table further down shows. The expiry
  // is not checked here.
  auto session = parse_token_response(verified->body, 1000);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->user_id, FakeAuth::user_id_for("a@b.example"));
  EXPECT_EQ(session->email, "a@b.example");

  // A code works once.
  auto again = auth_request(*auth, "/verify", verify);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(auth_error_message(again->status, again->body, testing::kTestSupportEmail),
            "That code is wrong or has expired. Ask for a new one.");

  // Posts one refresh token and returns the answer. On a transport error the test is marked failed
  // and an empty AuthAnswer is returned, because a lambda with a result cannot use ASSERT.
  auto refresh_with = [&](const std::string& token) {
    json::Value::Object o;
    o.push_back({"refresh_token", json::Value::string(token)});
    auto a = auth_request(*auth, "/token?grant_type=refresh_token", json::Value::object(o));
    EXPECT_TRUE(a.ok());
    return a.ok() ? std::move(*a) : AuthAnswer{};
  };
  auto rotated = refresh_with(session->refresh_token);
  ASSERT_EQ(rotated.status, 200);
  auto next = parse_token_response(rotated.body, 1000);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->refresh_token, session->refresh_token);

  // The first refresh token was exchanged above, so a second use must be refused. The fake gives
  // this its own error code, different from the one for a token it never issued.
  auto reused = refresh_with(session->refresh_token);
  EXPECT_EQ(reused.status, 400);
  EXPECT_TRUE(is_session_revoked(reused.body));
  EXPECT_EQ(text_of(*reused.body.find("error_code")), R"("refresh_token_already_used")");
  auto unknown = refresh_with("never-issued");
  EXPECT_EQ(text_of(*unknown.body.find("error_code")), R"("refresh_token_not_found")");

  // The access token names the session to end; the body is just an empty object.
  auto out = auth_request(*auth, "/logout?scope=local", json::Value::empty_object(), next->access_token);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, 204);
  EXPECT_FALSE(fake.session_live(next->access_token));
  // This refresh token was never used, yet it fails because its session is gone:
  // session_not_found, not refresh_token_already_used.
  auto after = refresh_with(next->refresh_token);
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(text_of(*after.body.find("error_code")), R"("session_not_found")");
  EXPECT_TRUE(is_session_revoked(after.body));
}

TEST_F(AuthRequest, WrongPublishableKeyIsRefused) {
  AccountTestHooks hooks = testing::hooks_for(fake, store);
  // Changes the client's side only; the fake still expects the test key.
  hooks.settings.publishable_key = "sb_publishable_wrong";
  auto auth = load_session_for_tests(std::move(hooks));
  auto answer = auth_request(*auth, "/otp", parsed(R"({"email":"a@b.example","create_user":true})"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 401);
  // The 401 is an ordinary answer, so ok() holds above. The empty mailbox shows that the refusal
  // came before a code was sent.
  EXPECT_TRUE(fake.mailbox("a@b.example").empty());
}

// A body that is not one whole JSON text reads as null while the status is kept. This covers HTML,
// an empty body and {"a":1} followed by more text, so a caller can meet status 200 with a null
// body.
TEST_F(AuthRequest, AnswersOfAnyStatusComeBackWithTheirBody) {
  auto auth = client();
  struct Row {
    Reply reply;
    std::uint16_t status;
    std::string body;  // as the answer reads, "null" for none
  };
  const Row rows[] = {
      {Reply::json(400, R"({"error_code":"otp_expired","code":400})"), 400, R"({"error_code":"otp_expired","code":400})"},
      {Reply::json(500, R"({"msg":"boom"})"), 500, R"({"msg":"boom"})"},
      {Reply::text(502, "<html><body>Bad gateway</body></html>", "text/html"), 502, "null"},
      {Reply::json(200, ""), 200, "null"},
      {Reply::json(200, R"({"a":1} trailing)"), 200, "null"},
      // A redirect is an answer, never followed.
      {Reply::redirect(302, "/auth/v1/elsewhere"), 302, "null"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    // Scripted just before the request, so each row gets its own reply instead of the fake's
    // normal handling of the path.
    fake.cloud().script("POST", "/auth/v1/otp", rows[i].reply);
    auto answer = auth_request(*auth, "/otp", json::Value::empty_object());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, rows[i].status);
    EXPECT_EQ(text_of(answer->body), rows[i].body);
    // Shows that nothing is repeated or followed. At the redirect row i is 5 and the count must be
    // 6; following the redirect would make it 7.
    EXPECT_EQ(fake.cloud().request_count(), i + 1);
  }
  // The status alone picks this text, so the HTML answer above, whose body reads as null, still
  // gives the user a sensible message.
  EXPECT_EQ(auth_error_message(502, json::Value::null(), testing::kTestSupportEmail),
            "Orvek AI sign-in is not answering right now. Try again in a minute.");
}

// Covers four ways to get no answer. The caller sees the same kAuthTransportFailure text for each,
// so the fake's request count is what tells whether anything was sent.
TEST_F(AuthRequest, NoAnswerGivesTheTransportText) {
  // Refused: a port nothing listens on any more.
  testing::FakeCloud gone;
  ASSERT_TRUE(gone.running());
  const std::string gone_url = gone.local_url();
  gone.stop();
  AccountTestHooks hooks = testing::hooks_for(fake, store);
  hooks.settings.auth_base_url = gone_url;
  // The hooks are copied, not moved, because they are used again at the end with an empty origin.
  // The temporary client lives until the call is over.
  auto refused = auth_request(*load_session_for_tests(hooks), "/otp", json::Value::empty_object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kAuthTransportFailure);

  auto auth = client(300ms);
  // A header that cannot be sent: nothing goes out.
  auto bad_bearer = auth_request(*auth, "/logout?scope=local", json::Value::empty_object(), "tok\r\nX-Evil: 1");
  ASSERT_FALSE(bad_bearer.ok());
  EXPECT_EQ(bad_bearer.error(), kAuthTransportFailure);
  EXPECT_EQ(fake.cloud().request_count(), 0u);

  // No head within the (shortened) limit.
  fake.cloud().script("POST", "/auth/v1/otp", Reply::json(200, "{}").with_delay(60s));
  auto stalled = auth_request(*auth, "/otp", json::Value::empty_object());
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), kAuthTransportFailure);
  EXPECT_EQ(fake.cloud().request_count(), 1u);

  // The default build has no origin: nothing is sent.
  hooks.settings.auth_base_url = "";
  auto unset = auth_request(*load_session_for_tests(hooks), "/otp", json::Value::empty_object());
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error(), kAuthTransportFailure);
  EXPECT_EQ(fake.cloud().request_count(), 1u);
}

// Sends the same request to a server with a certificate from the test CA and to one with a foreign
// certificate. The client is given only the test CA, so the second must fail as a transport error
// and not as an HTTP status.
TEST(AuthRequestTls, TestCaWorksForeignCertificatesFail) {
  const auto& certs = testing::test_certificates();
  ASSERT_TRUE(certs.ok()) << certs.error();
  struct Row {
    const char* name;
    testing::TlsIdentity identity;
    bool answers;
  };
  const Row rows[] = {{"test CA", certs->server, true}, {"foreign", certs->foreign, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAuth fake(std::string(testing::kTestPublishableKey), testing::FakeCloud::Options{row.identity, {}});
    ASSERT_TRUE(fake.cloud().running()) << fake.cloud().start_error();
    AccountTestHooks hooks = testing::hooks_for(fake, std::make_shared<testing::MemoryCredentialStore>());
    // The address names the test API host, not the fake's own address; connect_to below brings the
    // connection to the fake.
    hooks.settings.auth_base_url = "https://" + std::string(testing::kTestApiHost);
    hooks.http.ca_file = certs->ca.string();
    hooks.http.connect_to = {fake.cloud().connect_all_here()};
    auto answer = auth_request(*load_session_for_tests(hooks), "/otp",
                               parsed(R"({"create_user":true,"email":"t@b.example"})"));
    if (row.answers) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(fake.mailbox("t@b.example").size(), 1u);
      // Makes sure the answer came over TLS and not over a plain connection.
      EXPECT_TRUE(fake.cloud().requests().at(0).tls);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), kAuthTransportFailure);
    }
  }
}

// expires_at counts only when written as a plain whole number that is not negative; otherwise the
// expiry is 1000 plus expires_in. So 1.7e9 with an expires_in of 60 gives 1060. The sum stops at
// the largest 64-bit value instead of wrapping. Without a usable expiry, either token or a
// non-empty text id there is no session, but a missing email only becomes empty.
TEST(AuthAnswers, ParseTokenResponseTable) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<Session> session;
  };
  // The common end of most rows: their text stops after a comma, then this member and the closing
  // brace are added.
  const std::string user = R"("user":{"id":"u-1","email":"a@b.example"})";
  const Row rows[] = {
      {"expires_at", R"({"access_token":"a","refresh_token":"r","expires_at":1700000000,)" + user + "}",
       Session{"a", "r", 1700000000, "u-1", "a@b.example"}},
      {"both: expires_at wins", R"({"access_token":"a","refresh_token":"r","expires_at":5,"expires_in":60,)" + user + "}",
       Session{"a", "r", 5, "u-1", "a@b.example"}},
      {"expires_at with exponent", R"({"access_token":"a","refresh_token":"r","expires_at":1.7e9,"expires_in":60,)" + user + "}",
       Session{"a", "r", 1060, "u-1", "a@b.example"}},
      {"expires_at with fraction", R"({"access_token":"a","refresh_token":"r","expires_at":1700000000.0,"expires_in":0,)" + user + "}",
       Session{"a", "r", 1000, "u-1", "a@b.example"}},
      {"expires_at negative", R"({"access_token":"a","refresh_token":"r","expires_at":-1,"expires_in":7,)" + user + "}",
       Session{"a", "r", 1007, "u-1", "a@b.example"}},
      {"expires_at text", R"({"access_token":"a","refresh_token":"r","expires_at":"1","expires_in":7,)" + user + "}",
       Session{"a", "r", 1007, "u-1", "a@b.example"}},
      {"expires_in huge saturates",
       R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615,)" + user + "}",
       Session{"a", "r", 18446744073709551615ULL, "u-1", "a@b.example"}},
      {"1.7e9 and no expires_in", R"({"access_token":"a","refresh_token":"r","expires_at":1.7e9,)" + user + "}",
       std::nullopt},
      {"expires_in fraction", R"({"access_token":"a","refresh_token":"r","expires_in":3.5,)" + user + "}", std::nullopt},
      {"expires_in negative", R"({"access_token":"a","refresh_token":"r","expires_in":-3,)" + user + "}", std::nullopt},
      {"no expiry", R"({"access_token":"a","refresh_token":"r",)" + user + "}", std::nullopt},
      {"email missing", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user":{"id":"u-1"}})",
       Session{"a", "r", 1, "u-1", ""}},
      {"email not text", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user":{"id":"u-1","email":null}})",
       Session{"a", "r", 1, "u-1", ""}},
      {"email empty", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user":{"id":"u-1","email":""}})",
       Session{"a", "r", 1, "u-1", ""}},
      {"id empty", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user":{"id":"","email":"x"}})",
       std::nullopt},
      {"id a number", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user":{"id":7}})", std::nullopt},
      {"user not an object", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user":"u-1"})", std::nullopt},
      {"no user", R"({"access_token":"a","refresh_token":"r","expires_at":1})", std::nullopt},
      {"access empty", R"({"access_token":"","refresh_token":"r","expires_at":1,)" + user + "}", std::nullopt},
      {"refresh missing", R"({"access_token":"a","expires_at":1,)" + user + "}", std::nullopt},
      {"not an object", R"(["a","r"])", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_token_response(parsed(row.body), 1000), row.session);
  }
}

// Where two rules fit, the earlier one wins. 429 gives the rate text even with otp_expired, and a
// rate code gives it even with status 500. 403 gives the code text even with user_banned, which
// with status 400 gives the banned text. Only then does a status such as 502 give the "not
// answering" text.
TEST(AuthAnswers, ErrorMessageRulesInOrder) {
  const std::string rate = "Too many tries. Wait a minute and try again.";
  const std::string code = "That code is wrong or has expired. Ask for a new one.";
  // The contact address comes from the third argument of auth_error_message, so this text must
  // match kTestSupportEmail.
  const std::string banned = "This account cannot sign in. Contact help@orvek.invalid.";
  const std::string address = "That email address does not look right.";
  const std::string google = "The Google sign-in expired. Try again.";
  const std::string down = "Orvek AI sign-in is not answering right now. Try again in a minute.";
  const std::string other = "Sign-in did not work. Try again.";
  struct Row {
    std::uint16_t status;
    std::string body;
    // Refers to one of the strings above, which must therefore be declared before the rows and
    // outlive them.
    const std::string& message;
  };
  const Row rows[] = {
      {429, "null", rate},
      {429, R"({"error_code":"otp_expired"})", rate},
      {400, R"({"error_code":"over_request_rate_limit"})", rate},
      {400, R"({"error_code":"over_email_send_rate_limit"})", rate},
      {500, R"({"error_code":"over_email_send_rate_limit"})", rate},
      {403, "null", code},
      {403, R"({"error_code":"user_banned"})", code},
      {400, R"({"error_code":"otp_expired"})", code},
      {400, R"({"code":400,"error_code":"otp_expired"})", code},
      {400, R"({"error_code":"user_banned"})", banned},
      {400, R"({"code":"signup_disabled"})", banned},
      {422, R"({"error_code":"validation_failed"})", address},
      {400, R"({"error_code":"email_address_invalid"})", address},
      {400, R"({"error_code":"bad_code_verifier"})", google},
      {404, R"({"error_code":"flow_state_expired"})", google},
      {404, R"({"error_code":"flow_state_not_found"})", google},
      {500, "null", down},
      {502, R"({"error_code":"unexpected_failure"})", down},
      {503, R"({"code":503})", down},
      {400, R"({"error_code":"something_new"})", other},
      {400, "null", other},
      {200, "{}", other},
      // Exact comparison: case, whole word.
      {400, R"({"error_code":"OTP_EXPIRED"})", other},
      {400, R"({"error_code":"otp_expired "})", other},
      // "code" counts only when "error_code" is not text.
      {400, R"({"error_code":7,"code":"user_banned"})", banned},
      {400, R"({"error_code":"something_new","code":"user_banned"})", other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    EXPECT_EQ(auth_error_message(row.status, parsed(row.body), testing::kTestSupportEmail), row.message);
  }
}

// A session counts as revoked when error_code is one of the listed codes, or when error is exactly
// the text invalid_grant, whatever error_code says. Unlike auth_error_message, this check does not
// fall back to "code", so {"code":"session_not_found"} is false. Case matters, and a bare string
// is not an object with an error.
TEST(AuthAnswers, SessionRevokedTable) {
  struct Row {
    std::string body;
    bool revoked;
  };
  const Row rows[] = {
      {R"({"error_code":"bad_jwt"})", true},
      {R"({"error_code":"user_banned"})", true},
      {R"({"error_code":"user_not_found"})", true},
      {R"({"error_code":"session_expired"})", true},
      {R"({"error_code":"session_not_found"})", true},
      {R"({"error_code":"validation_failed"})", true},
      {R"({"error_code":"refresh_token_not_found"})", true},
      {R"({"error_code":"refresh_token_already_used"})", true},
      {R"({"error_code":"whatever","error":"invalid_grant"})", true},
      {R"({"error":"invalid_grant"})", true},
      {R"({"error_code":"over_request_rate_limit"})", false},
      {R"({"error_code":"Session_Not_Found"})", false},
      {R"({"code":"session_not_found"})", false},
      {R"({"error":"invalid_request"})", false},
      {R"({"error":["invalid_grant"]})", false},
      {"null", false},
      {R"("invalid_grant")", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(is_session_revoked(parsed(row.body)), row.revoked);
  }
}

}  // namespace
}  // namespace orvek
