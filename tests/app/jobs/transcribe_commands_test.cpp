// The window's job commands through the real dispatcher with the page's
// payloads, resuming at start-up with a recording thread starter, the save
// rule of the progress callback on an injected clock, and the list under
// concurrent progress, commands and a reader.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "app/jobs/progress.h"
#include "app/jobs/resume.h"
#include "app/jobs/transcribe.h"
#include "tests/app/jobs/jobs_support.h"

namespace orvek::testing {
namespace transcribe_commands_test_cases {
namespace {

using testing::Reply;

// One moment in two units: 1765000000123456789 ns with the fraction dropped is 1765000000 s. Job
// ids are built from the nanoseconds and an entry's creation time from the seconds, so the two
// constants must be changed together.
constexpr std::uint64_t kNowNs = 1765000000123456789;
constexpr std::uint64_t kNowSeconds = 1765000000;

// Builds an entry as an earlier run would have left it, created 60 s before the stopped clock. The
// name is taken from the path before the path is moved into the entry; in the other order it would
// be read from a moved-from string.
Entry entry(std::string id, std::string path, EntryState state) {
  Entry e;
  e.id = std::move(id);
  e.name = file_name_of(path);
  e.path = std::move(path);
  e.created = kNowSeconds - 60;
  e.state = state;
  e.message = state == EntryState::Running ? "Uploading" : state == EntryState::Done ? "Ready" : "Failed";
  return e;
}

// The second argument is raw JSON text, not a value, so a caller can tell an absent key from an
// explicit null: path_payload("/a") gives {"path":"/a"} and path_payload("/a", "null") gives
// {"path":"/a","fresh":null}. The path goes through the JSON writer because it needs quoting and
// escaping.
std::string path_payload(const std::string& path, const std::string& fresh_json = "") {
  std::string p = R"({"path":)" + json::to_compact(path);
  if (!fresh_json.empty()) p += R"(,"fresh":)" + fresh_json;
  return p + "}";
}

// The workers a command started, kept instead of run.
struct Recorder {
  // Held by the starter while it reads the refusal or adds a worker. The tests read the vector
  // without it, after the command or the resume that fills it has returned.
  std::mutex mutex;
  std::vector<JobWorker> workers;
  std::optional<std::string> refuse;  // the thread library's text

  void install() {
    // The starter captures this object, so no job may be started through it once the Recorder has
    // gone out of scope.
    set_job_thread_starter([this](JobWorker w) -> Status<std::string> {
      std::lock_guard lock(mutex);
      if (refuse) return fail(*refuse);
      // A kept worker is reported as started but does no work, so its entry stays exactly as the
      // command or the resume left it and can be compared field by field.
      workers.push_back(std::move(w));
      return Ok{};
    });
  }
};

// Gives each test a folder of its own with one real recording for each entry state. The files have
// to exist because the transcribe command refuses a path it can't read before it makes a job.
class JobCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so a missing recording shows up as
    // one clear failure and not as an exception from the copies below.
    ASSERT_FALSE(phrase().empty());
    std::filesystem::create_directories(media);
    for (const char* name : {"running.wav", "done.wav", "failed.wav"}) {
      std::filesystem::copy_file(phrase(), media / name);
    }
  }

  // Built anew on each call, so the same function gives both the list a Rig starts with and the
  // untouched list a test expects afterwards.
  std::vector<Entry> preload() const {
    return {entry("job_1", (media / "running.wav").string(), EntryState::Running),
            entry("job_2", (media / "done.wav").string(), EntryState::Done),
            entry("job_3", (media / "failed.wav").string(), EntryState::Failed)};
  }

