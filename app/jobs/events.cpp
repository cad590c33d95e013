/*
 * Passes job changes on to the host as JSON events, a taskbar percentage and desktop
 * notifications. The taskbar value comes from a snapshot of the running jobs and is sent only when
 * it differs from the last one.
 */
#include "app/jobs/events.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "app/state/state.h"
#include "app/window/event_names.h"

namespace orvek {

void emit_job_update(JobsHost& host, const std::optional<Entry>& entry) {
  if (!entry) return;
  (void)host.emit(events::kJobUpdate, json::to_compact(*entry));
}

void emit_job_error(JobsHost& host, const JobErrorPayload& payload) {
  (void)host.emit(events::kJobError, json::to_compact(payload));
}

void emit_job_done(JobsHost& host, const Done& done) {
  auto text = serialize_done(done);
  // A result that can't be serialized sends no event.
  if (!text.ok()) return;
  (void)host.emit(events::kJobDone, *text);
}

std::optional<std::uint64_t> taskbar_target(const std::vector<double>& running) {
  if (running.empty()) return std::nullopt;
  double sum = 0.0;
  for (double p : running) sum += p;
  // Progress runs as a fraction: 0.5 and 0.25 average 0.375, which rounds from 37.5 to 38.
  const double percent = std::round(sum / static_cast<double>(running.size()) * 100.0);
  // Saturating: NaN and negative values give 0.
  if (!(percent > 0.0)) return 0;
  // Converting a double beyond the integer's range is undefined, so large values are capped first.
  if (percent >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(percent);
}

void update_taskbar_progress(WindowJobs& jobs, JobsHost& host) {
  std::vector<double> running;
  {
    std::lock_guard lock(jobs.job_list_lock);
    for (const Entry& e : jobs.job_list) {
      if (e.state == EntryState::Running) running.push_back(e.progress);
    }
  }
  const std::optional<std::uint64_t> target = taskbar_target(running);
  // The job list lock is already released here, so the two locks are never held together.
  std::lock_guard lock(jobs.last_taskbar_progress_lock);
  if (target == jobs.last_taskbar_progress) return;
  jobs.last_taskbar_progress = target;
  if (!host.has_main_window()) return;
  try {
    host.set_taskbar_progress(target);
  } catch (...) {
    // A refused indicator never reaches the user or stops a run.
  }
}

void notify_desktop(JobsHost& host, AppState& state, std::string_view title, std::string_view body) {
  // Only the flag is read under the settings lock; the host is called after it is released.
  const bool wanted = state.current_settings.with_lock([](Settings& s) { return s.notify_when_done; });
  if (!wanted) return;
  host.notify(title, body);
}

}  // namespace orvek
