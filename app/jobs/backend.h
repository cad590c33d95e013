#pragma once
// The backend choice shared by window jobs and service jobs, and the local
// service's callbacks.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/jobs/host.h"
#include "app/state/state.h"
#include "app/window/app_handle.h"
#include "base/result.h"
#include "engine/backend/cloud.h"
#include "engine/run_interfaces.h"
#include "service/jobs.h"

namespace orvek {

inline constexpr std::string_view kNoOfflineEngine = "This build has no offline engine; use Cloud mode.";
inline constexpr std::string_view kUnnamedServiceJob = "Your timeline";
// Shorter service runs end without a notification.
inline constexpr std::chrono::seconds kNotifyAfter{60};

// The backend the settings in force choose, or the text to fail the job
// with. Copies the settings under their lock and asks for credentials and
// the client without any lock, so window and service workers may call it at
// once.
Result<std::unique_ptr<TranscriptionBackend>, std::string> choose_backend(const AppState& st);

// The cloud client every job makes (transcription and translation), through
// the one maker that tests replace.
EngineResult<CloudClient> make_job_cloud_client(CloudConfig config);

// <data>/cloud-jobs: the parent of models_dir (models_dir itself when it has
// none) joined with "cloud-jobs". Not created here.
std::filesystem::path cloud_jobs_dir(const AppState& st);

// A backend for one service job, chosen from the settings in force.
Result<std::unique_ptr<TranscriptionBackend>, std::string> service_backend_provider(
    const std::shared_ptr<AppState>& st);

// Told of every finished service job with its run's elapsed time: a done or
// failed run of a minute or more shows a desktop notification.
void notify_job_finished(JobsHost& host, AppState& st, const JobView& view, std::chrono::nanoseconds elapsed);
void notify_job_finished(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& st,
                         const JobView& view, std::chrono::nanoseconds elapsed);

}  // namespace orvek
