#pragma once
// The one shared state of the application, handed to every command and held
// by the workers. Each field that changes has its own lock; no code holds two
// of the WindowJobs locks at once.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/analytics/analytics.h"
#include "app/state/job_list.h"
#include "app/state/job_results.h"
#include "app/state/settings.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "engine/run_interfaces.h"

namespace orvek {

class AuthClient;

struct RunningJob {
  std::string id;
  CancelFlag cancel;
};

// A saved result's fields that the page's save does not send (its tracks
// left empty), with the stamp of the file they were read from or written to.
struct SavedFacts {
  std::string id;
  FileStamp file;
  Done facts;
};

struct WindowJobs {
  std::filesystem::path window_jobs_path;  // data folder + "window-jobs.json"
  std::filesystem::path results_dir;       // data folder + "results"

  std::mutex job_list_lock;
  std::vector<Entry> job_list;  // newest first

  std::mutex running_jobs_lock;
  std::vector<RunningJob> running_jobs;

  std::mutex viewing_lock;
  std::optional<std::string> viewing;

  std::mutex last_taskbar_progress_lock;
  std::optional<std::uint64_t> last_taskbar_progress;

  // Of the result last opened or saved: a save over the same file takes these
  // instead of reading and parsing the whole result again.
  std::mutex saved_facts_lock;
  std::optional<SavedFacts> saved_facts;
};

struct ServiceInfo {
  std::uint16_t port = 0;
  std::string info_file;  // path of service.json, as display text

  bool operator==(const ServiceInfo&) const = default;
};

struct AppState {
  AppState(std::filesystem::path data_dir, std::vector<Entry> jobs, std::shared_ptr<AuthClient> auth,
           std::shared_ptr<Analytics> analytics, Settings settings);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;
  const std::filesystem::path models_dir;
  WindowJobs window_jobs;
  const CancelFlag download_cancel = new_cancel_flag();
  const CancelFlag video_cancel = new_cancel_flag();
  const CancelFlag translate_cancel = new_cancel_flag();
  const std::shared_ptr<AuthClient> sign_in_session;
  const std::shared_ptr<Analytics> analytics_state;
  CurrentSettings current_settings;

  std::mutex sign_in_cancel_lock;
  CancelFlag sign_in_cancel = new_cancel_flag();

  std::mutex service_lock;
  std::optional<ServiceInfo> service;  // set at most once, during setup

  std::atomic<bool> quit_confirmed{false};
};

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::ServiceInfo> {
  static constexpr std::string_view name = "ServiceInfo";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields = std::make_tuple(field("port", &ServiceInfo::port, kRequired),
                                                 field("info_file", &ServiceInfo::info_file, kRequired));
};
