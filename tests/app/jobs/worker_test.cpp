// Window transcription jobs from `transcribe` to their saved result, through
// the real dispatcher, the fake cloud on 127.0.0.1 (short files and long-file
// parts), the recording host and the analytics ingestion fake; and the texts
// the worker makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "app/jobs/backend_test_hooks.h"
#include "app/jobs/events.h"
#include "app/state/job_results.h"
#include "tests/app/jobs/jobs_support.h"
#include "tests/engine/cloud_jobs_support.h"
#include "tests/fakes/fake_cloud_jobs.h"

namespace orvek::testing {
namespace worker_test_cases {
namespace {

using Notes = std::vector<RecordingJobsHost::Notification>;

// Runs transcription jobs to their end and compares what they leave behind: events, saved result,
// job list, notifications and analytics. The job tests install their fakes and hooks first, call
// `transcribe`, then wait with `ends` and `workers_end` before reading anything, because the work
// goes on after `transcribe` has returned an id. `expect_done_order` holds the event order for the
// jobs that succeed, and the entry it returns is then compared with the list file. The last three
// tests need no rig and feed tables of inputs straight to the text functions.
const json::Value& property(const json::Value& event, std::string_view key) { return testing::prop(event, key); }

// The events of a job that ended done: "Getting ready", then running
// updates, the done update and "job-done", nothing after. Returns the done entry.
std::optional<Entry> expect_done_order(const std::vector<Event>& events) {
  // Fewer than four events is a failure, but the later checks still run with three. Below three
  // they can't: `size() - 2` would point at the first event again, or wrap round when there are
  // fewer than two.
  EXPECT_GE(events.size(), 4u);
  if (events.size() < 3) return std::nullopt;
  auto first = entry_of(events[0].payload);
  EXPECT_EQ(events[0].name, "job-update");
  EXPECT_TRUE(first && first->message == "Getting ready" && first->state == EntryState::Running);
  // Covers the updates between the first event and the closing pair; with 5 events it visits 1 and
  // 2. Written as `i + 2 < size` so that nothing is subtracted from an unsigned size.
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "job-update") << i;
    auto e = entry_of(events[i].payload);
    EXPECT_TRUE(e && e->state == EntryState::Running) << events[i].payload;
  }
  // The done entry is second to last, because "job-done" closes the run and carries the result
  // rather than a list entry.
  const Event& last_update = events[events.size() - 2];
  EXPECT_EQ(last_update.name, "job-update");
  EXPECT_EQ(events.back().name, "job-done");
  auto done = entry_of(last_update.payload);
  EXPECT_TRUE(done);
  // The ASSERT macros can't be used in a function that returns a value, so a missing entry is
  // reported above and the function leaves here, before the dereferences below.
  if (!done) return std::nullopt;
  EXPECT_EQ(done->state, EntryState::Done);
  EXPECT_EQ(done->phase, JobPhase::Done);
  EXPECT_EQ(done->progress, 1.0);
  EXPECT_EQ(done->message, "Ready");
  EXPECT_FALSE(done->resumable);
  EXPECT_EQ(done->eta_seconds, std::nullopt);
  EXPECT_EQ(done->error, std::nullopt);
  return done;
}

// Covers one short file answered by a single scripted reply, and checks that the outputs of the
// job agree with each other as well as with the expected values.
TEST(WindowJob, ShortFileFromTranscribeToItsSavedResult) {
  ASSERT_FALSE(phrase().empty());
  Rig rig;
  rig.fake.script("POST", testing::kTranscribePath, testing::Reply::json(200, kPhraseAnswer));
  // The clock hook goes in before `transcribe`, so the whole job is timed by it.
  set_job_steady_clock(stride_clock(1h));  // long enough for the notification

  const std::string id = rig.transcribe(phrase());
  ASSERT_EQ(id.rfind("job_", 0), 0u) << id;
  // Fatal on purpose: if the job or its workers were still going, the events and files read below
  // could be incomplete.
  ASSERT_TRUE(rig.ends(id));
  ASSERT_TRUE(rig.workers_end());

  const std::vector<Event> events = rig.events_of(id);
  const auto done_entry = expect_done_order(events);
  ASSERT_TRUE(done_entry);
  EXPECT_EQ(done_entry->path, phrase().string());
  EXPECT_EQ(done_entry->name, "phrase.wav");
  EXPECT_NEAR(done_entry->audio_seconds, 2.0, 0.01);
  // "Getting ready", the done update and "job-done" make three, so a fourth event proves there was
  // at least one update in between.
  EXPECT_GT(events.size(), 3u) << "no progress update between";
  // The page learns that the audio went out: the update after "Reading audio".
  std::vector<std::pair<std::string, double>> running;
  for (const Event& ev : events) {
    auto e = entry_of(ev.payload);
    // The name is tested as well as the state, so that only job updates are gathered and their
    // order is kept for the search below.
    if (ev.name == "job-update" && e && e->state == EntryState::Running) running.emplace_back(e->message, e->progress);
  }
  const auto reading = std::find_if(running.begin(), running.end(),
                                    [](const auto& r) { return r.first == "Reading audio"; });
  ASSERT_NE(reading, running.end());
  // "Reading audio" must not be the last running update, or `reading[1]` below would read past the
  // end.
  ASSERT_NE(reading + 1, running.end());
  EXPECT_EQ(reading[1], (std::pair<std::string, double>{"Transcribing", 0.1}));

  // The result file holds exactly what "job-done" carried.
  const std::string saved = testing::read_bytes(rig.result_file(id));
  EXPECT_EQ(saved, events.back().payload);
  auto done = deserialize_done(saved);
  ASSERT_TRUE(done.ok());
  // The saved result has to carry the id that `transcribe` returned, since the result file is
  // looked up by that id.
  EXPECT_EQ(done->id, id);
  EXPECT_EQ(done->path, phrase().string());
  EXPECT_EQ(done->words.size(), 6u);
  EXPECT_FALSE(done->cues.empty());
  EXPECT_FALSE(done->reused);
  EXPECT_FALSE(done->approximate_timing);
  EXPECT_EQ(done->language, "am");
  EXPECT_TRUE(done->speakers.empty());
  EXPECT_TRUE(done->translations.empty());

  // window-jobs.json and list_jobs agree with the last update.
  const JobListText file = read_job_list(testing::read_bytes(rig.list_file()));
  EXPECT_FALSE(file.damaged);
  // Comparing whole vectors also proves that the list holds exactly one entry, so an extra or
  // duplicate job would fail here.
  EXPECT_EQ(file.entries, std::vector<Entry>{*done_entry});
  EXPECT_EQ(rig.list(), std::vector<Entry>{*done_entry});

  EXPECT_EQ(rig.host->notifications(), (Notes{{"Captions ready", "phrase.wav \u00B7 0:02 of audio"}}));
  ASSERT_FALSE(rig.host->taskbar().empty());
  EXPECT_EQ(rig.host->taskbar().back(), std::nullopt);  // no job runs any more

  const auto started = rig.analytics_named("transcription_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(property(started[0], "source"), json::Value::string("window"));
  EXPECT_EQ(property(started[0], "mode"), json::Value::string("cloud"));
  EXPECT_EQ(property(started[0], "backend"), json::Value::string("turbo"));
  EXPECT_EQ(property(started[0], "speaker_labels"), json::Value::boolean(false));
  EXPECT_EQ(property(started[0], "fresh"), json::Value::boolean(false));
  EXPECT_EQ(property(started[0], "format"), json::Value::string("wav"));
  const auto completed = rig.analytics_named("transcription_completed");
  ASSERT_EQ(completed.size(), 1u);
  // Counts distinct speakers among the cues: labels 0, 0, 1 give 2, and cues without a speaker add
  // nothing. The analytics value is compared with this count instead of a fixed number.
  std::set<std::uint32_t> speakers;
  for (const Cue& c : done->cues) {
    if (c.speaker) speakers.insert(*c.speaker);
  }
  const json::Value& c = completed[0];
  EXPECT_EQ(property(c, "source"), json::Value::string("window"));
  EXPECT_EQ(property(c, "mode"), json::Value::string("cloud"));
  EXPECT_EQ(property(c, "backend"), json::Value::string("turbo"));
  // An exact comparison, although the entry above is only near 2.0: the analytics value is rounded
  // to whole seconds, as the long-file test shows with `std::round`.
  EXPECT_EQ(property(c, "audio_sec").as_double(), 2.0);
  // Only the type is checked, because the value depends on how often the job reads the replaced
  // clock.
  EXPECT_TRUE(property(c, "duration_ms").is_integer());
  EXPECT_EQ(property(c, "cue_count").as_double(), static_cast<double>(done->cues.size()));
  EXPECT_EQ(property(c, "word_count").as_double(), 6.0);
  EXPECT_EQ(property(c, "speaker_count").as_double(), static_cast<double>(speakers.size()));
  EXPECT_EQ(property(c, "reused"), json::Value::boolean(false));
  EXPECT_EQ(property(c, "approximate_timing"), json::Value::boolean(false));
  EXPECT_TRUE(rig.analytics_named("operation_failed").empty());
}

// Runs the same file three times in one rig: first in full, then reused, then with `fresh`. The
// order matters, since the second run needs the state saved by the first and the third has to find
// that state there to drop it.
TEST(WindowJob, LongFileThroughPartsToDoneAndReusedAfter) {
  const jobs_test::LongSpeech& s = jobs_test::speech();
  ASSERT_TRUE(s.ready());
  Rig rig;
  // Attached to the rig's cloud before the job starts, so that the cloud job and its parts are
  // answered from the first request on.
  testing::FakeCloudJobs jobs(rig.fake, jobs_test::small_pieces());
  set_job_steady_clock(stride_clock(1h));

  const std::string id = rig.transcribe(s.wav);
  ASSERT_FALSE(id.empty());
  // Given far longer than the short-file test, because this job passes through many steps with the
  // cloud.
  ASSERT_TRUE(rig.ends(id, 180s));
  ASSERT_TRUE(rig.workers_end());
  const std::vector<Event> events = rig.events_of(id);
  const auto done_entry = expect_done_order(events);
  ASSERT_TRUE(done_entry);
  EXPECT_NEAR(done_entry->audio_seconds, 204.0, 2.0);
  // Both flags are searched for over all events, as they show up during the run; the done entry
  // itself must not be resumable.
  bool resumable_seen = false;
  bool started_seen = false;
  for (const Event& e : events) {
    auto entry = entry_of(e.payload);
    if (entry && entry->resumable) resumable_seen = true;
    if (entry && entry->started) started_seen = true;
  }
  EXPECT_TRUE(resumable_seen) << "the parts run never said it keeps its state";
  EXPECT_TRUE(started_seen) << "the parts run never said the service has the audio";
  // The file goes up in parts but makes a single cloud job. The count is checked again after the
  // third run.
  ASSERT_EQ(jobs.jobs().size(), 1u);
  const std::string saved = testing::read_bytes(rig.result_file(id));
  EXPECT_EQ(saved, events.back().payload);
  auto done = deserialize_done(saved);
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(done->words.empty());
  EXPECT_FALSE(done->reused);
  EXPECT_EQ(read_job_list(testing::read_bytes(rig.list_file())).entries, std::vector<Entry>{*done_entry});
  ASSERT_EQ(rig.host->notifications().size(), 1u);
  EXPECT_EQ(rig.host->notifications()[0].body, "speech.wav \u00B7 " + audio_length_text(done->audio_seconds) + " of audio");

  // The same file again: a new job whose result comes whole from the saved
  // run state, with no request and no notification however long it took.
  const std::size_t requests = rig.fake.request_count();
  const std::string again = rig.transcribe(s.wav, false);
  ASSERT_FALSE(again.empty());
  // Reuse applies to the result, not to the job: the second call still gets its own id and its own
  // result file.
  EXPECT_NE(again, id);
  ASSERT_TRUE(rig.ends(again));
  ASSERT_TRUE(rig.workers_end());
  const auto reused = deserialize_done(testing::read_bytes(rig.result_file(again)));
  ASSERT_TRUE(reused.ok());
  EXPECT_TRUE(reused->reused);
  EXPECT_EQ(reused->words, done->words);
  EXPECT_EQ(rig.fake.request_count(), requests);
  // Still the one from the first run.
  EXPECT_EQ(rig.host->notifications().size(), 1u);
  const auto completed = rig.analytics_named("transcription_completed");
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(testing::prop(completed[1], "reused"), json::Value::boolean(true));
  // Index 1 is the second run. A reused result still reports the length of the audio, rounded to
  // whole seconds.
  EXPECT_EQ(testing::prop(completed[1], "audio_sec").as_double(), std::round(done->audio_seconds));

  // `fresh` drops the saved state: the file goes up again as a new cloud job.
  const std::string fresh = rig.transcribe(s.wav, true);
  ASSERT_FALSE(fresh.empty());
  ASSERT_TRUE(rig.ends(fresh, 180s));
  ASSERT_TRUE(rig.workers_end());
  const auto redone = deserialize_done(testing::read_bytes(rig.result_file(fresh)));
  ASSERT_TRUE(redone.ok());
  EXPECT_FALSE(redone->reused);
  // Two cloud jobs after three runs: one from the first and one from this, none from the reused
  // run.
  EXPECT_EQ(jobs.jobs().size(), 2u);
  const auto started = rig.analytics_named("transcription_started");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(testing::prop(started[2], "fresh"), json::Value::boolean(true));
}

// Makes the save fail after the transcription itself has succeeded, and checks that the job ends
// as failed with one message in the entry, in "job-error" and in the analytics kind.
TEST(WindowJob, AResultFileThatCannotBeWrittenFailsTheJob) {
  ASSERT_FALSE(phrase().empty());
  Rig rig;
  rig.fake.script("POST", testing::kTranscribePath, testing::Reply::json(200, kPhraseAnswer));
  // The clock is stopped at the value given to `job_id_at`, so the id, and with it the path of the
  // result file, is known before the job exists.
  stop_system_clock_at(1765000000123456789);
  const std::string id = job_id_at(1765000000123456789);
  // A folder where the result file goes.
  std::filesystem::create_directories(rig.result_file(id));

  // If the id differed, the folder would block nothing and the rest of the test would prove
  // nothing.
  ASSERT_EQ(rig.transcribe(phrase()), id);
  ASSERT_TRUE(rig.ends(id));
  ASSERT_TRUE(rig.workers_end());
  const std::vector<Event> events = rig.events_of(id);
  ASSERT_GE(events.size(), 3u);
  const auto failed = entry_of(events[events.size() - 2].payload);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, EntryState::Failed);
  ASSERT_TRUE(failed->error);
  const std::string message = *failed->error;
  // `rfind` at position 0 tests for a prefix. The reason after it comes from the failed write, so
  // only the start and the closing period are fixed.
  EXPECT_EQ(message.rfind("The captions could not be saved: ", 0), 0u) << message;
  EXPECT_EQ(message.back(), '.');
  EXPECT_EQ(failed->message, "Failed");
  EXPECT_EQ(events.back(), (Event{"job-error", json::to_compact(JobErrorPayload{id, message, false})}));
  for (const Event& e : events) EXPECT_NE(e.name, "job-done");
  EXPECT_EQ(rig.list()[0].state, EntryState::Failed);

  const auto analytics = rig.analytics();
  std::vector<std::string> names;
  for (const json::Value& e : analytics) names.push_back(testing::event_name(e));
  // Both events are expected: the transcription was completed before the save failed, and the
  // failure is recorded besides.
  EXPECT_NE(std::find(names.begin(), names.end(), "transcription_completed"), names.end());
  const auto failures = rig.analytics_named("operation_failed");
  ASSERT_EQ(failures.size(), 1u);
  // The expected kind is worked out from the shown message, so this test follows the classifier
  // instead of pinning a kind of its own.
  const ClassifiedError kind = classify_error_kind(message);
  EXPECT_EQ(testing::prop(failures[0], "feature"), json::Value::string("transcription"));
  EXPECT_EQ(testing::prop(failures[0], "stage"), json::Value::string("run"));
  EXPECT_EQ(testing::prop(failures[0], "error_kind"), json::Value::string(std::string(error_kind_name(kind.kind))));
  EXPECT_EQ(testing::prop(failures[0], "expected"), json::Value::boolean(kind.expected));
}

TEST(WindowJob, AThrowDuringTheJobFailsItWithItsText) {
  ASSERT_FALSE(phrase().empty());
  Rig rig;
  // Throws where a cloud client would be made, so the exception starts inside the job. It must not
  // escape the worker, but end the job like an ordinary failure.
  set_cloud_client_maker([](CloudConfig) -> EngineResult<CloudClient> { throw std::runtime_error("maker fault"); });
  const std::string id = rig.transcribe(phrase());
  ASSERT_TRUE(rig.ends(id));
  ASSERT_TRUE(rig.workers_end());
  const std::vector<Event> events = rig.events_of(id);
  ASSERT_GE(events.size(), 2u);
  // The exception text "maker fault" is shown as "Maker fault.", with a capital and a period, the
  // same shaping the `display_error_text` table checks.
  EXPECT_EQ(events.back(), (Event{"job-error", R"({"id":")" + id + R"(","error":"Maker fault.","cancelled":false})"}));
  ASSERT_EQ(rig.list().size(), 1u);
  EXPECT_EQ(rig.list()[0].state, EntryState::Failed);
  // A throw must also release the job's place among the running jobs, or it would go on counting
  // as running.
  EXPECT_TRUE(rig.state->window_jobs.running_jobs.empty());
}

// Only the part after the last dot of the file name counts, in lower case, so "a.tar.gz" gives
// "gz". A leading dot, a trailing dot or a dot in a folder name gives no format. Endings that are
// too long or hold other characters become "other", which keeps arbitrary file name text out of
// the property.
TEST(WindowJobTexts, FormatProperty) {
  const std::pair<const char*, const char*> rows[] = {
      {"/media/clip.MP4", "mp4"}, {"a.tar.gz", "gz"},    {"/home/u/.bashrc", ""}, {"noext", ""},
      {"x.toolongext", "other"},  {"..", ""},            {"/x/song.flac", "flac"}, {"a.b-c", "other"},
      {"trail.", ""},             {"/dir.d/file", ""},   {"v.M4A", "m4a"},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(format_property(path), want) << path;
}

TEST(WindowJobTexts, DisplayErrorText) {
  const std::pair<const char*, const char*> rows[] = {
      {"transcription failed: the service is busy", "The service is busy."},
      {"transcription failed: ", ""},
      {"", ""},
      {"cannot open /x.wav: No such file or directory.", "Cannot open /x.wav: No such file or directory."},
      {"transcription failed: \u00DFtrasse is closed", "SStrasse is closed."},
      {"This build has no offline engine; use Cloud mode.", "This build has no offline engine; use Cloud mode."},
      {"transcription failed", "Transcription failed."},
      {"transcription failed: \u00E9t\u00E9", "\u00C9t\u00E9."},
      {"no audio track in /a.mp4", "No audio track in /a.mp4."},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(display_error_text(in), want) << in;
}

// Seconds are rounded before they are split, so 59.5 becomes 60 and shows "1:00", never "0:60",
// and 3599.6 moves up to "1:00:00". Hours appear from 3600 on: 3729 is 1 h, 2 min and 9 s.
// Negative values and NaN show as "0:00".
TEST(WindowJobTexts, AudioLengthText) {
  const std::pair<double, const char*> rows[] = {
      {245.0, "4:05"},    {3729.0, "1:02:09"}, {59.5, "1:00"},  {3599.6, "1:00:00"}, {0.4, "0:00"},
      {-3.0, "0:00"},     {std::numeric_limits<double>::quiet_NaN(), "0:00"},        {36000.0, "10:00:00"},
  };
  for (const auto& [seconds, want] : rows) EXPECT_EQ(audio_length_text(seconds), want) << seconds;
}

}  // namespace
}  // namespace worker_test_cases
}  // namespace orvek::testing
