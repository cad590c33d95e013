// One translation request against the fake service: the status table,
// pacing and retries in virtual time, the length limits, batches and
// cancelling.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "engine/backend/translate/translate.h"
#include "tests/engine/cloud_test_util.h"
#include "tests/fakes/fake_cloud_translate.h"

namespace orvek {
namespace translate_request_test_cases {
namespace {

using namespace cloud_test;
using testing::FakeCloud;
using testing::FakeTranslate;
using testing::Reply;
using testing::VirtualClock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = TranslateOutcome::Kind;

// Sends single requests and batches to a local fake of the translation service and checks how each
// answer, wait or interruption turns into an outcome. Rig joins the fake, a client and a
// TranslatePacer; send passes a text through translate_request, which waits for a slot, posts, and
// retries or gives up. With the virtual clock, waits of minutes cost no real time and the gaps
// between requests can be compared exactly. The batch tests go through translate_batch, which sits
// on top and adds markers, splitting and cleaning. Tests that leave requests open end by dropping
// the client, stopping the fake and waiting for the threads.
const std::string kSignIn = "Orvek AI did not accept your sign-in or API key. Sign in again";
const std::string kWallet = "the Orvek AI wallet has insufficient credit. Top it up, then translate again";

CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A fresh fake, a client aimed at it and a pacer on a virtual clock.
struct Rig {
  // The pacer takes its clock from vclock, which works because vclock is declared above it and is
  // therefore built first. Passing false selects real time, for tests that measure or interrupt
  // real waits.
  explicit Rig(bool virtual_time = true)
      : pacer(kPacerMinInterval, virtual_time ? vclock.clock() : real_translate_clock()) {
    EXPECT_TRUE(cloud.running()) << cloud.start_error();
    client = client_for(cloud, key_config(cloud));
  }
  // Each call shares the Rig's pacer, so the interval and the next free slot carry over from one
  // send to the next.
  TranslateOutcome send(std::string_view text, StopFlag stop = nullptr) {
    return translate_request(*client, text, "am", "en", pacer, cancel, stop);
  }
  // Virtual arrival times of the requests, as gaps after the first.
  void record_virtual_arrivals() {
    // Has to be called before the first send, or the early arrivals are missing. The lock is
    // needed because the hook and the test body can run on different threads.
    fake.on_call([this](const testing::TranslateCall&) {
      std::lock_guard lock(mutex);
      arrivals.push_back(vclock.now());
    });
  }
  std::vector<double> gaps_seconds() {
    std::lock_guard lock(mutex);
    std::vector<double> out;
    // Starting at 1 gives one gap fewer than there are arrivals, and an empty list for none or
    // one. Arrivals at 0, 1 and 3 s give 1 and 2.
    for (std::size_t k = 1; k < arrivals.size(); ++k) {
      out.push_back(std::chrono::duration<double>(arrivals[k] - arrivals[k - 1]).count());
    }
    return out;
  }