  // Must stay declared before the media path: members are initialised in the order of declaration,
  // and the initialiser of the path below reads this one.
  TempDir files;
  std::filesystem::path media = files.path() / "media";
};

// Each row has its own Rig, list and recorder, so a job started by one row can't change what the
// next one finds.
TEST_F(JobCommands, Transcribe) {
  const std::string running = (media / "running.wav").string();
  enum class Want { Error, Same, New };
  struct Row {
    const char* name;
    std::string payload;
    Want want;
    std::string text = {};  // the error, or the id answered
    std::string asset_refusal = {};
    bool fresh = false;  // of the worker started
  };
  // Together the rows fix when a running job is answered instead of a new one: its entry is
  // Running, its path text is equal and fresh is not true. The path with "/./" in it names the
  // same file but differs as text, so it starts a second job.
  const std::vector<Row> rows = {
      {"a folder", path_payload(media.string()), Want::Error, "That file can't be read."},
      {"a missing path", path_payload((media / "gone.wav").string()), Want::Error, "That file can't be read."},
      {"refused by the asset scope", path_payload(running, "true"), Want::Error, "not in the asset scope",
       "not in the asset scope"},
      {"the running path, fresh false", path_payload(running, "false"), Want::Same, "job_1"},
      {"the running path, fresh absent", path_payload(running), Want::Same, "job_1"},
      {"the running path, fresh null", path_payload(running, "null"), Want::Same, "job_1"},
      {"the running path, fresh true", path_payload(running, "true"), Want::New, "", "", true},
      {"the same file through another path text", path_payload((media / "." / "running.wav").string()), Want::New},
      {"a path whose entry is done", path_payload((media / "done.wav").string()), Want::New},
      {"a path whose entry failed", path_payload((media / "failed.wav").string()), Want::New},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig({}, nullptr, preload());
    Recorder recorder;
    recorder.install();
    stop_system_clock_at(kNowNs);
    // The refusing row also asks for fresh, which would otherwise start a new job, so its
    // unchanged list shows that the scope is asked before an entry is added.
    if (!r.asset_refusal.empty()) rig.host->refuse_assets(r.asset_refusal);
    const std::string reply = rig.call("transcribe", r.payload);
    const std::vector<Entry> list = rig.list();
    // An error and an answer with an existing id have the same side effects on the list: nothing
    // is added, nothing is saved and no worker is started.
    if (r.want != Want::New) {
      EXPECT_EQ(reply, r.want == Want::Error ? testing::error_reply(r.text)
                                             : testing::value_reply(json::to_compact(r.text)));
      EXPECT_EQ(list, preload());
      EXPECT_FALSE(std::filesystem::exists(rig.list_file()));
      EXPECT_TRUE(recorder.workers.empty());
      // Being answered with the running job still opens its file to the page, hence one allowed
      // path; for the error rows there is none.
      EXPECT_TRUE(rig.host->allowed().size() == (r.want == Want::Same ? 1u : 0u));
      continue;
    }
    const std::string id = job_id_at(kNowNs);
    EXPECT_EQ(reply, testing::value_reply(json::to_compact(id)));
    // Three preloaded entries and the new one, which is put at the front of the list.
    ASSERT_EQ(list.size(), 4u);
    // The path is taken from the payload, not from the media folder, because the entry must keep
    // the text as the page sent it, including the "/./" of that row.
    Entry want = entry(id, parsed(r.payload)->find("path")->as_string(), EntryState::Running);
    want.created = kNowSeconds;
    want.message = "Starting";
    EXPECT_EQ(list[0], want);
    // No worker has run, so this file can only come from the command itself: the entry is on disk
    // by the time the page has its id, and a restart would find it.
    EXPECT_EQ(read_job_list(testing::read_bytes(rig.list_file())).entries, list);
    ASSERT_EQ(recorder.workers.size(), 1u);
    EXPECT_EQ(recorder.workers[0].id, id);
    EXPECT_EQ(recorder.workers[0].path, want.path);
    EXPECT_EQ(recorder.workers[0].fresh, r.fresh);
    EXPECT_EQ(rig.host->allowed(), std::vector<std::filesystem::path>{want.path});
    // With the worker held back no event goes out; the page learns of the new job from the reply.
    EXPECT_TRUE(rig.host->events().empty());
    ASSERT_EQ(rig.state->window_jobs.running_jobs.size(), 1u);
    // The registered job and its worker must hold the same cancel, or a later cancel command would
    // signal something the run doesn't look at.
    EXPECT_EQ(rig.state->window_jobs.running_jobs[0].cancel, recorder.workers[0].cancel);
  }
}

// With the clock stopped both starts see the same nanosecond. Ids must differ all the same, as
// commands find a job by its id, so the second takes the next nanosecond, kNowNs + 1.
TEST_F(JobCommands, TwoStartsOnOneClockTickGetTwoIds) {
  Rig rig;
  Recorder recorder;
  recorder.install();
  stop_system_clock_at(kNowNs);
  const std::string a = rig.transcribe(media / "running.wav");
  const std::string b = rig.transcribe(media / "done.wav");
  EXPECT_EQ(a, job_id_at(kNowNs));
  EXPECT_EQ(b, job_id_at(kNowNs + 1));
}

TEST_F(JobCommands, CancelRemoveAndViewingOfAnyId) {
  Rig rig({}, nullptr, preload());
  Recorder recorder;
  recorder.install();
  std::filesystem::create_directories(rig.data / "results");
  // This result file belongs to no entry in the list; the removal of job_9 below must delete it
  // all the same.
  testing::write_bytes(rig.result_file("job_9"), "{}");
  // The canary lies one level above the results folder, where an id of "../canary" would lead if
  // it were joined to that folder unchecked.
  testing::write_bytes(rig.data / "canary.json", "keep");

  struct Row {
    const char* name;
    const char* command;
    std::string payload;
    std::vector<std::string> ids_left;
  };
  // The rows share one Rig and run in order: job_3 goes in the fifth row, so the rows after it
  // expect two ids. A row added or moved must take over the ids left by the one before it.
  const Row rows[] = {
      {"cancel of an unknown id", "cancel_transcribe", R"({"id":"job_nope"})", {"job_1", "job_2", "job_3"}},
      {"cancel of a done job", "cancel_transcribe", R"({"id":"job_2"})", {"job_1", "job_2", "job_3"}},
      {"removal of an id not in the list", "remove_job", R"({"id":"job_9"})", {"job_1", "job_2", "job_3"}},
      {"removal of a path from the page", "remove_job", R"({"id":"../canary"})", {"job_1", "job_2", "job_3"}},
      {"removal of a failed job", "remove_job", R"({"id":"job_3"})", {"job_1", "job_2"}},
      {"viewing a job", "set_viewing", R"({"id":"job_2"})", {"job_1", "job_2"}},
      {"viewing nothing", "set_viewing", R"({"id":null})", {"job_1", "job_2"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The reply is null in each case, also for an id that is unknown or already done, so the page
    // gets no error for a job that ended in the meantime.
    EXPECT_EQ(rig.call(r.command, r.payload), testing::value_reply("null"));
    std::vector<std::string> ids;
    for (const Entry& e : rig.list()) ids.push_back(e.id);
    EXPECT_EQ(ids, r.ids_left);
    // Nothing has saved the preloaded list before, so the file read after the first removal shows
    // that a removal writes the list even when no entry matched.
    if (std::string(r.command) == "remove_job") {
      EXPECT_EQ(read_job_list(testing::read_bytes(rig.list_file())).entries, rig.list());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(rig.result_file("job_9")));
  EXPECT_EQ(testing::read_bytes(rig.data / "canary.json"), "keep");
  EXPECT_EQ(rig.state->window_jobs.viewing, std::nullopt);
  EXPECT_TRUE(rig.host->events().empty());
}

// Here the odd id is in the list itself, so being a known entry is not enough for its id to be
// used as a file name.
TEST_F(JobCommands, RemovalFromThePageTouchesOnlyJobFiles) {
  Entry odd = entry("../canary", (media / "done.wav").string(), EntryState::Done);
  Rig rig({}, nullptr, {odd});
  testing::write_bytes(rig.data / "canary.json", "keep");
  EXPECT_EQ(rig.call("remove_job", R"({"id":"../canary"})"), testing::value_reply("null"));
  EXPECT_TRUE(rig.list().empty());  // the entry goes all the same
  EXPECT_EQ(testing::read_bytes(rig.data / "canary.json"), "keep");
}

// When the thread can't be started the page gets an error made of a fixed beginning, the thread
// library's text and a full stop. An empty list is left on disk, so the next start has nothing to
// resume.
TEST_F(JobCommands, AWorkerThatCannotStartLeavesNoEntry) {
  Rig rig;
  Recorder recorder;
  recorder.refuse = "Resource temporarily unavailable";
  recorder.install();
  EXPECT_EQ(rig.call("transcribe", path_payload((media / "running.wav").string())),
            testing::error_reply("Could not start the transcription: Resource temporarily unavailable."));
  EXPECT_TRUE(rig.list().empty());
  EXPECT_EQ(testing::read_bytes(rig.list_file()), "[]");
  EXPECT_TRUE(rig.state->window_jobs.running_jobs.empty());
}

TEST_F(JobCommands, ResumeRestartsTheRunningEntriesAsLoaded) {
  // Each field a run can change is given a value other than its starting one, so that the
  // comparison below shows which of them resuming resets.
  Entry a = entry("job_a", (media / "running.wav").string(), EntryState::Running);
  a.progress = 0.4;
  a.phase = JobPhase::Uploading;
  a.resumable = true;
  a.started = true;
  a.eta_seconds = 12.5;
  Entry b = entry("job_b", (media / "done.wav").string(), EntryState::Done);
  // This path doesn't exist. Resuming doesn't look at the file and hands the job to a worker like
  // the first one.
  Entry c = entry("job_c", "/gone/away.wav", EntryState::Running);
  c.progress = 0.9;
  Rig rig({}, nullptr, {a, b, c});
  Recorder recorder;
  recorder.install();

  // This call takes the application handle, while the test after this one passes the host
  // directly; both ways must give the same treatment of the list.
  resume_jobs(std::shared_ptr<AppHandle>(rig.app), rig.state);

  // Only the message and the progress change. The phase, the resumable and started flags and the
  // remaining time stay as loaded, and the Done entry keeps its place between the two.
  Entry want_a = a;
  want_a.message = "Picking up where it stopped";
  want_a.progress = 0.0;
  Entry want_c = c;
  want_c.message = "Picking up where it stopped";
  want_c.progress = 0.0;
  EXPECT_EQ(rig.list(), (std::vector<Entry>{want_a, b, want_c}));
  ASSERT_EQ(recorder.workers.size(), 2u);
  EXPECT_EQ(recorder.workers[0].id, "job_a");
  EXPECT_EQ(recorder.workers[0].path, a.path);
  // The progress shown goes back to 0, yet the worker isn't asked for a fresh run.
  EXPECT_FALSE(recorder.workers[0].fresh);
  EXPECT_EQ(recorder.workers[1].id, "job_c");
  EXPECT_FALSE(recorder.workers[1].fresh);
  EXPECT_EQ(recorder.workers[0].app, rig.host);  // the window's host
  // Resuming by itself saves nothing, sends nothing and opens no file to the page.
  EXPECT_FALSE(std::filesystem::exists(rig.list_file()));
  EXPECT_TRUE(rig.host->events().empty());
  EXPECT_TRUE(rig.host->allowed().empty());
  EXPECT_EQ(rig.state->window_jobs.running_jobs.size(), 2u);
}

// Unlike a job just asked for, a resumed one keeps its entry when no thread can be had: it turns
// Failed with the reason, and the list is saved so that the next start doesn't find it Running.
TEST_F(JobCommands, AResumedJobWhoseWorkerCannotStartIsFailed) {
  Entry a = entry("job_a", (media / "running.wav").string(), EntryState::Running);
  Rig rig({}, nullptr, {a});
  Recorder recorder;
  recorder.refuse = "no threads left";
  recorder.install();
  resume_jobs(std::shared_ptr<JobsHost>(rig.host), rig.state);
  const auto list = rig.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, EntryState::Failed);
  EXPECT_EQ(list[0].error, "Could not start the transcription: no threads left.");
  EXPECT_EQ(list[0].message, "Failed");
  EXPECT_EQ(read_job_list(testing::read_bytes(rig.list_file())).entries, list);
  EXPECT_TRUE(rig.state->window_jobs.running_jobs.empty());
}

// ---- the progress callback -------------------------------------------------------

struct ManualClock {
  // Read through a pointer on each call, so setting this field moves the time seen by a callback
  // already built. The clock must stay in place and outlive that callback.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  JobProgress::Clock fn() {
    return [this] { return now; };
  }
};

// The progress is repeated in the message, so a received event can be matched to the report it
// came from.
Progress report(double progress, JobPhase phase = JobPhase::Uploading, bool started = false) {
  Progress p;
  p.progress = progress;
  p.message = "Uploading " + std::to_string(progress);
  p.phase = phase;
  p.started = started;
  p.resumable = true;
  return p;
}

// Two rules are interleaved here: a changed phase or started flag saves at once, and otherwise a
// save needs more than 30 s since the last one. Sending has no such limit.
TEST(JobProgressCallback, SavesOnAChangeOrAfterMoreThan30Seconds) {
  TempDir dir;
  Entry e = entry("job_1", "/m/a.wav", EntryState::Running);
  // Matches the phase of the first reports; otherwise the very first one would count as a change
  // and be saved.
  e.phase = JobPhase::Uploading;
  auto state = testing::make_state(dir.path(), {e});
  auto host = std::make_shared<RecordingJobsHost>();
  ManualClock clock;
  const auto t0 = clock.now;
  // The first 30 s run from this construction, at t0, as nothing has been saved yet.
  JobProgress progress("job_1", state, host, clock.fn());
  const auto file = dir.path() / "window-jobs.json";
  // The progress of the last saved report, or -1 without a file.
  auto saved = [&]() -> double {
    if (!std::filesystem::exists(file)) return -1.0;
    const JobListText list = read_job_list(testing::read_bytes(file));
    EXPECT_FALSE(list.damaged);
    // An empty saved list gives -2, to tell it from a missing file.
    return list.entries.empty() ? -2.0 : list.entries[0].progress;
  };
  struct Step {
    std::chrono::milliseconds at;
    Progress report;
    double saved;
  };
  // Traced: the save at 30001 ms makes 45000 ms only 14.999 s later. The phase change at 46000 ms
  // saves, so 75000 ms is 29 s on and too early, while 76001 ms is 30.001 s on and saves. The flag
  // saves at 77000 ms, and 78000 ms is 1 s after that.
  const Step steps[] = {
      {1000ms, report(0.10), -1.0},                             // same phase and flag
      {29000ms, report(0.20), -1.0},                            // 29 s: no save
      {30000ms, report(0.25), -1.0},                            // exactly 30 s is not enough
      {30001ms, report(0.30), 0.30},                            // just past: one save
      {45000ms, report(0.40), 0.30},                            // measured from that save
      {46000ms, report(0.45, JobPhase::Waiting), 0.45},         // a phase change saves at once
      {75000ms, report(0.50, JobPhase::Waiting), 0.45},         // and restarts the measure
      {76001ms, report(0.55, JobPhase::Waiting), 0.55},
      {77000ms, report(0.60, JobPhase::Waiting, true), 0.60},   // `started` changed
      {78000ms, report(0.65, JobPhase::Waiting, true), 0.60},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    clock.now = t0 + s.at;
    progress.on_job_progress(s.report);
    // Compared exactly, so a progress value has to come through the written text unchanged.
    EXPECT_EQ(saved(), s.saved);
  }
  const auto events = host->events();
  // Ten reports give ten events although only four of them were saved.
  ASSERT_EQ(events.size(), std::size(steps));
  auto last = entry_of(events.back().payload);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->progress, 0.65);
  EXPECT_EQ(last->message, "Uploading " + std::to_string(0.65));
  EXPECT_TRUE(last->resumable);
  EXPECT_TRUE(last->started);
  EXPECT_EQ(last->phase, JobPhase::Waiting);
  // The taskbar takes whole percent: 0.65 becomes 65.
  EXPECT_EQ(host->taskbar().back(), std::optional<std::uint64_t>(65));
}

TEST(JobProgressCallback, NumbersThatAreNotFiniteNeverReachTheList) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    Entry e = entry("job_1", "/m/a.wav", EntryState::Running);
    e.created = unix_seconds_now();
    auto state = testing::make_state(dir.path(), {e});
    auto host = std::make_shared<RecordingJobsHost>();
    ManualClock clock;
    JobProgress progress("job_1", state, host, clock.fn());
    Progress p = report(bad, JobPhase::Transcribing);  // a phase change: saved at once
    p.eta_seconds = bad;
    progress.on_job_progress(p);
    // JSON has no way to write NaN or infinity, so such a number must be replaced before the save:
    // the progress becomes 0 and the remaining time is left out. Otherwise the list could not be
    // read back as whole.
    const JobListText list = read_job_list(testing::read_bytes(dir.path() / "window-jobs.json"));
    EXPECT_FALSE(list.damaged);
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].progress, 0.0);
    EXPECT_EQ(list.entries[0].eta_seconds, std::nullopt);
    // What the next start reads.
    EXPECT_EQ(load_window_jobs(dir.path() / "window-jobs.json", dir.path() / "results").size(), 1u);
  }
}

