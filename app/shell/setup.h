#pragma once
// The one-time setup when the window exists, and the data-folder lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/analytics/analytics.h"
#include "app/state/state.h"
#include "app/window/app_handle.h"
#include "base/result.h"

namespace orvek {

// What setup calls out to; the defaults are the program's own.
struct SetupSteps {
  std::function<Result<std::filesystem::path>()> data_dir;
  std::function<std::shared_ptr<AuthClient>()> load_session;
  std::function<std::shared_ptr<Analytics>(const std::filesystem::path&, bool)> start_analytics;
  std::function<void(Analytics&, const std::string&)> identify_user;
  std::function<void(Analytics&, bool, std::string_view)> track_app_opened;
  std::function<std::optional<std::string>(const AuthClient&)> api_key;
  std::function<Result<ServiceInfo, std::string>(std::shared_ptr<AppHandle>, std::shared_ptr<AppState>)>
      start_local_service;
  std::function<void(std::shared_ptr<AppHandle>, std::shared_ptr<AppState>)> resume_jobs;
};
SetupSteps program_setup_steps();

// The setup hook: data folder, job list, settings, session, analytics, the
// state, the local service; hands the state to `manage` and resumes jobs.
Status<std::string> setup_app(std::shared_ptr<AppHandle> app,
                              const std::function<void(std::shared_ptr<AppState>)>& manage,
                              const SetupSteps& steps = program_setup_steps());

// Creates the data folder (0700) and takes flock on the folder itself for the
// life of the process (a lock file could be deleted under a running copy).
// Busy when another process holds it; Unavailable when the folder cannot be
// made or opened, which setup then reports. `held_fd`, when given, receives
// the locked descriptor when Held.
enum class InstanceLock { Held, Busy, Unavailable };
InstanceLock lock_data_folder(const std::filesystem::path& data_dir, int* held_fd = nullptr);

}  // namespace orvek
