#pragma once
// The window's job commands: start, cancel, list and remove transcription
// jobs, and the job the page shows; the running jobs' cancel flags and the
// start of their worker threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/jobs/host.h"
#include "app/state/state.h"
#include "base/result.h"

namespace orvek {

inline constexpr std::string_view kCannotReadFile = "That file can't be read.";

// "Could not start the transcription: {}."
std::string could_not_start_text(std::string_view why);

// A new job for the file, or the running job of the same path text unless
// `fresh`; the reply is the id. A worker thread that cannot be started takes
// its entry back out and fails the command.
Result<std::string, std::string> transcribe(std::shared_ptr<JobsHost> host, std::shared_ptr<AppState> st,
                                            const std::string& path, bool fresh);

// Registers the job's cancel flag and starts its worker; when the thread
// does not start, the flag is taken back and the thread library's text
// returned.
Status<std::string> spawn_job_worker(std::shared_ptr<JobsHost> host, std::shared_ptr<AppState> st,
                                     const std::string& id, const std::string& path, bool fresh);

// Sets the flag of the first running job with this id, if any.
void cancel_job_flag(WindowJobs& jobs, std::string_view id);

void cancel_transcribe(AppState& st, std::string_view id);

// The list, newest first, as a compact JSON array of entries.
std::string list_jobs(AppState& st);

// Cancels the job, drops its entries and saves the list; the result file is
// deleted only for an id that is a job id.
void remove_job(AppState& st, std::string_view id);

// The job the page shows; none clears it.
void set_viewing(AppState& st, std::optional<std::string> id);

}  // namespace orvek
