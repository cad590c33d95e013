/*
 * Builds the small record that tells the editor panels whether work can be sent, and rewrites it
 * on a timer. Each round confirms the data folder, copies the mode and model under the settings
 * lock, runs the matching look-ups with that lock released, then replaces the file. The look-ups
 * arrive as functions, so a caller can substitute its own.
 */
#include "app/shell/panel_status.h"

#include <thread>

#include "app/account/session.h"
#include "app/shell/app_info.h"
#include "app/shell/panel_style.h"
#include "app/state/data_folder.h"
#include "base/fs.h"

namespace orvek {

StatusLookups real_status_lookups() {
  StatusLookups l;
  l.signed_in = [](const AuthClient& auth) { return current_account(auth).has_value(); };
  l.key_stored = [](const AuthClient& auth) { return get_api_key_entry(auth).has_value(); };
  l.list_models = [](const std::filesystem::path& dir) { return list_models_state(dir); };
  l.now = [] { return unix_seconds_now(); };
  return l;
}

PanelStatus panel_status(AppState& st, const StatusLookups& lookups) {
  TranscriptionMode mode;
  std::string model;
  st.current_settings.with_lock([&](Settings& s) {
    mode = s.mode;
    model = s.model;
  });
  PanelStatus status;
  // A look-up that throws counts as not found: the record then names the need.
  const auto holds = [](const auto& ask) {
    try {
      return ask();
    } catch (...) {
      return false;
    }
  };
  if (mode == TranscriptionMode::Cloud) {
    // A signed-in session skips the key look-up. Each question has its own guard, so a throw from
    // the first still lets the second be asked.
    const bool ok = holds([&] { return lookups.signed_in(*st.sign_in_session); }) ||
                    holds([&] { return lookups.key_stored(*st.sign_in_session); });
    if (!ok) status.needs = "api_key";
  } else {
    const bool ok = holds([&] {
      // The id must match exactly and be installed: with "a" selected, an installed "b" beside an
      // uninstalled "a" still gives needs = "model".
      for (const ModelState& m : lookups.list_models(st.models_dir)) {
        if (m.installed && m.id == model) return true;
      }
      return false;
    });
    if (!ok) status.needs = "model";
  }
  status.ready = !status.needs.has_value();
  status.updated = lookups.now();
  status.version = std::string(app_version());
  return status;
}

void write_panel_status(AppState& st, const StatusLookups& lookups) {
  if (data_folder_lost()) return;
  const std::string text = json::to_compact(panel_status(st, lookups));
  AtomicWriteOptions options;
  // The next round rewrites the record, so one lost in a crash costs little.
  options.no_sync = true;
  (void)write_file_atomic(st.data_dir / kJobsFolderName / kPanelStatusFileName, kPanelStatusTempName, text,
                          options);
}

void run_status_writer(std::shared_ptr<AppState> st, std::chrono::milliseconds period, StatusLookups lookups,
                       std::shared_ptr<std::atomic<bool>> stop) {
  // A null flag means no end by request; a set one is noticed only after the current sleep.
  while (stop == nullptr || !stop->load()) {
    // A folder moved or deleted under us ends the writer (and the program).
    if (!check_data_folder()) return;
    write_panel_status(*st, lookups);
    std::this_thread::sleep_for(period);
  }
}

}  // namespace orvek
