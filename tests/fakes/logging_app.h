#pragma once
// The window's stand-in for the command rows: every event goes to one
// emitter (thread-safe if it is), the page is always live and flushes at once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app/window/app_handle.h"
#include "base/result.h"

namespace orvek::testing {

class LoggingApp final : public AppHandle {
 public:
  explicit LoggingApp(EmitEvent emit) : emit_(std::move(emit)) {}
  Status<std::string> emit(std::string_view name, std::string_view payload) override {
    emit_(name, payload);
    return Ok{};
  }
  bool page_live() const override { return true; }
  void flush_page(std::chrono::milliseconds, std::function<void(PageFlush)> done, bool) override {
    done(PageFlush::Saved);
  }
  void request_exit(int) override {}
  void* main_window() const override { return nullptr; }
  bool has_focus() const override { return false; }
  Status<std::string> allow_asset(const std::filesystem::path&) override { return Ok{}; }

 private:
  EmitEvent emit_;
};

}  // namespace orvek::testing
