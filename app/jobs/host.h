#pragma once
// The caption jobs' one view of the framework: events to the page, the main
// window's presence and focus, the taskbar indicator, desktop notifications
// and the asset scope. Tests record through a fake instead.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvek {

class AppHandle;

class JobsHost {
 public:
  virtual ~JobsHost() = default;
  // Any thread; `payload` is compact JSON.
  virtual Status<std::string> emit(std::string_view name, std::string_view payload) = 0;
  virtual bool has_main_window() const = 0;
  virtual bool has_focus() const = 0;
  // None removes the indicator.
  virtual void set_taskbar_progress(std::optional<std::uint64_t> percent) = 0;
  // Returns at once; the outcome is not reported.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Ok, or the refusal text.
  virtual Status<std::string> allow_asset(const std::filesystem::path& path) = 0;
};

// The one maker: over the application handle and the desktop's notification
// and taskbar services, or the host a test put in place (host_test_hooks.h).
std::shared_ptr<JobsHost> jobs_host(std::shared_ptr<AppHandle> app);

}  // namespace orvek