  // The fake's hook reads the first three, so they go last.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  VirtualClock vclock;
  FakeCloud cloud;
  FakeTranslate fake{cloud};
  TranslatePacer pacer;
  CancelFlag cancel = new_flag();
  std::unique_ptr<CloudClient> client;
};

std::string describe(const TranslateOutcome& o) {
  switch (o.kind) {
    case Kind::Translated: return "translated: " + o.text;
    case Kind::TooLong: return "too long";
    // The fallback keeps a failure message printable even if an outcome says Failed but carries no
    // error.
    case Kind::Failed: return "failed: " + (o.error ? o.error->display() : std::string("?"));
  }
  return "?";
}

Reply json_reply(std::uint16_t status, std::string body) { return Reply::json(status, std::move(body)); }

// Each row scripts the answers to one request and fixes the outcome and the number of attempts.
// Nine calls mean a first try and eight retries, the limit for 5xx answers and for 2xx answers
// without a usable translation. One call means that the answer was final.
TEST(TranslateStatus, RowByRow) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // the last repeats
    Kind kind;
    std::string text;  // the translation, or the failure's message
    std::size_t calls;
  };
  // The text_too_long code is looked at before the status, so it wins even over a 401, but it
  // counts only inside an error object. For other failures a string in error.message comes before
  // the top-level message. If that string is empty, the generic text with the status is used and
  // the top-level message is ignored; if it is not a string, the top-level message is used.
  const std::vector<Case> cases = {
      {"translation kept exactly", {testing::translation_reply("  Selam \n")}, Kind::Translated, "  Selam \n", 1},
      {"empty translation", {testing::translation_reply("")}, Kind::Translated, "", 1},
      {"2xx without translation", {json_reply(200, R"({"data":{}})")}, Kind::Failed,
       "the translation answer had no text", 9},
      {"translation not a string", {json_reply(201, R"({"data":{"translation":5}})")}, Kind::Failed,
       "the translation answer had no text", 9},
      {"garbled 2xx", {testing::garbled_reply()}, Kind::Failed, "the translation answer had no text", 9},
      {"413", {json_reply(413, "")}, Kind::TooLong, "", 1},
      {"code text_too_long", {testing::translate_error_reply(400, "text_too_long", "")}, Kind::TooLong, "", 1},
      {"code text_too_long before 401", {testing::translate_error_reply(401, "text_too_long", "")}, Kind::TooLong,
       "", 1},
      {"401", {testing::translate_error_reply(401, "UNAUTHORIZED", "who?")}, Kind::Failed, kSignIn, 1},
      {"403", {json_reply(403, "")}, Kind::Failed, kSignIn, 1},
      {"402", {testing::translate_error_reply(402, "INSUFFICIENT_CREDITS", "pay")}, Kind::Failed, kWallet, 1},
      {"429 then success", {testing::busy_reply("1"), testing::translation_reply("ok")}, Kind::Translated, "ok", 2},
      {"503 with a top-level message", {json_reply(503, R"({"message":"busy"})")}, Kind::Failed, "busy", 9},
      {"500 without a message", {json_reply(500, "")}, Kind::Failed, "translation service error 500", 9},
      {"502: error message before the top-level one",
       {json_reply(502, R"({"error":{"message":"down"},"message":"top"})")}, Kind::Failed, "down", 9},
      {"5xx then success", {json_reply(500, ""), testing::translation_reply("ok")}, Kind::Translated, "ok", 2},
      {"400 with a message", {testing::translate_error_reply(400, "", "bad")}, Kind::Failed, "bad", 1},
      {"400 with an empty body", {json_reply(400, "")}, Kind::Failed, "translation error 400", 1},
      {"404 with a top-level message", {json_reply(404, R"({"message":"top"})")}, Kind::Failed, "top", 1},
      {"empty error message counts as none",
       {json_reply(400, R"({"error":{"message":""},"message":"top"})")}, Kind::Failed, "translation error 400", 1},
      {"error message not a string", {json_reply(400, R"({"error":{"message":5},"message":"top"})")},
       Kind::Failed, "top", 1},
      {"error not an object", {json_reply(422, R"({"error":"text_too_long"})")}, Kind::Failed,
       "translation error 422", 1},
      {"redirect not followed", {Reply::redirect(302, "http://elsewhere.invalid/x")}, Kind::Failed,
       "translation error 302", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig per row, so that call counts and a widened pacer interval do not leak into the
    // next one.
    Rig rig;
    ASSERT_TRUE(rig.client);
    rig.fake.when_text_contains("", c.replies);
    const TranslateOutcome outcome = rig.send("ሰላም");
    // Stops here on a wrong kind, since the checks below read fields that belong to the expected
    // one.
    ASSERT_EQ(outcome.kind, c.kind) << describe(outcome);
    if (c.kind == Kind::Translated) {
      EXPECT_EQ(outcome.text, c.text);
    }
    if (c.kind == Kind::Failed) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(*outcome.error, EngineError::transcription_failed(c.text));
      // The stored error holds the bare message; display adds the prefix.
      EXPECT_EQ(outcome.error->display(), "transcription failed: " + c.text);
    }
    EXPECT_EQ(rig.fake.call_count(), c.calls);
  }
}

// A connection closed without an answer is treated like a 5xx: eight retries, then the network
// error is reported.
TEST(TranslateStatus, TransportFailuresAreRetried) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  rig.fake.when_text_contains("", {Reply::close_without_answer()});
  const TranslateOutcome outcome = rig.send("x");
  ASSERT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.error->kind(), EngineError::Kind::TranscriptionFailed);
  EXPECT_THAT(outcome.error->detail(), StartsWith("network error: "));
  EXPECT_EQ(rig.fake.call_count(), 9u);
}

