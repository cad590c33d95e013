#include "app/jobs/backend.h"

namespace orvek {

std::filesystem::path cloud_jobs_dir(const AppState& st) {
  const std::filesystem::path parent = st.models_dir.parent_path();
  return (parent.empty() ? st.models_dir : parent) / "cloud-jobs";
}

// The backend choice has not landed yet: every service job fails with this.
Result<std::unique_ptr<TranscriptionBackend>, std::string> service_backend_provider(
    const std::shared_ptr<AppState>&) {
  return fail(std::string("no transcription backend is available yet"));
}

// Notifications of service jobs have not landed: nothing is shown.
void notify_job_finished(const std::shared_ptr<AppHandle>&, const std::shared_ptr<AppState>&, const JobView&,
                         std::chrono::nanoseconds) {}

}  // namespace orvek
