#include "app/shell/local_service.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/jobs/backend.h"
#include "app/shell/app_info.h"
#include "app/shell/panel_status.h"
#include "app/shell/panel_style.h"
#include "app/state/data_folder.h"
#include "app/state/job_list.h"
#include "base/fs.h"
#include "base/thread.h"
#include "service/folder.h"
#include "service/service.h"
#include "service/service_file.h"

namespace orvek {

namespace {

// Created once and never destroyed: service tasks run on it until the process ends.
std::shared_ptr<ServiceRuntime>* g_runtime = nullptr;

}  // namespace

Result<ServiceInfo, std::string> start_local_service(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st) {
  const bool made_runtime = g_runtime == nullptr;
  // A start that fails leaves no thread of its own behind.
  const auto drop_runtime = [made_runtime] {
    if (!made_runtime || g_runtime == nullptr) return;
    delete g_runtime;
    g_runtime = nullptr;
  };
  if (g_runtime == nullptr) {
    auto runtime = ServiceRuntime::start(2);
    if (!runtime.ok()) return fail(runtime.error());
    // Leaked on purpose: no destructor may stop it under running jobs.
    g_runtime = new std::shared_ptr<ServiceRuntime>(std::move(runtime).value());
  }
  BackendProvider provider = [st] { return service_backend_provider(st); };
  const std::string mode = st->current_settings.with_lock(
      [](Settings& s) { return std::string(s.mode == TranscriptionMode::Cloud ? "cloud" : "local"); });
  JobFinishedHook on_finish = [app, st](const JobView& view, std::chrono::nanoseconds elapsed) {
    notify_job_finished(app, st, view, elapsed);
  };
  ServiceOptions options;
  options.work_dir = cloud_jobs_dir(*st);
  options.on_finish = std::move(on_finish);
  auto handle = start_service(**g_runtime, 0, std::string(app_version()), mode, std::move(provider), std::move(options));
  if (!handle.ok()) {
    drop_runtime();
    return fail(handle.error());
  }

  // Without service.json no panel can reach the service: nothing may listen.
  auto written = write_service_file(
      st->data_dir, ServiceFile{handle->port, handle->token, static_cast<std::uint32_t>(::getpid()),
                                std::string(app_version())});
  if (!written.ok()) {
    stop_listening(*handle);
    drop_runtime();
    return fail(written.error());
  }

  // HTTP works without the folder queue: the service counts as started.
  auto queue = start_folder_queue(handle->state, st->data_dir / kJobsFolderName, [] { return check_data_folder(); });
  if (!queue.ok()) {
    std::fprintf(stderr, "local service started without its folder queue: %s\n", queue.error().c_str());
    std::fflush(stderr);
  }

  st->current_settings.with_lock([&](Settings& s) { write_panel_style(st->data_dir, s.style); });

  ThreadOptions thread_options;
  thread_options.detached = true;
  auto writer = start_thread([st] { run_status_writer(st); }, thread_options);
  if (!writer.ok()) {
    std::fprintf(stderr, "cannot start the panel status writer: %s\n", writer.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return ServiceInfo{handle->port, display_path(*written)};
}

}  // namespace orvek
