#include "app/shell/close_guard.h"

#include <cstdio>
#include <string>

#include "app/state/job_list.h"
#include "app/window/event_names.h"

namespace orvek {

void quit_app(AppHandle& app, AppState& st) {
  st.quit_confirmed.store(true);
  app.request_exit(0);
}

std::size_t count_unfinished(const std::vector<Entry>& jobs) {
  std::size_t n = 0;
  for (const auto& e : jobs) {
    if (e.state == EntryState::Running && !e.started) ++n;
  }
  return n;
}

bool CloseGuard::on_close_requested() {
  auto st = managed_ ? managed_() : nullptr;
  if (!st || st->quit_confirmed.load()) return false;
  // Without a page nothing can answer the question or flush: holding the
  // close back would leave a window that only a kill can end. Unfinished
  // jobs stay running in the list and resume at the next start.
  if (!app_->page_live()) return false;
  // A session end is saving the page, then ends the program itself.
  if (flushing_ || ending_) return true;
  flushing_ = true;
  rounds_ = 0;
  flush(st);
  return true;
}

void CloseGuard::on_session_end() {
  auto st = managed_ ? managed_() : nullptr;
  // A second signal, or nothing to save: at once.
  if (ending_ || !st || !app_->page_live()) {
    app_->request_exit(0);
    return;
  }
  ending_ = true;
  std::weak_ptr<CloseGuard> weak = weak_from_this();
  app_->flush_page(
      end_timeout_,
      [weak](PageFlush) {
        auto self = weak.lock();
        if (!self) return;
        self->ending_ = false;
        self->app_->request_exit(0);
      },
      true);
}

void CloseGuard::flush(const std::shared_ptr<AppState>& st) {
  ++rounds_;
  std::weak_ptr<CloseGuard> weak = weak_from_this();
  app_->flush_page(flush_timeout_, [weak, st](PageFlush end) {
    if (auto self = weak.lock()) self->after_flush(st, end);
  });
}

void CloseGuard::after_flush(const std::shared_ptr<AppState>& st, PageFlush end) {
  // The session end's own flush ends the program.
  if (ending_) {
    flushing_ = false;
    return;
  }
  if (end == PageFlush::NotAnswered && app_->page_live() && rounds_ < flush_rounds_) {
    flush(st);
    return;
  }
  flushing_ = false;
  // The page asks the user itself and quits on yes.
  if (end == PageFlush::KeepOpen) return;
  if (end == PageFlush::NotAnswered && app_->page_live()) {
    std::fprintf(stderr, "closing although the page did not confirm that its last changes are saved\n");
  }
  const std::size_t count =
      count_unfinished(snapshot_jobs(st->window_jobs.job_list, st->window_jobs.job_list_lock));
  // An event that cannot reach the page can never be answered: close then.
  if (count > 0 && !st->quit_confirmed.load() && app_->page_live() &&
      app_->emit(events::kConfirmClose, std::to_string(count)).ok()) {
    return;
  }
  app_->request_exit(0);
}

}  // namespace orvek
