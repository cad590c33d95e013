#pragma once
// Restarting the window jobs that the last run left marked running.

#include <memory>

#include "app/jobs/host.h"
#include "app/state/state.h"
#include "app/window/app_handle.h"

namespace orvek {

// Restarts the worker of every job of the list still marked running.
void resume_jobs(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st);
void resume_jobs(std::shared_ptr<JobsHost> host, std::shared_ptr<AppState> st);

}  // namespace orvek
