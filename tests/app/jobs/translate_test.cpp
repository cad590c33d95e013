// The caption translation command against the fake translation route, with
// analytics sent to the fake ingestion service. Each run spans at most three
// groups of cues: the engine paces requests 250 ms apart in real time.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "app/account/refresh.h"
#include "app/account/session.h"
#include "app/jobs/translate.h"
#include "app/shell/close_guard.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "tests/app/analytics/analytics_support.h"
#include "tests/app/app_support.h"
#include "tests/app/jobs/jobs_support.h"
#include "tests/fakes/fake_cloud_translate.h"
#include "tests/fakes/fake_ingestion.h"
#include "tests/fakes/recording_jobs_host.h"

namespace orvek {
namespace {

using testing::TempDir;
using cloud_test::line_cue;

using namespace std::chrono_literals;
using testing::cloud_settings;
using testing::FakeCloudMaker;
using testing::kApiKey;

// Words joined into lines of at most `width` characters, first fit.
std::vector<std::string> greedy_lines(const std::string& text, std::size_t width) {
  // The expected wrapping, worked out apart from the engine. A word joins the line if the line,
  // one space and the word fit the width: with words of 8 and a width of 38, four make 35 and a
  // fifth would make 44. A word longer than the width gets a line of its own, and an empty text
  // gives no lines.
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::string word;
  while (in >> word) {
    if (!lines.empty() && lines.back().size() + 1 + word.size() <= width) lines.back() += " " + word;
    else lines.push_back(word);
  }
  return lines;
}

// Runs the real command against local fakes. Each test makes its states through the helpers below,
// while the two fakes, the credential store and the host are shared by all states of one test.
class TranslateJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // If a fake service can't listen, the test stops here with its reason, before requests fail
    // for no visible cause.
    ASSERT_TRUE(cloud.running()) << cloud.start_error();
    ASSERT_TRUE(ingest.cloud().running()) << ingest.cloud().start_error();
  }

  // A state with analytics on, sent to the fake; the API key stored when asked.
  std::shared_ptr<AppState> make_state(Settings settings, bool with_key = true) {
    // The folder is made on the heap so that its owner can be moved into the fixture's list below
    // without the folder itself moving or being removed.
    auto data = std::make_unique<TempDir>();
    auto st = testing::make_state(data->path(), {}, signed_out_client(store), std::move(settings),
                                  start_analytics_for_tests(data->path(), true, testing::hooks_for(ingest, 10s, 5s)));
    if (with_key) {
      auto stored = set_api_key_entry(*st->sign_in_session, kApiKey);
      EXPECT_TRUE(stored.ok());
    }
    dirs.push_back(std::move(data));
    return st;
  }
  std::shared_ptr<AppState> default_state() { return make_state(cloud_settings(cloud.local_url())); }

  // What the state's analytics sent, once its queue is flushed.
  std::vector<json::Value> sent_events(AppState& st) {
    (void)flush_analytics(*st.analytics_state, 5s);
    // These are all the events received since the test began, from each state it made. A test with
    // several states notes the count beforehand and cuts off that many from the front.
    return ingest.events();
  }
  static std::vector<std::string> names(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(testing::event_name(e));
    return out;
  }

  // Declared first because the members that follow are built on it, and so it is destroyed after
  // them.
  testing::FakeCloud cloud;
  testing::FakeTranslate translate{cloud};
  FakeCloudMaker maker{cloud};
  testing::FakeIngestion ingest{testing::kTestProjectKey};
  std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>();
  testing::RecordingJobsHost host;
  // Keeps the folders until the fixture goes, so they outlast the states held by the test body.
  std::vector<std::unique_ptr<TempDir>> dirs;
};

