/*
 * Keeps the service's jobs in one table behind one mutex and runs them from a worker loop. A
 * request goes through `submit` or `enter` into `by_id_`, `pending_` and `history_`; `take_next`
 * hands a copy to the run, which reports back through `report_progress`, and `finish` records the
 * outcome. `cancel` ends a job that is still queued and otherwise only raises a flag shared with
 * the run. Both ways of ending set `ending` under the lock, release it and call `notify_end`, so
 * observers run unlocked before the history limit may drop the job.
 */
#include "service/jobs.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "base/utf8.h"
#include "engine/pipeline.h"
#include "service/media_check.h"

namespace orvek {
namespace {

EngineResult<RunResult> run_one(const TakenJob& job, const BackendProvider& provider,
                                const std::shared_ptr<JobTable>& table,
                                const std::optional<std::filesystem::path>& work_dir) {
  RunOptions run_options;
  run_options.work_dir = work_dir;
  run_options.fresh = false;

  // Calling an empty std::function throws, so this is tested first and the job fails with a
  // readable text instead.
  if (!provider) return fail(EngineError::transcription_failed("no transcription backend is set up"));
  auto made = provider();
  if (!made) return fail(EngineError::transcription_failed(std::move(made).error()));
  std::unique_ptr<TranscriptionBackend> backend = std::move(made).value();
  if (!backend) return fail(EngineError::transcription_failed("no transcription backend is set up"));

  const std::string id = job.id;
  const auto sink = [&table, &id](const Progress& p) { table->report_progress(id, p); };
  return run_pipeline(job.media, *backend, job.options, sink, job.cancel, run_options);
}

// One turn of the worker: take, run, record, tell.
void run_next(const std::shared_ptr<JobTable>& table, const BackendProvider& provider,
              const JobFinishedHook& on_finish, const std::optional<std::filesystem::path>& work_dir) {
  TakenJob job = table->take_next();
  // Taken after `take_next` returns, so time spent waiting for a job is not counted as run time.
  const auto start = std::chrono::steady_clock::now();
  // A throw must neither end the worker (every later job would wait for
  // ever) nor leave the job showing "running".
  std::optional<EngineResult<RunResult>> outcome;
  try {
    outcome.emplace(run_one(job, provider, table, work_dir));
  } catch (const std::exception& e) {
    outcome.emplace(fail(EngineError::transcription_failed(std::string("internal error: ") + e.what())));
  } catch (...) {
    outcome.emplace(fail(EngineError::transcription_failed("internal error")));
  }
  // Recorded before the hook runs: the table and its observers already have the final state, and a
  // hook that throws cannot change it.
  std::optional<JobView> view = table->finish(job.id, std::move(*outcome));
  if (!on_finish || !view) return;
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = {};
  try {
    on_finish(*view, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "caption-jobs: the end-of-job callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "caption-jobs: the end-of-job callback failed\n");
  }
}

}  // namespace

// Steps over whole scalars and cuts at the byte offset reached, so a multi-byte character is not
// split. A label of 100 two-byte letters (200 bytes) stops at offset 160; one of 80 scalars or
// fewer comes back whole.
std::string cut_label(std::string_view label) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < kMaxLabelChars && i < label.size(); ++n) next_scalar(label, i);
  return std::string(label.substr(0, i));
}

std::optional<std::string> media_count_refusal(const NewJob& job) {
  if (job.media.empty() || job.media.size() > kMaxJobMedia) {
    return "media must have 1 to " + std::to_string(kMaxJobMedia) + " items";
  }
  return std::nullopt;
}

std::string unreadable_media_text(const std::string& path) { return "not a readable file: " + path; }

// The count is tested first, so an oversized list costs no file checks, and the first unreadable
// item decides the refusal text.
Result<JobView, std::string> JobTable::submit(const std::string& id, const NewJob& job) {
  if (auto refusal = media_count_refusal(job)) return fail(std::move(*refusal));
  for (const MediaItem& item : job.media) {
    if (!is_readable_media_path(item.path)) return fail(unreadable_media_text(item.path));
  }
  return enter(id, job);
}

Result<JobView, std::string> JobTable::enter(const std::string& id, const NewJob& job) {
  // Repeated here because callers may use `enter` without going through `submit`.
  if (auto refusal = media_count_refusal(job)) return fail(std::move(*refusal));
  std::optional<std::string> label;
  if (job.label) label = cut_label(*job.label);

  std::lock_guard lock(mutex_);
  // Tested under the same lock as the insertion, so two callers racing with one id cannot both
  // enter it. An id becomes free again once the history rule drops its job.
  if (by_id_.count(id) != 0) return fail("job " + id + " already exists");

  JobView view;
  view.id = id;
  view.state = JobState::Queued;
  view.progress = 0.0;
  view.message = "Queued";
  view.phase = JobPhase::Preparing;
  view.label = std::move(label);

  Job entry;
  entry.view = view;
  entry.media = job.media;
  // `take_next` copies this pointer, not the flag, which is how a later `cancel` reaches a run in
  // progress.
  entry.cancel = std::make_shared<std::atomic<bool>>(false);
  entry.options = job.options.value_or(CueOptions{});
  by_id_.emplace(id, std::move(entry));
  pending_.push_back(id);
  history_.push_back(id);
  // The new job is already queued at this point, so trimming cannot remove it.
  trim_history();
  work_.notify_all();
  return view;
}

