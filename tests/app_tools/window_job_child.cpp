// The application's state built by the setup hook in a process of its own,
// without a window, for the kill-and-resume test of the window jobs: events
// go to a file, the cloud is the fake on 127.0.0.1, the API key is in an
// in-memory store. With --transcribe it starts a job (and is killed by the
// test); without, it ends once the jobs that setup resumed have ended.
//
//   window_job_child --port PORT --data DIR --events FILE [--transcribe MEDIA]

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/account/session.h"
#include "app/account/session_test_hooks.h"
#include "app/analytics/analytics_test_hooks.h"
#include "app/jobs/backend_test_hooks.h"
#include "app/jobs/host_test_hooks.h"
#include "app/jobs/resume.h"
#include "app/jobs/transcribe.h"
#include "app/jobs/worker_test_hooks.h"
#include "app/shell/setup.h"
#include "app/shell/start.h"
#include "base/http.h"
#include "engine/backend/cloud_test_hooks.h"
#include "tests/fakes/memory_credential_store.h"

namespace {

using namespace orvek;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "window_job_child: %s\n", why);
  std::_Exit(2);
}

// One line per event, "name<TAB>payload", appended as it is sent.
class FileHost final : public JobsHost {
 public:
  explicit FileHost(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    if (fd_ < 0) usage("cannot open the events file");
  }
  Status<std::string> emit(std::string_view name, std::string_view payload) override {
    std::string line(name);
    line += '\t';
    line += payload;
    line += '\n';
    std::lock_guard lock(mutex_);
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return fail(std::string("short write"));
    if (name == "job-done" || name == "job-error") {
      ++ended_;
      changed_.notify_all();
    }
    return Ok{};
  }
  bool has_main_window() const override { return false; }
  bool has_focus() const override { return false; }
  void set_taskbar_progress(std::optional<std::uint64_t>) override {}
  void notify(std::string_view, std::string_view) override {}
  Status<std::string> allow_asset(const std::filesystem::path&) override { return Ok{}; }

  void wait_for_ends(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ >= count; });
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ended_ = 0;
};

class NoWindow final : public AppHandle {
 public:
  Status<std::string> emit(std::string_view, std::string_view) override { return fail(std::string("no window")); }
  bool page_live() const override { return false; }
  void flush_page(std::chrono::milliseconds, std::function<void(PageFlush)> done, bool) override {
    done(PageFlush::NotAnswered);
  }
  void request_exit(int) override {}
  void* main_window() const override { return nullptr; }
  bool has_focus() const override { return false; }
  Status<std::string> allow_asset(const std::filesystem::path&) override { return Ok{}; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string port, data, events, media;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--port") {
      port = next();
    } else if (arg == "--data") {
      data = next();
    } else if (arg == "--events") {
      events = next();
    } else if (arg == "--transcribe") {
      media = next();
    } else {
      usage("unknown argument");
    }
  }
  if (port.empty() || data.empty() || events.empty()) usage("missing arguments");
  if (!http::global_init().ok()) usage("the HTTP library did not start");

  // As the tests' own clients: a 10 ms wait unit, every host sent here.
  set_cloud_client_maker([port](CloudConfig config) {
    CloudTestOptions options;
    options.wait_unit = std::chrono::milliseconds(10);
    options.official_host = "api.orvek.invalid";
    options.http.connect_to = {"::127.0.0.1:" + port};
    return make_cloud_client_for_tests(std::move(config), options);
  });
  auto host = std::make_shared<FileHost>(events);
  set_jobs_host(host);

  auto store = std::make_shared<orvek::testing::MemoryCredentialStore>();
  SetupSteps steps;
  steps.data_dir = [data]() -> Result<std::filesystem::path> { return std::filesystem::path(data); };
  steps.load_session = [store] {
    auto client = signed_out_client(store);
    if (!set_api_key_entry(*client, "key-123").ok()) usage("the key was not stored");
    return client;
  };
  steps.start_analytics = [](const std::filesystem::path&, bool) { return analytics_without_sender(false); };
  steps.identify_user = [](Analytics&, const std::string&) {};
  steps.track_app_opened = [](Analytics&, bool, std::string_view) {};
  steps.api_key = [](const AuthClient& auth) { return get_api_key_entry(auth); };
  steps.start_local_service = [](std::shared_ptr<AppHandle>, std::shared_ptr<AppState>) -> Result<ServiceInfo, std::string> {
    return fail(std::string("not in this child"));
  };
  steps.resume_jobs = [](std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st) {
    resume_jobs(std::move(app), std::move(st));
  };

  std::shared_ptr<AppState> state;
  auto setup = setup_app(std::make_shared<NoWindow>(), [&](std::shared_ptr<AppState> st) { state = st; }, steps);
  if (!setup.ok()) usage(setup.error().c_str());

  std::size_t jobs = 0;
  for (const Entry& e : snapshot_jobs(state->window_jobs.job_list, state->window_jobs.job_list_lock)) {
    if (e.state == EntryState::Running) ++jobs;
  }
  if (!media.empty()) {
    auto id = transcribe(host, state, media, false);
    if (!id.ok()) usage(id.error().c_str());
    ++jobs;
  }
  host->wait_for_ends(jobs);
  std::fflush(nullptr);
  // Detached threads may still run: no static destructors under them.
  std::_Exit(0);
}
