#pragma once
// Shared by the job tests: a state over a temp folder with an in-memory
// store and cloud clients aimed at the fake; for the window jobs, a data
// folder with settings aimed at the plain-HTTP fake cloud, an API key in a
// credential store, analytics sent to the ingestion fake, the recording host,
// the real dispatcher, and workers counted so that a test ends only after
// its jobs have.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/account/session.h"
#include "app/analytics/analytics_test_hooks.h"
#include "app/jobs/backend.h"
#include "app/jobs/backend_test_hooks.h"
#include "app/jobs/host_test_hooks.h"
#include "app/jobs/worker.h"
#include "app/jobs/worker_test_hooks.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/state/job_list.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/thread.h"
#include "tests/app/analytics/analytics_support.h"
#include "tests/app/app_support.h"
#include "tests/engine/cloud_test_util.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/fakes/fake_ingestion.h"
#include "tests/fakes/recording_jobs_host.h"

namespace orvek::testing {

inline constexpr const char* kApiKey = "key-123";

// Every client choose_backend makes reaches `fake`, with a 10 ms wait unit.
// Removed again on destruction.
class FakeCloudMaker {
 public:
  explicit FakeCloudMaker(const testing::FakeCloud& fake) {
    set_cloud_client_maker(
        [options = cloud_test::options_for(fake)](CloudConfig config) {
          return make_cloud_client_for_tests(std::move(config), options);
        });
  }
  ~FakeCloudMaker() { set_cloud_client_maker(nullptr); }
  FakeCloudMaker(const FakeCloudMaker&) = delete;
  FakeCloudMaker& operator=(const FakeCloudMaker&) = delete;
};

struct StateWithStore {
  std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>();
  std::shared_ptr<AppState> state;

  StateWithStore(const std::filesystem::path& dir, Settings settings, bool with_key) {
    state = testing::make_state(dir, {}, signed_out_client(store), std::move(settings));
    if (with_key) {
      auto stored = set_api_key_entry(*state->sign_in_session, kApiKey);
      EXPECT_TRUE(stored.ok()) << (stored.ok() ? "" : stored.error());
    }
  }
};

inline Settings cloud_settings(const std::string& base_url) {
  Settings s = default_settings();
  s.mode = TranscriptionMode::Cloud;
  s.cloud_base_url = base_url;
  return s;
}

}  // namespace orvek::testing

namespace orvek::testing {

using namespace std::chrono_literals;
using testing::CapturedCall;
using testing::TempDir;
using testing::RecordingJobsHost;
using Event = RecordingJobsHost::Event;

// What the fake's speech route answers for the phrase.
inline const std::string kPhraseAnswer =
    R"({"data":{"text":"Hello there, this is a test.","words":[)"
    R"({"text":"Hello","start":0.1,"end":0.4,"speaker":0},{"text":"there,","start":0.45,"end":0.8,"speaker":0},)"
    R"({"text":"this","start":0.9,"end":1.1,"speaker":1},{"text":"is","start":1.15,"end":1.3,"speaker":1},)"
    R"({"text":"a","start":1.35,"end":1.4,"speaker":1},{"text":"test.","start":1.45,"end":1.9,"speaker":1}]}})";

// A 2 s espeak-ng phrase as a WAV, made once per test program.
inline const std::filesystem::path& phrase() {
  static const std::filesystem::path made = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvek-phrase-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::filesystem::path();
    const std::filesystem::path dir = pattern;
    const std::string command = "espeak-ng -w '" + (dir / "said.wav").string() +
                                "' 'Hello there, this is a test.' && sox -D '" + (dir / "said.wav").string() + "' '" +
                                (dir / "phrase.wav").string() + "' pad 0 2 trim 0 2 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::filesystem::path();
    return dir / "phrase.wav";
  }();
  EXPECT_FALSE(made.empty()) << "espeak-ng or sox did not make the phrase";
  return made;
}

// Returns `base` at its first call and `base + later` after it: T0 at the
// start of a job, every later reading `later` past it.
inline SteadyClockFn step_clock(std::chrono::steady_clock::duration later) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  const auto base = std::chrono::steady_clock::now();
  return [calls, base, later] { return calls->fetch_add(1) == 0 ? base : base + later; };
}

// Every reading `step` past the one before.
inline SteadyClockFn stride_clock(std::chrono::steady_clock::duration step) {
  auto calls = std::make_shared<std::atomic<long>>(0);
  const auto base = std::chrono::steady_clock::now();
  return [calls, base, step] { return base + step * calls->fetch_add(1); };
}

// The id `transcribe` makes when the system clock reads `ns` nanoseconds.
inline std::string job_id_at(std::uint64_t ns) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[ns & 0xf]);
    ns >>= 4;
  } while (ns != 0);
  return "job_" + out;
}

// The system clock of the jobs stopped at `ns`.
inline void stop_system_clock_at(std::uint64_t ns) {
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
  set_job_system_clock([at] { return at; });
}

