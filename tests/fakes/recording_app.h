#pragma once
// The window's stand-in for the commands, the close guard and the workers:
// events recorded in order, a page that is live or not, flushes answered at
// once or on demand, and the exit codes asked for. One thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/window/app_handle.h"
#include "base/result.h"

namespace orvek::testing {

class RecordingApp final : public AppHandle {
 public:
  bool live = true;
  bool emit_fails = false;   // a live page that the event does not reach
  bool flush_at_once = true;  // else the flush waits for finish_flush()
  PageFlush flush_end = PageFlush::Saved;  // how a flush answered at once ends
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<int> exits;
  int flushes = 0;
  std::vector<bool> flush_endings;  // each flush's `ending`
  std::function<void(PageFlush)> pending_flush;

  Status<std::string> emit(std::string_view name, std::string_view payload) override {
    if (!live || emit_fails) return fail(std::string("no page"));
    emitted.emplace_back(std::string(name), std::string(payload));
    return Ok{};
  }
  bool page_live() const override { return live; }
  void flush_page(std::chrono::milliseconds, std::function<void(PageFlush)> done, bool ending) override {
    ++flushes;
    flush_endings.push_back(ending);
    if (!live) done(PageFlush::NotAnswered);
    else if (flush_at_once) done(flush_end);
    else pending_flush = std::move(done);
  }
  void finish_flush(PageFlush end = PageFlush::Saved) {
    auto done = std::move(pending_flush);
    pending_flush = nullptr;
    if (done) done(end);
  }
  void request_exit(int code) override { exits.push_back(code); }
  void* main_window() const override { return nullptr; }
  bool has_focus() const override { return false; }
  Status<std::string> allow_asset(const std::filesystem::path&) override { return Ok{}; }
};

}  // namespace orvek::testing
