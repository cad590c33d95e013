/*
 * Builds the shared state from ready-made parts, deriving the models, results and job-list paths
 * from one data folder.
 */
#include "app/state/state.h"

#include "app/state/data_folder.h"

namespace orvek {

// models_dir is built from the member data_dir, since the parameter is already moved from;
// data_dir must therefore stay declared before it.
AppState::AppState(std::filesystem::path data, std::vector<Entry> jobs, std::shared_ptr<AuthClient> auth,
                   std::shared_ptr<Analytics> analytics, Settings settings)
    : data_dir(std::move(data)),
      models_dir(data_dir / kModelsFolderName),
      sign_in_session(std::move(auth)),
      analytics_state(std::move(analytics)),
      current_settings(std::move(settings)) {
  window_jobs.window_jobs_path = data_dir / kWindowJobsFileName;
  window_jobs.results_dir = data_dir / kResultsFolderName;
  window_jobs.job_list = std::move(jobs);
}

}  // namespace orvek