inline std::optional<json::Value> parsed(const std::string& text) {
  auto v = json::parse(text);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

inline std::optional<Entry> entry_of(const std::string& payload) {
  auto v = parsed(payload);
  if (!v) return std::nullopt;
  auto e = json::read<Entry>(*v);
  if (!e.ok()) return std::nullopt;
  return std::move(e).value();
}

// The value of a reply envelope as JSON text, or nothing for an error reply.
inline std::optional<std::string> reply_value(const std::string& envelope) {
  auto v = parsed(envelope);
  if (!v) return std::nullopt;
  const json::Value* ok = v->find("ok");
  const json::Value* value = v->find("value");
  if (ok == nullptr || !ok->as_bool() || value == nullptr) return std::nullopt;
  return json::to_compact(*value);
}

inline std::string id_of(const std::string& payload) {
  auto v = parsed(payload);
  if (!v) return {};
  const json::Value* id = v->find("id");
  return id != nullptr && id->kind() == json::Kind::String ? id->as_string() : std::string();
}

class Rig {
 public:
  // Settings aimed at the fake, changed by `adjust`.
  explicit Rig(std::function<void(Settings&)> adjust = {}, std::shared_ptr<platform::CredentialStore> store = nullptr,
               std::vector<Entry> jobs = {}, bool with_key = true)
      : store_(store ? std::move(store) : std::make_shared<testing::MemoryCredentialStore>()) {
    EXPECT_TRUE(fake.running()) << fake.start_error();
    std::filesystem::create_directories(data);
    Settings settings = testing::cloud_settings(fake.local_url());
    if (adjust) adjust(settings);
    auto analytics = start_analytics_for_tests(data, true, testing::hooks_for(ingestion, 10s, 5s));
    state = testing::make_state(data, std::move(jobs), signed_out_client(store_), std::move(settings),
                                std::move(analytics));
    if (with_key) {
      auto stored = set_api_key_entry(*state->sign_in_session, testing::kApiKey);
      EXPECT_TRUE(stored.ok()) << (stored.ok() ? "" : stored.error());
    }
    set_jobs_host(host);
    set_job_thread_starter([live = live_](JobWorker w) -> Status<std::string> {
      live->add();
      auto started = start_thread(
          [w = std::move(w), live]() mutable {
            job_thread_main(std::move(w));
            live->done();
          },
          ThreadOptions{.detached = true});
      if (started.ok()) return Ok{};
      live->done();
      return fail(started.error());
    });
    dispatcher = std::make_shared<Dispatcher>(command_table());
    dispatcher->attach(app);
    dispatcher->manage(state);
  }

  ~Rig() {
    fake.release_stalls();
    EXPECT_TRUE(workers_end()) << "a job worker did not end";
    set_job_thread_starter(nullptr);
    set_jobs_host(nullptr);
    set_job_steady_clock(nullptr);
    set_job_system_clock(nullptr);
    EXPECT_TRUE(cloud_test::request_threads_finish());
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The envelope of a synchronous command.
  std::string call(const std::string& name, const std::string& payload) {
    CapturedCall c(name, payload);
    EXPECT_TRUE(dispatch_command(*dispatcher, c.call)) << name;
    return c.envelope->value_or("unanswered");
  }
  // `transcribe` with the page's payload; the id, or "" after an error reply.
  std::string transcribe(const std::filesystem::path& path, std::optional<bool> fresh = std::nullopt) {
    std::string payload = R"({"path":)" + json::to_compact(path.string());
    if (fresh) payload += std::string(R"(,"fresh":)") + (*fresh ? "true" : "false");
    payload += "}";
    auto value = reply_value(call("transcribe", payload));
    if (!value) return {};
    auto v = parsed(*value);
    return v && v->kind() == json::Kind::String ? v->as_string() : std::string();
  }
  std::vector<Entry> list() {
    auto value = reply_value(call("list_jobs", "{}"));
    std::vector<Entry> out;
    if (!value) return out;
    auto v = parsed(*value);
    if (!v) return out;
    auto read = json::read<std::vector<Entry>>(*v);
    if (read.ok()) out = std::move(read).value();
    return out;
  }

  std::vector<Event> events_of(const std::string& id) const {
    std::vector<Event> out;
    for (Event& e : host->events()) {
      if (id_of(e.payload) == id) out.push_back(std::move(e));
    }
    return out;
  }
  // Waits (bounded) until the job's last event is "job-done" or "job-error".
  bool ends(const std::string& id, std::chrono::milliseconds limit = 120s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const Event& e : events_of(id)) {
        if (e.name == "job-done" || e.name == "job-error") return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits (bounded) until every worker thread has returned.
  bool workers_end(std::chrono::milliseconds limit = 120s) { return live_->wait_zero(limit); }

  // The analytics events that reached the ingestion fake.
  std::vector<json::Value> analytics() {
    EXPECT_TRUE(flush_analytics(*state->analytics_state, 10s));
    return ingestion.events();
  }
  std::vector<json::Value> analytics_named(std::string_view name) {
    std::vector<json::Value> out;
    for (json::Value& e : analytics()) {
      if (testing::event_name(e) == name) out.push_back(std::move(e));
    }
    return out;
  }

  std::filesystem::path result_file(const std::string& id) const { return data / "results" / (id + ".json"); }
  std::filesystem::path list_file() const { return data / "window-jobs.json"; }

  TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  testing::FakeCloud fake;
  testing::FakeCloudMaker maker{fake};
  testing::FakeIngestion ingestion{testing::kTestProjectKey};
  std::shared_ptr<RecordingJobsHost> host = std::make_shared<RecordingJobsHost>();
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();

 private:
  struct Live {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    void add() {
      std::lock_guard lock(mutex);
      ++count;
    }
    void done() {
      std::lock_guard lock(mutex);
      --count;
      changed.notify_all();
    }
    bool wait_zero(std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, limit, [&] { return count == 0; });
    }
  };
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
  std::shared_ptr<platform::CredentialStore> store_;

 public:
  std::shared_ptr<AppState> state;
  std::shared_ptr<Dispatcher> dispatcher;
};

}  // namespace orvek::testing