TEST(TranslateRequest, BodyHeadersAndUrl) {
  Rig rig;
  CloudConfig config = key_config(rig.cloud);
  // The extra slashes must not reach the request: the path checked below has a single slash
  // between its parts.
  config.base_url += "///";
  auto client = client_for(rig.cloud, config);
  ASSERT_TRUE(client);
  const TranslateOutcome outcome =
      translate_request(*client, "ሰላም \"ዓለም\"", "am", "ti", rig.pacer, rig.cancel);
  ASSERT_EQ(outcome.kind, Kind::Translated);
  // The fake splits at spaces, so the quotation mark stays with its word behind the prefix. It
  // also shows that the quotes survived the JSON escaping both ways.
  EXPECT_EQ(outcome.text, "ti:ሰላም ti:\"ዓለም\"");
  const auto requests = rig.cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/translate");
  EXPECT_EQ(requests[0].query, "");
  // Compares the raw bytes: the field order is fixed, Ethiopic letters go out as plain UTF-8, and
  // just the quotes are escaped.
  EXPECT_EQ(requests[0].body, R"({"source_language":"am","target_language":"ti","text":"ሰላም \"ዓለም\""})");
  EXPECT_THAT(*requests[0].header("content-type"), StartsWith("application/json"));
  EXPECT_EQ(*requests[0].header("x-api-key"), "test-key");
  EXPECT_EQ(*requests[0].header("user-agent"), "orvek-captions/0.2.1");
}

TEST(TranslateRequest, SignInFailureSendsNothing) {
  const auto& certs = testing::test_certificates();
  ASSERT_TRUE(certs.ok()) << certs.error();
  FakeCloud::Options tls;
  tls.tls = certs->server;
  FakeCloud cloud(tls);
  FakeTranslate fake(cloud);
  // The script gives a token for the first request and a failure for the second.
  auto tokens = std::make_shared<ScriptedTokens>(
      std::vector<Result<std::string, std::string>>{std::string("tok-1"), fail(std::string("expired"))});
  CloudConfig config = default_cloud_config(tokens);
  config.base_url = kApiBase;
  config.timeout = 20s;
  auto client = client_for(cloud, config);
  ASSERT_TRUE(client);
  VirtualClock vclock;
  TranslatePacer pacer(kPacerMinInterval, vclock.clock());
  const CancelFlag cancel = new_flag();

  const TranslateOutcome signed_in = translate_request(*client, "a", "am", "en", pacer, cancel);
  ASSERT_EQ(signed_in.kind, Kind::Translated);
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(*cloud.requests()[0].header("authorization"), "Bearer tok-1");

  const TranslateOutcome signed_out = translate_request(*client, "a", "am", "en", pacer, cancel);
  ASSERT_EQ(signed_out.kind, Kind::Failed);
  EXPECT_EQ(*signed_out.error, EngineError::transcription_failed("you are signed out: expired"));
  // The failed token lookup ends the call before anything is sent, and two lookups in total show
  // that it was not retried either.
  EXPECT_EQ(cloud.request_count(), 1u);
  EXPECT_EQ(tokens->calls(), 2);
  // The first request's thread may still be ending; its TLS state must be
  // gone before the process ends, or the leak check counts it.
  EXPECT_TRUE(request_threads_finish());
}

