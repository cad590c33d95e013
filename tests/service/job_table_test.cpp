// The job table's rules on a bare table, and the worker "caption-jobs" on a
// real service with the fake backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_test_hooks.h"
#include "base/utf8.h"
#include "service/jobs.h"
#include "service/service.h"
#include "tests/service/service_support.h"

namespace orvek::service_test {
namespace {

using ::testing::HasSubstr;

// Takes the list by value and moves each path out of it, so a caller's own vector is left as it
// was. An empty list gives a job with no media, which the count check needs as input.
NewJob job_for(std::vector<std::string> paths) {
  NewJob job;
  for (auto& p : paths) job.media.push_back(MediaItem{std::move(p), 0.0, 0.0, std::nullopt});
  return job;
}

// Drives a JobTable with no worker thread: the tests play the worker by calling take_next and
// finish themselves, so each change of state happens at a known point on the test's own thread.
class JobTableTest : public ::testing::Test {
 protected:
  // The file has to exist before a test submits it, because submit refuses a path that is not a
  // readable file.
  void SetUp() override { tone_ = make_tone(dir_ / "tone.wav"); }

  NewJob one() const { return job_for({tone_.string()}); }

  TempDir dir_;
  fsys::path tone_;
};

// The count is checked before the files, and the files in list order, so a job with several faults
// gets one predictable error.
TEST_F(JobTableTest, SubmissionChecksCountsAndFilesInOrder) {
  fsys::create_directory(dir_ / "folder");
  const std::string tone = tone_.string();
  const std::string missing = (dir_ / "missing.wav").string();
  const std::string folder = (dir_ / "folder").string();
  // Appending the literal "\0x" would add nothing, since a C string ends at its first NUL; hence
  // the one-character string. The part before the NUL names a real file, so a check that stopped
  // there would wrongly accept the path.
  const std::string with_nul = tone + std::string(1, '\0') + "x";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string error;  // empty: accepted
  };
  // Both ends of the range are inclusive: 500 items pass and 501 fail. These lists repeat one
  // path, so duplicates within a job are allowed. In the last case items two and three are both
  // bad, and the error names item two.
  const Case cases[] = {
      {"no items", {}, "media must have 1 to 500 items"},
      {"501 items", std::vector<std::string>(501, tone), "media must have 1 to 500 items"},
      {"500 items", std::vector<std::string>(500, tone), ""},
      {"relative path", {"tone.wav"}, "not a readable file: tone.wav"},
      {"missing file", {missing}, "not a readable file: " + missing},
      {"folder", {folder}, "not a readable file: " + folder},
      {"NUL inside the path", {with_nul}, "not a readable file: " + with_nul},
      {"first bad item named", {tone, "rel/a.wav", missing}, "not a readable file: rel/a.wav"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new table for each case, so the size afterwards is 1 or 0 through this submission alone.
    JobTable table;
    auto view = table.submit("job-" + std::to_string(n++), job_for(c.paths));
    if (c.error.empty()) {
      EXPECT_TRUE(view.ok()) << c.name << ": " << (view.ok() ? "" : view.error());
      EXPECT_EQ(table.size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(view.ok()) << c.name;
      EXPECT_EQ(view.error(), c.error) << c.name;
      EXPECT_EQ(table.size(), 0u) << c.name;
    }
  }
}

TEST_F(JobTableTest, FreshViewAndLabelsCutByScalarValues) {
  JobTable table;
  NewJob job = one();
  std::string ethiopic;
  for (int i = 0; i < 100; ++i) ethiopic += "ሰ";  // 3 bytes each
  // The label is 100 characters in 300 bytes. Cut to 80 scalar values it keeps 80 x 3 = 240 bytes;
  // a cut at 80 bytes would keep 26 characters and two bytes of a broken one.
  job.label = ethiopic;
  auto view = table.submit("a1", job);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->id, "a1");
  EXPECT_EQ(view->state, JobState::Queued);
  EXPECT_EQ(view->message, "Queued");
  EXPECT_EQ(view->progress, 0.0);
  EXPECT_EQ(view->phase, JobPhase::Preparing);
  EXPECT_FALSE(view->error);
  EXPECT_FALSE(view->eta_seconds);
  ASSERT_TRUE(view->label);
  EXPECT_EQ(scalar_count(*view->label), 80u);
  EXPECT_EQ(view->label->size(), 240u);

  EXPECT_EQ(cut_label(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(cut_label(""), "");
  job.label = "";
  EXPECT_EQ(table.submit("a2", job)->label, "");
  // A label that was not given stays absent in the view; the table does not fill one in.
  job.label.reset();
  EXPECT_FALSE(table.submit("a3", job)->label);

  // The same id again, queued or finished, as long as the table holds it.
  auto again = table.submit("a1", one());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "job a1 already exists");
  // All three jobs are queued, and the one submitted first is taken.
  TakenJob taken = table.take_next();
  EXPECT_EQ(taken.id, "a1");
  // A failed end keeps the id occupied just as a queued job does. With three jobs in the table the
  // history limit of 50 is not reached, so a1 is still held.
  ASSERT_TRUE(table.finish("a1", fail(EngineError::message("x"))));
  EXPECT_EQ(table.submit("a1", one()).error(), "job a1 already exists");
}

TEST_F(JobTableTest, HistoryKeepsFiftyButNeverDropsAnUnfinishedJob) {
  JobTable table;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(table.submit("j" + std::to_string(i), one()).ok());
  // The oldest is queued: the 51st stays beside it.
  ASSERT_TRUE(table.submit("j50", one()).ok());
  // The limit of 50 gives way here: the job at the front is unfinished, and the table grows
  // instead of refusing the new job or dropping an old one.
  EXPECT_EQ(table.size(), 51u);
  // Running does not count as finished either.
  EXPECT_EQ(table.take_next().id, "j0");
  ASSERT_TRUE(table.submit("j51", one()).ok());
  EXPECT_EQ(table.size(), 52u);
  EXPECT_TRUE(table.status("j0"));

  // Once the oldest is finished, the next submission drops it; the next
  // oldest is queued, so nothing more goes.
  ASSERT_TRUE(table.finish("j0", RunResult{}));
  // 52 jobs plus j52 make 53; j0 is finished and goes, which leaves 52. Then j1 is at the front,
  // still queued, and stops the trimming above the limit.
  ASSERT_TRUE(table.submit("j52", one()).ok());
  EXPECT_FALSE(table.status("j0"));
  EXPECT_TRUE(table.status("j1"));
  EXPECT_EQ(table.size(), 52u);

  // Finished jobs at the front go one by one down to 50.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(table.take_next().id, "j" + std::to_string(i));
    // A cancelled end counts as finished for the history rule, just like the result given for j0.
    ASSERT_TRUE(table.finish("j" + std::to_string(i), fail(EngineError::cancelled())));
  }
  // 52 jobs plus j53 make 53; j1, j2 and j3 are finished and go, which leaves exactly 50.
  ASSERT_TRUE(table.submit("j53", one()).ok());
  EXPECT_EQ(table.size(), 50u);
  EXPECT_FALSE(table.status("j3"));
  EXPECT_TRUE(table.status("j4"));
}

TEST_F(JobTableTest, AJobStaysUntilEveryEndObserverWasTold) {
  JobTable table;
  bool in_table_while_told = false;
  // The observer submits to the same table that is calling it. This works only while finish tells
  // its observers without holding a lock that submit or status needs; otherwise the test would
  // hang here.
  table.add_end_observer([&](const JobView& v, const std::shared_ptr<const RunResult>&) {
    if (v.id != "first") return;
    // Fifty-one submissions between the job's end and this observer's turn.
    for (int i = 0; i < 51; ++i) ASSERT_TRUE(table.submit("more" + std::to_string(i), one()).ok());
    // A failed ASSERT in the loop above returns from the lambda only, not from the test. The flag
    // then stays false and the check after finish fails as well.
    in_table_while_told = table.status("first").has_value();
  });
  ASSERT_TRUE(table.submit("first", one()).ok());
  EXPECT_EQ(table.take_next().id, "first");
  ASSERT_TRUE(table.finish("first", RunResult{}));
  EXPECT_TRUE(in_table_while_told);
  // Told: the history rule drops it now.
  EXPECT_FALSE(table.status("first"));
  // 51 later jobs and the first make 52; only the first is finished, so 51 stay although that is
  // over 50.
  EXPECT_EQ(table.size(), 51u);
}

TEST_F(JobTableTest, CancelledWhileQueuedIsSkippedAndObserved) {
  JobTable table;
  std::vector<std::pair<JobView, bool>> ended;  // view, had a result
  // The view is copied because the reference is good only for the call; of the result, only
  // whether there was one is kept.
  table.add_end_observer([&](const JobView& v, const std::shared_ptr<const RunResult>& r) {
    ended.emplace_back(v, r != nullptr);
  });
  ASSERT_TRUE(table.submit("q1", one()).ok());
  ASSERT_TRUE(table.submit("q2", one()).ok());
  // A queued job ends inside cancel itself: its state changes and the observer is told before the
  // call returns, with no worker needed.
  table.cancel("q1");
  // An unknown id is ignored: no error comes back, and the count below shows that no observer is
  // told.
  table.cancel("unknown");
  auto q1 = table.status("q1");
  ASSERT_TRUE(q1);
  EXPECT_EQ(q1->view.state, JobState::Cancelled);
  EXPECT_EQ(q1->view.message, "Cancelled");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first.id, "q1");
  EXPECT_FALSE(ended[0].second);

