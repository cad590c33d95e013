/*
 * Tests Google sign-in through a loopback listener. Building the authorize URL also opens the
 * listener and creates the verifier and state; the wait then answers requests on that port until a
 * callback with the right state arrives, the wait is cancelled or its time runs out. The wait runs
 * on a second thread while the test plays the browser, either following redirects or sending raw
 * bytes. A pending sign-in is moved into the wait, so port, URL and callback request must be taken
 * from it first. The last tests check the answer page and the query and escaping helpers without a
 * service.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <thread>
#include <type_traits>

#include "app/account/auth.h"
#include "app/account/google.h"
#include "app/account/session.h"
#include "base/json.h"
#include "base/url.h"
#include "tests/app/account/account_support.h"
#include "tests/fakes/browser.h"

namespace orvek {
namespace {

using testing::FakeAuth;
using testing::RawPiece;
using namespace std::chrono_literals;

// The full target with its query, so that counting by equality takes in only code exchanges and no
// other use of the token path.
const std::string kPkceTarget = "/auth/v1/token?grant_type=pkce";
constexpr std::string_view kExpired = "The Google sign-in expired. Try again.";

// The wait on a thread of its own, as the command runs it on the blocking pool.
class WaitRun {
 public:
  // The pending sign-in is taken by value and moved on to the thread, which then owns its
  // listener. The default limits are those of GoogleWaitLimits.
  WaitRun(std::shared_ptr<AuthClient> client, PendingGoogleSignIn pending, GoogleWaitLimits limits = {})
      : client_(std::move(client)) {
    // Started in the constructor body, when the members the thread uses already exist. The lambda
    // is mutable because a captured value can only be moved out of a non-const closure.
    thread_ = std::thread([this, pending = std::move(pending), limits]() mutable {
      result_.emplace(wait_for_google_redirect(*client_, std::move(pending), cancel, limits));
      // Read on the waiting thread, so the time a test takes to join is not counted as part of the
      // wait.
      ended_ = std::chrono::steady_clock::now();
    });
  }
  // Setting cancel first keeps a test that returned early from blocking here until the wait's own
  // time limit. The join is required: destroying a joinable std::thread terminates the process.
  ~WaitRun() {
    cancel = true;
    if (thread_.joinable()) thread_.join();
  }
  // Blocks until the wait ends, so the caller must first have sent a request that ends it, set
  // cancel or given a short limit. The join also makes result_ readable without a lock. Calling it
  // twice is fine; the reference lasts as long as this object.
  Result<AccountInfo, std::string>& finish() {
    if (thread_.joinable()) thread_.join();
    return *result_;
  }
  // Meaningful only after finish(), since the thread writes the value without a lock.
  std::chrono::steady_clock::time_point ended() const { return ended_; }

  // Atomic because the test sets it while the waiting thread reads it.
  std::atomic<bool> cancel{false};

 private:
  // Shared ownership keeps the client alive for as long as the thread may use it.
  std::shared_ptr<AuthClient> client_;
  std::optional<Result<AccountInfo, std::string>> result_;
  std::chrono::steady_clock::time_point ended_;
  std::thread thread_;
};

// The rest is appended as it stands, so it must start with "&" and already be encoded: "&code=abc"
// gives /callback?state=S&code=abc for a state S.
std::string callback(const PendingGoogleSignIn& p, const std::string& rest) {
  return "GET /callback?state=" + form_encode(p.state) + rest + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class GoogleSignIn : public ::testing::Test {
 protected:
  // Releases a held exchange before the members are destroyed, whichever way the test ended.
  ~GoogleSignIn() override { gate.open(); }
  void SetUp() override { ASSERT_TRUE(fake.cloud().running()) << fake.cloud().start_error(); }

  std::shared_ptr<AuthClient> client() {
    AccountTestHooks hooks = testing::hooks_for(fake, store);
    // The page Google returns to is served by the same fake, so a browser can follow the whole
    // redirect chain locally.
    hooks.settings.site_base_url = fake.cloud().local_url();
    return load_session_for_tests(std::move(hooks));
  }
  PendingGoogleSignIn pending(AuthClient& c) {
    auto p = build_google_auth_url(c);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(p.ok()) << (p ? "" : p.error());
    return std::move(p).value();
  }
  std::size_t pkce_requests() const {
    std::size_t n = 0;
    for (auto& r : fake.cloud().requests()) n += r.target == kPkceTarget ? 1 : 0;
    return n;
  }
  // A code the fake issued for this sign-in's challenge, taken from the
  // authorize answer without following it.
  std::string code_for(const PendingGoogleSignIn& p) {
    // A redirect limit of 0 stops at the 302, so the listener is never visited and the code stays
    // unused.
    auto visit = testing::browse(p.authorize_url, 0);
    EXPECT_EQ(visit.status, 302);
    for (auto& [k, v] : visit.headers) {
      if (k == "location") {
        auto url = normalize_url(v);
        if (url) return find_query_param(*url, "code").value_or("");
      }
    }
    // The empty string lets the caller go on, but the test is already marked as failed.
    ADD_FAILURE() << "no code";
    return {};
  }
  bool session_stored() const { return store->get(kCredentialService, kSessionEntry).has_value(); }

  // Starts shut, so a test that expects an exchange to complete must open it. Declared before fake
  // because the service's callback uses it until the service is destroyed.
  testing::RequestGate gate{kPkceTarget};
  FakeAuth fake{std::string(testing::kTestPublishableKey), [this] {
                  testing::FakeCloud::Options o;
                  o.check_request = [this](const testing::RecordedRequest& r) { return gate.hold(r); };
                  return o;
                }()};
  std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>();
};

// Move-only, so that one sign-in, with its listener and verifier, cannot be handed to two waits.
static_assert(!std::is_copy_constructible_v<PendingGoogleSignIn> && std::is_move_constructible_v<PendingGoogleSignIn>);

TEST(GoogleChallenge, Rfc7636Example) {
  // A known pair from the standard: the challenge is the SHA-256 of the verifier in base64url
  // without padding, 32 bytes giving 43 characters.
  EXPECT_EQ(google_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(GoogleSignIn, AuthorizeUrlOrderEncodingAndListener) {
  gate.open();
  auto c = client();
  PendingGoogleSignIn a = pending(*c);
  PendingGoogleSignIn b = pending(*c);
  // The alphabet leaves out "+", "/" and "=", which is why the state can stand unescaped in the
  // return URL below.
  const std::regex b64url("^[A-Za-z0-9_-]+$");
  for (const PendingGoogleSignIn* p : {&a, &b}) {
    // 43 characters are 32 bytes in unpadded base64url; the state's 32 characters are 24 bytes.
    EXPECT_EQ(p->verifier.size(), 43u);
    EXPECT_EQ(p->state.size(), 32u);
    EXPECT_TRUE(std::regex_match(p->verifier, b64url)) << p->verifier;
    EXPECT_TRUE(std::regex_match(p->state, b64url)) << p->state;
    const std::string return_url = fake.cloud().local_url() + "/connect/lumetra/google?port=" +
                                   std::to_string(p->listener.port()) + "&state=" + p->state;
    // The return URL is encoded as a whole. Otherwise its own "&state=" would end redirect_to and
    // become a parameter of the authorize URL.
    EXPECT_EQ(p->authorize_url, fake.origin() + "/auth/v1/authorize?provider=google&redirect_to=" +
                                    form_encode(return_url) +
                                    "&code_challenge=" + google_code_challenge(p->verifier) +
                                    "&code_challenge_method=s256");
    // The listener takes connections on 127.0.0.1 at that port.
    ASSERT_TRUE(p->listener.is_open());
    // 12 is the length of "redirect_to=". The text taken runs on to the end of the authorize URL,
    // which does no harm because port comes before the extra parameters.
    auto inner = normalize_url(form_decode(p->authorize_url.substr(p->authorize_url.find("redirect_to=") + 12)));
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(find_query_param(*inner, "port"), std::to_string(p->listener.port()));
    // No wait is running yet, so this shows that the port accepts connections as soon as the URL
    // is built.
    EXPECT_TRUE(testing::raw_visit(p->listener.port(), {}, 1ms).connected);
  }
  // Both sign-ins are pending at once and must not share a secret or a port, or a callback for one
  // could complete the other.
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.listener.port(), b.listener.port());
}

TEST_F(GoogleSignIn, EmptySettingsGiveTheTransportTextWithoutAListener) {
  // The first pass empties only the site address and the second only the auth address: either one
  // missing is enough to fail.
  for (int which = 0; which < 2; ++which) {
    AccountTestHooks hooks = testing::hooks_for(fake, store);
    hooks.settings.site_base_url = which == 0 ? "" : fake.cloud().local_url();
    if (which == 1) hooks.settings.auth_base_url.clear();
    auto c = load_session_for_tests(std::move(hooks));
    auto p = build_google_auth_url(*c);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), kAuthTransportFailure);
  }
  gate.open();
}

TEST_F(GoogleSignIn, WholeFlowThroughTheBrowser) {
  gate.open();
  fake.set_google_email("ann@example.com");
  auto c = client();
  PendingGoogleSignIn p = pending(*c);
  // These three are copied now because p is moved into the wait below.
  const std::string authorize = p.authorize_url;
  const std::uint16_t port = p.listener.port();
  const std::string challenge = google_code_challenge(p.verifier);
  // Must be running before the visit: browse() returns only after the last hop, and it is the wait
  // that answers that hop.
  WaitRun run(c, std::move(p));
  auto visit = testing::browse(authorize);
  ASSERT_FALSE(visit.error) << *visit.error;
  EXPECT_EQ(visit.status, 200);
  EXPECT_NE(visit.body.find("<h1>You're signed in</h1>"), std::string::npos);
  // Three hops: the authorize address, the site's return page, then the loopback callback.
  ASSERT_EQ(visit.chain.size(), 3u);
  EXPECT_EQ(visit.chain[0], authorize);
  EXPECT_EQ(visit.chain[1].rfind(fake.cloud().local_url() + "/connect/lumetra/google?port=", 0), 0u);
  EXPECT_EQ(visit.chain[2].rfind("http://127.0.0.1:" + std::to_string(port) + "/callback?state=", 0), 0u);

  auto& result = run.finish();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (AccountInfo{FakeAuth::user_id_for("ann@example.com"), "ann@example.com"}));
  EXPECT_EQ(current_account(*c), *result);
  EXPECT_TRUE(session_stored());
  // The service saw the challenge and its method, and the verifier checked out.
  bool saw_authorize = false;
  for (auto& r : fake.cloud().requests()) {
    if (r.path == "/auth/v1/authorize") {
      saw_authorize = true;
      EXPECT_EQ(r.query_value("code_challenge"), challenge);
      EXPECT_EQ(r.query_value("code_challenge_method"), "s256");
    }
  }
  EXPECT_TRUE(saw_authorize);
  EXPECT_EQ(pkce_requests(), 1u);
  // The listener is closed once the wait has ended, so a late visit finds nothing on the port.
  EXPECT_FALSE(testing::raw_visit(port, {}, 1ms).connected);
}

TEST_F(GoogleSignIn, RefusalsAndFailedExchanges) {
  gate.open();
  auto c = client();
  // One used code, for the row that sends it again.
  PendingGoogleSignIn first = pending(*c);
  // Taken before first is moved into the wait. The block below signs in with this code, which uses
  // it up for the last row.
  const std::string used_code = code_for(first);
  {
    const std::uint16_t port = first.listener.port();
    const std::string request = callback(first, "&code=" + used_code);
    WaitRun run(c, std::move(first));
    EXPECT_EQ(testing::raw_visit(port, {{request}}).received.substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_TRUE(run.finish().ok());
  }
  // Clears the session left by that sign-in; without this, session_stored() would be true in each
  // row below.
  ASSERT_TRUE(store_session(*c, std::nullopt) == std::nullopt);

  struct Row {
    std::string name;
    std::function<std::string(const PendingGoogleSignIn&)> query;  // after the state; empty: the browser at Google
    std::string message;
    bool token_request;
  };
  // An error parameter wins over a code, and access_denied has a text of its own. With neither an
  // error nor a code the callback is incomplete. Only the last two rows get as far as the token
  // request, where the service turns the code down.
  const Row rows[] = {
      {"refused at Google", {}, std::string(kGoogleRefused), false},
      {"another error", [](auto&) { return std::string("&error=server_error"); }, std::string(kGoogleDidNotFinish),
       false},
      {"error with a code", [](auto&) { return std::string("&code=abc&error=access_denied"); },
       std::string(kGoogleRefused), false},
      {"no code", [](auto&) { return std::string("&other=1"); }, std::string(kGoogleIncomplete), false},
      {"wrong verifier",
       [&](const PendingGoogleSignIn&) {
         // A second sign-in with its own challenge. Its code goes out with the state of p, so the
         // state matches but the verifier of p does not fit the code.
         PendingGoogleSignIn other = pending(*c);
         return "&code=" + code_for(other);
       },
       std::string(kExpired), true},
      {"code used twice", [&](auto&) { return "&code=" + used_code; }, std::string(kExpired), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty query function means the browser row, where the fake refuses. It must be set before
    // row.query runs, because the wrong verifier row needs the fake to issue a code.
    fake.refuse_google(!row.query);
    PendingGoogleSignIn p = pending(*c);
    const std::uint16_t port = p.listener.port();
    const std::string authorize = p.authorize_url;
    const std::string request = row.query ? callback(p, row.query(p)) : std::string();
    const std::size_t tokens_before = pkce_requests();
    WaitRun run(c, std::move(p));
    std::string page;
    if (row.query) {
      auto visit = testing::raw_visit(port, {{request}});
      EXPECT_TRUE(visit.closed);
      // 17 characters are the whole status line with its line end. A failed sign-in still answers
      // 200, as the page itself carries the message.
      EXPECT_EQ(visit.received.substr(0, 17), "HTTP/1.1 200 OK\r\n");
      page = visit.received;
    } else {
      auto visit = testing::browse(authorize);
      EXPECT_EQ(visit.status, 200);
      page = visit.body;
    }
    EXPECT_NE(page.find("<h1>Sign-in did not finish</h1>"), std::string::npos);
    // The page holds the escaped message while the result below holds it unescaped.
    EXPECT_NE(page.find("<p>" + escape_html(row.message) + "</p>"), std::string::npos);
    auto& result = run.finish();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.message);
    // The count grows over the whole test, so each row looks at the difference.
    EXPECT_EQ(pkce_requests() - tokens_before, row.token_request ? 1u : 0u);
    EXPECT_FALSE(session_stored());
  }
  fake.refuse_google(false);
}

// Requests that must not end the wait, and the ways a raw client can behave.
TEST_F(GoogleSignIn, RawRequestsOnTheListener) {
  gate.open();
  auto c = client();
  // Only Refused ends the wait. After the other three the listener must still take the right
  // callback.
  enum class Expect { Page404, Page400, Refused, NoAnswer };
  struct Row {
    std::string name;
    std::function<std::vector<RawPiece>(const PendingGoogleSignIn&)> pieces;
    Expect expect;
    // How long the wait lets one connection take to send its request line. It is short so that
    // silent clients do not slow the test.
    std::chrono::milliseconds read_time = 300ms;
  };
  // The padding goes last in its row, so state and error are already in the part that is read
  // before it. That request has no line end and is still answered.
  const std::string pad(9000, 'x');
  // The path is compared as sent: "%63" decodes to "c", yet "/%63allback" gets a 404. Many rows
  // stop after the request line and are still answered, so headers and the blank line are not
  // needed.
  const Row rows[] = {
      {"site icon", [](auto&) { return std::vector<RawPiece>{{"GET /favicon.ico HTTP/1.1\r\n\r\n"}}; },
       Expect::Page404},
      {"encoded path", [](auto& p) { return std::vector<RawPiece>{{"GET /%63allback?state=" + p.state + " HTTP/1.1\r\n"}}; },
       Expect::Page404},
      {"trailing slash", [](auto& p) { return std::vector<RawPiece>{{"GET /callback/?state=" + p.state + " HTTP/1.1\r\n"}}; },
       Expect::Page404},
      {"another host in the path",
       [](auto& p) { return std::vector<RawPiece>{{"GET //evil.example/callback?state=" + p.state + " HTTP/1.1\r\n"}}; },
       Expect::Page404},
      {"stale state", [](auto&) { return std::vector<RawPiece>{{"GET /callback?state=old&code=x HTTP/1.1\r\n"}}; },
       Expect::Page400},
      {"no state", [](auto&) { return std::vector<RawPiece>{{"GET /callback?code=x HTTP/1.1\r\n"}}; },
       Expect::Page400},
      {"split line",
       [](auto& p) {
         // 20 characters are "GET /callback?state=", so the state itself arrives 100 ms later. The
         // row allows 3000 ms of reading to leave ample room for that pause.
         const std::string line = callback(p, "&error=access_denied");
         return std::vector<RawPiece>{{line.substr(0, 20)}, {line.substr(20), 100ms}};
       },
       Expect::Refused, 3000ms},
      {"long line without a line end",
       [&](auto& p) { return std::vector<RawPiece>{{"GET /callback?state=" + p.state + "&error=access_denied&pad=" + pad}}; },
       Expect::Refused},
      {"any method", [](auto& p) { return std::vector<RawPiece>{{"POST /callback?state=" + p.state + "&error=access_denied HTTP/1.1\n"}}; },
       Expect::Refused},
      {"sends nothing", [](auto&) { return std::vector<RawPiece>{}; }, Expect::NoAnswer},
      {"part of a line only", [](auto&) { return std::vector<RawPiece>{{"GET /callback"}}; }, Expect::NoAnswer},
      {"no second word", [](auto&) { return std::vector<RawPiece>{{"GET\r\n"}}; }, Expect::NoAnswer},
      {"absolute form",
       [](auto& p) {
         return std::vector<RawPiece>{{"GET http://127.0.0.1/callback?state=" + p.state + "&error=access_denied HTTP/1.1\r\n"}};
       },
       Expect::NoAnswer},
      {"asterisk", [](auto&) { return std::vector<RawPiece>{{"OPTIONS * HTTP/1.1\r\n"}}; }, Expect::NoAnswer},
      {"binary", [](auto&) { return std::vector<RawPiece>{{std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 12)}}; },
       Expect::NoAnswer},
      {"invalid UTF-8 in the target",
       [](auto& p) { return std::vector<RawPiece>{{"GET /callback\xff\xfe?state=" + p.state + " HTTP/1.1\r\n"}}; },
       Expect::NoAnswer},
      {"bad authority", [](auto&) { return std::vector<RawPiece>{{"GET /callback:x@[ HTTP/1.1\r\n"}}; },
       Expect::NoAnswer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PendingGoogleSignIn p = pending(*c);
    const std::uint16_t port = p.listener.port();
    // The pieces and the finishing request need the state of p, so both are built before it is
    // moved.
    const auto pieces = row.pieces(p);
    const std::string finish = callback(p, "&error=access_denied");
    WaitRun run(c, std::move(p), GoogleWaitLimits{60s, row.read_time});
    auto visit = testing::raw_visit(port, pieces);
    EXPECT_TRUE(visit.closed);
    switch (row.expect) {
      case Expect::Page404:
        EXPECT_EQ(visit.received, loopback_response(404, "Not found", ""));
        break;
      case Expect::Page400:
        EXPECT_EQ(visit.received, loopback_response(400, "This sign-in link is out of date",
                                                    "Close this tab, then sign in again in Orvek Lumetra."));
        break;
      case Expect::Refused:
        EXPECT_EQ(visit.received, loopback_response(200, "Sign-in did not finish", kGoogleRefused));
        break;
      case Expect::NoAnswer:
        EXPECT_EQ(visit.received, "");
        break;
    }
    // A refused row has already ended its wait, so a second visit would get no answer.
    if (row.expect != Expect::Refused) {
      // The wait went on: the right request still ends it.
      auto last = testing::raw_visit(port, {{finish}});
      EXPECT_EQ(last.received.substr(0, 15), "HTTP/1.1 200 OK");
    }
    auto& result = run.finish();
    ASSERT_FALSE(result.ok());
    // Holds for all rows: either the row's own request or the finishing one carried access_denied.
    EXPECT_EQ(result.error(), kGoogleRefused);
  }
}

TEST_F(GoogleSignIn, StaleStateThenTheRightRequestSignsIn) {
  gate.open();
  auto c = client();
  PendingGoogleSignIn p = pending(*c);
  const std::uint16_t port = p.listener.port();
  const std::string good = callback(p, "&code=" + code_for(p));
  WaitRun run(c, std::move(p), GoogleWaitLimits{60s, 300ms});
  EXPECT_EQ(testing::raw_visit(port, {{"GET /callback?state=from-an-old-tab&code=x HTTP/1.1\r\n"}}).received.substr(0, 16),
            "HTTP/1.1 400 Bad");
  // A code that comes with the wrong state is never sent to the service.
  EXPECT_EQ(pkce_requests(), 0u);
  auto visit = testing::raw_visit(port, {{good}});
  EXPECT_EQ(visit.received, loopback_response(200, "You're signed in", "You can close this tab and go back to Orvek Lumetra."));
  ASSERT_TRUE(run.finish().ok());
  EXPECT_TRUE(session_stored());
}

// The gate stays shut at first here, so the exchange is still open when the connection is reset.
TEST_F(GoogleSignIn, BrowserGoneBeforeTheAnswer) {
  auto c = client();
  PendingGoogleSignIn p = pending(*c);
  const std::uint16_t port = p.listener.port();
  const std::string good = callback(p, "&code=" + code_for(p));
  WaitRun run(c, std::move(p));
  // The exchange is held at the service while the browser resets the connection.
  testing::raw_visit(port, {{good}}, 0ms, true);
  // The two requests are the authorize visit made by code_for() and the exchange. Opening the gate
  // before the second arrived would lose the intended order.
  ASSERT_TRUE(fake.cloud().wait_for_requests(2, 20s));
  gate.open();
  auto& result = run.finish();
  // The sign-in counts even though its page could not be delivered.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(session_stored());
}

TEST_F(GoogleSignIn, CancelAndTimeOut) {
  gate.open();
  auto c = client();
  {
    PendingGoogleSignIn p = pending(*c);
    const std::uint16_t port = p.listener.port();
    WaitRun run(c, std::move(p));
    // An answered visit shows that the wait has entered its loop, so the time measured next is the
    // reaction to cancel and not thread start-up.
    ASSERT_TRUE(testing::raw_visit(port, {{"GET /favicon.ico HTTP/1.1\r\n"}}).closed);  // the wait is running
    const auto set = std::chrono::steady_clock::now();
    run.cancel = true;
    auto& result = run.finish();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kGoogleCancelled);
    EXPECT_LT(run.ended() - set, 500ms);  // loose: the pause is 100 ms
    EXPECT_FALSE(testing::raw_visit(port, {}, 1ms).connected);
  }
  {
    PendingGoogleSignIn p = pending(*c);
    // The 200 ms limit covers the whole wait and must end it with no client connecting, although a
    // single read could take 3 s.
    WaitRun run(c, std::move(p), GoogleWaitLimits{200ms, 3s});
    auto& result = run.finish();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kGoogleTimedOut);
  }
}

TEST(GooglePage, StatusLineHeadersAndLength) {
  struct Row {
    std::uint16_t status;
    const char* line;
  };
  for (const Row row : {Row{200, "HTTP/1.1 200 OK"}, Row{400, "HTTP/1.1 400 Bad Request"},
                        Row{404, "HTTP/1.1 404 Not Found"}}) {
    const std::string answer = loopback_response(row.status, "T", "M");
    // The first blank line ends the headers; its four characters are skipped to reach the page.
    const std::size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string page = answer.substr(head_end + 4);
    // The header block is compared as one string, so names, order and line ends all count. The
    // length comes from the page actually sent, because a wrong content-length would cut the page
    // or leave the browser waiting.
    EXPECT_EQ(answer.substr(0, head_end + 4),
              std::string(row.line) +
                  "\r\n"
                  "content-type: text/html; charset=utf-8\r\n"
                  "cache-control: no-store\r\n"
                  "referrer-policy: no-referrer\r\n"
                  "content-security-policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
                  "content-length: " +
                  std::to_string(page.size()) + "\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(page, loopback_page("T", "M"));
  }
}

TEST(GooglePage, ContentTitleEscapingAndNoOutsideResources) {
  const std::string page = loopback_page("You're signed in", "a <script>alert(1)</script> & \"b\"");
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>You're signed in \u00b7 Orvek Lumetra</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>You're signed in</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>a &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;b&quot;</p>"), std::string::npos);
  // Together with the escaped text above, this shows that the message cannot add a tag; the next
  // check shows that it is escaped once, not twice.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("&amp;amp;"), std::string::npos);
  // None of these may occur, so the page loads nothing from elsewhere, in line with the content
  // security policy in the response headers.
  for (const char* word : {"src", "href", "url("}) EXPECT_EQ(page.find(word), std::string::npos) << word;
  for (const char* colour : {"#fafafa", "#fff", "#09090b", "#71717a", "#e4e4e7", "#111113", "#a1a1aa", "#27272a",
                             "prefers-color-scheme: dark", "content=\"light dark\"",
                             "width=device-width, initial-scale=1", "<meta charset=\"utf-8\">"}) {
    EXPECT_NE(page.find(colour), std::string::npos) << colour;
  }
  const std::size_t svg = page.find("<svg");
  ASSERT_NE(svg, std::string::npos);
  EXPECT_LT(svg, page.find("<h1>"));
  EXPECT_LT(page.find("<h1>"), page.find("<p>"));
  // Cuts out just the opening tag, up to its first ">", so a match elsewhere in the page does not
  // count.
  const std::string svg_tag = page.substr(svg, page.find('>', svg) - svg);
  EXPECT_NE(svg_tag.find("aria-hidden=\"true\""), std::string::npos);
  EXPECT_NE(svg_tag.find("currentColor"), std::string::npos);
}

TEST(GoogleHelpers, EscapeHtml) {
  // Escaping is not idempotent: "&amp;" becomes "&amp;amp;", so text must pass through it once
  // only. The apostrophe is left alone, which suits element text and double-quoted attributes but
  // not single-quoted ones.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""}, {"plain", "plain"}, {"&", "&amp;"}, {"&amp;", "&amp;amp;"}, {"<b>", "&lt;b&gt;"},
      {"\"q\"", "&quot;q&quot;"}, {"'", "'"}, {"\u00e9<", "\u00e9&lt;"},
  };
  for (auto& [in, out] : rows) EXPECT_EQ(escape_html(in), out) << in;
}

TEST(GoogleHelpers, FindQueryParam) {
  struct Row {
    std::string query;
    std::string key;
    std::optional<std::string> value;
  };
  // The first match wins and keys are case-sensitive. A bad escape stays as typed, and a pair is
  // split at its first "=", so "code=x=y" gives "x=y". A key with no value gives an empty string,
  // which differs from a missing key.
  const Row rows[] = {
      {"code=a+b", "code", "a b"},
      {"code=a%20b", "code", "a b"},
      {"code=%2B", "code", "+"},
      {"code=%zz", "code", "%zz"},
      {"code=%", "code", "%"},
      {"code=1&code=2", "code", "1"},
      {"state=s", "code", std::nullopt},
      {"Code=1", "code", std::nullopt},
      {"co%64e=1", "code", "1"},  // the decoded key counts
      {"code", "code", ""},
      {"code=", "code", ""},
      {"a=1&&code=x=y", "code", "x=y"},
      {"", "code", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(find_query_param(std::string_view(row.query), row.key), row.value);
    // The URL parser refuses bad escapes: such a callback is closed unanswered.
    auto url = normalize_url("http://127.0.0.1/callback?" + row.query);
    if (url.ok()) {
      EXPECT_EQ(find_query_param(*url, row.key), row.value);
    }
  }
  // A URL with no query at all must give no value, just as an empty query does.
  auto bare = normalize_url("http://127.0.0.1/callback");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(find_query_param(*bare, "code"), std::nullopt);
}

}  // namespace
}  // namespace orvek
