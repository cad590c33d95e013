#pragma once
// The local job service started from setup, and the panel files beside it:
// service.json, jobs/style.json and the status writer (panel_status.h).

#include <memory>
#include <string>

#include "app/state/state.h"
#include "app/window/app_handle.h"
#include "base/result.h"

namespace orvek {

// Starts the service runtime, the HTTP service, service.json, the folder
// queue, jobs/style.json and the status writer; the first failure's text.
Result<ServiceInfo, std::string> start_local_service(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st);

}  // namespace orvek
