#pragma once
// One job's progress callback: each engine report updates the job's entry,
// is sent to the page, saves window-jobs.json when the phase or the
// `started` flag changed or more than 30 s passed, and moves the taskbar.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/jobs/host.h"
#include "app/state/state.h"
#include "engine/run_interfaces.h"

namespace orvek {

inline constexpr std::chrono::seconds kProgressSaveEvery{30};

class JobProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `last_saved` starts at `clock()`.
  JobProgress(std::string id, std::shared_ptr<AppState> state, std::shared_ptr<JobsHost> host, Clock clock);

  // Any thread. Non-finite numbers never reach the entry: the list reader
  // needs `progress`, so NaN or inf is stored as 0 and a non-finite
  // eta_seconds as absent.
  void on_job_progress(const Progress& report);

 private:
  std::string id_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<JobsHost> host_;
  Clock clock_;
  std::mutex last_saved_lock_;
  std::chrono::steady_clock::time_point last_saved_;
};

}  // namespace orvek