TEST(TranslateRequest, LengthLimitInCharacters) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  // Ethiopic letters are three bytes each: the limit counts characters.
  std::string at_limit;
  // 5000 characters are 15000 bytes here, so a limit counted in bytes would refuse this text.
  for (int k = 0; k < 5000; ++k) at_limit += "ሀ";
  EXPECT_EQ(rig.send(at_limit).kind, Kind::Translated);
  EXPECT_EQ(rig.fake.call_count(), 1u);
  const auto before = rig.vclock.now();
  // At 5001 characters the outcome is TooLong without a request, which the unchanged call count
  // confirms.
  EXPECT_EQ(rig.send(at_limit + "x").kind, Kind::TooLong);
  EXPECT_EQ(rig.fake.call_count(), 1u);
  // The slot was still waited for.
  EXPECT_EQ(rig.vclock.now() - before, kPacerMinInterval);
}

TEST(TranslatePacing, EightFailuresThenSuccess) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  rig.record_virtual_arrivals();
  // Eight failures are the most that a request can survive; a ninth would end it.
  std::vector<Reply> replies(8, json_reply(503, R"({"message":"busy"})"));
  replies.push_back(testing::translation_reply("done"));
  rig.fake.when_text_contains("", replies);
  const TranslateOutcome outcome = rig.send("x");
  ASSERT_EQ(outcome.kind, Kind::Translated);
  EXPECT_EQ(outcome.text, "done");
  // The wait doubles from 1 s and stops growing at 30 s. Each wait is longer than the pacer's
  // interval at that moment, which starts at 250 ms and reaches 20 s at most, so the gaps show the
  // back-off alone.
  EXPECT_THAT(rig.gaps_seconds(), ElementsAre(1, 2, 4, 8, 16, 30, 30, 30));
  // Back-offs doubled the interval up to 20 s; the success eased it by a tenth.
  EXPECT_EQ(rig.pacer.interval(), 18s);
}

// The ninth failure ends the request without another wait, so there are eight gaps for nine calls.
// The bodies differ so that "busy" can come from nothing but the last answer.
TEST(TranslatePacing, NineFailuresGiveTheLastMessage) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  rig.record_virtual_arrivals();
  std::vector<Reply> replies(8, json_reply(503, ""));
  replies.push_back(json_reply(503, R"({"message":"busy"})"));
  rig.fake.when_text_contains("", replies);
  const TranslateOutcome outcome = rig.send("x");
  ASSERT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(*outcome.error, EngineError::transcription_failed("busy"));
  EXPECT_EQ(outcome.error->display(), "transcription failed: busy");
  EXPECT_THAT(rig.gaps_seconds(), ElementsAre(1, 2, 4, 8, 16, 30, 30, 30));
  EXPECT_EQ(rig.fake.call_count(), 9u);
  // No success followed, so the interval stays at its cap instead of easing to 18 s.
  EXPECT_EQ(rig.pacer.interval(), 20s);
}

