#include "app/jobs/resume.h"

namespace orvek {

// The job worker has not landed: nothing is restarted, and the entries stay
// marked running for the next start.
void resume_jobs(std::shared_ptr<AppHandle>, std::shared_ptr<AppState>) {}

}  // namespace orvek
