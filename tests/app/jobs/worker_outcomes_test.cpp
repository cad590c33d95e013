// How window jobs end: failures answered at once, cancels and removals of
// held runs, an entry removed before success, local mode, and the rules of
// the end notification on the injected clock.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/jobs/backend.h"
#include "app/jobs/events.h"
#include "tests/app/jobs/jobs_support.h"
#include "tests/engine/cloud_jobs_support.h"
#include "tests/fakes/fake_cloud_jobs.h"

namespace orvek::testing {
namespace worker_outcomes_test_cases {
namespace {

using testing::Reply;
using Notes = std::vector<RecordingJobsHost::Notification>;

// Written with the same JSON writer as the payloads, so whole strings can be compared, including
// the order of the fields.
std::string error_payload(const std::string& id, const std::string& error, bool cancelled) {
  return json::to_compact(JobErrorPayload{id, error, cancelled});
}

bool has_entry(const std::vector<Entry>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
}

// A failed job: the failed update, then "job-error", nothing after.
void expect_failed_order(const std::vector<Event>& events, const std::string& id, const std::string& message) {
  // A failed job has at least its first update, the failed update and the error; progress updates
  // may lie in between, so the last two are counted from the end. A failed ASSERT only leaves this
  // helper, and the calling test goes on.
  ASSERT_GE(events.size(), 3u);
  auto first = entry_of(events[0].payload);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "Getting ready");
  const auto failed = entry_of(events[events.size() - 2].payload);
  ASSERT_TRUE(failed) << events[events.size() - 2].payload;
  EXPECT_EQ(events[events.size() - 2].name, "job-update");
  EXPECT_EQ(failed->state, EntryState::Failed);
  EXPECT_EQ(failed->message, "Failed");
  EXPECT_EQ(failed->error, message);
  // The page must not offer to pick up a failed job or go on showing a remaining time, so both are
  // cleared with the failure.
  EXPECT_FALSE(failed->resumable);
  EXPECT_EQ(failed->eta_seconds, std::nullopt);
  EXPECT_EQ(events.back(), (Event{"job-error", error_payload(id, message, false)}));
}

// A cancelled job: its last event is the cancel's "job-error" and no update
// ever showed it ended.
void expect_cancelled_order(const std::vector<Event>& events, const std::string& id) {
  // The loop below leaves out the last event, which is checked here; each one before it must still
  // show the job as Running.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{"job-error", error_payload(id, "Cancelled.", true)}));
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "job-update") << i;
    auto e = entry_of(events[i].payload);
    EXPECT_TRUE(e && e->state == EntryState::Running) << events[i].payload;
  }
}

TEST(WindowJobOutcome, AnswersThatFailAtOnce) {
  ASSERT_FALSE(phrase().empty());
  struct Row {
    const char* name;
    Reply reply;
    std::string message;
    std::string kind;
    bool expected;
  };
  const Row rows[] = {
      {"402 INSUFFICIENT_CREDITS",
       Reply::json(402, R"({"error":{"code":"INSUFFICIENT_CREDITS","message":"No credit left"}})"),
       "The Orvek AI wallet has insufficient credit.", "billing", true},
      {"401", Reply::json(401, R"({"error":{"code":"UNAUTHORIZED","message":"bad key"}})"),
       "Orvek AI did not accept your sign-in or API key. Sign in again.", "auth", true},
  };
  // Each refusal has a Rig of its own, so its single failure event and its single list entry can
  // be counted.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    rig.fake.script("POST", testing::kTranscribePath, r.reply);
    const std::string id = rig.transcribe(phrase());
    ASSERT_TRUE(rig.ends(id));
    // The last event and the end of the worker thread are waited for separately; the list, the
    // files and the analytics are looked at only after both.
    ASSERT_TRUE(rig.workers_end());
    expect_failed_order(rig.events_of(id), id, r.message);
    const auto list = rig.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, EntryState::Failed);
    // The failed entry stays in the list and is saved that way, so it is still there after a
    // restart and isn't resumed.
    EXPECT_EQ(read_job_list(testing::read_bytes(rig.list_file())).entries, list);
    EXPECT_FALSE(std::filesystem::exists(rig.result_file(id)));
    EXPECT_EQ(rig.host->notify_attempts(), 0u);  // well under 20 s
    const auto failures = rig.analytics_named("operation_failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(testing::prop(failures[0], "feature"), json::Value::string("transcription"));
    EXPECT_EQ(testing::prop(failures[0], "stage"), json::Value::string("run"));
    EXPECT_EQ(testing::prop(failures[0], "error_kind"), json::Value::string(r.kind));
    EXPECT_EQ(testing::prop(failures[0], "expected"), json::Value::boolean(r.expected));
  }
}

