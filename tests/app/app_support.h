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
#include "tests/support/test_files.h"

namespace orvek::testing {

using orvek::testing::read_bytes;
using orvek::testing::TempDir;
using orvek::testing::write_bytes;

class RecordingApp final : public AppHandle {
 public:
  bool live = true;
  bool emit_fails = false;   // a live page that the event does not reach
  bool flush_at_once = true;  // else the flush waits for finish_flush()
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<int> exits;
  int flushes = 0;
  std::function<void()> pending_flush;

  Status<std::string> emit(std::string_view name, std::string_view payload) override {
    if (!live || emit_fails) return fail(std::string("no page"));
    emitted.emplace_back(std::string(name), std::string(payload));
    return Ok{};
  }
  bool page_live() const override { return live; }
  void flush_page(std::chrono::milliseconds, std::function<void()> done) override {
    ++flushes;
    if (flush_at_once || !live) done();
    else pending_flush = std::move(done);
  }
  void finish_flush() {
    auto done = std::move(pending_flush);
    pending_flush = nullptr;
    if (done) done();
  }
  void request_exit(int code) override { exits.push_back(code); }
  void* main_window() const override { return nullptr; }
  bool has_focus() const override { return false; }
  Status<std::string> allow_asset(const std::filesystem::path&) override { return Ok{}; }
};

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

inline std::shared_ptr<AppState> make_state(const std::filesystem::path& data_dir, std::vector<Entry> jobs = {},
                                            std::shared_ptr<AuthClient> auth = nullptr,
                                            Settings settings = default_settings()) {
  if (!auth) auth = signed_out_client(std::make_shared<fakes::MemoryCredentialStore>());
  return std::make_shared<AppState>(data_dir, std::move(jobs), std::move(auth), analytics_without_sender(false),
                                    std::move(settings));
}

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