  // q1 was first in line, but a cancelled job is passed over and q2 comes out.
  TakenJob taken = table.take_next();
  EXPECT_EQ(taken.id, "q2");
  EXPECT_EQ(table.status("q2")->view.state, JobState::Running);
  EXPECT_EQ(table.status("q2")->view.message, "Loading the speech model");
  RunResult result;
  // The caption count is taken from the number of cues, so three empty ones are enough to show as
  // 3.
  result.cues.resize(3);
  result.approximate = true;
  auto final_view = table.finish("q2", result);
  ASSERT_TRUE(final_view);
  EXPECT_EQ(final_view->state, JobState::Done);
  EXPECT_EQ(final_view->caption_count, 3u);
  EXPECT_TRUE(final_view->approximate_timing);
  ASSERT_EQ(ended.size(), 2u);
  // The observer gets the same final view that finish returns.
  EXPECT_EQ(ended[1].first, *final_view);
  EXPECT_TRUE(ended[1].second);

  // A finished job only gets its flag set.
  table.cancel("q2");
  EXPECT_EQ(table.status("q2")->view, *final_view);
  // The flag is shared between the table and whoever took the job, so a cancel through the table
  // is seen here. After the end it changes neither the view nor the list of ended jobs.
  EXPECT_TRUE(taken.cancel->load());
  EXPECT_EQ(ended.size(), 2u);
}

// ---- the worker -----------------------------------------------------------------------

// Every call of the end-of-job callback. The worker calls it after the job
// shows its end, so it may come after the test: the calls are shared with it.
class HookLog {
 public:
  // The callback captures the shared pointer to the log, not this. A call from the worker that
  // comes after the HookLog is destroyed still writes to a live log.
  JobFinishedHook hook() {
    return [log = log_](const JobView& view, std::chrono::nanoseconds elapsed) {
      std::lock_guard lock(log->mutex);
      log->calls.push_back(view);
      EXPECT_GE(elapsed.count(), 0);
    };
  }
  // Returns a copy made under the lock, so a test can index and compare it while the worker goes
  // on adding calls.
  std::vector<JobView> calls() const {
    std::lock_guard lock(log_->mutex);
    return log_->calls;
  }

