/*
 * Brings the application to a usable state and claims the data folder for one process. Setup is
 * strictly sequential because each stage feeds later ones: the folder yields the job list and
 * settings, the settings decide whether analytics start enabled, and the session identifies the
 * user. All of it then moves into one shared state used by the local service, the window's
 * commands and the resumed jobs. Only a failure to find or create the folder ends setup early.
 */
#include "app/shell/setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "app/account/session.h"
#include "app/jobs/resume.h"
#include "app/shell/local_service.h"
#include "app/state/data_folder.h"
#include "app/state/job_list.h"
#include "base/fs.h"
#include "platform/folders.h"

namespace orvek {

SetupSteps program_setup_steps() {
  SetupSteps s;
  s.data_dir = [] { return platform::data_dir(); };
  s.load_session = [] { return load_session(); };
  s.start_analytics = [](const std::filesystem::path& dir, bool on) { return start_analytics(dir, on); };
  s.identify_user = [](Analytics& a, const std::string& id) { identify_user(a, id); };
  s.track_app_opened = [](Analytics& a, bool signed_in, std::string_view kind) {
    track_app_opened(a, signed_in, kind);
  };
  s.api_key = [](const AuthClient& auth) { return get_api_key_entry(auth); };
  s.start_local_service = [](std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st) {
    return start_local_service(std::move(app), std::move(st));
  };
  s.resume_jobs = [](std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st) {
    resume_jobs(std::move(app), std::move(st));
  };
  return s;
}

Status<std::string> setup_app(std::shared_ptr<AppHandle> app,
                              const std::function<void(std::shared_ptr<AppState>)>& manage,
                              const SetupSteps& steps) {
  auto data = steps.data_dir();
  if (!data.ok()) return fail(data.error());
  const std::filesystem::path data_dir = *data;
  std::vector<Entry> jobs = load_window_jobs(data_dir / kWindowJobsFileName, data_dir / kResultsFolderName);
  if (auto made = create_folders(data_dir, 0700); !made.ok()) return fail(made.error());
  Settings settings = load_settings(data_dir);
  std::shared_ptr<AuthClient> auth = steps.load_session();
  std::shared_ptr<Analytics> analytics = steps.start_analytics(data_dir, settings.share_usage);
  if (auto account = current_account(*auth)) steps.identify_user(*analytics, account->id);
  // The stored key is looked up only without a session.
  std::string_view kind = "none";
  if (current_account(*auth)) {
    kind = "session";
  } else if (steps.api_key(*auth)) {
    kind = "api_key";
  }
  // Reported before the state is built, since the session and analytics pointers are moved into it
  // and are empty here afterwards.
  steps.track_app_opened(*analytics, kind == "session", kind);

  auto st = std::make_shared<AppState>(data_dir, std::move(jobs), std::move(auth), std::move(analytics),
                                       std::move(settings));
  auto service = steps.start_local_service(app, st);
  // A service that fails to start is logged and setup goes on, leaving st->service unset by this
  // function.
  if (service.ok()) {
    std::lock_guard lock(st->service_lock);
    st->service = *service;
  } else {
    std::fprintf(stderr, "local service did not start: %s\n", service.error().c_str());
  }
  // The state is handed over before jobs resume, so commands can already reach it when resumed
  // work begins.
  manage(st);
  steps.resume_jobs(app, st);
  return Ok{};
}

InstanceLock lock_data_folder(const std::filesystem::path& data_dir, int* held_fd) {
  if (!create_folders(data_dir, 0700).ok()) return InstanceLock::Unavailable;
  // Kept open for the life of the process; no child inherits it.
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return InstanceLock::Unavailable;
  // LOCK_NB makes a second process fail at once instead of waiting for the first to exit. On
  // success the descriptor stays open even if the caller passed no held_fd, because closing it
  // would release the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (held_fd != nullptr) *held_fd = fd;
    return InstanceLock::Held;
  }
  // Saved first, because close may overwrite errno and a busy folder would then be taken for an
  // unavailable one.
  const int code = errno;
  ::close(fd);
  return code == EWOULDBLOCK ? InstanceLock::Busy : InstanceLock::Unavailable;
}

}  // namespace orvek
