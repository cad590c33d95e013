#pragma once
// The application handle that commands, the close guard and the workers use:
// the window's events, the page, the loop and the asset scope. Tests put a
// recording stand-in in place of the window.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvek {

namespace platform {
class WebApp;
}

// How the page's flush before a close ended.
enum class PageFlush {
  Saved,        // its before-close handlers have settled
  KeepOpen,     // the page keeps the window open (it asks, then quits)
  NotAnswered,  // no live page, or no answer within the time-out
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Any thread; `payload` is JSON text.
  virtual Status<std::string> emit(std::string_view name, std::string_view payload) = 0;
  virtual bool page_live() const = 0;
  // `done` runs once on the main thread (at once without a live page).
  // `ending`: the program ends whatever the page answers, and the page asks
  // nothing.
  virtual void flush_page(std::chrono::milliseconds timeout, std::function<void(PageFlush)> done,
                          bool ending = false) = 0;
  virtual void request_exit(int code) = 0;  // any thread
  // The native window "main" while it and its web view exist, else null.
  virtual void* main_window() const = 0;
  virtual bool has_focus() const = 0;
  virtual Status<std::string> allow_asset(const std::filesystem::path& path) = 0;
};

// Over the real window; `app` must outlive every holder.
std::shared_ptr<AppHandle> web_app_handle(platform::WebApp& app);

// Sends a named event with its JSON payload to the page.
using EmitEvent = std::function<void(std::string_view name, std::string_view payload)>;

// Events through `app`, failures dropped; none without a window.
EmitEvent event_emitter(std::shared_ptr<AppHandle> app);

// The window labelled "main" when it and its web view exist.
inline void* main_window(const AppHandle& app) { return app.main_window(); }

}  // namespace orvek
