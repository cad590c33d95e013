#pragma once
// The page under the real window: one window with generated_context(), the
// command table, the close guard, the dialogs and the opener, shared by every
// case of the program. Each case (a PageWindowCase) gets a fresh AppState in
// a TempDir and a reload of the page. One case file per area:
// tests/page_window/<area>_case.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/close_guard.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/state/job_list.h"
#include "app/state/state.h"
#include "app/window/app_handle.h"
#include "tests/support/test_files.h"
#include "tests/window/window_support.h"

namespace orvek::page_window {

using window_test::JsResult;
using window_test::page_has;
using window_test::run_js;
using window_test::wait_until;

inline constexpr const char* kSiteRoot = "https://orvek.example";

// The close guard's handle on the window: the real one, with how each of
// the page's flushes ended, recorded once the guard has taken the answer.
class FlushRecorder final : public AppHandle {
 public:
  explicit FlushRecorder(std::shared_ptr<AppHandle> window) : window_(std::move(window)) {}
  Status<std::string> emit(std::string_view name, std::string_view payload) override {
    return window_->emit(name, payload);
  }
  bool page_live() const override { return window_->page_live(); }
  void flush_page(std::chrono::milliseconds timeout, std::function<void(PageFlush)> done, bool ending) override;
  void request_exit(int code) override { window_->request_exit(code); }
  void* main_window() const override { return window_->main_window(); }
  bool has_focus() const override { return window_->has_focus(); }
  Status<std::string> allow_asset(const std::filesystem::path& path) override { return window_->allow_asset(path); }

  const std::vector<PageFlush>& ends() const { return *ends_; }

 private:
  std::shared_ptr<AppHandle> window_;
  // Shared with the answers still on their way.
  std::shared_ptr<std::vector<PageFlush>> ends_ = std::make_shared<std::vector<PageFlush>>();
};

struct PageWindow {
  std::shared_ptr<window_test::ScriptedSink> sink = std::make_shared<window_test::ScriptedSink>();
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(command_table());
  std::shared_ptr<FlushRecorder> flushes;
  std::shared_ptr<CloseGuard> guard;
  std::unique_ptr<platform::WebApp> app;
};

// The program's one window; built before the first case.
PageWindow& page_window();

// The folder of the media fixtures (ORVEK_MEDIA_DIR).
std::filesystem::path media_dir();

// A finished job "job_5a1e" of `media` (one English caption of six words)
// saved in the data folder `dir`: its results file written, its entry
// returned for the state's job list.
Entry place_saved_result(const std::filesystem::path& dir, const std::filesystem::path& media);

// Closes the window from the main loop (after `delay_ms`) and runs the app
// until it ends; `exits` counts its exit callbacks. Returns the exit code.
int close_and_run(platform::WebApp& app, int& exits, unsigned delay_ms = 0);

// Gives the window the X input focus and its view GTK's, as a user's click
// would: xdotool then types into the page.
void focus_view(platform::WebApp& app);

// Writes what the window shows to the PNG `file`.
void snapshot(platform::WebApp& app, const char* file);

class PageWindowCase : public ::testing::Test {
 protected:
  // A fresh state in a fresh folder, then the page loaded again under it.
  void SetUp() override;
  void TearDown() override;
  // The page loaded again under the state now managed.
  void reload_page();
  // The first job of the list opened, and its result shown with its one
  // caption.
  void open_listed_result();

  // The state a case runs under; the default is signed out with default
  // settings.
  virtual std::shared_ptr<AppState> make_state(const std::filesystem::path& dir);

  platform::WebApp& app() { return *page_window().app; }
  AppState& state() { return *state_; }
  // Command names the page has sent since the reload.
  const std::vector<std::string>& seen() const { return page_window().sink->names; }

  orvek::testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
};

// A page expression: the result is shown, its list counting `n` captions.
inline std::string result_shown_with(int n) {
  return "!document.getElementById('result').hidden && document.getElementById('cue-count').textContent === '" +
         std::to_string(n) + "'";
}

// A case whose state holds the saved job of place_saved_result (the guide
// already seen).
class OneCaptionCase : public PageWindowCase {
 protected:
  std::shared_ptr<AppState> make_state(const std::filesystem::path& dir) override;
  // The job opened, the window focused, and the editor of its one caption
  // open with its text selected and focused, ready for xdotool's typing.
  void open_editor();
  // The page's thread busy for `ms` from the next key press on, as on a
  // loaded machine: the keys after it wait in WebKit's queue.
  void busy_on_next_key(int ms);
};

}  // namespace orvek::page_window