// Whole seconds are kept within 1 to 120, so 0 becomes 1 and 300 becomes 120. Spaces around the
// number and a plus sign are accepted. A missing header, a date, a negative number or a fraction
// falls back to 5 s.
TEST(TranslatePacing, RetryAfterIsClamped) {
  struct Case {
    // Empty means that the busy answer carries no such header.
    std::optional<std::string> header;
    double wait;
  };
  const Case cases[] = {
      {"0", 1},     {"1", 1},     {" 7 ", 7},  {"+3", 3}, {"120", 120}, {"300", 120},
      {std::nullopt, 5}, {"Wed, 21 Oct 2015 07:28:00 GMT", 5}, {"-1", 5}, {"1.5", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    Rig rig;
    ASSERT_TRUE(rig.client);
    rig.record_virtual_arrivals();
    rig.fake.when_text_contains("", {testing::busy_reply(c.header), testing::translation_reply("ok")});
    ASSERT_EQ(rig.send("x").kind, Kind::Translated);
    EXPECT_THAT(rig.gaps_seconds(), ElementsAre(c.wait));
  }
}

TEST(TranslatePacing, BusyAnswersAreNotCounted) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  // Twelve busy answers alone would exceed the nine attempts if they counted. The eight failures
  // after them use up the full allowance, and the 21st call still gets through.
  std::vector<Reply> replies(12, testing::busy_reply("1"));
  for (int k = 0; k < 8; ++k) replies.push_back(json_reply(500, ""));
  replies.push_back(testing::translation_reply("at last"));
  rig.fake.when_text_contains("", replies);
  const TranslateOutcome outcome = rig.send("x");
  ASSERT_EQ(outcome.kind, Kind::Translated) << describe(outcome);
  EXPECT_EQ(outcome.text, "at last");
  EXPECT_EQ(rig.fake.call_count(), 21u);
}

TEST(TranslatePacing, IntervalGrowsToTwentySecondsAndEasesBack) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  EXPECT_EQ(rig.pacer.interval(), 250ms);
  std::vector<std::chrono::nanoseconds> grown;
  for (int k = 0; k < 8; ++k) {
    // Each back-off doubles the interval, from 250 ms to 500 ms and on to 16 s, where the next
    // doubling is cut to 20 s. A quarter of the 1 s wait is 250 ms and so has no effect here.
    translate_pacer(rig.pacer, 1s);
    grown.push_back(rig.pacer.interval());
  }
  EXPECT_THAT(grown, ElementsAre(500ms, 1s, 2s, 4s, 8s, 16s, 20s, 20s));
  // A long wait widens to a quarter of itself at once, within the cap.
  TranslatePacer fresh(kPacerMinInterval, rig.vclock.clock());
  // Doubling would give 500 ms, but a quarter of 40 s is 10 s and the larger value wins. The next
  // slot moves by the full wait, not by the interval.
  translate_pacer(fresh, 40s);
  EXPECT_EQ(fresh.interval(), 10s);
  EXPECT_EQ(fresh.not_before(), rig.vclock.now() + 40s);

  std::vector<std::chrono::nanoseconds> eased;
  // Each success takes off a tenth: 20 s, 18 s, 16.2 s, 14.58 s.
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(rig.send("x").kind, Kind::Translated);
    eased.push_back(rig.pacer.interval());
  }
  EXPECT_THAT(eased, ElementsAre(18s, 16200ms, 14580ms));
  // About 39 steps bring 14.58 s down to 250 ms; the rest check that it goes no lower.
  for (int k = 0; k < 60; ++k) rig.pacer.ease();
  EXPECT_EQ(rig.pacer.interval(), 250ms);
}

// take_slot reserves a time and returns it without sleeping; waiting for that time is left to the
// caller. The virtual clock therefore still stands at t0 after three slots, and the 10 s sleep
// ends at exactly t0 + 10 s.
TEST(TranslatePacing, SlotsAreSpacedByTheInterval) {
  VirtualClock vclock;
  TranslatePacer pacer(kPacerMinInterval, vclock.clock());
  const auto t0 = vclock.now();
  EXPECT_EQ(pacer.take_slot(), t0);
  EXPECT_EQ(pacer.take_slot(), t0 + 250ms);
  EXPECT_EQ(pacer.take_slot(), t0 + 500ms);
  // A slot in the past is taken at now.
  vclock.clock().sleep(10s);
  EXPECT_EQ(pacer.take_slot(), t0 + 10s);
  // The next slot counts from the one just taken, not from the older schedule, so idle time does
  // not build up a burst of free slots.
  EXPECT_EQ(pacer.not_before(), t0 + 10250ms);
}

