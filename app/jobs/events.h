#pragma once
// The page's job events, the taskbar indicator shared by all running window
// jobs, and the one way the jobs show desktop notifications.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/jobs/host.h"
#include "app/state/job_list.h"
#include "app/state/job_results.h"
#include "base/json_record.h"

namespace orvek {

struct AppState;
struct WindowJobs;

struct JobErrorPayload {
  std::string id;
  std::string error;
  bool cancelled = false;

  bool operator==(const JobErrorPayload&) const = default;
};

// The "job-error" text of a cancelled run (the engine's own text is "cancelled").
inline constexpr std::string_view kJobCancelledMessage = "Cancelled.";

// "job-update" with the entry; nothing without one. Failures are ignored.
void emit_job_update(JobsHost& host, const std::optional<Entry>& entry);
// "job-error"; failures are ignored.
void emit_job_error(JobsHost& host, const JobErrorPayload& payload);
// "job-done" with the saved-result record; a record that cannot be written
// sends nothing.
void emit_job_done(JobsHost& host, const Done& done);

// The taskbar value for the running entries' progress values: none without
// any, else their mean in percent, halves away from zero, negative as 0.
std::optional<std::uint64_t> taskbar_target(const std::vector<double>& running);

// Recomputes the value from the running entries and applies it to the main
// window when it differs from the last one applied. Takes the job-list lock,
// releases it, then the taskbar lock.
void update_taskbar_progress(WindowJobs& jobs, JobsHost& host);

// Shows the notification when the settings in force ask for them.
void notify_desktop(JobsHost& host, AppState& state, std::string_view title, std::string_view body);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::JobErrorPayload> {
  static constexpr std::string_view name = "JobErrorPayload";
  // Read back by the page tests' replay.
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields = std::make_tuple(field("id", &JobErrorPayload::id, kRequired),
                                                 field("error", &JobErrorPayload::error, kRequired),
                                                 field("cancelled", &JobErrorPayload::cancelled, kRequired));
};
