#pragma once
// The backend choice shared by window jobs and service jobs, and the local
// service's callbacks.

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/lib/app_handle.h"
#include "app/lib/state.h"
#include "service/jobs.h"

namespace orvek {

// <data>/cloud-jobs: the parent of models_dir (models_dir itself when it has
// none) joined with "cloud-jobs". Not created here.
std::filesystem::path cloud_jobs_dir(const AppState& st);

// A backend for one service job, chosen from the settings in force.
Result<std::unique_ptr<TranscriptionBackend>, std::string> service_backend_provider(
    const std::shared_ptr<AppState>& st);

// Told of every finished service job with its run's elapsed time.
void notify_job_finished(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& st,
                         const JobView& view, std::chrono::nanoseconds elapsed);

}  // namespace orvek
