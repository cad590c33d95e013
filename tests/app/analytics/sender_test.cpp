/*
 * Runs the whole path from capture_event to a local ingestion fake: captures go into the state's
 * queue, the sender takes them off and posts batches, and the tests read the requests and events
 * the fake recorded. flush_analytics is the usual meeting point, as it comes back once the sender
 * has made its attempt, even a failed one. The period given to hooks_for steers the timing: a long
 * one leaves sending to a flush or a batch of 50, a short one lets the wake-up send.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/json_record.h"
#include "base/thread_test_hooks.h"
#include "tests/app/analytics/analytics_support.h"
#include "tests/fakes/test_certs.h"

namespace orvek {
namespace {

using testing::TempDir;
using testing::FakeIngestion;
using testing::Reply;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using namespace std::chrono_literals;

json::Value numbered(int n) {
  json::Value::Object o;
  o.push_back({"n", json::Value::integer(n)});
  return json::Value::object(std::move(o));
}

// Takes either whole-number kind. The values read through it are thread and capture numbers from 0
// to 149, so the cast to signed loses nothing.
std::int64_t whole(const json::Value& v) {
  return v.kind() == json::Kind::UInt ? static_cast<std::int64_t>(v.as_uint()) : v.as_int();
}

// The "batch" array of each recorded request, as text.
std::vector<std::string> batch_texts(const FakeIngestion& fake) {
  std::vector<std::string> out;
  for (const json::Value& b : fake.batches()) {
    const json::Value* items = b.find("batch");
    json::Writer w;
    if (items != nullptr) w.value(*items);
    out.push_back(w.take());
  }
  return out;
}

// Runs `call` on a thread of its own and waits for it at most `limit`: true
// when it returned. A call that never returns is left behind, holding what
// it needs.
bool returns_within(std::function<void()> call, std::chrono::seconds limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  // Shared rather than on the stack: after a timeout this function returns while the detached
  // thread may still lock the mutex and set done.
  auto done = std::make_shared<Done>();
  std::thread([done, call = std::move(call)] {
    call();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock lock(done->mutex);
  // The predicate covers a call that finished before the wait began, whose notify nobody heard,
  // and wake-ups without cause.
  return done->changed.wait_for(lock, limit, [&] { return done->done; });
}

class AnalyticsSender : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test runs against a fixture fake that did
  // not start.
  void SetUp() override { ASSERT_TRUE(fake.cloud().running()) << fake.cloud().start_error(); }

  std::shared_ptr<Analytics> start(std::string host_suffix = "", std::chrono::milliseconds limit = 1s) {
    return start_analytics_for_tests(dir.path(), true, testing::hooks_for(fake, 200ms, limit, std::move(host_suffix)));
  }

  TempDir dir;
  FakeIngestion fake{testing::kTestProjectKey};
};

TEST_F(AnalyticsSender, UrlBodyAndOrder) {
  for (const char* suffix : {"/", "///", ""}) {
    SCOPED_TRACE(suffix);
    // A fake of its own per suffix, so one request is the whole count. Three events are below the
    // 50 that fill a batch and the period is 10 s, so it is the flush that sends them together.
    FakeIngestion ingest(testing::kTestProjectKey);
    auto state = start_analytics_for_tests(dir.path(), true, testing::hooks_for(ingest, 10s, 1s, suffix));
    for (int i = 0; i < 3; ++i) capture_event(*state, "e" + std::to_string(i), numbered(i));
    ASSERT_TRUE(flush_analytics(*state, 5s));
    auto requests = ingest.cloud().requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/batch/");
    const std::string& body = requests[0].body;
    EXPECT_TRUE(body.starts_with(R"({"api_key":")" + testing::kTestProjectKey + R"(","batch":[{"event":"e0","properties":{"$lib":)"))
        << body;
    EXPECT_THAT(ingest.event_names(), ElementsAre("e0", "e1", "e2"));
    const json::Value first = ingest.events().at(0);
    std::vector<std::string> keys;
    for (const json::Member& m : first.members()) keys.push_back(m.key);
    EXPECT_THAT(keys, ElementsAre("event", "properties", "timestamp"));
  }
}

// A failed attempt keeps the envelopes; the next attempt carries the same ones.
TEST_F(AnalyticsSender, FailuresAreRetriedWithTheSameEnvelopes) {
  struct Row {
    const char* name;
    Reply reply;
  };
  const Row rows[] = {
      {"404", Reply::json(404, "{}")},
      {"500", Reply::json(500, R"({"error":"x"})")},
      {"redirect", Reply::redirect(307, "/elsewhere/")},
      {"closed without answer", Reply::close_without_answer()},
      {"dropped in the body", Reply::json(200, R"({"status":1})").drop_after(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeIngestion ingest(testing::kTestProjectKey);
    // The redirect target would answer 200, so a client that followed it would take the attempt
    // for a success. The paths checked at the end show that it is not followed.
    ingest.cloud().on("POST", "/elsewhere/", [](const testing::RecordedRequest&) { return Reply::json(200, "{}"); });
    auto state = start_analytics_for_tests(dir.path(), true, testing::hooks_for(ingest, 10s, 2s));
    ingest.cloud().script("POST", testing::kBatchPath, row.reply);
    capture_event(*state, "a", numbered(1));
    capture_event(*state, "b", numbered(2));
    // This flush is answered although its attempt failed, and both envelopes stay waiting. The
    // second flush sends them again.
    ASSERT_TRUE(flush_analytics(*state, 5s));
    ASSERT_TRUE(flush_analytics(*state, 5s));
    // Nothing left to send: the second attempt succeeded.
    ASSERT_TRUE(flush_analytics(*state, 5s));
    auto texts = batch_texts(ingest);
    ASSERT_THAT(texts, SizeIs(2));
    // Equal text means the retry reuses the envelopes as built, timestamps included. The fake
    // lists the events of failed attempts too, hence a and b twice below.
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_THAT(ingest.event_names(), ElementsAre("a", "b", "a", "b"));
    for (const auto& r : ingest.cloud().requests()) EXPECT_EQ(r.path, "/batch/");
  }
}

TEST_F(AnalyticsSender, WrongKeyIsAFailure) {
  // The state sends the K key from hooks_for while this fake is set up with Z. The second request
  // is the proof of failure: after a success the second flush would have nothing to send.
  FakeIngestion other("phc_" + std::string(44, 'Z'));
  auto state = start_analytics_for_tests(dir.path(), true, testing::hooks_for(other, 10s, 2s));
  capture_event(*state, "a", numbered(1));
  ASSERT_TRUE(flush_analytics(*state, 5s));
  ASSERT_TRUE(flush_analytics(*state, 5s));
  EXPECT_EQ(other.cloud().request_count(), 2u);
}

TEST_F(AnalyticsSender, StallEndsAtTheRequestLimit) {
  auto state = start("", 1s);
  fake.cloud().script("POST", testing::kBatchPath, Reply::json(200, R"({"status":1})").stall_after(0));
  capture_event(*state, "a", numbered(1));
  const auto begin = std::chrono::steady_clock::now();
  // The fake holds the answer until released: an answered flush means the
  // sender's own limit ended the request.
  ASSERT_TRUE(flush_analytics(*state, 120s));
  // 100 ms below the 1 s limit given to start; it shows that the request was really held and did
  // not fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
  EXPECT_EQ(fake.cloud().request_count(), 1u);
  fake.cloud().release_stalls();
  ASSERT_TRUE(flush_analytics(*state, 5s));
  EXPECT_THAT(fake.event_names(), ElementsAre("a", "a"));
}

TEST_F(AnalyticsSender, BatchOfFiftyAndWakeUp) {
  {
    // A period far beyond the test: only the 50th envelope can send, and
    // the 49 before it went in the same request.
    auto state = start_analytics_for_tests(dir.path(), true, testing::hooks_for(fake, 1h, 2s));
    // No flush here, because a flush would send whatever waits and hide the batch rule.
    for (int i = 0; i < 50; ++i) capture_event(*state, "e", numbered(i));
    ASSERT_TRUE(testing::wait_for_events(fake, 50, 60s));
    EXPECT_EQ(fake.cloud().request_count(), 1u);
    EXPECT_THAT(batch_texts(fake), SizeIs(1));
  }
  // One event, then the wake-up after the period sends it without a flush.
  FakeIngestion woken(testing::kTestProjectKey);
  auto state = start_analytics_for_tests(dir.path(), true, testing::hooks_for(woken, 300ms, 2s));
  capture_event(*state, "e", numbered(50));
  ASSERT_TRUE(testing::wait_for_events(woken, 1, 60s));
  EXPECT_EQ(woken.cloud().request_count(), 1u);
}

TEST_F(AnalyticsSender, DisabledQueuesNothingButWaitingEnvelopesGo) {
  // With a 10 s period and no flush yet, "before" is still unsent when analytics is switched off.
  auto state = start_analytics_for_tests(dir.path(), true, testing::hooks_for(fake, 10s, 2s));
  capture_event(*state, "before", numbered(1));
  state->set_enabled(false);
  capture_event(*state, "after", numbered(2));
  track_operation_failed(*state, "auth", "send_code", "network", true);
  ASSERT_TRUE(flush_analytics(*state, 5s));
  EXPECT_THAT(fake.event_names(), ElementsAre("before"));
  // The failure is counted while disabled although its event is not queued; session_ended reports
  // the count later.
  EXPECT_EQ(state->failure_count(), 1u);
}

TEST_F(AnalyticsSender, NothingWithoutHostOrKey) {
  struct Row {
    const char* name;
    std::string host;
    std::string key;
  };
  const Row rows[] = {{"no host", "", testing::kTestProjectKey}, {"no key", fake.host(), ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AnalyticsTestHooks hooks = testing::hooks_for(fake, 200ms, 1s);
    hooks.host = row.host;
    hooks.key = row.key;
    auto state = start_analytics_for_tests(dir.path(), true, hooks);
    // Closed from the start: nothing is ever taken off it, so nothing is sent.
    EXPECT_TRUE(state->queue().closed());
    capture_event(*state, "a", numbered(1));
    // A flush that would wait an hour for a sender returns at once.
    bool flushed = true;
    ASSERT_TRUE(returns_within([state, &flushed] { flushed = flush_analytics(*state, 1h); }, 60s));
    EXPECT_FALSE(flushed);
  }
  EXPECT_EQ(fake.cloud().request_count(), 0u);
}

TEST_F(AnalyticsSender, SecretTextsNeverSent) {
  auto state = start();
  const std::string marker = "MARKER-7f3a";
  json::Value::Object props;
  // The spellings mix cases, so a filter that matched lower case alone would let Path or TOKEN
  // through. Each value carries its key, which names the culprit in a failing body.
  for (const char* key : {"email", "Path", "TOKEN", "message", "Authorization", "file_name"}) {
    props.push_back({key, json::Value::string(marker + " " + key)});
  }
  props.push_back({"format", json::Value::string("srt")});
  capture_event(*state, "captions_exported", json::Value::object(std::move(props)));
  ASSERT_TRUE(flush_analytics(*state, 5s));
  ASSERT_THAT(fake.events(), SizeIs(1));
  // Shows that the event itself arrived, so the missing marker below is not just a missing
  // request.
  EXPECT_EQ(testing::prop(fake.events()[0], "format"), json::Value::string("srt"));
  for (const auto& r : fake.cloud().requests()) EXPECT_EQ(r.body.find(marker), std::string::npos) << r.body;
}

TEST_F(AnalyticsSender, IdentityReset) {
  auto state = start();
  const std::string first_id = state->identity().install_id;
  // Sends an event of its own, the first of the two expected below. It was captured before the
  // reset and keeps user-9 even if it is sent after it.
  identify_user(*state, "user-9");
  reset_analytics_identity(*state);
  capture_event(*state, "after", json::Value::empty_object());
  ASSERT_TRUE(flush_analytics(*state, 5s));
  auto events = fake.events();
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_EQ(testing::prop(events[0], "distinct_id"), json::Value::string("user-9"));
  const std::string new_id = state->identity().install_id;
  EXPECT_NE(new_id, first_id);
  EXPECT_EQ(testing::prop(events[1], "distinct_id"), json::Value::string(new_id));
  EXPECT_EQ(testing::prop(events[1], "$process_person_profile"), json::Value::boolean(false));
  auto saved = json::read_text<Saved>(testing::read_bytes(dir / "analytics.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->install_id, new_id);
}

TEST_F(AnalyticsSender, AppOpenedUsesThePreviousStart) {
  const std::int64_t now = 1700000000;
  struct Row {
    const char* name;
    std::optional<std::string> file;
    const char* bucket;
  };
  // An hour is 3600 s, the low edge of 1-6h; the 35-byte id is replaced, yet its last_open still
  // counts. A last_open 50 s ahead of the clock gives -50 s, which has to land in <1h instead of
  // wrapping to a huge number.
  const Row rows[] = {
      {"first start", std::nullopt, "first"},
      {"35-byte id, an hour ago",
       R"({"install_id":")" + std::string(35, 'a') + R"(","last_open":)" + std::to_string(now - 3600) + "}", "1-6h"},
      {"clock before last_open", R"({"install_id":")" + std::string(36, 'a') + R"(","last_open":)" +
                                     std::to_string(now + 50) + "}",
       "<1h"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir data;
    FakeIngestion ingest(testing::kTestProjectKey);
    if (row.file) testing::write_bytes(data / "analytics.json", *row.file);
    AnalyticsTestHooks hooks = testing::hooks_for(ingest, 10s, 2s);
    hooks.unix_now = [now] { return now; };
    auto state = start_analytics_for_tests(data.path(), true, hooks);
    track_app_opened(*state, false, "none");
    ASSERT_TRUE(flush_analytics(*state, 5s));
    ASSERT_THAT(ingest.events(), SizeIs(1));
    EXPECT_EQ(testing::prop(ingest.events()[0], "hours_since_last_open"), json::Value::string(row.bucket));
    // The file holds the new time by now, so the bucket must come from the value read before the
    // rewrite.
    EXPECT_EQ(testing::read_bytes(data / "analytics.json"),
              R"({"install_id":")" + state->identity().install_id + R"(","last_open":)" + std::to_string(now) + "}");
  }
}

// The calls run on the window's main thread: while the only request hangs,
// every capture returns, and what fitted the queue arrives in its order.
TEST_F(AnalyticsSender, CapturesNeverWaitForTheSender) {
  auto state = start_analytics_for_tests(dir.path(), true, testing::hooks_for(fake, 200ms, 10s));
  fake.cloud().script("POST", testing::kBatchPath, Reply::json(200, R"({"status":1})").stall_after(0));
  capture_event(*state, "first", numbered(-1));
  // Makes the sender send "first" right away, then gives up after 50 ms because the answer is
  // held. Once the stall is seen the sender is stuck in the request, and the queue's full capacity
  // is free for the captures below.
  EXPECT_FALSE(flush_analytics(*state, 50ms));
  ASSERT_TRUE(fake.cloud().wait_for_stalls(1, 5s));

  // 4 x 150 = 600 captures against a capacity of 500: the last 100 to arrive find the queue full
  // and are dropped.
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        json::Value::Object o;
        o.push_back({"thread", json::Value::integer(t)});
        o.push_back({"n", json::Value::integer(i)});
        capture_event(*state, "e", json::Value::object(std::move(o)));
      }
      done.fetch_add(1);
    });
  }
  // The fake holds the only request until released below: captures that
  // waited for the sender would never join.
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kThreads);
  EXPECT_EQ(fake.cloud().request_count(), 1u);  // still inside the first request
  fake.cloud().release_stalls();

  // The held request gets its answer's head: a success, so "first" is not sent again.
  ASSERT_TRUE(testing::wait_for_events(fake, 1 + AnalyticsQueue::kCapacity, 60s)) << fake.events().size();
  // Answered after everything queued before it: nothing more is on its way.
  ASSERT_TRUE(flush_analytics(*state, 60s));
  auto events = fake.events();
  ASSERT_THAT(events, SizeIs(1 + AnalyticsQueue::kCapacity));
  EXPECT_EQ(testing::event_name(events[0]), "first");
  // Threads interleave freely, so order is checked per thread. Nothing leaves the queue until the
  // release, so it stays full once full: a thread that loses one event loses all its later ones.
  std::map<std::int64_t, std::vector<std::int64_t>> by_thread;
  for (std::size_t i = 1; i < events.size(); ++i) {
    by_thread[whole(testing::prop(events[i], "thread"))].push_back(whole(testing::prop(events[i], "n")));
  }
  std::size_t total = 0;
  for (const auto& [t, numbers] : by_thread) {
    // Each thread's kept events are its first ones, in order: none dropped in between.
    for (std::size_t k = 0; k < numbers.size(); ++k) ASSERT_EQ(numbers[k], static_cast<std::int64_t>(k)) << t;
    total += numbers.size();
  }
  EXPECT_EQ(total, AnalyticsQueue::kCapacity);
}

TEST_F(AnalyticsSender, SessionEnded) {
  auto state = start();
  // One failure while disabled, one while enabled: both are counted, so failures is 2, but the
  // fake gets only one operation_failed.
  state->set_enabled(false);
  track_operation_failed(*state, "auth", "send_code", "network", true);
  state->set_enabled(true);
  track_operation_failed(*state, "transcription", "run", "backend", false);
  // Marked as export, captions, export: the report names each once and in alphabetical order, so
  // captions,export with a count of 2.
  mark_feature_used(*state, analytics_feature::kExport);
  mark_feature_used(*state, analytics_feature::kCaptions);
  mark_feature_used(*state, analytics_feature::kExport);

  send_session_ended(nullptr, true);  // the state was never handed over
  send_session_ended(state.get(), false);
  send_session_ended(state.get(), true);
  // Read with no flush or wait: send_session_ended has to come back only after the events arrived.
  // Three calls give a single session_ended.
  auto events = fake.events();
  ASSERT_THAT(fake.event_names(), ElementsAre("operation_failed", "session_ended"));
  const json::Value& ended = events[1];
  EXPECT_LE(testing::prop(ended, "duration_s").as_uint(), 5u);
  EXPECT_EQ(testing::prop(ended, "features_used"), json::Value::string("captions,export"));
  EXPECT_EQ(testing::prop(ended, "feature_count"), json::Value::unsigned_integer(2));
  EXPECT_EQ(testing::prop(ended, "failures"), json::Value::unsigned_integer(2));
  EXPECT_EQ(testing::prop(ended, "ended_by"), json::Value::string("quit"));
  EXPECT_EQ(testing::prop(ended, "part"), json::Value::unsigned_integer(1));
}

TEST_F(AnalyticsSender, ExitWaitIsBounded) {
  for (bool sender_busy : {false, true}) {
    SCOPED_TRACE(sender_busy ? "sender inside a request" : "exit batch stalls");
    FakeIngestion ingest(testing::kTestProjectKey);
    ingest.cloud().script("POST", testing::kBatchPath,
                          std::vector<Reply>(3, Reply::json(200, "{}").stall_after(0)));
    auto state = start_analytics_for_tests(dir.path(), true, testing::hooks_for(ingest, 10s, 10s));
    if (sender_busy) {
      capture_event(*state, "a", numbered(1));
      // Gets the sender into the request for "a"; with the answer held, the flush must time out.
      EXPECT_FALSE(flush_analytics(*state, 10ms));
      ASSERT_TRUE(ingest.cloud().wait_for_stalls(1, 5s));
    }
    // Every answer stalls until released after the wait: the exit hook
    // returns by its own bound or not at all.
    const auto begin = std::chrono::steady_clock::now();
    // The copy of state keeps it alive for the thread that returns_within leaves behind after a
    // timeout.
    ASSERT_TRUE(returns_within([state] { send_session_ended(state.get(), true); }, 60s));
    // The lower bound shows that the exit gave delivery some time and did not return at once.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1900ms);
    ingest.cloud().release_stalls();
  }
}

TEST(AnalyticsSenderTls, TestCaWorksForeignCertificatesFail) {
  const auto& certs = testing::test_certificates();
  ASSERT_TRUE(certs.ok()) << certs.error();
  TempDir dir;
  struct Row {
    const char* name;
    testing::TlsIdentity identity;
    bool arrives;
  };
  const Row rows[] = {{"test CA", certs->server, true}, {"foreign", certs->foreign, false}};
  // Taken before the first state and fake exist, so the wait at the end is about threads started
  // here.
  const std::size_t threads_before = running_threads();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeIngestion ingest(testing::kTestProjectKey, testing::FakeCloud::Options{row.identity, {}});
    ASSERT_TRUE(ingest.cloud().running()) << ingest.cloud().start_error();
    AnalyticsTestHooks hooks = testing::hooks_for(ingest, 10s, 2s);
    // An https address replaces the one from hooks_for, whose connect_to still leads the
    // connection to the local fake.
    hooks.host = "https://" + std::string(testing::kTestApiHost);
    hooks.http.ca_file = certs->ca.string();
    auto state = start_analytics_for_tests(dir.path(), true, hooks);
    capture_event(*state, "a", numbered(1));
    // Answered for the foreign certificate too, so the event count below is what tells the rows
    // apart.
    ASSERT_TRUE(flush_analytics(*state, 5s));
    EXPECT_EQ(ingest.events().size(), row.arrives ? 1u : 0u);
    if (row.arrives) {
      EXPECT_TRUE(ingest.cloud().requests().at(0).tls);
    }
  }
  // Each sender ends once its state is gone; a sender still ending as the
  // process exits shows its TLS state as a leak.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running_threads() > threads_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(running_threads(), threads_before);
}

}  // namespace
}  // namespace orvek
