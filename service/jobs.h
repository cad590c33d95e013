#pragma once
// The service's job table and its single worker. HTTP and folder jobs share
// one id space, one queue and one history limit, and run one at a time in
// the order they were submitted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "engine/run_interfaces.h"
#include "service/records.h"

namespace orvek {

inline constexpr std::size_t kMaxJobMedia = 500;
inline constexpr std::size_t kMaxLabelChars = 80;
inline constexpr std::size_t kJobHistoryLimit = 50;

// Makes the backend for one run, owned by the caller; or an error text.
using BackendProvider = std::function<Result<std::unique_ptr<TranscriptionBackend>, std::string>()>;

// Called by the worker after each run it took, with the final view and the
// run's elapsed time; never with the table lock held. Empty: none.
using JobFinishedHook = std::function<void(const JobView& view, std::chrono::nanoseconds elapsed)>;

// Told of every job that reaches a finished state (also one cancelled while
// queued), with its final view and, for a done job, its result; called on the
// thread that finished the job, without the table lock. Lets an in-process
// consumer see a job's end even when the history rule drops it soon after.
using JobEndObserver =
    std::function<void(const JobView& view, const std::shared_ptr<const RunResult>& result)>;

// A copy of a job as the routes and the folder queue see it. The result is
// shared and never changes once set.
struct JobStatus {
  JobView view;
  std::shared_ptr<const RunResult> result;  // present only when done
};

// What the worker takes for one run.
struct TakenJob {
  std::string id;
  std::vector<MediaItem> media;
  CueOptions options;
  CancelFlag cancel;
};

// The refusal of a request whose media count is out of bounds; none when
// the count is fine.
std::optional<std::string> media_count_refusal(const NewJob& job);
// The refusal of a request whose media item at `path` is not a readable file.
std::string unreadable_media_text(const std::string& path);

class JobTable {
 public:
  // Checks the request (media count, media files, label) before taking the
  // lock, enters a queued job and wakes the worker. Returns the new view or
  // the refusal text. The media check may wait on the file system: callers
  // that must not wait check through a MediaChecker and then `enter`.
  Result<JobView, std::string> submit(const std::string& id, const NewJob& job);
  // As `submit` for a request whose media files have been checked already.
  Result<JobView, std::string> enter(const std::string& id, const NewJob& job);
  // Sets the job's cancel flag; a queued job is cancelled at once. Unknown ids
  // are ignored.
  void cancel(std::string_view id);
  std::optional<JobStatus> status(std::string_view id) const;
  // Copies a run's report into the job's view; the state is not touched.
  void report_progress(std::string_view id, const Progress& progress);

  void add_end_observer(JobEndObserver observer);

  // Worker side: waits for the next queued job and marks it running.
  TakenJob take_next();
  // Records the run's outcome; returns the final view.
  std::optional<JobView> finish(const std::string& id, EngineResult<RunResult> outcome);

  std::size_t size() const;

 private:
  struct Job {
    JobView view;
    std::vector<MediaItem> media;
    std::shared_ptr<const RunResult> result;
    CancelFlag cancel;
    CueOptions options;
    // Finished, but the end observers have not all been told yet: the
    // history rule keeps it, or a consumer could miss its end.
    bool ending = false;
  };

  // Tells the observers, then lets the history rule drop the job.
  void notify_end(const JobView& view, const std::shared_ptr<const RunResult>& result);
  void trim_history();  // lock held

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::unordered_map<std::string, Job> by_id_;
  std::deque<std::string> pending_;
  std::deque<std::string> history_;
  std::vector<JobEndObserver> observers_;
};

// The body of the thread "caption-jobs": runs the table's jobs one at a time,
// for ever.
[[noreturn]] void job_worker(std::shared_ptr<JobTable> table, BackendProvider provider,
                             JobFinishedHook on_finish, std::optional<std::filesystem::path> work_dir);

// The first 80 Unicode scalar values of a label.
std::string cut_label(std::string_view label);

}  // namespace orvek
