#include "app/lib/start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>

#include "app/jobs/list.h"
#include "app/jobs/resume.h"
#include "app/lib/dispatcher.h"
#include "app/lib/inline_commands.h"
#include "app/lib/local_service.h"
#include "app/lib/start_test_hooks.h"
#include "app/state/data_folder.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/thread.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "platform/process.h"

namespace orvek {
namespace {

ProgramTestHooks& test_hooks() {
  static ProgramTestHooks hooks;
  return hooks;
}

// Flushes and leaves without static destructors: service threads, job
// workers and downloads still run and would see their globals torn down.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

[[noreturn]] void stop_start(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  end_process(kFailedStartCode);
}

// What the hooks need before the window exists.
struct Shared {
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<AppHandle> handle;
  std::shared_ptr<CloseGuard> guard;
};

}  // namespace

std::optional<platform::AppContext> run_context_creation() {
  try {
    const auto& build = test_hooks().build_context;
    return build ? build() : generated_context();
  } catch (...) {
    return std::nullopt;
  }
}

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
  std::vector<Entry> jobs = load_window_jobs(data_dir / "window-jobs.json", data_dir / "results");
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
  steps.track_app_opened(*analytics, kind == "session", kind);

  auto st = std::make_shared<AppState>(data_dir, std::move(jobs), std::move(auth), std::move(analytics),
                                       std::move(settings));
  auto service = steps.start_local_service(app, st);
  if (service.ok()) {
    std::lock_guard lock(st->service_lock);
    st->service = *service;
  } else {
    std::fprintf(stderr, "local service did not start: %s\n", service.error().c_str());
  }
  manage(st);
  steps.resume_jobs(app, st);
  return Ok{};
}

InstanceLock lock_data_folder(const std::filesystem::path& data_dir, int* held_fd) {
  if (!create_folders(data_dir, 0700).ok()) return InstanceLock::Unavailable;
  // Kept open for the life of the process; no child inherits it.
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return InstanceLock::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (held_fd != nullptr) *held_fd = fd;
    return InstanceLock::Held;
  }
  const int code = errno;
  ::close(fd);
  return code == EWOULDBLOCK ? InstanceLock::Busy : InstanceLock::Unavailable;
}

void run_app_with_hooks(ProgramTestHooks hooks) {
  test_hooks() = std::move(hooks);
  run_app();
}

void run_app() {
  auto shared = std::make_shared<Shared>();
  shared->dispatcher = std::make_shared<Dispatcher>(command_table());

  // Registered in this order: the close guard, the setup hook, the commands
  // (the sink). The plugin page scripts (dialogs, opener, notifications) come
  // with the bridge script.
  platform::WebApp::Hooks hooks;
  hooks.close_requested = [shared](platform::WebApp&) {
    return shared->guard != nullptr && shared->guard->on_close_requested();
  };
  hooks.setup = [shared](platform::WebApp&) -> Status<std::string> {
    return setup_app(shared->handle, [shared](std::shared_ptr<AppState> st) {
      shared->dispatcher->manage(std::move(st));
    });
  };

  std::optional<platform::AppContext> context;
  ThreadOptions options;
  options.stack_size = kContextStackSize;
  options.name = "app-context";
  auto thread = start_thread([&context] { context = run_context_creation(); }, options);
  if (!thread.ok()) stop_start("unable to create thread with 8MiB stack: " + thread.error());
  thread->join();
  if (!context) stop_start("the generated application context failed during its creation");

  auto built = platform::WebApp::build(std::move(*context), shared->dispatcher, std::move(hooks));
  if (!built.ok()) stop_start("error while running Orvek Lumetra: " + built.error());
  std::unique_ptr<platform::WebApp> app = std::move(built).value();
  platform::register_dialogs(*app);
  platform::register_opener(*app, std::string(platform::site_base_url()));

  // One program per data folder: a second would resume the same jobs and
  // share the inbox. A folder that cannot be had is setup's to report.
  int locked = -1;
  auto data = platform::data_dir();
  const InstanceLock lock = data.ok() ? lock_data_folder(*data, &locked) : InstanceLock::Unavailable;
  if (lock == InstanceLock::Busy) {
    std::fprintf(stderr, "%s\n", kAlreadyRunning);
    std::fflush(stderr);
    platform::show_message(kAlreadyRunning);
    end_process(1);
  }
  // The lock holds the folder, not its path: once the path names another
  // folder, a second copy may own it, and this one must stop writing there.
  if (lock == InstanceLock::Held) {
    on_data_folder_lost([] {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kDataFolderMoved.size()), kDataFolderMoved.data());
      std::fflush(stderr);
      platform::show_message_then(std::string(kDataFolderMoved), [] { end_process(1); });
    });
    own_data_folder(*data, locked);
  }

  shared->handle = web_app_handle(*app);
  shared->dispatcher->attach(shared->handle);
  shared->guard = std::make_shared<CloseGuard>([d = shared->dispatcher] { return d->managed(); }, shared->handle);

  if (auto started = app->start(); !started.ok()) stop_start("error while running Orvek Lumetra: " + started.error());
  const int code = app->run([shared] {
    auto st = shared->dispatcher->managed();
    send_session_ended(st ? st->analytics_state.get() : nullptr, true);
    if (test_hooks().after_exit_callback) test_hooks().after_exit_callback();
  });
  end_process(code);
}

void app_main() {
  // Before any thread: OpenSSL without exit handlers, then curl.
  platform::raise_open_file_limit();
  if (auto init = http::global_init(); !init.ok()) stop_start("error while running Orvek Lumetra: " + init.error());
  std::signal(SIGPIPE, SIG_IGN);
  run_app();
}

}  // namespace orvek
