#pragma once
// Shared by the dispatcher, inline command and close guard tests: a recording
// stand-in for the window, calls with captured replies, and a state over a
// temp folder.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/account/session.h"
#include "app/account/session_test_hooks.h"
#include "app/analytics/analytics_test_hooks.h"
#include "app/state/settings.h"
#include "app/state/state.h"
#include "app/window/app_handle.h"
#include "engine/cues.h"
#include "platform/bridge.h"
#include "tests/fakes/memory_credential_store.h"
#include "tests/fakes/recording_app.h"
#include "tests/support/app_state.h"
#include "tests/support/test_files.h"

namespace orvek::testing {

using orvek::testing::read_bytes;
using orvek::testing::TempDir;
using orvek::testing::write_bytes;

using testing::RecordingApp;

// A reply envelope that may be set on another thread (a task answers from
// its own) while the test waits for it.
class AwaitedReply {
 public:
  void set(std::string envelope) {
    std::lock_guard lock(mutex_);
    envelope_ = std::move(envelope);
    changed_.notify_all();
  }
  // The envelope, or "unanswered" after `limit` (a hang guard, not a goal).
  std::string wait(std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return envelope_.has_value(); });
    return envelope_.value_or("unanswered");
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return envelope_.has_value();
  }
  // The envelope as it is now, for commands that answer before they return.
  std::string value_or(std::string unanswered) const {
    std::lock_guard lock(mutex_);
    return envelope_.value_or(std::move(unanswered));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> envelope_;
};

// A call whose answer lands in `envelope`.
struct CapturedCall {
  std::shared_ptr<AwaitedReply> envelope = std::make_shared<AwaitedReply>();
  platform::Call call;

  CapturedCall(std::string name, std::string json) {
    call.name = name;
    call.payload = std::move(json);
    call.reply = platform::Reply(std::move(name), [env = envelope](std::string e) { env->set(std::move(e)); });
  }
  static CapturedCall with_bytes(std::string name, std::string data) {
    CapturedCall c(std::move(name), "");
    c.call.payload = platform::Bytes{std::move(data)};
    return c;
  }
};

inline std::string error_reply(const std::string& text) { return platform::Reply::error_envelope(text); }
inline std::string value_reply(const std::string& json) { return platform::Reply::value_envelope(json); }

// A cue of one word that is also its one line.
inline Cue one_word_cue(double start, double end, std::string text, std::optional<std::uint32_t> speaker = {}) {
  Cue c;
  c.start = start;
  c.end = end;
  c.lines = {text};
  c.words = {Word{std::move(text), start, end, speaker}};
  c.speaker = speaker;
  return c;
}

}  // namespace orvek::testing
