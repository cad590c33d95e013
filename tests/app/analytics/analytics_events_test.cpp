/*
 * Follows analytics events from the caller's call to the finished JSON envelope, and checks the
 * functions that sort times and errors into named groups. The states are built without a sender,
 * so events stay queued until a test takes them. take_queued gives an event with its filtered
 * caller properties, while take_queued_envelopes gives the JSON with the common properties,
 * identity and time added. Taking empties the queue, so a later take sees only what was recorded
 * since. The clock is a hook, which makes the timestamps exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "app/analytics/analytics_test_hooks.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "engine/cues.h"
#include "platform/os_name.h"

namespace orvek {
namespace analytics_events_test_cases {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::int64_t kNow = 1700000000;

json::Value object(std::vector<std::pair<std::string, json::Value>> members) {
  json::Value::Object out;
  for (auto& [k, v] : members) out.push_back({std::move(k), std::move(v)});
  return json::Value::object(std::move(out));
}
json::Value str(std::string s) { return json::Value::string(std::move(s)); }

std::shared_ptr<Analytics> state_at(std::int64_t now) {
  AnalyticsTestHooks hooks;
  hooks.unix_now = [now] { return now; };
  return analytics_without_sender(true, std::move(hooks));
}

// The caller properties kept for one recorded event.
json::Value kept(const json::Value& properties) {
  auto state = state_at(kNow);
  capture_event(*state, "e", properties);
  auto events = take_queued(*state);
  EXPECT_THAT(events, SizeIs(1));
  // A wrong count fails the check above but does not stop the test, so null is returned instead of
  // indexing an empty list.
  return events.empty() ? json::Value::null() : events[0].properties;
}

TEST(AnalyticsCapture, CallerPropertiesFiltered) {
  // This character takes three bytes in UTF-8, so the text is 1000 characters but 3000 bytes. The
  // limit of 300 characters keeps 900 bytes; a cut at 300 bytes would leave only 100 characters.
  const std::string ethiopic_1000 = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "ሀ";
    return s;
  }();
  std::string ethiopic_300;
  for (int i = 0; i < 300; ++i) ethiopic_300 += "ሀ";
  json::Value::Object many;
  // Keys are given from k44 down to k00, so keeping the first 40 as given would leave k44 to k05
  // instead of the expected k00 to k39. The leading zero makes text order match number order;
  // without it "k10" would sort before "k9".
  for (int i = 44; i >= 0; --i) many.push_back({"k" + std::string(i < 10 ? "0" : "") + std::to_string(i), json::Value::integer(i)});
  json::Value::Object first40;
  for (int i = 0; i < 40; ++i) first40.push_back({"k" + std::string(i < 10 ? "0" : "") + std::to_string(i), json::Value::integer(i)});

  struct Row {
    const char* name;
    json::Value given;
    json::Value expected;
  };
  // Key names are compared without regard to letter case, so "Email" and "API_KEY" are dropped
  // like their lower-case forms. Runs of white space, with U+00A0 and U+3000 among them, become
  // one space and vanish at the ends. Only text, booleans and finite numbers are kept as values,
  // and properties that are not an object give an empty one.
  const Row rows[] = {
      {"letter case of dropped keys", object({{"Email", str("a@b.c")}, {"cue_count", json::Value::integer(12)}}),
       object({{"cue_count", json::Value::integer(12)}})},
      {"every dropped key",
       object({{"text", str("x")}, {"BODY", str("x")}, {"Path", str("x")}, {"file", str("x")}, {"name", str("x")},
               {"dest", str("x")}, {"reply", str("x")}, {"query", str("x")}, {"Token", str("x")},
               {"phone", str("x")}, {"prompt", str("x")}, {"secret", str("x")}, {"content", str("x")},
               {"message", str("x")}, {"caption", str("x")}, {"API_KEY", str("x")}, {"captions", str("x")},
               {"password", str("x")}, {"file_name", str("x")}, {"transcript", str("x")},
               {"source_path", str("x")}, {"access_token", str("x")}, {"refresh_token", str("x")},
               {"Authorization", str("x")}, {"kept", str("x")}}),
       object({{"kept", str("x")}})},
      {"white space collapsed", object({{"t", str(" \t two \n\u00a0 \t words\r\n\u3000")}}),
       object({{"t", str("two words")}})},
      {"long text cut by characters", object({{"t", str(ethiopic_1000)}}), object({{"t", str(ethiopic_300)}})},
      {"arrays, objects and null dropped",
       object({{"a", json::Value::empty_array()}, {"n", json::Value::null()}, {"o", json::Value::empty_object()}}),
       json::Value::empty_object()},
      {"booleans and zero kept",
       object({{"f", json::Value::boolean(false)}, {"t", json::Value::boolean(true)}, {"z", json::Value::integer(0)}}),
       object({{"f", json::Value::boolean(false)}, {"t", json::Value::boolean(true)}, {"z", json::Value::integer(0)}})},
      {"non-finite numbers dropped",
       object({{"inf", json::Value::floating(std::numeric_limits<double>::infinity())},
               {"nan", json::Value::floating(std::nan(""))},
               {"neg", json::Value::floating(-std::numeric_limits<double>::infinity())},
               {"x", json::Value::floating(2.5)}}),
       object({{"x", json::Value::floating(2.5)}})},
      {"45 properties keep the 40 smallest keys", json::Value::object(many), json::Value::object(first40)},
      {"dropped keys do not count towards 40",
       [] {
         json::Value::Object o;
         for (int i = 0; i < 40; ++i) o.push_back({"a" + std::to_string(100 + i), json::Value::integer(i)});
         // Capital letters sort before small ones in byte order, so EMAIL would come first. If it
         // took one of the 40 places before being dropped, a139 would be lost.
         o.push_back({"EMAIL", str("x")});
         // Sorts after a100 to a139, which makes it the 41st property left once EMAIL is gone, so
         // it is the one cut.
         o.push_back({"b", json::Value::integer(1)});
         return json::Value::object(std::move(o));
       }(),
       [] {
         json::Value::Object o;
         for (int i = 0; i < 40; ++i) o.push_back({"a" + std::to_string(100 + i), json::Value::integer(i)});
         return json::Value::object(std::move(o));
       }()},
      {"not an object", str("props"), json::Value::empty_object()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kept(row.given), row.expected) << json::to_compact(kept(row.given));
  }
  EXPECT_EQ(scalar_count(kept(object({{"t", str(ethiopic_1000)}})).find("t")->as_string()), 300u);
}

TEST(AnalyticsCapture, EnvelopeAndCommonProperties) {
  auto state = state_at(kNow);
  // The caller's platform "amiga" must lose to the common property of the same name, while format
  // and cue_count pass through beside the common ones.
  capture_event(*state, "captions_exported",
                object({{"platform", str("amiga")}, {"format", str("srt")}, {"cue_count", json::Value::integer(3)}}));
  auto envelopes = take_queued_envelopes(*state);
  ASSERT_THAT(envelopes, SizeIs(1));
  // The install id differs between states, so it is read here and spliced into the expected text.
  // With no user identified, it serves as the distinct_id.
  const std::string id = state->identity().install_id;
  EXPECT_EQ(json::to_compact(envelopes[0]),
            R"({"event":"captions_exported","properties":{"$lib":"orvek-lumetra-desktop","$lib_version":"0.2.1",)"
            R"("$process_person_profile":false,"app_version":"0.2.1","cue_count":3,"distinct_id":")" +
                id + R"(","environment":"production","format":"srt","platform":")" +
                std::string(platform::os_name()) + R"("},"timestamp":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(platform::os_name(), "linux");
}

TEST(AnalyticsCapture, UtcTimestamps) {
  // Times before 1970 are held at the epoch, so -1 and minus 400 days both give 1970-01-01. 2000
  // is a leap year although it is a century, and 1709164799 is the last second before 29 February
  // 2024. The last row is the final second with a four-digit year.
  const std::pair<std::int64_t, const char*> rows[] = {
      {kNow, "2023-11-14T22:13:20Z"},         {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},           {-86400 * 400, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},    {1709164799, "2024-02-28T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [t, text] : rows) EXPECT_EQ(utc_timestamp(t), text) << t;
  auto before_1970 = state_at(-5);
  capture_event(*before_1970, "e", json::Value::empty_object());
  auto envelopes = take_queued_envelopes(*before_1970);
  ASSERT_THAT(envelopes, SizeIs(1));
  EXPECT_EQ(envelopes[0].at("timestamp").as_string(), "1970-01-01T00:00:00Z");
}

TEST(AnalyticsCapture, DisabledRecordsNothingButCountsFailures) {
  auto state = state_at(kNow);
  state->set_enabled(false);
  capture_event(*state, "e", json::Value::empty_object());
  track_app_opened(*state, false, "none");
  identify_user(*state, "user-1");
  track_operation_failed(*state, "auth", "send_code", "network", true);
  EXPECT_THAT(take_queued(*state), IsEmpty());
  // The failure is counted although its event was not queued: the count does not depend on the
  // enabled switch.
  EXPECT_EQ(state->failure_count(), 1u);
  state->set_enabled(true);
  track_operation_failed(*state, "video_export", "burn", "ffmpeg", false);
  EXPECT_EQ(state->failure_count(), 2u);
  // Matching the whole queue also shows that the calls made while disabled were not saved up and
  // recorded on enabling.
  EXPECT_THAT(take_queued(*state),
              ElementsAre(AnalyticsEvent{"operation_failed", object({{"error_kind", str("ffmpeg")},
                                                                     {"expected", json::Value::boolean(false)},
                                                                     {"feature", str("video_export")},
                                                                     {"stage", str("burn")}})}));
}

// The envelope is built later, on the sender thread: what it says of the
// call's moment (the time, who the user was) is still read at the call.
TEST(AnalyticsCapture, TimeAndIdentityReadAtTheCall) {
  // The hook holds its own copy of the pointer, so the test can move the clock after the state has
  // been built.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(kNow);
  AnalyticsTestHooks hooks;
  hooks.unix_now = [clock] { return clock->load(); };
  auto state = analytics_without_sender(true, std::move(hooks));
  const std::string install_id = state->identity().install_id;
  capture_event(*state, "before", object({{"t", str(" a  b ")}}));
  // One day passes before any envelope is taken. An envelope that read the clock when built would
  // put "before" on 15 November instead of 14.
  clock->store(kNow + 86400);
  identify_user(*state, "user-1");
  reset_analytics_identity(*state);
  capture_event(*state, "after", json::Value::empty_object());

  auto envelopes = take_queued_envelopes(*state);
  ASSERT_THAT(envelopes, SizeIs(3));
  EXPECT_EQ(envelopes[0].at("timestamp").as_string(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(*envelopes[0].at("properties").find("distinct_id"), str(install_id));
  EXPECT_EQ(*envelopes[0].at("properties").find("t"), str("a b"));
  EXPECT_EQ(*envelopes[1].at("properties").find("distinct_id"), str("user-1"));
  EXPECT_EQ(envelopes[1].at("timestamp").as_string(), "2023-11-15T22:13:20Z");
  // After the reset the id is neither the user's nor the old install id, so later events cannot be
  // joined to either by distinct_id.
  const json::Value& after = *envelopes[2].at("properties").find("distinct_id");
  EXPECT_NE(after, str(install_id));
  EXPECT_NE(after, str("user-1"));
  EXPECT_EQ(*envelopes[2].at("properties").find("$process_person_profile"), json::Value::boolean(false));
}

TEST(AnalyticsAppOpened, HoursBuckets) {
  const std::uint64_t last = 1000000000;
  const auto at = [&](std::int64_t s) { return static_cast<std::int64_t>(last) + s; };
  // A bucket includes its lower bound and leaves out its upper one: 3599 seconds is still "<1h"
  // and 3600 is "1-6h"; 2591999 is "7-30d" and 2592000, exactly 30 days, is "30d+". The last two
  // rows have a clock behind the last opening. They must give "<1h", whereas an unsigned
  // subtraction would wrap to a huge number and land in "30d+".
  const std::pair<std::int64_t, const char*> rows[] = {
      {at(0), "<1h"},         {at(3599), "<1h"},       {at(3600), "1-6h"},     {at(21599), "1-6h"},
      {at(21600), "6-24h"},   {at(86399), "6-24h"},    {at(86400), "1-3d"},    {at(259199), "1-3d"},
      {at(259200), "3-7d"},   {at(604799), "3-7d"},    {at(604800), "7-30d"},  {at(2591999), "7-30d"},
      {at(2592000), "30d+"},  {at(-100), "<1h"},       {-5, "<1h"},
  };
  for (const auto& [now, bucket] : rows) EXPECT_EQ(hours_since_last_open(last, now), bucket) << now;
  EXPECT_EQ(hours_since_last_open(std::nullopt, kNow), "first");

  auto state = state_at(kNow);
  track_app_opened(*state, true, "session");
  EXPECT_THAT(take_queued(*state),
              ElementsAre(AnalyticsEvent{"app_opened", object({{"credential", str("session")},
                                                               {"entry_point", str("icon")},
                                                               {"hours_since_last_open", str("first")},
                                                               {"launch", str("cold")},
                                                               {"signed_in", json::Value::boolean(true)}})}));
}

TEST(AnalyticsIdentify, OnceForEachNewUser) {
  auto state = state_at(kNow);
  const std::string install_id = state->identity().install_id;
  identify_user(*state, "user-1");
  identify_user(*state, "user-1");
  {
    // The barrier lets both threads go at the same moment. identify_user has to compare and record
    // the user as one step; if both threads could see user-1 as current, each would queue an event
    // and the count below would be 3 instead of 2.
    std::barrier start(2);
    auto body = [&] {
      start.arrive_and_wait();
      identify_user(*state, "user-2");
    };
    std::thread a(body);
    std::thread b(body);
    a.join();
    b.join();
  }
  auto envelopes = take_queued_envelopes(*state);
  ASSERT_THAT(envelopes, SizeIs(2));
  EXPECT_EQ(envelopes[0].at("event").as_string(), "$identify");
  const json::Value& first = envelopes[0].at("properties");
  EXPECT_EQ(*first.find("distinct_id"), str("user-1"));
  EXPECT_EQ(*first.find("$anon_distinct_id"), str(install_id));
  EXPECT_EQ(*first.find("$process_person_profile"), json::Value::boolean(true));
  EXPECT_EQ(envelopes[1].at("event").as_string(), "$identify");
  EXPECT_EQ(*envelopes[1].at("properties").find("distinct_id"), str("user-2"));

  // Ordinary events recorded after an identify carry the user's id as well, not just the $identify
  // event itself.
  capture_event(*state, "later", json::Value::empty_object());
  auto later = take_queued_envelopes(*state);
  ASSERT_THAT(later, SizeIs(1));
  EXPECT_EQ(*later[0].at("properties").find("distinct_id"), str("user-2"));
}

TEST(AnalyticsFailureKinds, ClassifiedByMessage) {
  struct Row {
    const char* message;
    ErrorKind kind;
    bool expected;
  };
  // Matching ignores letter case, as "TOP UP" and "BUSY" show. Order matters when a message fits
  // two kinds: "the api key failed over the network" is Auth, not Network. "Try again later" means
  // Busy, but "try again" alone does not, so the "Too many tries" message falls to Backend.
  // Backend is also the answer for an empty message, and the one kind here that is not expected.
  const Row rows[] = {
      {"Could not reach Orvek AI. Check the internet connection and try again.", ErrorKind::Network, true},
      {"Sign-in did not work. Try again.", ErrorKind::Auth, true},
      {"Too many tries. Wait a minute and try again.", ErrorKind::Backend, false},
      {"Please TOP UP your wallet", ErrorKind::Billing, true},
      {"Insufficient funds", ErrorKind::Billing, true},
      {"the api key failed over the network", ErrorKind::Auth, true},
      {"You were signed out", ErrorKind::Auth, true},
      {"request timed out", ErrorKind::Network, true},
      {"The service is at capacity", ErrorKind::Busy, true},
      {"Try again later", ErrorKind::Busy, true},
      {"BUSY", ErrorKind::Busy, true},
      {"", ErrorKind::Backend, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(classify_error_kind(row.message), (ClassifiedError{row.kind, row.expected})) << row.message;
  }
  const std::pair<ErrorKind, const char*> names[] = {{ErrorKind::Auth, "auth"},
                                                     {ErrorKind::Billing, "billing"},
                                                     {ErrorKind::Network, "network"},
                                                     {ErrorKind::Busy, "busy"},
                                                     {ErrorKind::Backend, "backend"}};
  for (const auto& [kind, name] : names) EXPECT_EQ(error_kind_name(kind), name);
}

TEST(AnalyticsFailureKinds, EngineErrors) {
  struct Row {
    EngineError error;
    FailureKind kind;
  };
  // Only a failed transcription is classified by the words of its message. "network down" inside
  // long_file_jobs_unavailable or message does not turn into "network", because those errors have
  // a fixed kind whatever their text says. A cancelled job counts as expected.
  const Row rows[] = {
      {EngineError::cannot_open("/a.wav", "No such file"), {"open", true}},
      {EngineError::unreadable_audio("/a.wav", "bad"), {"decode", true}},
      {EngineError::no_audio_track("/a.mp4"), {"no_audio", true}},
      {EngineError::transcription_failed("Could not reach Orvek AI. Check the internet connection and try again."),
       {"network", true}},
      {EngineError::transcription_failed("Not enough balance"), {"billing", true}},
      {EngineError::transcription_failed("server said 500"), {"backend", false}},
      {EngineError::cancelled(), {"cancelled", true}},
      {EngineError::long_file_jobs_unavailable("network down"), {"jobs_unavailable", false}},
      {EngineError::message("network down"), {"invalid", false}},
  };
  for (const Row& row : rows) EXPECT_EQ(engine_error_kind(row.error), row.kind) << row.error.display();
}

}  // namespace
}  // namespace analytics_events_test_cases
}  // namespace orvek
