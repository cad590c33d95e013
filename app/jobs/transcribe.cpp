/*
 * Carries out the window's job commands on the job list and on the list of running jobs' cancel
 * flags. A start checks the file, puts an entry at the front of the list and saves it, then
 * registers a flag and launches the worker; a failed launch takes both back. Cancelling only sets
 * a flag for the worker to read, while removal also drops the entry. The job list, the running
 * jobs and the viewed id each have their own lock.
 */
#include "app/jobs/transcribe.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "app/jobs/worker.h"
#include "app/state/job_list.h"
#include "base/json_record.h"

namespace orvek {

namespace {

std::string hex(std::uint64_t v) {
  char digits[16];
  // Sixteen characters hold any 64-bit value in hex, so the conversion cannot run out of room; 255
  // gives "ff", without padding.
  const auto end = std::to_chars(digits, digits + sizeof digits, v, 16).ptr;
  return std::string(digits, end);
}

std::uint64_t nanos_since_epoch(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A clock set before the epoch yields 0 instead of wrapping to a huge unsigned number.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

bool has_id(const std::vector<Entry>& list, std::string_view id) {
  for (const Entry& e : list) {
    if (e.id == id) return true;
  }
  return false;
}

}  // namespace

std::string could_not_start_text(std::string_view why) {
  return "Could not start the transcription: " + std::string(why) + ".";
}

Result<std::string, std::string> transcribe(std::shared_ptr<JobsHost> host, std::shared_ptr<AppState> st,
                                            const std::string& path, bool fresh) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return fail(std::string(kCannotReadFile));
  // Both checks come before the list is touched, so a refused file leaves no entry behind.
  if (auto allowed = host->allow_asset(path); !allowed.ok()) return fail(std::move(allowed).error());

  WindowJobs& jobs = st->window_jobs;
  if (!fresh) {
    for (const Entry& e : snapshot_jobs(jobs.job_list, jobs.job_list_lock)) {
      if (e.state == EntryState::Running && e.path == path) return e.id;
    }
  }

  const auto now = job_system_now();
  Entry entry;
  entry.path = path;
  entry.name = file_name_of(path);
  entry.created = seconds_since_epoch(now);
  entry.message = "Starting";
  {
    std::lock_guard lock(jobs.job_list_lock);
    // Two starts within one tick of a coarse clock must not share an id: the
    // id names the result file.
    std::uint64_t ns = nanos_since_epoch(now);
    // A taken id moves on by one: with job_ff in the list, the loop tries job_100.
    entry.id = "job_" + hex(ns);
    while (has_id(jobs.job_list, entry.id)) entry.id = "job_" + hex(++ns);
    jobs.job_list.insert(jobs.job_list.begin(), entry);
    trim_job_list(jobs.job_list, jobs.results_dir);
    (void)save_window_jobs(jobs.window_jobs_path, jobs.job_list);
  }

  // The worker looks its entry up by id under the job-list lock, so the entry must be in the list,
  // and the lock released, before the thread starts.
  if (auto started = spawn_job_worker(host, st, entry.id, path, fresh); !started.ok()) {
    {
      std::lock_guard lock(jobs.job_list_lock);
      std::erase_if(jobs.job_list, [&](const Entry& e) { return e.id == entry.id; });
      (void)save_window_jobs(jobs.window_jobs_path, jobs.job_list);
    }
    return fail(could_not_start_text(started.error()));
  }
  return entry.id;
}

Status<std::string> spawn_job_worker(std::shared_ptr<JobsHost> host, std::shared_ptr<AppState> st,
                                     const std::string& id, const std::string& path, bool fresh) {
  CancelFlag flag = new_cancel_flag();
  WindowJobs& jobs = st->window_jobs;
  {
    std::lock_guard lock(jobs.running_jobs_lock);
    // Registered before the thread starts, so that a cancel arriving at once finds the flag and a
    // very short run can take it off again.
    jobs.running_jobs.push_back(RunningJob{id, flag});
  }
  auto started = start_job_thread(JobWorker{std::move(host), path, id, st, flag, fresh});
  if (!started.ok()) {
    std::lock_guard lock(jobs.running_jobs_lock);
    // Matched by flag and not by id, so another run registered under the same id keeps its own.
    std::erase_if(jobs.running_jobs, [&](const RunningJob& r) { return r.cancel == flag; });
  }
  return started;
}

void cancel_job_flag(WindowJobs& jobs, std::string_view id) {
  std::lock_guard lock(jobs.running_jobs_lock);
  for (RunningJob& r : jobs.running_jobs) {
    if (r.id != id) continue;
    r.cancel->store(true);
    return;
  }
}

void cancel_transcribe(AppState& st, std::string_view id) { cancel_job_flag(st.window_jobs, id); }

std::string list_jobs(AppState& st) {
  return json::to_compact(snapshot_jobs(st.window_jobs.job_list, st.window_jobs.job_list_lock));
}

void remove_job(AppState& st, std::string_view id) {
  WindowJobs& jobs = st.window_jobs;
  // Set first, so a run that is still registered has been told to stop by the time its entry goes.
  cancel_job_flag(jobs, id);
  std::lock_guard lock(jobs.job_list_lock);
  std::erase_if(jobs.job_list, [&](const Entry& e) { return e.id == id; });
  (void)save_window_jobs(jobs.window_jobs_path, jobs.job_list);
  // Only a job id is joined into a path: "../x" from the page touches nothing.
  remove_result_file(jobs.results_dir, id);
}

void set_viewing(AppState& st, std::optional<std::string> id) {
  std::lock_guard lock(st.window_jobs.viewing_lock);
  st.window_jobs.viewing = std::move(id);
}

}  // namespace orvek
