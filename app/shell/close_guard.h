#pragma once
// The window's close hook and the quit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "app/state/state.h"
#include "app/window/app_handle.h"

namespace orvek {

// Confirms the quit and ends the loop with 0.
void quit_app(AppHandle& app, AppState& st);

// Running entries not yet started on the cloud service.
std::size_t count_unfinished(const std::vector<Entry>& jobs);

// The window's close hook. A close is held back only while a live page can
// answer: first the page flushes its pending edits, then unfinished jobs ask
// the page to confirm and none ends the loop. A page that keeps the window
// open (it asks, then quits by itself) holds the close. A flush that gets no
// answer within `flush_timeout` is tried again while the page stays live (a
// busy page answers late; a hung one stops being live), for at most
// `flush_rounds` tries: only then does the close go without the answer.
// A session end (a signal) flushes the page once, within `end_timeout`,
// asks nothing and always ends the loop.
class CloseGuard : public std::enable_shared_from_this<CloseGuard> {
 public:
  CloseGuard(std::function<std::shared_ptr<AppState>()> managed, std::shared_ptr<AppHandle> app,
             std::chrono::milliseconds flush_timeout = std::chrono::seconds(2), int flush_rounds = 15,
             std::chrono::milliseconds end_timeout = std::chrono::milliseconds(2500))
      : managed_(std::move(managed)), app_(std::move(app)), flush_timeout_(flush_timeout),
        flush_rounds_(flush_rounds), end_timeout_(end_timeout) {}

  // Main thread. True holds the close back.
  bool on_close_requested();
  // Main thread: the program ends, after the page has saved what passes its
  // checks; an editor that does not keeps its caption's stored text.
  void on_session_end();

 private:
  void flush(const std::shared_ptr<AppState>& st);
  void after_flush(const std::shared_ptr<AppState>& st, PageFlush end);

  std::function<std::shared_ptr<AppState>()> managed_;
  std::shared_ptr<AppHandle> app_;
  std::chrono::milliseconds flush_timeout_;
  int flush_rounds_;
  std::chrono::milliseconds end_timeout_;
  bool flushing_ = false;
  bool ending_ = false;
  int rounds_ = 0;
};

}  // namespace orvek