// The state has no entry for this id from the start. With nothing to update, even a new phase
// isn't a change, so the first report neither sends nor saves.
TEST(JobProgressCallback, AReportForARemovedEntrySendsNothing) {
  TempDir dir;
  auto state = testing::make_state(dir.path(), {});
  auto host = std::make_shared<RecordingJobsHost>();
  ManualClock clock;
  JobProgress progress("job_1", state, host, clock.fn());
  progress.on_job_progress(report(0.5, JobPhase::Waiting));
  EXPECT_TRUE(host->events().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "window-jobs.json"));  // nothing changed
  // 31 s after construction the time rule alone asks for a save, and the empty list is written.
  clock.now += 31s;
  progress.on_job_progress(report(0.6, JobPhase::Waiting));  // the timed save still comes
  EXPECT_TRUE(host->events().empty());
  EXPECT_EQ(testing::read_bytes(dir.path() / "window-jobs.json"), "[]");
}

// ---- many threads at once --------------------------------------------------------

TEST_F(JobCommands, TheListFileStaysWholeUnderConcurrentWork) {
  // Eight jobs with four threads of 20 reports each make 640 reports from 32 threads, on top of
  // the jobs' own workers, the reader and this thread.
  constexpr int kJobs = 8;
  constexpr int kThreadsPerJob = 4;
  constexpr int kReports = 20;
  Rig rig;
  // Each job's only request is held before the first byte of its answer, so all the jobs are still
  // running while the reports come in.
  std::vector<Reply> held(kJobs, Reply::json(200, kPhraseAnswer).stall_after(0));
  rig.fake.script("POST", testing::kTranscribePath, held);
  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) {
    const auto copy = media / ("stress" + std::to_string(i) + ".wav");
    std::filesystem::copy_file(phrase(), copy);
    ids.push_back(rig.transcribe(copy));
    ASSERT_FALSE(ids.back().empty());
  }
  // From here each job is known to be inside its request; a cancel sent earlier could meet a job
  // that hasn't got that far and end it another way.
  ASSERT_TRUE(rig.fake.wait_for_stalls(kJobs, 60s));

  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto text = read_file(rig.list_file());
      // A failed read is passed over and not counted; the claim is that whatever can be read is a
      // whole list.
      if (!text.ok()) continue;
      ++reads;
      if (read_job_list(*text).damaged) ++bad_reads;
    }
  });
  std::vector<std::unique_ptr<JobProgress>> callbacks;
  for (const std::string& id : ids) {
    callbacks.push_back(std::make_unique<JobProgress>(id, rig.state, rig.host, &job_steady_now));
  }
  std::vector<std::thread> reporters;
  for (int j = 0; j < kJobs; ++j) {
    for (int t = 0; t < kThreadsPerJob; ++t) {
      // The indices are captured by value because the loops change them while the threads run; the
      // rest is shared by reference and outlives the join below.
      reporters.emplace_back([&, j, t] {
        for (int k = 0; k < kReports; ++k) {
          // At any k, threads 0 and 2 report one phase and threads 1 and 3 the other, and each
          // thread switches with every report. This keeps the phase changing, and so keeps the
          // saves coming without 30 s going by.
          const JobPhase phase = (k + t) % 2 == 0 ? JobPhase::Uploading : JobPhase::Waiting;
          callbacks[static_cast<std::size_t>(j)]->on_job_progress(report(0.01 * k, phase, k > kReports / 2));
        }
      });
    }
  }
  for (int k = 0; k < 20; ++k) (void)rig.list();
  EXPECT_EQ(rig.call("cancel_transcribe", R"({"id":")" + ids[0] + R"("})"), testing::value_reply("null"));
  EXPECT_EQ(rig.call("remove_job", R"({"id":")" + ids[1] + R"("})"), testing::value_reply("null"));
  for (int k = 0; k < 20; ++k) (void)rig.list();
  for (std::thread& t : reporters) t.join();

  // The answers are released only after the reporters have joined, so no late report can land on a
  // job that has already ended.
  rig.fake.release_stalls();
  ASSERT_TRUE(rig.workers_end());
  // The reader is stopped after the workers, so it also covers the saves made as the jobs end.
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
  // Without a single successful read, the zero above would prove nothing.
  EXPECT_GT(reads.load(), 0);
  const std::vector<Entry> list = rig.list();
  EXPECT_EQ(read_job_list(testing::read_bytes(rig.list_file())).entries, list);
  // The cancelled and the removed jobs are gone: a cancel during the only
  // request ends cancelled once its answer is in.
  EXPECT_EQ(list.size(), static_cast<std::size_t>(kJobs - 2));
  for (const Entry& e : list) EXPECT_TRUE(e.id != ids[0] && e.id != ids[1]) << e.id;
  for (const Entry& e : list) EXPECT_EQ(e.state, EntryState::Done) << e.id;
  EXPECT_TRUE(rig.state->window_jobs.running_jobs.empty());
}

}  // namespace
}  // namespace transcribe_commands_test_cases
}  // namespace orvek::testing
