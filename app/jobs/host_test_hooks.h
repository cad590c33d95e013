#pragma once
// For tests only: the host every jobs_host() answers. Production code never
// includes this header.

#include <memory>

#include "app/jobs/host.h"

namespace orvek {

// Every jobs_host() answers `host` while it is set; an empty value puts the
// program's own back.
void set_jobs_host(std::shared_ptr<JobsHost> host);

}  // namespace orvek
