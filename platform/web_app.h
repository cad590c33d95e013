#pragma once
// The one native window with its web view, the page scheme and the bridge.
// GTK, WebKit and libsoup stay behind this header.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/bridge.h"

namespace orvek::platform {

// A file of the page as built into the program.
struct PageFile {
  std::string_view path;   // "/index.html"
  std::string_view bytes;  // as stored
  bool brotli = false;     // stored Brotli-compressed
};

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;  // program name, window class, data folder name
  std::string description;
};

struct WindowSpec {
  std::string label = "main";
  std::string title;
  int width = 1040;
  int height = 720;
  int min_width = 720;
  int min_height = 520;
  std::string icon_rgba;  // 32 x 32 RGBA, empty for none
};

struct AppContext {
  AppIdentity identity;
  WindowSpec window;
  std::string policy;  // content security policy of "/index.html"
  std::vector<PageFile> page_files;
  std::vector<std::string> plugin_scripts;  // run after the bridge, before the page
};

// How a flush of the page ended.
enum class FlushEnd {
  Settled,      // the before-close handlers have settled
  KeepOpen,     // and one of them keeps the window open
  NotAnswered,  // no live page, or no answer within the time-out
};

class WebApp {
 public:
  struct Hooks {
    // Once, after the window shows and the page starts loading; no command
    // is handled before it returns. An error ends `run` with code 1.
    std::function<Status<std::string>(WebApp&)> setup;
    // A close request of the window; true holds it back.
    std::function<bool(WebApp&)> close_requested;
    // SIGTERM, SIGINT or SIGHUP (a session end, `kill`, Ctrl+C): the program
    // is to end soon through `request_exit`, asking nothing. Without it, or
    // when the end takes too long, the loop ends by itself.
    std::function<void(WebApp&)> end_requested;
  };

  // Fails with a description when no display can be opened. Sets
  // LC_NUMERIC back to "C" after GTK's locale set-up.
  static Result<std::unique_ptr<WebApp>> build(AppContext context, std::shared_ptr<CommandSink> sink,
                                               Hooks hooks = {});
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // Shows the window, loads the page, calls setup, runs the main loop until
  // the window closes or `request_exit`; then `exit_callback` once. Returns
  // the exit code.
  int run(std::function<void()> exit_callback);
  // The first half of `run` (window, page, setup), for a caller that
  // iterates the main loop itself.
  Status<std::string> start();

  void request_exit(int code);  // any thread
  // Queues an event for the page (any thread); `payload` must be JSON text.
  // Dropped while no page is loaded.
  Status<std::string> emit(std::string_view name, std::string_view payload);

  void register_operation(std::string name, Operation operation);

  // GtkWindow* of the window "main" while it exists, else null.
  void* main_window() const;
  bool has_focus() const;  // any thread
  // Adds a regular file to the asset scope (any thread).
  Status<std::string> allow_asset(const std::filesystem::path& path);
  std::string asset_url(std::string_view path) const;
  std::string asset_origin() const;
  // Loaded, web process running and responding.
  bool page_live() const;
  // Runs the page's before-close handlers once every key the window took
  // before the call (and what an input method made of them) has been
  // dispatched to the page, or once the keys stopped coming while one is
  // missing (a hung input method); `done` once: when they settle (KeepOpen
  // when one of them keeps the window open), when there are none, and
  // NotAnswered at the time-out or at once without a live page. `ending`
  // tells the handlers that the program ends whatever they answer.
  void flush_page(std::chrono::milliseconds timeout, std::function<void(FlushEnd)> done, bool ending = false);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit WebApp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvek::platform