TEST_F(TranslateJob, LinesAreWrappedAtTheCaptionLengthSetting) {
  const std::string source = "alpha bravo delta gamma kappa omega sigma theta";
  // Each word has five letters and gets the prefix "en:", which makes eight words of eight
  // characters, 71 with the spaces, so neither width can hold them on one line.
  const std::string translated = testing::fake_translation(source, "en");
  // Eight-character words: four fit in 38 or 42, five in 52.
  ASSERT_NE(greedy_lines(translated, 38), greedy_lines(translated, 52));
  struct Row {
    const char* length;
    std::uint64_t max_line_chars;
    std::size_t width;
  };
  // "custom" takes the number from the settings, while "long" means 52 whatever that number is, as
  // the row with 20 shows. The name is matched by its exact letters: "Long" isn't known and falls
  // back to the number.
  const Row rows[] = {{"custom", 38, 38}, {"long", 38, 52}, {"long", 20, 52}, {"Long", 38, 38}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.length) + " " + std::to_string(r.max_line_chars));
    Settings settings = cloud_settings(cloud.local_url());
    settings.caption_length = r.length;
    settings.captions.max_line_chars = r.max_line_chars;
    // The width is checked on its own first, so a failure tells a wrong setting from wrong
    // wrapping.
    EXPECT_EQ(translation_line_length(settings), r.width);
    auto st = make_state(settings);
    auto reply = translate_captions(host, *st, {line_cue(source, 1.0, 4.0)}, "am", "en");
    ASSERT_TRUE(reply.ok()) << reply.error();
    auto cues = json::read<std::vector<Cue>>(*json::parse(*reply));
    ASSERT_TRUE(cues.ok());
    ASSERT_EQ(cues->size(), 1u);
    // With 38 the eight words fall into two lines of four, with 52 into a line of five and one of
    // three.
    EXPECT_EQ((*cues)[0].lines, greedy_lines(translated, r.width));
  }
}

TEST_F(TranslateJob, AnswersTheSourceTimingWithProgressAndAnalyticsInEitherMode) {
  // A speaker change closes a group: two groups, two requests.
  const std::vector<Cue> source = {line_cue("selam new", 0.5, 2.0, 1), line_cue("dehna neh", 2.2, 3.9, 1),
                                   line_cue("ameseginalehu", 4.5, 6.25, 2)};
  // Local mode changes nothing here: the captions are still translated by the service, with the
  // same requests and the same events.
  for (const TranscriptionMode mode : {TranscriptionMode::Cloud, TranscriptionMode::Local}) {
    SCOPED_TRACE(mode == TranscriptionMode::Cloud ? "cloud" : "local");
    // A host for each pass, so the progress of the first mode isn't counted again in the second.
    testing::RecordingJobsHost events;
    Settings settings = cloud_settings(cloud.local_url());
    settings.mode = mode;
    auto st = make_state(settings);
    // The ingestion fake is shared by both passes, so the events of the first must be cut off in
    // the second.
    const std::size_t events_before = ingest.events().size();

    auto reply = translate_captions(events, *st, source, "am", "en");
    ASSERT_TRUE(reply.ok()) << reply.error();
    auto cues = json::read<std::vector<Cue>>(*json::parse(*reply));
    ASSERT_TRUE(cues.ok());
    ASSERT_EQ(cues->size(), source.size());
    // Cues that went out in different groups must come back at their own index, with their start,
    // end and speaker untouched.
    for (std::size_t i = 0; i < source.size(); ++i) {
      EXPECT_EQ((*cues)[i].start, source[i].start);
      EXPECT_EQ((*cues)[i].end, source[i].end);
      EXPECT_EQ((*cues)[i].speaker, source[i].speaker);
      EXPECT_EQ((*cues)[i].lines, std::vector<std::string>{testing::fake_translation(cue_text(source[i]), "en")});
    }
    // Writing the parsed cues again gives the same text, so nothing in the reply was lost by
    // reading it.
    EXPECT_EQ(*reply, cues_to_json_reply(*cues));

    // Sent from the engine's workers, in any order; the last count is the whole list.
    const auto progress = events.events();
    ASSERT_FALSE(progress.empty());
    // The order of the events isn't fixed, so the full count is looked for among them all and not
    // expected in the last one.
    bool whole = false;
    for (const auto& e : progress) {
      EXPECT_EQ(e.name, "translate-progress");
      auto p = json::read<TranslateProgressPayload>(*json::parse(e.payload));
      ASSERT_TRUE(p.ok()) << e.payload;
      EXPECT_EQ(p->total, 3u);
      EXPECT_GT(p->done, 0u);
      whole = whole || e.payload == "{\"done\":3,\"total\":3}";
    }
    EXPECT_TRUE(whole);

    EXPECT_EQ(st->analytics_state->used_features(), std::vector<std::string>{"translation"});
    auto sent = sent_events(*st);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(events_before));
    ASSERT_EQ(names(sent), std::vector<std::string>{"translation_completed"});
    // This is the kind of translation and not the transcription mode, so it is the same in both
    // passes.
    EXPECT_EQ(testing::prop(sent[0], "mode"), json::Value::string("captions"));
    EXPECT_EQ(testing::prop(sent[0], "source"), json::Value::string("am"));
    EXPECT_EQ(testing::prop(sent[0], "target"), json::Value::string("en"));
    EXPECT_EQ(testing::prop(sent[0], "cue_count").as_uint(), 3u);
    // Only the type is checked, as the time taken differs from run to run.
    EXPECT_TRUE(testing::prop(sent[0], "duration_ms").is_integer());
  }
  // Two groups in each of two modes.
  EXPECT_EQ(translate.call_count(), 4u);
}