 private:
  struct Log {
    std::mutex mutex;
    std::vector<JobView> calls;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// Chunks wait at a gate that only the test opens; the run cannot see a
// cancel while it waits, so a cancel set then arrives after the result.
class GatedChunks final : public TranscriptionBackend {
 public:
  std::string backend_label() const override { return fake_.backend_label(); }
  double max_chunk_seconds() const override { return fake_.max_chunk_seconds(); }
  double target_chunk_seconds() const override { return fake_.target_chunk_seconds(); }
  // Announces its arrival, then blocks until open. The gate stays open once opened, so later
  // chunks pass straight through. Nothing here looks at a cancel flag.
  EngineResult<ChunkResult> transcribe_chunk(std::span<const float> samples) override {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    // The lock is dropped before the real work, so neither wait_reached nor open waits behind a
    // transcription.
    lock.unlock();
    return fake_.transcribe_chunk(samples);
  }
  std::string run_key_variant() const override { return fake_.run_key_variant(); }
  // With no long-file support on offer, the audio has to come through transcribe_chunk, where the
  // gate is.
  LongFileJobs* long_file_jobs() override { return nullptr; }

  // True also when the chunk arrived before this call, since the flag is checked first. After 20
  // seconds it gives false, so a run that never comes fails the test instead of hanging it.
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [this] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  testing::FakeBackend fake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

class WorkerTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // This override replaces the base class's SetUp, so that one has to be called by hand.
    ServiceFixture::SetUp();
    tone_ = make_tone(dir_ / "tone.wav");
  }

