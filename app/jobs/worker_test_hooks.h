#pragma once
// For tests only: the clocks and the thread starter behind the window's jobs
// (the host is set through host_test_hooks.h). Production code never includes this header. An empty value
// puts the program's own back.

#include <chrono>
#include <functional>

#include "app/jobs/worker.h"

namespace orvek {

using SteadyClockFn = std::function<std::chrono::steady_clock::time_point()>;
using SystemClockFn = std::function<std::chrono::system_clock::time_point()>;
using JobThreadStarter = std::function<Status<std::string>(JobWorker)>;

void set_job_steady_clock(SteadyClockFn clock);
void set_job_system_clock(SystemClockFn clock);
void set_job_thread_starter(JobThreadStarter starter);

}  // namespace orvek
