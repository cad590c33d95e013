#include "app/lib/inline_commands.h"

#include "app/lib/events.h"
#include "engine/engine_error.h"

namespace orvek {

Result<std::vector<Cue>, std::string> regroup(AppState& st, const std::vector<Word>& words,
                                              const std::string& length) {
  return st.current_settings.with_lock([&](Settings& s) -> Result<std::vector<Cue>, std::string> {
    if (length != "short" && length != "standard" && length != "long" && length != "custom") {
      return fail("unknown caption length " + length);
    }
    s.caption_length = length;
    auto saved = save_settings_file(st.data_dir, s);
    if (!saved.ok()) return fail(saved.error());
    auto cues = build_cues(words, cue_options_for_length(length, s.captions, s.raw_timing));
    if (!cues.ok()) return fail(cues.error().display());
    return std::move(cues).value();
  });
}

AppInfo app_info(AppState& st) {
  AppInfo info;
  std::lock_guard lock(st.service_lock);
  info.service = st.service;
  const AuthClient* auth = st.sign_in_session.get();
  if (auth != nullptr) {
    // Signed in means a key for the cloud; the store is read only without a session.
    info.has_api_key = current_account(*auth).has_value() || get_api_key_entry(*auth).has_value();
    info.account = current_account(*auth);
  }
  return info;
}

Settings get_settings(AppState& st) { return st.current_settings.copy(); }

void cancel_download(AppState& st) { st.download_cancel->store(true); }
void cancel_translate(AppState& st) { st.translate_cancel->store(true); }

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
  if (flushing_) return true;
  flushing_ = true;
  std::weak_ptr<CloseGuard> weak = weak_from_this();
  app_->flush_page(flush_timeout_, [weak, st] {
    if (auto self = weak.lock()) self->after_flush(st);
  });
  return true;
}

void CloseGuard::after_flush(const std::shared_ptr<AppState>& st) {
  flushing_ = false;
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