TEST_F(TranslateJob, ACancelDuringAHeldAnswerRepliesCancelled) {
  translate.hold_answers(10s);
  auto st = default_state();
  // The command blocks until its answer is in, so it needs a thread of its own. The policy has to
  // be named: a deferred call would only begin at get(), and the wait below would see no request.
  auto running = std::async(std::launch::async, [&] {
    return translate_captions(host, *st, {line_cue("selam", 0, 1)}, "am", "en");
  });
  // The cancel has to come after the request is out, because a translation clears an earlier
  // cancel when it starts. The deadline keeps a request that never arrives from hanging the test.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (translate.call_count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(translate.call_count(), 1u);
  cancel_translate(*st);
  auto reply = running.get();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "cancelled");

  auto sent = sent_events(*st);
  // A cancel is reported as an event of its own and doesn't count as a failure.
  ASSERT_EQ(names(sent), std::vector<std::string>{"translation_cancelled"});
  EXPECT_EQ(testing::prop(sent[0], "source"), json::Value::string("am"));
  EXPECT_EQ(testing::prop(sent[0], "target"), json::Value::string("en"));
  EXPECT_EQ(st->analytics_state->failure_count(), 0u);
}

// The cancel flag lives in the state and outlasts a translation. It is set here with nothing
// running, and the start of the next translation has to clear it, or that one would end cancelled
// at once.
TEST_F(TranslateJob, AnEarlierCancelDoesNotStopTheNextTranslation) {
  auto st = default_state();
  cancel_translate(*st);
  auto reply = translate_captions(host, *st, {line_cue("selam", 0, 1)}, "am", "ti");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_FALSE(st->translate_cancel->load());
  EXPECT_EQ(translate.call_count(), 1u);
}

