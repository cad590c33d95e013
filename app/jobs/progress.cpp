/*
 * Applies an engine report to the job's list entry, then saves the list if due, sends the entry to
 * the page and refreshes the taskbar. The job-list lock is released between the update and the
 * save, so it is never held while waiting for last_saved_lock_.
 */
#include "app/jobs/progress.h"

#include <cmath>
#include <optional>
#include <utility>

#include "app/jobs/events.h"

namespace orvek {

JobProgress::JobProgress(std::string id, std::shared_ptr<AppState> state, std::shared_ptr<JobsHost> host,
                         Clock clock)
    : id_(std::move(id)), state_(std::move(state)), host_(std::move(host)), clock_(std::move(clock)) {
  last_saved_ = clock_();
}

void JobProgress::on_job_progress(const Progress& report) {
  WindowJobs& jobs = state_->window_jobs;
  std::optional<Entry> copy;
  bool changed = false;
  {
    std::lock_guard lock(jobs.job_list_lock);
    for (Entry& e : jobs.job_list) {
      if (e.id != id_) continue;
      // Compared before the fields below are overwritten.
      changed = e.started != report.started || e.phase != report.phase;
      e.progress = std::isfinite(report.progress) ? report.progress : 0.0;
      e.message = report.message;
      e.phase = report.phase;
      e.resumable = report.resumable;
      e.started = report.started;
      e.eta_seconds = report.eta_seconds && std::isfinite(*report.eta_seconds) ? report.eta_seconds : std::nullopt;
      copy = e;
      break;
    }
  }
  // Held to the end of the call, so one job's saves and sends do not overlap.
  std::lock_guard saved_lock(last_saved_lock_);
  const auto now = clock_();
  if (changed || now - last_saved_ > kProgressSaveEvery) {
    last_saved_ = now;
    std::lock_guard lock(jobs.job_list_lock);
    (void)save_window_jobs(jobs.window_jobs_path, jobs.job_list);
  }
  // `copy` is empty when the job has no entry; nothing is sent then.
  emit_job_update(*host_, copy);
  update_taskbar_progress(jobs, *host_);
}

}  // namespace orvek
