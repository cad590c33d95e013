#include "app/shell/start.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "app/shell/close_guard.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/shell/setup.h"
#include "app/shell/start_test_hooks.h"
#include "app/state/data_folder.h"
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
  // A session end, `kill` or Ctrl+C: the same close, asking nothing.
  hooks.end_requested = [shared](platform::WebApp& app) {
    if (shared->guard != nullptr) {
      shared->guard->on_session_end();
    } else {
      app.request_exit(0);
    }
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