  // Each service started here reports to hooks_, so a test can count the jobs that reached the
  // end-of-job callback.
  ServiceHandle start_with(BackendProvider provider) {
    ServiceOptions options;
    options.on_finish = hooks_.hook();
    return start(std::move(provider), options);
  }

  // Uses EXPECT because an ASSERT does a bare return, which a function returning a string cannot
  // contain. The id comes back even after a refusal, and the caller's wait for a state then fails
  // too.
  std::string submit(const ServiceHandle& s, const std::string& id) {
    auto v = submit_job(s.state, id, job_for({tone_.string()}));
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error());
    return id;
  }

  TempDir dir_;
  fsys::path tone_;
  HookLog hooks_;
};

TEST_F(WorkerTest, JobGoesThroughQueuedRunningAndDoneWithTheRunsProgress) {
  auto fake = part_fake();
  Progress report;
  report.progress = 0.5;
  report.message = "Uploading part";
  report.phase = JobPhase::Uploading;
  report.resumable = true;
  report.started = true;
  report.eta_seconds = 42.0;
  testing::FakeAnswer answer;
  answer.reports = {report};
  fake->script_part(0, answer);
  // The script and the hold are set before anything is submitted, because the worker may take a
  // job at once. The checks below see the report while the part is held, so the hold comes after
  // the report.
  fake->hold_part(0, testing::PartPoint::Entry);
  const ServiceHandle s = start_with(provider_for(fake));

  const std::string a = submit(s, "job-a");
  ASSERT_TRUE(fake->wait_until_held(0, 20s));
  auto running = view_of(s, a);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, JobState::Running);
  EXPECT_EQ(running->message, "Uploading part");
  EXPECT_EQ(running->phase, JobPhase::Uploading);
  // A run that reports 0.5 shows as 0.1 + 0.44 = 0.54. Even a run at 1.0 would show only 0.98, so
  // the last step to 1.0 belongs to the end of the job.
  EXPECT_DOUBLE_EQ(running->progress, 0.1 + 0.88 * 0.5);  // the run's share of the whole
  EXPECT_TRUE(running->resumable);
  EXPECT_TRUE(running->started);
  EXPECT_EQ(running->eta_seconds, 42.0);

  // A second job waits; cancelled while waiting, it never runs.
  const std::string b = submit(s, "job-b");
  // The worker is held inside job-a and runs one job at a time, so job-b cannot leave the queue by
  // itself.
  EXPECT_EQ(view_of(s, b)->state, JobState::Queued);
  cancel_job(s.state, b);
  EXPECT_EQ(view_of(s, b)->state, JobState::Cancelled);
  EXPECT_EQ(view_of(s, b)->message, "Cancelled");

  fake->release_part(0);
  ASSERT_TRUE(reaches(s, a, JobState::Done));
  auto status = job_status(s.state, a);
  ASSERT_TRUE(status && status->result);
  EXPECT_EQ(status->view.phase, JobPhase::Done);
  EXPECT_EQ(status->view.progress, 1.0);
  EXPECT_EQ(status->view.message, "Done");
  // The report said resumable with 42 seconds to go; both are cleared at the end, since they
  // describe only a running job.
  EXPECT_FALSE(status->view.resumable);
  EXPECT_FALSE(status->view.eta_seconds);
  EXPECT_EQ(status->view.caption_count, status->result->cues.size());
  EXPECT_GE(status->view.caption_count, 1u);

  // The callback comes after the job shows Done, so its call has to be waited for. The one call is
  // job-a's: a job cancelled in the queue does not reach this callback.
  ASSERT_TRUE(eventually([&] { return hooks_.calls().size() == 1; }));
  // The next run is the third job's: the cancelled one was never run.
  const std::string c = submit(s, "job-c");
  ASSERT_TRUE(reaches(s, c, JobState::Done));
  ASSERT_TRUE(eventually([&] { return hooks_.calls().size() == 2; }));
  EXPECT_EQ(fake->part_calls(), 2u);
  const auto calls = hooks_.calls();
  EXPECT_EQ(calls[0], status->view);
  EXPECT_EQ(calls[1].id, c);
}

