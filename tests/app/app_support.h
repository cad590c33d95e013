#pragma once
// Shared by the dispatcher, inline command and close guard tests: a recording
// stand-in for the window, calls with captured replies, and a state over a
// temp folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

// A call whose answer lands in `envelope`.
struct CapturedCall {
  std::shared_ptr<std::optional<std::string>> envelope = std::make_shared<std::optional<std::string>>();
  platform::Call call;

  CapturedCall(std::string name, std::string json) {
    call.name = name;
    call.payload = std::move(json);
    call.reply = platform::Reply(std::move(name), [env = envelope](std::string e) { *env = std::move(e); });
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