TEST_F(TranslateJob, FailuresAndWhatTheyReport) {
  struct Row {
    const char* name;
    bool with_key;
    std::string from;
    std::string to;
    std::string error;
    std::vector<std::string> events;
    bool feature;
  };
  // The row without a key comes first: all the states are built on one credential store, where a
  // key stored for an earlier row could still be found. Missing credentials are answered before
  // anything is counted, while a bad pair of codes counts both as a use of the feature and as a
  // failure.
  const Row rows[] = {
      {"no credentials", false, "am", "en", std::string(kSignInFirst), {}, false},
      {"two equal codes", true, "am", "am", "cannot translate from am to am", {"operation_failed"}, true},
      {"an unknown code", true, "xx", "en", "cannot translate from xx to en", {"operation_failed"}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto st = make_state(cloud_settings(cloud.local_url()), r.with_key);
    const std::size_t before = ingest.events().size();
    auto reply = translate_captions(host, *st, {line_cue("selam", 0, 1)}, r.from, r.to);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), r.error);
    auto sent = sent_events(*st);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(names(sent), r.events);
    if (!r.events.empty()) {
      EXPECT_EQ(testing::prop(sent[0], "feature"), json::Value::string("translation"));
      EXPECT_EQ(testing::prop(sent[0], "stage"), json::Value::string("translate"));
    }
    EXPECT_EQ(st->analytics_state->used_features().empty(), !r.feature);
  }
  // All three are turned down before a request is made, and so without any progress event.
  EXPECT_EQ(translate.call_count(), 0u);
  EXPECT_TRUE(host.events().empty());
}

TEST_F(TranslateJob, AServiceFailureIsAnsweredWithItsMessageAndReported) {
  // The rule is tied to the text of the cue, so the refusal answers exactly this translation.
  translate.when_text_contains("selam", {testing::translate_error_reply(402, "insufficient_credits", "no credit")});
  auto st = default_state();
  auto reply = translate_captions(host, *st, {line_cue("selam", 0, 1)}, "am", "en");
  ASSERT_FALSE(reply.ok());
  // The message alone, without the transcription wording; its letters as they came.
  EXPECT_EQ(reply.error(), "the Orvek AI wallet has insufficient credit. Top it up, then translate again");
  auto sent = sent_events(*st);
  ASSERT_EQ(names(sent), std::vector<std::string>{"operation_failed"});
  // The refusal for lack of credit is sorted under billing and, unlike a cancel, raises the
  // failure count.
  EXPECT_EQ(testing::prop(sent[0], "error_kind"), json::Value::string("billing"));
  EXPECT_EQ(st->analytics_state->failure_count(), 1u);
}

// The window's rows, each call on a thread of its own, events through the application handle.
TEST_F(TranslateJob, TheWindowRowsReachTheCommands) {
  auto st = default_state();
  auto app = std::make_shared<testing::RecordingApp>();
  auto dispatcher = std::make_shared<Dispatcher>(command_table());
  dispatcher->attach(app);
  // The commands find their state through the dispatcher, so it must be handed over before the
  // first call.
  dispatcher->manage(st);
  // The command answers from another thread, so the helper keeps hold of the envelope and waits on
  // it after the dispatch.
  auto call = [&](const std::string& name, const std::string& payload) {
    testing::CapturedCall c(name, payload);
    auto envelope = c.envelope;
    EXPECT_TRUE(dispatch_command(*dispatcher, c.call));
    return envelope->wait();
  };
  const std::string answer = call(
      "translate_captions", R"({"cues":[{"start":0,"end":1,"lines":["selam"],"words":[]}],"from":"am","to":"om"})");
  // The one translated word is timed inside its cue: it starts with it at 0.0 and ends at 0.9,
  // before the cue's end at 1.0.
  EXPECT_EQ(answer, testing::value_reply(cues_to_json_reply({Cue{0.0, 1.0, {"om:selam"}, {Word{"om:selam", 0.0, 0.9, std::nullopt}}, std::nullopt}})));
  // A single cue gives a single progress event, already at its full count.
  ASSERT_EQ(app->emitted.size(), 1u);
  EXPECT_EQ(app->emitted[0], std::make_pair(std::string("translate-progress"), std::string(R"({"done":1,"total":1})")));

  // Nothing is written to this folder, so the path is sure to be missing and the reply is the
  // system's own error text.
  testing::TempDir dir;
  EXPECT_EQ(call("preview_audio", "{\"path\":\"" + (dir / "none.wav").string() + "\"}"),
            testing::error_reply("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace orvek
