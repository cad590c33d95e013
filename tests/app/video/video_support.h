#pragma once
// Shared by the video tool and export tests: a thread-safe event recorder,
// a state over a temp data folder whose analytics go to a local ingestion
// fake, and the fake encoder put on a PATH folder of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/account/session.h"
#include "app/models/download.h"
#include "app/video/tool_test_hooks.h"
#include "base/json.h"
#include "tests/app/analytics/analytics_support.h"
#include "tests/app/app_support.h"
#include "tests/fakes/logging_app.h"

namespace orvek::testing {

namespace fs = std::filesystem;
using orvek::testing::read_bytes;
using orvek::testing::TempDir;
using orvek::testing::write_bytes;

using Event = std::pair<std::string, std::string>;

// The events a worker sends, kept until the test looks; shared with the
// worker, which may outlive the test's wait by a little.
class EventLog {
 public:
  static std::shared_ptr<EventLog> make() { return std::make_shared<EventLog>(); }

  static EmitEvent emitter(const std::shared_ptr<EventLog>& log) {
    return [log](std::string_view name, std::string_view payload) {
      std::lock_guard lock(log->mutex_);
      log->events_.emplace_back(std::string(name), std::string(payload));
      log->changed_.notify_all();
    };
  }

  // As emitter, but the first event named `name` throws instead of arriving:
  // a fault inside the worker.
  static EmitEvent throwing_on(const std::shared_ptr<EventLog>& log, std::string name) {
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    return [log, name = std::move(name), thrown](std::string_view event, std::string_view payload) {
      if (event == name && !thrown->exchange(true)) throw std::runtime_error("the page went away");
      emitter(log)(event, payload);
    };
  }

  // Waits (bounded) until an event named `name` has come, `count` times.
  bool wait_for(std::string_view name, std::size_t count = 1,
                std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) seen += e.first == name ? 1 : 0;
      return seen >= count;
    });
  }
  // Waits (bounded) for the last event of a piece of video work.
  bool wait_end(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.first == "video-done" || e.first == "video-error" || e.first == "video-tool-done") return true;
      }
      return false;
    });
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of the events named `name`.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.first == name) out.push_back(e.second);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

using testing::LoggingApp;

inline std::string json_text(const std::string& s) { return json::to_compact(s); }

// A state over `data` whose analytics are sent to `ingest`.
inline std::shared_ptr<AppState> state_with_analytics(const fs::path& data, const testing::FakeIngestion& ingest) {
  fs::create_directories(data);
  auto analytics = start_analytics_for_tests(data, true, testing::hooks_for(ingest, std::chrono::seconds(10),
                                                                   std::chrono::seconds(5)));
  return make_state(data, {}, nullptr, default_settings(), analytics);
}

// The names of the events the ingestion fake got, after a flush.
inline std::vector<std::string> sent_event_names(AppState& state, const testing::FakeIngestion& ingest) {
  EXPECT_TRUE(flush_analytics(*state.analytics_state, std::chrono::seconds(10)));
  return ingest.event_names();
}

// The fake encoder as "ffmpeg" in `bin`; the files beside it script it.
inline fs::path install_fake_encoder(const fs::path& bin) {
  fs::create_directories(bin);
  const fs::path target = bin / "ffmpeg";
  fs::copy_file(fs::path(ORVEK_SOURCE_DIR) / "tests/fakes/fake-ffmpeg", target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
  return target;
}

// The encoder lookup replaced for the test's life.
class EncoderHooks {
 public:
  explicit EncoderHooks(VideoTestHooks hooks) { set_video_test_hooks(std::move(hooks)); }
  ~EncoderHooks() { set_video_test_hooks(std::nullopt); }
  EncoderHooks(const EncoderHooks&) = delete;
  EncoderHooks& operator=(const EncoderHooks&) = delete;
};

}  // namespace orvek::testing