// A local job goes through the same start as any other and then ends with a fixed message before
// it sends anything to the service.
TEST(WindowJobOutcome, LocalModeFailsAtOnceWithoutARequest) {
  ASSERT_FALSE(phrase().empty());
  Rig rig([](Settings& s) { s.mode = TranscriptionMode::Local; }, nullptr, {}, false);
  const std::string id = rig.transcribe(phrase());
  ASSERT_TRUE(rig.ends(id));
  ASSERT_TRUE(rig.workers_end());
  const std::vector<Event> events = rig.events_of(id);
  // Exactly the first update, the failed update and the error, with no progress in between.
  ASSERT_EQ(events.size(), 3u);
  expect_failed_order(events, id, std::string(kNoOfflineEngine));
  EXPECT_EQ(rig.fake.request_count(), 0u);
  EXPECT_EQ(rig.host->notify_attempts(), 0u);
  const auto failures = rig.analytics_named("operation_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(testing::prop(failures[0], "feature"), json::Value::string("transcription"));
  EXPECT_EQ(testing::prop(failures[0], "stage"), json::Value::string("run"));
  // The start is counted even though the job can't succeed, with the local mode and its backend.
  const auto started = rig.analytics_named("transcription_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(testing::prop(started[0], "mode"), json::Value::string("local"));
  EXPECT_EQ(testing::prop(started[0], "backend"), json::Value::string("turbo"));
}

TEST(WindowJobOutcome, CancelAndRemoveOfHeldRuns) {
  ASSERT_FALSE(phrase().empty());
  const jobs_test::LongSpeech& s = jobs_test::speech();
  ASSERT_TRUE(s.ready());
  struct Row {
    const char* name;
    bool long_file;
    std::string command;
  };
  // In the first two rows the job hasn't sent a request of its own, as it waits for another run of
  // the same file. In the third it is in the middle of a long file, with pieces held by the
  // service.
  const Row rows[] = {
      {"cancel of a run waiting for the same file's run", false, "cancel_transcribe"},
      {"removal of a run waiting for the same file's run", false, "remove_job"},
      {"cancel while the service holds the pieces", true, "cancel_transcribe"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    // Declared after the Rig because it is attached to the Rig's fake service and must be
    // destroyed before it.
    std::optional<testing::FakeCloudJobs> jobs;
    std::string id;
    if (r.long_file) {
      jobs.emplace(rig.fake, jobs_test::small_pieces());
      jobs->hold_pieces_after(3);
      id = rig.transcribe(s.wav);
      // Waits until a piece is really held, so that the cancel meets a job in progress.
      ASSERT_TRUE(jobs->wait_for_held_pieces(1, 60s));
    } else {
      // A chunk's request is not cancelled; the run behind it, waiting for
      // the same file's run to end, is.
      rig.fake.script("POST", testing::kTranscribePath, Reply::json(200, kPhraseAnswer).stall_after(0));
      const std::string first = rig.transcribe(phrase());
      ASSERT_TRUE(rig.fake.wait_for_stalls(1, 60s));
      // The extra argument asks for a fresh run. Without it the path that is already running would
      // be answered with the first job's id, which the next check rules out.
      id = rig.transcribe(phrase(), true);
      ASSERT_NE(id, first);
    }
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(rig.call(r.command, R"({"id":")" + id + R"("})"), testing::value_reply("null"));
    if (r.command == "remove_job") {
      EXPECT_FALSE(has_entry(rig.list(), id));  // gone at once
    }
    // The end must come while the requests are still held: the cancel itself ends the waiting job,
    // not the answer to somebody else's request. Releasing first would let the test pass for the
    // wrong reason.
    ASSERT_TRUE(rig.ends(id));
    rig.fake.release_stalls();  // the first run ends done
    if (jobs) jobs->release_pieces();
    ASSERT_TRUE(rig.workers_end());
    expect_cancelled_order(rig.events_of(id), id);
    EXPECT_FALSE(has_entry(rig.list(), id));
    EXPECT_FALSE(has_entry(read_job_list(testing::read_bytes(rig.list_file())).entries, id));
    // Removing the removed entry changes nothing.
    EXPECT_EQ(rig.call("remove_job", R"({"id":")" + id + R"("})"), testing::value_reply("null"));
    const auto cancelled = rig.analytics_named("transcription_cancelled");
    // One event for one job, although its id has been removed once more by now.
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(testing::prop(cancelled[0], "source"), json::Value::string("window"));
    EXPECT_TRUE(testing::prop(cancelled[0], "duration_ms").is_integer());
    EXPECT_TRUE(rig.analytics_named("operation_failed").empty());
    EXPECT_EQ(rig.host->notify_attempts(), 0u);
  }
}

// A short file's one request cannot be stopped: a cancel or removal while it
// is out still ends the job cancelled once the answer is in, with no result
// file, no notification and no completion counted.
TEST(WindowJobOutcome, ACancelOrRemovalDuringTheOnlyRequestEndsCancelled) {
  ASSERT_FALSE(phrase().empty());
  // Both commands have to take the same way out, as a removal of a running job is also a cancel.
  for (const std::string command : {"cancel_transcribe", "remove_job"}) {
    SCOPED_TRACE(command);
    Rig rig;
    set_job_steady_clock(stride_clock(1h));  // long enough to notify, were it done
    rig.fake.script("POST", testing::kTranscribePath, Reply::json(200, kPhraseAnswer).stall_after(0));
    const std::string id = rig.transcribe(phrase());
    // The command must come after the request is out and before its answer is released; otherwise
    // another path would be tested.
    ASSERT_TRUE(rig.fake.wait_for_stalls(1, 60s));
    EXPECT_EQ(rig.call(command, R"({"id":")" + id + R"("})"), testing::value_reply("null"));
    rig.fake.release_stalls();
    ASSERT_TRUE(rig.ends(id));
    ASSERT_TRUE(rig.workers_end());
    expect_cancelled_order(rig.events_of(id), id);
    // The answer was a good one, but the cancel is looked at again before anything is stored or
    // counted as completed.
    EXPECT_FALSE(std::filesystem::exists(rig.result_file(id)));
    EXPECT_FALSE(has_entry(rig.list(), id));
    EXPECT_FALSE(has_entry(read_job_list(testing::read_bytes(rig.list_file())).entries, id));
    EXPECT_EQ(rig.analytics_named("transcription_cancelled").size(), 1u);
    EXPECT_TRUE(rig.analytics_named("transcription_completed").empty());
    EXPECT_EQ(rig.host->notify_attempts(), 0u);
  }
}

TEST(WindowJobOutcome, AnEntryRemovedJustBeforeSuccessStillSavesTheResult) {
  ASSERT_FALSE(phrase().empty());
  Rig rig;
  set_job_steady_clock(stride_clock(1h));
  rig.fake.script("POST", testing::kTranscribePath, Reply::json(200, kPhraseAnswer).stall_after(0));
  const std::string id = rig.transcribe(phrase());
  ASSERT_TRUE(rig.fake.wait_for_stalls(1, 60s));
  {
    // The entry is taken out directly, under the list's lock, and not with remove_job: that would
    // cancel the run too, and the job would end cancelled as in the test above. Here the run is
    // left to succeed without its entry.
    WindowJobs& jobs = rig.state->window_jobs;
    std::lock_guard lock(jobs.job_list_lock);
    jobs.job_list.clear();
  }
  // Counted while the request is held, when the job has nothing to report, so any later event
  // comes from its end.
  const std::size_t before = rig.events_of(id).size();
  rig.fake.release_stalls();
  ASSERT_TRUE(rig.ends(id));
  ASSERT_TRUE(rig.workers_end());
  const std::vector<Event> events = rig.events_of(id);
  ASSERT_EQ(events.size(), before + 1) << "an update was sent for the removed entry";
  EXPECT_EQ(events.back().name, "job-done");
  // The result file and the event carry the same bytes, so the page gets the same captions whether
  // it takes them from one or the other.
  EXPECT_EQ(testing::read_bytes(rig.result_file(id)), events.back().payload);
  EXPECT_TRUE(rig.list().empty());
  // The clock would allow a notification, but there is no entry left to name in it.
  EXPECT_EQ(rig.host->notify_attempts(), 0u);
}

TEST(WindowJobOutcome, EndNotificationRules) {
  ASSERT_FALSE(phrase().empty());
  const std::string done_body = "phrase.wav \u00B7 0:02 of audio";
  const std::string failed_body =
      "phrase.wav: The Orvek AI wallet has insufficient credit.";
  const Reply ok = Reply::json(200, kPhraseAnswer);
  const Reply refused = Reply::json(402, R"({"error":{"code":"INSUFFICIENT_CREDITS","message":"x"}})");
  struct Row {
    const char* name;
    std::chrono::milliseconds later;
    Reply reply;
    bool viewed = false;  // set_viewing with this job's id (else another id)
    bool focus = false;
    bool notify_on = true;
    Notes want;
  };
  // Two things decide: the run must have lasted at least 20 s, so 19.9 s is silent and 20 s is
  // not, and the user must not be looking at it. Looking means both that this job is viewed and
  // that the window has the focus; either one alone still notifies. Failures follow the same rules
  // with another title and text.
  const Row rows[] = {
      {"done at 19.9 s", 19900ms, ok, false, false, true, {}},
      {"done at 20 s", 20000ms, ok, false, false, true, {{"Captions ready", done_body}}},
      {"viewed in the focused window", 25000ms, ok, true, true, true, {}},
      {"viewed without the focus", 25000ms, ok, true, false, true, {{"Captions ready", done_body}}},
      {"another job viewed, focused", 25000ms, ok, false, true, true, {{"Captions ready", done_body}}},
      {"notifications off", 25000ms, ok, false, false, false, {}},
      {"failed at 19.9 s", 19900ms, refused, false, false, true, {}},
      {"failed at 20 s", 20000ms, refused, false, false, true, {{"Transcription stopped", failed_body}}},
      {"failed, viewed in the focused window", 25000ms, refused, true, true, true, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig([&](Settings& s) { s.notify_when_done = r.notify_on; });
    rig.fake.script("POST", testing::kTranscribePath, r.reply);
    // Stopping the clock makes the id known in advance, so the job can be marked as viewed before
    // it exists.
    stop_system_clock_at(1765000000000000000);
    const std::string id = job_id_at(1765000000000000000);
    rig.host->set_focus(r.focus);
    // In the other rows some other id is viewed, so a viewed job that isn't this one must not hold
    // the notification back.
    EXPECT_EQ(rig.call("set_viewing", R"({"id":")" + (r.viewed ? id : std::string("job_1")) + R"("})"),
              testing::value_reply("null"));
    // Makes the run appear to last the row's time without any waiting, and must be set before the
    // job starts.
    set_job_steady_clock(step_clock(r.later));
    ASSERT_EQ(rig.transcribe(phrase()), id);
    ASSERT_TRUE(rig.ends(id));
    ASSERT_TRUE(rig.workers_end());
    EXPECT_EQ(rig.host->notifications(), r.want);
    // With the setting off the host isn't even asked, which an empty list of notifications alone
    // would not show.
    if (!r.notify_on) {
      EXPECT_EQ(rig.host->notify_attempts(), 0u);
    }
  }
}

TEST(WindowJobOutcome, SetViewingWithNullClearsTheWatchedJob) {
  ASSERT_FALSE(phrase().empty());
  Rig rig;
  rig.fake.script("POST", testing::kTranscribePath, Reply::json(200, kPhraseAnswer));
  stop_system_clock_at(1765000000000000000);
  const std::string id = job_id_at(1765000000000000000);
  // The window has the focus and the run lasts 30 s, so by the rules above only a viewed job would
  // keep the notification back.
  rig.host->set_focus(true);
  // The id is set first so that the null has something to clear. Were it still viewed at the end,
  // no notification would be sent, and the last check would fail.
  rig.call("set_viewing", R"({"id":")" + id + R"("})");
  EXPECT_EQ(rig.call("set_viewing", R"({"id":null})"), testing::value_reply("null"));
  EXPECT_EQ(rig.state->window_jobs.viewing, std::nullopt);
  set_job_steady_clock(step_clock(30s));
  ASSERT_EQ(rig.transcribe(phrase()), id);
  ASSERT_TRUE(rig.ends(id));
  ASSERT_TRUE(rig.workers_end());
  EXPECT_EQ(rig.host->notifications().size(), 1u);
}

}  // namespace
}  // namespace worker_outcomes_test_cases
}  // namespace orvek::testing