TEST_F(WorkerTest, FailuresAndCancelsKeepTheLastReportAndReachTheHook) {
  auto fake = part_fake();
  testing::FakeAnswer boom;
  boom.error = EngineError::message("the cloud said no");
  // Parts are numbered across jobs on the same fake: part 0 belongs to the first job and part 1 to
  // the second.
  fake->script_part(0, boom);

  Progress waiting;
  waiting.progress = 0.25;
  waiting.message = "Waiting for the service";
  waiting.phase = JobPhase::Waiting;
  waiting.started = true;
  waiting.resumable = true;
  testing::FakeAnswer held;
  held.reports = {waiting};
  fake->script_part(1, held);
  fake->hold_part(1, testing::PartPoint::Entry);
  const ServiceHandle s = start_with(provider_for(fake));

  const std::string failed = submit(s, "failing");
  ASSERT_TRUE(reaches(s, failed, JobState::Failed));
  auto f = view_of(s, failed);
  EXPECT_EQ(f->message, "Failed");
  EXPECT_EQ(f->error, "the cloud said no");
  EXPECT_FALSE(job_status(s.state, failed)->result);

  const std::string cancelled = submit(s, "cancelling");
  ASSERT_TRUE(fake->wait_until_held(1, 20s));
  // The test never releases part 1, so the held call has to end through the cancel itself.
  cancel_job(s.state, cancelled);
  // The run decides when it ends; until then the job shows running.
  ASSERT_TRUE(reaches(s, cancelled, JobState::Cancelled));
  auto c = view_of(s, cancelled);
  EXPECT_EQ(c->message, "Cancelled");
  // Kept from the last report: 0.1 + 0.88 x 0.25 = 0.32. Phase and started are kept as well, while
  // resumable is cleared.
  EXPECT_DOUBLE_EQ(c->progress, 0.1 + 0.88 * 0.25);
  EXPECT_EQ(c->phase, JobPhase::Waiting);
  EXPECT_TRUE(c->started);
  EXPECT_FALSE(c->resumable);
  EXPECT_FALSE(c->error);

  ASSERT_TRUE(eventually([&] { return hooks_.calls().size() == 2; }));
  EXPECT_EQ(hooks_.calls()[0].state, JobState::Failed);
  EXPECT_EQ(hooks_.calls()[1].state, JobState::Cancelled);
}

TEST_F(WorkerTest, ProviderErrorsFailTheJobBeforeAnyRun) {
  int calls = 0;
  auto fake = part_fake();
  // The provider is asked once for each job, and the counter picks the answer, so the order of the
  // four submissions below matters: an error, a null backend, a throw, then a working backend.
  BackendProvider provider = [&calls, fake]() -> Result<std::unique_ptr<TranscriptionBackend>, std::string> {
    switch (calls++) {
      case 0: return fail(std::string("no API key is set"));
      // A success that holds a null pointer: checking the result for an error does not catch it,
      // so the worker has to test the pointer too.
      case 1: return std::unique_ptr<TranscriptionBackend>();
      case 2: throw std::runtime_error("provider blew up");
      default: return std::unique_ptr<TranscriptionBackend>(std::make_unique<SharedBackend>(fake));
    }
  };
  const ServiceHandle s = start_with(provider);

  const std::string a = submit(s, "provider-error");
  ASSERT_TRUE(reaches(s, a, JobState::Failed));
  auto v = view_of(s, a);
  EXPECT_EQ(v->error, "transcription failed: no API key is set");
  EXPECT_EQ(v->message, "Failed");
  // The job failed before a run could report anything, so phase and progress are still those of a
  // fresh job.
  EXPECT_EQ(v->phase, JobPhase::Preparing);
  EXPECT_EQ(v->progress, 0.0);

  const std::string b = submit(s, "no-backend");
  ASSERT_TRUE(reaches(s, b, JobState::Failed));
  EXPECT_THAT(*view_of(s, b)->error, HasSubstr("transcription failed: "));

  // A throw fails its job; the worker goes on with the next one.
  const std::string c = submit(s, "throwing");
  ASSERT_TRUE(reaches(s, c, JobState::Failed));
  EXPECT_THAT(*view_of(s, c)->error, HasSubstr("provider blew up"));
  const std::string d = submit(s, "after");
  ASSERT_TRUE(reaches(s, d, JobState::Done));
  // Four jobs but one part call: the first three never got as far as the backend.
  EXPECT_EQ(fake->part_calls(), 1u);
  // The callback is also called for jobs that failed before a run, hence four calls.
  ASSERT_TRUE(eventually([&] { return hooks_.calls().size() == 4; }));
}

