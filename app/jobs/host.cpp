/*
 * Connects the jobs to the application: an adapter forwards events, focus and asset requests to
 * the app handle, and taskbar and notification calls to the platform layer. jobs_host makes a new
 * adapter for each call unless an override is set, in which case its callers share that one
 * object.
 */
#include "app/jobs/host.h"

#include <mutex>
#include <utility>

#include "app/jobs/host_test_hooks.h"
#include "app/window/app_handle.h"
#include "platform/notifications.h"
#include "platform/taskbar.h"

namespace orvek {

namespace {

class AppJobsHost final : public JobsHost {
 public:
  explicit AppJobsHost(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  Status<std::string> emit(std::string_view name, std::string_view payload) override {
    return app_->emit(name, payload);
  }
  bool has_main_window() const override { return main_window(*app_) != nullptr; }
  bool has_focus() const override { return app_->has_focus(); }
  void set_taskbar_progress(std::optional<std::uint64_t> percent) override {
    platform::set_taskbar_progress(percent);
  }
  void notify(std::string_view title, std::string_view body) override {
    platform::Notifier::instance().show(std::string(title), std::string(body));
  }
  Status<std::string> allow_asset(const std::filesystem::path& path) override { return app_->allow_asset(path); }

 private:
  // Shared ownership keeps the handle alive as long as a job holds this host.
  std::shared_ptr<AppHandle> app_;
};

std::mutex g_override_lock;
std::shared_ptr<JobsHost> g_override;  // empty: AppJobsHost

}  // namespace

std::shared_ptr<JobsHost> jobs_host(std::shared_ptr<AppHandle> app) {
  {
    std::lock_guard lock(g_override_lock);
    // The returned copy shares ownership, so a caller can finish with this host after the override
    // is replaced.
    if (g_override) return g_override;
  }
  return std::make_shared<AppJobsHost>(std::move(app));
}

void set_jobs_host(std::shared_ptr<JobsHost> host) {
  std::lock_guard lock(g_override_lock);
  g_override = std::move(host);
}

}  // namespace orvek
