/*
 * Checks how a request to the service is sent, retried, waited for and cancelled, from single
 * helper functions up to whole retry loops against a local fake server. The loop tests script the
 * fake's replies in order, run send_with_retry and compare the countdowns reported on the way with
 * the answer that comes back. Waits are counted in units, which the tests shrink to milliseconds.
 * Requests run on threads of their own that a cancel leaves behind, so a test that abandons one
 * must release the fake's stalled replies and then wait for the threads to finish.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>

#include "tests/engine/cloud_test_util.h"

namespace orvek {
namespace {

using namespace cloud_test;
using testing::FakeCloud;
using testing::Reply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The braces stand for one path segment, here the r1 that the requests below ask for.
const std::string kPollPath = "/api/v1/quorel/requests/{}";

// Builds an answer by hand, so that the status mapping can be tested without a server. An empty
// body text leaves the body as a new ApiResponse has it, and a mistyped JSON body in a table row
// fails the test instead of passing as an empty one.
ApiResponse response(std::uint16_t status, std::string_view body, std::optional<std::uint64_t> retry_after = {}) {
  ApiResponse r;
  r.status = status;
  r.retry_after = retry_after;
  if (!body.empty()) {
    auto parsed = json::parse(body);
    EXPECT_TRUE(parsed.ok()) << body;
    if (parsed.ok()) r.body = std::move(*parsed);
  }
  return r;
}

TEST(RetryAfter, Parsing) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  };
  // Blanks and tabs around the number, one plus sign and leading zeros are accepted. The largest
  // 64-bit value still parses, and one more gives no value instead of wrapping to 0. The date form
  // gives no value either, so the caller falls back to its own default wait.
  const Case cases[] = {
      {"5", 5},
      {" 7 ", 7},
      {"\t9\t", 9},
      {"+3", 3},
      {"0", 0},
      {"0012", 12},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\x01", std::nullopt},
      {"5\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_retry_after(c.value), c.seconds) << "'" << c.value << "'";
  }
}

TEST(RetryWaits, BackoffAndScaling) {
  std::vector<double> waits;
  for (std::uint64_t n = 0; n < 8; ++n) waits.push_back(retry_backoff_units(n));
  // The wait doubles with each failure, and the sixth would be 32, which the cap cuts to 30.
  EXPECT_THAT(waits, ElementsAre(1, 2, 4, 8, 16, 30, 30, 30));
  // Doubling once per failure would overflow long before this count, so the cap has to hold here
  // too.
  EXPECT_EQ(retry_backoff_units(std::numeric_limits<std::uint64_t>::max()), 30);
  EXPECT_EQ(scale_wait_unit(std::chrono::seconds(1), 2.5), std::chrono::milliseconds(2500));
  EXPECT_EQ(scale_wait_unit(std::chrono::milliseconds(10), 0.25), std::chrono::microseconds(2500));
  // Factors without a usable product are given fixed results: negative and NaN mean no wait, and
  // infinity means the longest one. Converting such a double straight to an integer count would be
  // undefined when it does not fit.
  EXPECT_EQ(scale_wait_unit(std::chrono::seconds(1), -1.0), std::chrono::nanoseconds(0));
  EXPECT_EQ(scale_wait_unit(std::chrono::seconds(1), std::nan("")), std::chrono::nanoseconds(0));
  EXPECT_EQ(scale_wait_unit(std::chrono::seconds(1), std::numeric_limits<double>::infinity()),
            std::chrono::nanoseconds::max());
}

TEST(MapApiStatus, StatusTable) {
  using Kind = ApiVerdict::Kind;
  const std::string sign_in = "Orvek AI did not accept your sign-in or API key. Sign in again";
  const std::string wallet = "the Orvek AI wallet has insufficient credit. Top it up, then try again";
  struct Case {
    std::uint16_t status;
    const char* body;
    std::optional<std::uint64_t> retry_after;
    Kind kind;
    std::string text;  // the error's message for Fail, the countdown message otherwise
    double wait = 0;
  };
  // The error code is looked at as well as the status: INSUFFICIENT_CREDITS fails even with a 503,
  // and IN_PROGRESS waits even with a 202, but a 403 stays a sign-in failure whatever its code.
  // Retry-After is kept within limits, 2 to 15 units for IN_PROGRESS and 5 to 60 for a 429, with 5
  // and 15 when it is absent. BILLING_PENDING ignores it and waits 20. Codes match by exact case,
  // and an empty message inside the error object is not replaced by the top-level one.
  const Case cases[] = {
      {401, "", {}, Kind::Fail, sign_in},
      {403, R"({"error":{"code":"BILLING_PENDING"}})", {}, Kind::Fail, sign_in},
      {402, "", {}, Kind::Fail, wallet},
      {400, R"({"error":{"code":"INSUFFICIENT_CREDITS","message":"x"}})", {}, Kind::Fail, wallet},
      {503, R"({"error":{"code":"INSUFFICIENT_CREDITS"}})", {}, Kind::Fail, wallet},
      {409, R"({"error":{"code":"BILLING_PENDING"}})", 3, Kind::RetryAfter,
       "Your previous transcription is still being billed.", 20},
      {503, R"({"error":{"code":"IN_PROGRESS"}})", 40, Kind::RetryAfter, "Orvek AI is still working on it.", 15},
      {503, R"({"error":{"code":"IN_PROGRESS"}})", {}, Kind::RetryAfter, "Orvek AI is still working on it.", 5},
      {202, R"({"error":{"code":"IN_PROGRESS"}})", 1, Kind::RetryAfter, "Orvek AI is still working on it.", 2},
      {503, R"({"error":{"code":"in_progress"}})", {}, Kind::Retry, "Orvek AI is not answering."},
      {429, R"({"error":{"message":"slow down"}})", 2, Kind::RetryAfter, "Waiting: slow down", 5},
      {429, "", 600, Kind::RetryAfter, "Waiting: API error 429", 60},
      {429, "", 30, Kind::RetryAfter, "Waiting: API error 429", 30},
      {429, "", {}, Kind::RetryAfter, "Waiting: API error 429", 15},
      {404, "", {}, Kind::Fail, "API error 404"},
      {400, R"({"error":{"message":""},"message":"top"})", {}, Kind::Fail, "API error 400"},
      {400, R"({"message":"top"})", {}, Kind::Fail, "top"},
      {422, R"({"error":{"code":5,"message":"bad field"}})", {}, Kind::Fail, "bad field"},
      {302, "", {}, Kind::Fail, "API error 302"},
      {500, "", {}, Kind::Retry, "Orvek AI is not answering."},
      {504, R"({"message":"x"})", 9, Kind::Retry, "Orvek AI is not answering."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const ApiVerdict verdict = map_api_status(response(c.status, c.body, c.retry_after));
    // Fatal, because the kind decides which of the verdict's fields may be read below.
    ASSERT_EQ(verdict.kind, c.kind);
    if (c.kind == Kind::Fail) {
      ASSERT_TRUE(verdict.error);
      EXPECT_EQ(*verdict.error, EngineError::transcription_failed(c.text));
    } else {
      EXPECT_EQ(verdict.message, c.text);
      // A plain Retry carries no wait worth checking, since the loop takes that one from its own
      // back-off.
      if (c.kind == Kind::RetryAfter) {
        EXPECT_EQ(verdict.wait_units, c.wait);
      }
    }
  }
}

TEST(WaitWithCountdown, OneReportPerChange) {
  CloudConfig config = default_cloud_config(nullptr);
  // The countdown sends no request, so nothing has to listen at this address.
  config.base_url = "http://127.0.0.1:1";
  config.api_key = "key";
  CloudTestOptions options;
  // Two units last 400 ms, which normally leaves time for a wake inside the second one.
  options.wait_unit = 200ms;
  auto client = make_cloud_client_for_tests(config, options);
  ASSERT_TRUE(client.ok());
  ProgressLog log;
  ProgressContext context{log.fn(), std::make_shared<std::atomic<bool>>(false)};
  ASSERT_TRUE(wait_with_countdown(*client, context, 0.35, "Checking the upload.", 2).ok());
  const auto reports = log.reports();
  // The second unit's report needs a wake inside it: a loaded machine may
  // sleep past it, and the countdown then ends at its first report.
  ASSERT_TRUE(reports.size() == 1 || reports.size() == 2) << reports.size();
  EXPECT_EQ(reports.front().message, "Checking the upload. Trying again in 2 s");
  if (reports.size() == 2) {
    EXPECT_EQ(reports.back().message, "Checking the upload. Trying again in 1 s");
  }
  // The last unit alone: its one report comes before any wait.
  ASSERT_TRUE(wait_with_countdown(*client, context, 0.35, "Checking the upload.", 1).ok());
  const auto more = log.reports();
  // The log keeps the earlier reports, so the one-unit wait must add exactly one to them.
  ASSERT_EQ(more.size(), reports.size() + 1);
  EXPECT_EQ(more.back().message, "Checking the upload. Trying again in 1 s");
  // Waiting leaves the progress where it was and offers no time estimate, as the length of the
  // whole job is unknown while the service holds it up.
  for (const Progress& p : more) {
    EXPECT_EQ(p.progress, 0.35);
    EXPECT_EQ(p.phase, JobPhase::Waiting);
    EXPECT_FALSE(p.eta_seconds);
    EXPECT_TRUE(p.resumable);
    EXPECT_FALSE(p.started);
  }
  // A set flag ends it before any wait.
  context.cancel->store(true);
  // A hundred units would be 20 s here.
  auto cancelled = wait_with_countdown(*client, context, 0.0, "x", 100);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

// Gives each test a fresh fake server, a cancel flag, a progress log and two clients that differ
// in their timeout. The flag is shared with the running loop, so a test may set it from a callback
// or another thread. The clients are declared after the fake and so are destroyed before it.
class CloudRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a server that did not start.
    ASSERT_TRUE(fake.running()) << fake.start_error();
    CloudConfig config = key_config(fake);
    config.timeout = 20s;
    client = client_for(fake, config, 10ms);
    config.timeout = 1s;  // ends a stalled body soon
    quick = client_for(fake, config, 10ms);
    ASSERT_TRUE(client && quick);
  }

  // Passes a function that builds the request, not a finished request, so that the loop can make a
  // new one for each attempt. The 0.5 is the progress that the countdown reports must repeat.
  EngineResult<ApiResponse> poll(ProgressContext context, bool short_timeout = false) {
    return send_with_retry(short_timeout ? *quick : *client, context, 0.5, [](const CloudClient& c) {
      return build_get_request(c, c.speech_url("/requests/r1"));
    });
  }

  ProgressLog log;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  FakeCloud fake;
  std::unique_ptr<CloudClient> client;
  std::unique_ptr<CloudClient> quick;
};

// Each scenario: what the fake answers in turn, the countdowns the user sees
// (message and first number, in wait units) and the answer the loop returns.
TEST_F(CloudRetry, Scenarios) {
  const std::string no_connection = "No connection to Orvek AI.";
  const std::string not_answering = "Orvek AI is not answering.";
  const std::string billing = "Your previous transcription is still being billed.";
  const std::string working = "Orvek AI is still working on it.";
  const std::string ok_body = R"({"data":{"status":"done"}})";
  struct Scenario {
    const char* name;
    std::vector<Reply> replies;
    std::vector<Countdown> countdowns;
    std::uint16_t status;  // of the answer returned
    // The answer is expected to carry a JSON null instead of a parsed body.
    bool null_body = false;
    // Uses the client with the 1 s timeout, so that a stalled body ends soon.
    bool short_timeout = false;
  };
  // Transport failures and 5xx answers share one back-off: three dropped connections wait 1, 2 and
  // 4 units, and the 500 after them waits 8. Waits that the service asks for leave that back-off
  // alone, so a billing wait of 20 between two dropped connections is followed by 2, not 4. Final
  // answers such as 401 or 404 come back as they are, with no countdown, and the caller judges
  // them.
  const std::vector<Scenario> scenarios = {
      {"transport failures then 5xx",
       {Reply::close_without_answer(), Reply::close_without_answer(), Reply::close_without_answer(),
        Reply::json(500, "{}"), Reply::json(200, ok_body)},
       {{no_connection, 1}, {no_connection, 2}, {no_connection, 4}, {not_answering, 8}},
       200},
      {"billing pending keeps the back-off",
       {Reply::close_without_answer(), Reply::json(409, R"({"error":{"code":"BILLING_PENDING"}})"),
        Reply::close_without_answer(), Reply::json(200, ok_body)},
       {{no_connection, 1}, {billing, 20}, {no_connection, 2}},
       200},
      {"in progress with and without retry-after",
       {Reply::json(503, R"({"error":{"code":"IN_PROGRESS"}})").with_header("Retry-After", "40"),
        Reply::json(503, R"({"error":{"code":"IN_PROGRESS"}})"), Reply::json(200, ok_body)},
       {{working, 15}, {working, 5}},
       200},
      {"429 clamps retry-after",
       {Reply::json(429, R"({"error":{"message":"slow down"}})").with_header("Retry-After", "2"),
        Reply::json(429, "{}").with_header("Retry-After", "600"),
        Reply::json(429, "{}").with_header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
        Reply::json(200, ok_body)},
       {{"Waiting: slow down", 5}, {"Waiting: API error 429", 60}, {"Waiting: API error 429", 15}},
       200},
      {"dropped mid-body 5xx is retried",
       {Reply::json(500, R"({"message":"broken"})").drop_after(3), Reply::json(200, ok_body)},
       {{not_answering, 1}},
       200},
      {"stalled 2xx body arrives as null", {Reply::json(200, ok_body).stall_after(5)}, {}, 200, true, true},
      {"401 is final", {Reply::json(401, "{}")}, {}, 401},
      {"403 is final", {Reply::json(403, "{}")}, {}, 403},
      {"402 is final", {Reply::json(402, "{}")}, {}, 402},
      {"insufficient credits is final", {Reply::json(400, R"({"error":{"code":"INSUFFICIENT_CREDITS"}})")}, {}, 400},
      {"404 is returned at once", {Reply::json(404, R"({"message":"gone"})")}, {}, 404},
      {"html 502 then success", {Reply::text(502, "<html>bad gateway</html>"), Reply::json(200, ok_body)},
       {{not_answering, 1}}, 200},
  };
  // The fake counts requests over all scenarios, so the expected total has to grow along with it.
  std::size_t sent = 0;
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    ProgressLog scenario_log;
    scenario_log.split_at_requests(fake);
    fake.script("GET", kPollPath, s.replies);
    auto answer = poll(ProgressContext{scenario_log.fn(), cancel}, s.short_timeout);
    // Comes before the assertions, because a failed ASSERT leaves the test at once and would skip
    // it.
    fake.release_stalls();
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(answer->status, s.status);
    // A 2xx whose body never arrives in full is still an answer. It comes back with a null body
    // and is not retried, unlike the 5xx that was cut off.
    EXPECT_EQ(answer->body.is_null(), s.null_body);
    EXPECT_THAT(scenario_log.countdowns(), ElementsAreArray(s.countdowns));
    for (const Progress& p : scenario_log.reports()) EXPECT_EQ(p.progress, 0.5);
    sent += s.replies.size();
    // One request for each scripted reply: a higher total means a retry too many, a lower one
    // means the loop gave up early.
    EXPECT_EQ(fake.request_count(), sent);
  }
  // Every attempt was a fresh, authenticated request.
  for (const auto& r : fake.requests()) EXPECT_EQ(*r.header("x-api-key"), "test-key");
}

TEST_F(CloudRetry, CancelDuringCountdownIsNoticedQuickly) {
  CloudConfig config = key_config(fake);
  // A longer unit than the fixture's, so that sitting out the whole countdown would clearly take
  // longer than noticing the cancel.
  auto slow_unit = client_for(fake, config, 100ms);
  fake.script("GET", kPollPath, Reply::json(429, "{}").with_header("Retry-After", "60"));
  const auto start = std::chrono::steady_clock::now();
  ProgressContext context{[&](const Progress& p) {
                            // The report is logged before the flag is set, so the countdown that
                            // triggers the cancel is itself on record.
                            log.fn()(p);
                            cancel->store(true);  // on the first countdown report
                          },
                          cancel};
  auto answer = send_with_retry(*slow_unit, context, 0.0, [](const CloudClient& c) {
    return build_get_request(c, c.speech_url("/requests/r1"));
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().is_cancelled());
  EXPECT_EQ(log.countdowns(), (std::vector<Countdown>{{"Waiting: API error 429", 60}}));
  // 60 units would be 6 s; a quarter unit is 25 ms. The bound is loose.
  EXPECT_LT(took, 4s);
}

TEST_F(CloudRetry, CancelWhileARequestRunsAbandonsIt) {
  CloudConfig config = key_config(fake);
  // Long enough that the cancel, not the timeout, is what ends the wait.
  config.timeout = 60s;
  auto patient = client_for(fake, config, 10ms);
  fake.script("GET", kPollPath, Reply::json(200, "{}").stall_after(0));
  std::thread canceller([&] {
    // Waits until the fake is holding the reply, so the cancel falls while a request is really
    // running and not before it starts.
    if (fake.wait_for_stalls(1, 10s)) cancel->store(true);
  });
  auto answer = send_with_retry(*patient, ProgressContext{log.fn(), cancel}, 0.0, [](const CloudClient& c) {
    return build_get_request(c, c.speech_url("/requests/r1"));
  });
  // Joined before any ASSERT can return, since destroying a thread that is still joinable ends the
  // program.
  canceller.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().is_cancelled());
  // The request itself goes on until the server lets it end.
  EXPECT_GE(running_request_threads(), 1u);
  // The abandoned thread is stuck on the stalled reply, so it must be released first. Waiting for
  // it in the other order would run into the stall.
  fake.release_stalls();
  EXPECT_TRUE(request_threads_finish());
}

// An abandoned request thread outlives the client that started it and
// must hold its own share of everything it touches (checked by ASan).
TEST_F(CloudRetry, AbandonedRequestOutlivesItsClient) {
  fake.script("PUT", "/api/v1/quorel/jobs/{}/parts/{}", Reply::json(200, R"({"data":{}})").stall_after(2));
  auto doomed = client_for(fake, key_config(fake), 10ms);
  auto piece = std::make_shared<const std::string>(100000, 'p');
  std::thread canceller([&] {
    if (fake.wait_for_stalls(1, 10s)) cancel->store(true);
  });
  auto answer = send_with_retry(*doomed, ProgressContext{log.fn(), cancel}, 0.0, [piece](const CloudClient& c) {
    http::Request put("PUT", c.speech_url("/jobs/j1/parts/0"));
    put.set_header("content-type", "application/octet-stream");
    put.body = http::BytesBody{*piece, ""};
    return put;
  });
  canceller.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().is_cancelled());
  // The client and this test's hold on the piece go away while the request thread is still
  // stalled. Only then does the release let the thread carry on, so anything it had merely
  // borrowed from them would be gone by the time it is used.
  doomed.reset();
  piece.reset();
  fake.release_stalls();
  EXPECT_TRUE(request_threads_finish());
  // Read after the threads have finished. The whole piece arrived in a single request, and the
  // cancel caused no second attempt.
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].body.size(), 100000u);
}

TEST_F(CloudRetry, FailedSignInNeverReachesTheNetwork) {
  // The one scripted result is a failure, so there is no token to build a request with.
  auto tokens = std::make_shared<ScriptedTokens>(
      std::vector<Result<std::string, std::string>>{fail(std::string("you were signed out. Sign in again"))});
  CloudConfig config = default_cloud_config(tokens);
  config.base_url = kApiBase;
  auto signed_in = client_for(fake, config);
  ASSERT_TRUE(signed_in);
  auto answer = send_with_retry(*signed_in, ProgressContext{log.fn(), cancel}, 0.0, [](const CloudClient& c) {
    return build_get_request(c, c.speech_url("/requests/r1"));
  });
  ASSERT_TRUE(answer.ok());
  // The failed sign-in comes back as an answer shaped like the service's own 401 and not as an
  // error of the loop, so callers handle both in the same way. The body keeps the detailed reason,
  // while map_api_status replaces it with its fixed sign-in text.
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(json::to_compact(answer->body),
            R"({"error":{"code":"UNAUTHORIZED","message":"transcription failed: you are signed out: you were signed out. Sign in again"}})");
  EXPECT_EQ(*map_api_status(*answer).error,
            EngineError::transcription_failed("Orvek AI did not accept your sign-in or API key. Sign in again"));
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(log.countdowns().empty());
}

// A request thread that dies without an answer is a failure, not a cancel
// the user never asked for.
TEST(RequestThread, EndingWithoutAnAnswer) {
  CloudConfig config = default_cloud_config(nullptr);
  config.base_url = "http://127.0.0.1:1";
  config.api_key = "key";
  CloudTestOptions options;
  // Takes the place of the function that normally runs on the request thread. An exception that
  // left a thread would end the program, so it has to be caught there and turned into an outcome.
  options.thread_body = [](const http::Client&, const http::Request&) -> RequestOutcome {
    throw std::runtime_error("request thread test failure");
  };
  auto client = make_cloud_client_for_tests(config, options);
  ASSERT_TRUE(client.ok());
  auto outcome = run_request_thread(*client, http::Request("GET", "http://127.0.0.1:1/x"), [] { return false; });
  ASSERT_EQ(outcome.kind, RequestOutcome::Kind::Failed);
  EXPECT_EQ(*outcome.error, EngineError::transcription_failed("the request ended without an answer"));

  // The cancel check is true from the start, and that decides the outcome even though the thread
  // body throws here as well.
  auto cancelled = run_request_thread(*client, http::Request("GET", "http://127.0.0.1:1/x"), [] { return true; });
  EXPECT_EQ(cancelled.kind, RequestOutcome::Kind::Abandoned);

  ProgressContext context{nullptr, std::make_shared<std::atomic<bool>>(false)};
  // The loop returns a Failed outcome as its error and does not treat it as a lost connection. A
  // retry would only meet the same exception again.
  auto looped = send_with_retry(*client, context, 0.0, [](const CloudClient& c) {
    return build_get_request(c, "http://127.0.0.1:1/x");
  });
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().display(), "transcription failed: the request ended without an answer");
  EXPECT_TRUE(request_threads_finish());
}

// Calls the thread's function directly, with no thread and no retry loop, to see what a single
// request turns into.
TEST(RequestThread, BodyReadsAnswers) {
  FakeCloud fake;
  ASSERT_TRUE(fake.running());
  fake.script("GET", "/a", Reply::json(503, R"({"error":{"code":"X"}})").with_header("Retry-After", " +12 "));
  fake.script("GET", "/b", Reply::text(200, "not json"));
  fake.script("GET", "/c", Reply::json(200, R"({"a":1} trailing)"));
  auto made = http::make_client_for_tests({}, http::TestHooks{{}, {fake.connect_all_here()}});
  ASSERT_TRUE(made.ok());
  const std::string base = fake.local_url();
  auto a = request_thread_body(**made, http::Request("GET", base + "/a"));
  // A 503 counts as answered here, as this level only reports what came back and leaves the
  // meaning of the status to map_api_status.
  ASSERT_EQ(a.kind, RequestOutcome::Kind::Answered);
  EXPECT_EQ(a.response.status, 503);
  EXPECT_EQ(a.response.retry_after, 12u);
  EXPECT_EQ(json::to_compact(a.response.body), R"({"error":{"code":"X"}})");
  // The body must be JSON from start to end: plain text and a valid object followed by more text
  // both give null, while the answer itself still counts.
  for (const char* path : {"/b", "/c"}) {
    auto answer = request_thread_body(**made, http::Request("GET", base + path));
    ASSERT_EQ(answer.kind, RequestOutcome::Kind::Answered);
    EXPECT_TRUE(answer.response.body.is_null()) << path;
  }
  http::Request broken("GET", base + "/a");
  // A line break is not allowed in a header value, so the request cannot be built. That is
  // reported as a transport failure whose text names the header.
  broken.set_header("x-api-key", "bad\nkey");
  auto unbuilt = request_thread_body(**made, broken);
  ASSERT_EQ(unbuilt.kind, RequestOutcome::Kind::TransportFailed);
  EXPECT_THAT(unbuilt.error_text, HasSubstr("x-api-key"));
  // Paths a, b and c made one request each, and the broken one never reached the server.
  EXPECT_EQ(fake.request_count(), 3u);
}

}  // namespace
}  // namespace orvek
