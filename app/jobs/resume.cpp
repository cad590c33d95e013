/*
 * Gives a new worker to each job whose list entry is still in the running state. The jobs are
 * collected from a snapshot, then each live entry is reset under the job-list lock and its worker
 * is spawned with that lock released. If the spawn fails, the entry becomes a failed one and the
 * list is saved.
 */
#include "app/jobs/resume.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/jobs/host.h"
#include "app/jobs/transcribe.h"
#include "app/jobs/worker.h"
#include "app/state/job_list.h"

namespace orvek {

void resume_jobs(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st) {
  resume_jobs(jobs_host(std::move(app)), std::move(st));
}

void resume_jobs(std::shared_ptr<JobsHost> host, std::shared_ptr<AppState> st) {
  WindowJobs& jobs = st->window_jobs;
  struct Job {
    std::string id;
    std::string path;
  };
  // Ids and paths are copied, and entries are found again by id, because the list can change
  // whenever the lock is free.
  std::vector<Job> running;
  for (const Entry& e : snapshot_jobs(jobs.job_list, jobs.job_list_lock)) {
    if (e.state == EntryState::Running) running.push_back({e.id, e.path});
  }
  for (const Job& job : running) {
    {
      std::lock_guard lock(jobs.job_list_lock);
      for (Entry& e : jobs.job_list) {
        if (e.id != job.id) continue;
        e.message = "Picking up where it stopped";
        e.progress = 0.0;
        break;
      }
    }
    auto started = spawn_job_worker(host, st, job.id, job.path, false);
    if (started.ok()) continue;
    // Without a worker nothing would ever end the entry.
    std::lock_guard lock(jobs.job_list_lock);
    for (Entry& e : jobs.job_list) {
      if (e.id != job.id) continue;
      e.state = EntryState::Failed;
      e.error = could_not_start_text(started.error());
      e.message = "Failed";
      e.resumable = false;
      e.eta_seconds.reset();
      break;
    }
    (void)save_window_jobs(jobs.window_jobs_path, jobs.job_list);
  }
}

}  // namespace orvek