TEST_F(WorkerTest, ResultArrivingAfterACancelIsRecordedAsDone) {
  auto gated = std::make_shared<GatedChunks>();
  BackendProvider provider = [gated]() -> Result<std::unique_ptr<TranscriptionBackend>, std::string> {
    // The provider must hand over a backend of its own for the job, while the test needs to keep
    // hold of the gate. This wrapper is what gets handed over; it forwards to the shared
    // GatedChunks and keeps it alive.
    struct Borrowed final : TranscriptionBackend {
      explicit Borrowed(std::shared_ptr<GatedChunks> b) : b_(std::move(b)) {}
      std::string backend_label() const override { return b_->backend_label(); }
      double max_chunk_seconds() const override { return b_->max_chunk_seconds(); }
      double target_chunk_seconds() const override { return b_->target_chunk_seconds(); }
      EngineResult<ChunkResult> transcribe_chunk(std::span<const float> x) override { return b_->transcribe_chunk(x); }
      std::string run_key_variant() const override { return b_->run_key_variant(); }
      LongFileJobs* long_file_jobs() override { return nullptr; }
      std::shared_ptr<GatedChunks> b_;
    };
    return std::unique_ptr<TranscriptionBackend>(std::make_unique<Borrowed>(gated));
  };
  const ServiceHandle s = start_with(provider);
  const std::string id = submit(s, "late-result");
  // The cancel must come after the run has started. Sent earlier, it would find the job queued and
  // end it as Cancelled at once.
  ASSERT_TRUE(gated->wait_reached());
  cancel_job(s.state, id);
  // For a running job the cancel is only a request; the state changes when the run ends.
  EXPECT_EQ(view_of(s, id)->state, JobState::Running);
  gated->open();
  ASSERT_TRUE(reaches(s, id, JobState::Done));
  EXPECT_TRUE(job_status(s.state, id)->result);
}

// The worker thread carries its name, and a bind failure starts none.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this open. The read then fails, the line stays
    // empty and the thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  ::closedir(dir);
  return n;
}

TEST_F(WorkerTest, FixedPortInUseFailsAndStartsNoWorker) {
  // The later counts are compared with this one, so the test does not assume that it starts with
  // no such thread.
  const std::size_t before = threads_named("caption-jobs");
  const ServiceHandle first = start_with(provider_for(part_fake()));
  ASSERT_NE(first.port, 0);
  // The thread names itself once it runs.
  EXPECT_TRUE(eventually([&] { return threads_named("caption-jobs") == before + 1; }));

  // Calls start_service directly because a failure is the expected outcome, and the error text is
  // needed.
  auto second = start_service(*runtime_, first.port, "0.2.1", "cloud", provider_for(part_fake()), {});
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error(), HasSubstr("Address already in use"));
  std::this_thread::sleep_for(100ms);  // a wrongly started worker would have named itself
  EXPECT_EQ(threads_named("caption-jobs"), before + 1);
}

// Without its worker the service would take jobs that never run: the start
// fails and leaves nothing listening, so the port can be bound again.
TEST_F(WorkerTest, AWorkerThatCannotStartLeavesNothingListening) {
  std::uint16_t port = 0;
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The port in the address is 0, so the kernel picks a free one, and getsockname reads back
    // which. The socket never listens, and closing it frees the number for the service.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port = ntohs(addr.sin_port);
    ::close(probe);
  }
  // Tied to a scope so that the refusal is lifted even when an ASSERT leaves the test early;
  // otherwise later tests in the same process could not start their workers.
  struct Refusal {
    Refusal() { fail_thread_starts_named("caption-jobs"); }
    ~Refusal() { fail_thread_starts_named(""); }
  };
  {
    const Refusal refusal;
    auto started = start_service(*runtime_, port, "0.2.1", "cloud", provider_for(part_fake()), {});
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.error(), HasSubstr("cannot start the job worker"));
  }
  // A negative value means that nothing accepted the connection. The descriptor is closed before
  // the check, so an unexpected success does not leak it.
  const int fd = testing::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  EXPECT_LT(fd, 0) << "the service listens without its worker";
  // The same port and the same arguments now succeed: the failed start gave up its socket, and
  // only the refused thread had stopped it.
  auto again = start_service(*runtime_, port, "0.2.1", "cloud", provider_for(part_fake()), {});
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error());
}

}  // namespace
}  // namespace orvek::service_test