TEST(TranslatePacing, RealTimeBusyWait) {
  // Real time, to check that the wait really happens and not just that the virtual clock was
  // moved.
  Rig rig(false);
  ASSERT_TRUE(rig.client);
  rig.fake.when_text_contains("", {testing::busy_reply("1"), testing::translation_reply("ok")});
  const TranslateOutcome outcome = rig.send("x");
  ASSERT_EQ(outcome.kind, Kind::Translated);
  const auto calls = rig.fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second attempt waited the second that the service asked for.
  EXPECT_GE(calls[1].arrived - calls[0].arrived, 1s);
}

// Either flag has to end the call at each stage well before the wait would run out. They differ in
// the result: the cancel flag gives a cancelled error, the stop flag a failure that does not count
// as cancelled.
TEST(TranslateCancel, DuringWaitsAndStalledRequests) {
  enum class Where { Before, SlotWait, StalledAnswer };
  struct Case {
    std::string name;
    Where where;
    bool cancel;  // false: the run's stop flag instead
  };
  const Case cases[] = {
      {"cancel before the call", Where::Before, true},
      {"cancel during a 120 s busy wait", Where::SlotWait, true},
      {"cancel during a stalled request", Where::StalledAnswer, true},
      {"stop during a 120 s busy wait", Where::SlotWait, false},
      {"stop during a stalled request", Where::StalledAnswer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = std::make_unique<Rig>(false);
    ASSERT_TRUE(rig->client);
    if (c.where == Where::SlotWait) rig->fake.when_text_contains("", {testing::busy_reply("120")});
    if (c.where == Where::StalledAnswer) {
      rig->fake.when_text_contains("", {testing::translation_reply("late").with_delay(60s)});
    }
    // The call gets a pointer to this flag, so it must outlive the call. The future is declared
    // later and is destroyed first, and the destructor of a std::async future waits for its task.
    std::atomic<bool> stop{false};
    auto halt = [&] {
      if (c.cancel) rig->cancel->store(true);
      else stop.store(true);
    };
    if (c.where == Where::Before) halt();
    auto pending = std::async(std::launch::async, [&] { return rig->send("x", &stop); });

    if (c.where == Where::SlotWait) {
      const auto until = std::chrono::steady_clock::now() + 20s;
      // The busy answer has been handled once the next slot lies at least 60 s ahead, and that is
      // the moment to interrupt. The 20 s bound keeps the loop from running on if it never
      // happens.
      while (rig->pacer.not_before() < std::chrono::steady_clock::now() + 60s &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (c.where == Where::StalledAnswer) {
      ASSERT_TRUE(rig->cloud.wait_for_requests(1, 20s));
      // The request has reached the fake; the short pause lets the caller settle into waiting for
      // its answer before the flag is set.
      std::this_thread::sleep_for(150ms);
    }
    const auto halted_at = std::chrono::steady_clock::now();
    if (c.where != Where::Before) halt();
    // Generous: well inside the waits it cuts short, far above the 100 ms steps.
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - halted_at, 30s);
    const TranslateOutcome outcome = pending.get();
    ASSERT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.error->is_cancelled(), c.cancel) << outcome.error->display();
    if (c.where == Where::Before) {
      // A flag set beforehand is noticed before anything is sent.
      EXPECT_EQ(rig->fake.call_count(), 0u);
    }

    // The abandoned request is still held by the fake; the client goes
    // first, then the fake lets the request end.
    if (c.where == Where::StalledAnswer) {
      EXPECT_GE(running_request_threads(), 1u);
    }
    // Runs in every case so that no request thread is left over for the next one.
    rig->client.reset();
    rig->cloud.stop();
    EXPECT_TRUE(request_threads_finish());
    rig.reset();
  }
}

TEST(TranslateRequest, ThreadWithoutAnswerIsAFailureNotACancel) {
  FakeCloud cloud;
  FakeTranslate fake(cloud);
  CloudTestOptions options = options_for(cloud);
  // Replaces the body of the request thread with one that throws, so the caller waits for an
  // outcome that is never delivered. That has to end as an ordinary failure, as nobody set the
  // cancel flag.
  options.thread_body = [](const http::Client&, const http::Request&) -> RequestOutcome {
    throw std::runtime_error("request thread gave up");
  };
  auto made = make_cloud_client_for_tests(key_config(cloud), options);
  ASSERT_TRUE(made.ok());
  VirtualClock vclock;
  TranslatePacer pacer(kPacerMinInterval, vclock.clock());
  const TranslateOutcome outcome = translate_request(*made, "x", "am", "en", pacer, new_flag());
  ASSERT_EQ(outcome.kind, Kind::Failed);
  EXPECT_FALSE(outcome.error->is_cancelled());
  EXPECT_EQ(outcome.error->kind(), EngineError::Kind::TranscriptionFailed);
  EXPECT_TRUE(request_threads_finish());
}

// ---- batches -----------------------------------------------------------------------------

std::vector<Cue> cues_of(const std::vector<std::string>& texts) {
  // Each text becomes a cue with a single line; times and speaker are left unset. translate_batch
  // takes the list as one batch.
  std::vector<Cue> out;
  for (const auto& t : texts) {
    Cue c;
    c.lines = {t};
    out.push_back(c);
  }
  return out;
}

std::size_t lines_in(const std::string& text) {
  // A marked batch has one line per cue, so this gives the number of cues in a request. A text
  // without a line break counts as one.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

TEST(TranslateBatch, MarkersRoundTrip) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  // The preamble comes before the first marker and has to be dropped from the first cue's text.
  rig.fake.set_preamble("Here is the translation:\n");
  const auto cues = cues_of({"Hello", "World  again"});
  auto texts = translate_batch(*rig.client, cues, "en", "am", rig.pacer, rig.cancel);
  ASSERT_TRUE(texts.ok()) << texts.error().display();
  EXPECT_THAT(*texts, ElementsAre("am:Hello", "am:World am:again"));
  const auto calls = rig.fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Markers start at 1 and the double space goes out unchanged; it is in the returned text that
  // runs of spaces shrink to one.
  EXPECT_EQ(calls[0].text, "[1] Hello\n[2] World  again");
}

TEST(TranslateBatch, AnswersWithoutUsableMarkersAreShared) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  // Without markers the answer is divided between the cues instead of being refused. Here the cut
  // falls after the full stop, which gives both cues two words.
  rig.fake.when_text_contains("", {testing::translation_reply("uno dos. tres cuatro")});
  const auto cues = cues_of({"one two", "three four"});
  auto texts = translate_batch(*rig.client, cues, "en", "om", rig.pacer, rig.cancel);
  ASSERT_TRUE(texts.ok()) << texts.error().display();
  EXPECT_THAT(*texts, ElementsAre("uno dos.", "tres cuatro"));
}