// Drops from the oldest end and stops at the first job that is unfinished or still being
// announced, even if newer ones are finished. The table can therefore exceed the limit: with 53
// entries and the oldest running, nothing goes; once that job has ended and been announced, three
// go and 50 remain.
void JobTable::trim_history() {
  while (history_.size() > kJobHistoryLimit) {
    auto it = by_id_.find(history_.front());
    if (it != by_id_.end() && (it->second.view.state == JobState::Queued ||
                               it->second.view.state == JobState::Running || it->second.ending)) {
      return;
    }
    if (it != by_id_.end()) by_id_.erase(it);
    history_.pop_front();
  }
}

void JobTable::cancel(std::string_view id) {
  JobView ended;
  {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(std::string(id));
    if (it == by_id_.end()) return;
    Job& job = it->second;
    job.cancel->store(true);
    // A running job keeps its state until `finish` records what the run returned. A cancelled
    // queued job leaves its id in `pending_`, where `take_next` skips it.
    if (job.view.state != JobState::Queued) return;
    job.view.state = JobState::Cancelled;
    job.view.message = "Cancelled";
    job.ending = true;
    ended = job.view;
  }
  notify_end(ended, nullptr);
}

std::optional<JobStatus> JobTable::status(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return std::nullopt;
  return JobStatus{it->second.view, it->second.result};
}

void JobTable::report_progress(std::string_view id, const Progress& p) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return;
  JobView& view = it->second.view;
  view.progress = p.progress;
  view.message = p.message;
  view.phase = p.phase;
  view.resumable = p.resumable;
  view.started = p.started;
  view.eta_seconds = p.eta_seconds;
}

void JobTable::add_end_observer(JobEndObserver observer) {
  // An empty observer would throw on each call in `notify_end`.
  if (!observer) return;
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

// The caller must not hold `mutex_`, which is locked again here and is not recursive. `view` must
// outlive the call, as the guard below keeps a reference to its id.
void JobTable::notify_end(const JobView& view, const std::shared_ptr<const RunResult>& result) {
  // However this ends (even by a throw), the job becomes an ordinary
  // finished one that the history rule may drop.
  struct Ended {
    JobTable& table;
    const std::string& id;
    ~Ended() {
      std::lock_guard lock(table.mutex_);
      if (auto it = table.by_id_.find(id); it != table.by_id_.end()) it->second.ending = false;
      // Catches up on trims that stopped at this job while `ending` was set.
      table.trim_history();
    }
  } ended{*this, view.id};
  std::vector<JobEndObserver> observers;
  {
    std::lock_guard lock(mutex_);
    // Copied so the calls run without the lock; an observer may then use the table, for instance
    // `status`, without deadlock.
    observers = observers_;
  }
  for (const JobEndObserver& observer : observers) {
    // Caught one by one, so a failing observer does not keep the rest from being told.
    try {
      observer(view, result);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "caption-jobs: a job-end observer failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "caption-jobs: a job-end observer failed\n");
    }
  }
}

TakenJob JobTable::take_next() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return !pending_.empty(); });
    std::string id = std::move(pending_.front());
    pending_.pop_front();
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second.view.state != JobState::Queued) continue;  // cancelled while waiting
    Job& job = it->second;
    TakenJob taken{id, job.media, job.options, job.cancel};  // copies first: a throw leaves it queued
    // Changed under the same lock as the queued test above, so a concurrent `cancel` either ends
    // the job before it is taken or finds it running and only sets the flag.
    job.view.state = JobState::Running;
    job.view.message = "Loading the speech model";
    return taken;
  }
}

std::optional<JobView> JobTable::finish(const std::string& id, EngineResult<RunResult> outcome) {
  JobView view;
  std::shared_ptr<const RunResult> result;
  {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;  // the history rule keeps running jobs
    Job& job = it->second;
    // These describe a live run and would be stale in a final view.
    job.view.resumable = false;
    job.view.eta_seconds.reset();
    // The outcome decides, not the cancel flag: a run that completes despite a late `cancel` is
    // still recorded as done.
    if (outcome.ok()) {
      auto done = std::make_shared<const RunResult>(std::move(outcome).value());
      job.view.state = JobState::Done;
      job.view.phase = JobPhase::Done;
      job.view.progress = 1.0;
      job.view.message = "Done";
      job.view.approximate_timing = done->approximate;
      job.view.caption_count = done->cues.size();
      // Set in the same locked step as the state, so `status` never shows a done job without its
      // result.
      job.result = done;
    } else if (outcome.error().is_cancelled()) {
      job.view.state = JobState::Cancelled;
      job.view.message = "Cancelled";
    } else {
      job.view.state = JobState::Failed;
      job.view.message = "Failed";
      job.view.error = outcome.error().display();
    }
    // Must be set before the lock is released, or an `enter` on another thread could trim the job
    // before its observers are told.
    job.ending = true;
    view = job.view;
    result = job.result;
  }
  notify_end(view, result);
  return view;
}

std::size_t JobTable::size() const {
  std::lock_guard lock(mutex_);
  return by_id_.size();
}

void job_worker(std::shared_ptr<JobTable> table, BackendProvider provider, JobFinishedHook on_finish,
                std::optional<std::filesystem::path> work_dir) {
  for (;;) {
    // Catches what `run_next` does not handle itself, such as a throw from `take_next` or
    // `finish`; an exception leaving a thread's body would terminate the process.
    try {
      run_next(table, provider, on_finish, work_dir);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "caption-jobs: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "caption-jobs: unknown failure\n");
    }
  }
}

}  // namespace orvek
