#pragma once
// The worker of one window transcription job: from the feature mark to the
// saved result, the events, analytics and the notification, and the clocks
// and thread starter the window's jobs run on.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/jobs/host.h"
#include "app/state/state.h"
#include "base/result.h"

namespace orvek {

// What spawn_job_worker hands to the thread; owned by the thread.
struct JobWorker {
  std::shared_ptr<JobsHost> app;
  std::string path;
  std::string id;
  std::shared_ptr<AppState> state;
  CancelFlag cancel;
  bool fresh = false;
};

// Jobs shorter than this end without a notification.
inline constexpr std::chrono::seconds kJobNotifyAfter{20};

// The thread body: the job from start to end. An exception that reaches it
// ends the job as failed with its text, so no entry stays running.
void job_thread_main(JobWorker worker);

// The job in order: analytics, "Getting ready", the backend, the run, then
// done, cancelled or failed, and the taskbar last.
void run_transcription_job(const JobWorker& worker);

// The user's form of an engine error text: without a leading
// "transcription failed: ", the first character upper-cased (full mapping,
// root locale), a final "." added; the empty text stays empty.
std::string display_error_text(std::string_view text);

// The analytics `format` of a media path: the file name's extension in lower
// case when it is at most 5 ASCII letters or digits, "" without one, else
// "other".
std::string format_property(std::string_view path);

// The last component of a path as text, "" when it has none.
std::string file_name_of(std::string_view path);

// "4:05" below an hour, "1:02:09" from an hour on; negative and NaN as 0.
std::string audio_length_text(double seconds);

// ---- what the window's jobs run on (tests replace them, worker_test_hooks.h) ----

// Durations: T0, the notification and save rules.
std::chrono::steady_clock::time_point job_steady_now();
// Ids and `created`.
std::chrono::system_clock::time_point job_system_now();
// Starts the worker thread (detached, unnamed, 2 MiB); the error is the
// thread library's text.
Status<std::string> start_job_thread(JobWorker worker);

}  // namespace orvek