TEST(TranslateBatch, SingleCueIsCleaned) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  // A lone cue is sent without a marker, yet a marker in the answer is still removed, and line
  // breaks and extra spaces collapse to single spaces.
  rig.fake.when_text_contains("", {testing::translation_reply(" [1] Selam \n  Alem ")});
  auto texts = translate_batch(*rig.client, cues_of({"Hello world"}), "en", "am", rig.pacer, rig.cancel);
  ASSERT_TRUE(texts.ok());
  EXPECT_THAT(*texts, ElementsAre("Selam Alem"));
  EXPECT_EQ(rig.fake.calls()[0].text, "Hello world");
}

// A refused batch is cut in two, the smaller half first, and each half is finished before the next
// one starts. The translations still come back in cue order.
TEST(TranslateBatch, TooLongBatchesAreHalved) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::optional<Reply> refusal;
    std::vector<std::size_t> lines_sent;
  };
  // A marked line takes 4 + 10 characters, so three cues need 3 * 14 + 2 = 44 and pass a limit of
  // 45, while five need 74. With a limit of 20 even two cues, at 29, are refused, and just the
  // unmarked single cues of 10 get through.
  const std::vector<Case> cases = {
      {"5 as 2 and 3", 45, std::nullopt, {5, 2, 3}},
      {"2 as single cues", 20, testing::translate_error_reply(400, "text_too_long", "long"),
       {5, 2, 1, 1, 3, 1, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.client);
    rig.fake.refuse_longer_than(c.limit, c.refusal);
    // Ten characters per cue: batches of 2, 3 and 5 hold 27, 41 and 69.
    const auto cues = cues_of({"aaaaaaaaa1", "bbbbbbbbb2", "ccccccccc3", "ddddddddd4", "eeeeeeeee5"});
    auto texts = translate_batch(*rig.client, cues, "en", "am", rig.pacer, rig.cancel);
    ASSERT_TRUE(texts.ok()) << texts.error().display();
    EXPECT_THAT(*texts, ElementsAre("am:aaaaaaaaa1", "am:bbbbbbbbb2", "am:ccccccccc3", "am:ddddddddd4",
                                    "am:eeeeeeeee5"));
    std::vector<std::size_t> sent;
    // The number of lines per request shows the order of the splitting: 5, then 2 with its two
    // single cues, then 3 as 1 and 2.
    for (const auto& call : rig.fake.calls()) sent.push_back(lines_in(call.text));
    EXPECT_THAT(sent, ElementsAreArray(c.lines_sent));
  }
}

TEST(TranslateBatch, OverLongCueGoesInPiecesOf400Words) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  std::string text;
  std::string expected;
  // The words add up to 6890 characters and the spaces to 999, so the text has 7889 and is over
  // the limit, while 400 words with their spaces stay below 3200.
  for (int k = 0; k < 1000; ++k) {
    const std::string word = "word" + std::to_string(k);
    text += (k ? " " : "") + word;
    expected += (k ? " am:" : "am:") + word;
  }
  auto texts = translate_batch(*rig.client, cues_of({text}), "en", "am", rig.pacer, rig.cancel);
  ASSERT_TRUE(texts.ok()) << texts.error().display();
  EXPECT_THAT(*texts, ElementsAre(expected));
  std::vector<std::size_t> words;
  for (const auto& call : rig.fake.calls()) {
    // Counting spaces works because the pieces carry no marker, which would add one more.
    words.push_back(static_cast<std::size_t>(std::count(call.text.begin(), call.text.end(), ' ')) + 1);
  }
  // The whole text was over 5000 characters and never sent.
  EXPECT_THAT(words, ElementsAre(400, 400, 200));
}

TEST(TranslateBatch, PieceStillTooLongAndFailures) {
  {
    Rig rig;
    ASSERT_TRUE(rig.client);
    rig.fake.refuse_longer_than(10);
    // The cue has 17 characters against a limit of 10. Its three words fit into one piece, so the
    // second attempt sends the same text again, and that refusal is final: two calls, then the
    // error.
    auto texts = translate_batch(*rig.client, cues_of({"hello world again"}), "en", "am", rig.pacer, rig.cancel);
    ASSERT_FALSE(texts.ok());
    EXPECT_EQ(texts.error(), EngineError::message("text too long to translate"));
    EXPECT_EQ(rig.fake.call_count(), 2u);
  }
  {
    Rig rig;
    ASSERT_TRUE(rig.client);
    rig.fake.refuse_longer_than(20);
    // An empty body is enough here, since the 402 status alone selects the wallet message.
    rig.fake.when_text_contains("ccc", {json_reply(402, "")});
    const auto cues = cues_of({"aaaaaaaaa1", "bbbbbbbbb2", "ccccccccc3"});
    auto texts = translate_batch(*rig.client, cues, "en", "am", rig.pacer, rig.cancel);
    // One failing part fails the whole batch; translations already received for other cues are not
    // returned.
    ASSERT_FALSE(texts.ok());
    EXPECT_EQ(texts.error(), EngineError::transcription_failed(kWallet));
  }
}

}  // namespace
}  // namespace translate_request_test_cases
}  // namespace orvek
