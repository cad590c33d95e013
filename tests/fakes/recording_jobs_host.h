/*
 * Records what job code asks of its host and lets a test script the host's answers. Script
 * setters, recorders and readers all take the one mutex, so a test may change the script or read
 * records while workers are calling in. A refused or throwing call leaves no entry in its list of
 * results.
 */
#pragma once
// A recording JobsHost for the jobs tests: events in order with their
// payloads, taskbar values, notifications and allowed files, with scripted
// window, focus, refusals and throws. Any thread. Header-only, so the fakes
// library does not pull in the application.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/jobs/host.h"

namespace orvek::testing {

class RecordingJobsHost final : public JobsHost {
 public:
  struct Event {
    std::string name;
    std::string payload;
    // Member-wise equality lets a test compare a whole recorded list with the expected one.
    bool operator==(const Event&) const = default;
  };
  struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
  };

  // Script.
  void set_main_window(bool present) { with([&] { main_window_ = present; }); }
  void set_focus(bool focused) { with([&] { focus_ = focused; }); }
  void refuse_events(bool refuse) { with([&] { refuse_events_ = refuse; }); }
  // Empty: every file is allowed.
  void refuse_assets(std::string text) { with([&] { asset_refusal_ = std::move(text); }); }
  // The next `count` notify calls throw (after being counted as attempts).
  void throw_on_notify(std::size_t count = 1) { with([&] { notify_throws_ = count; }); }

  // Records.
  std::vector<Event> events() const { std::lock_guard lock(mutex_);
    // The copy is made before the lock is released, so the caller can walk it while other threads
    // go on recording; the other list readers work the same way.
    return events_; }
  std::vector<std::optional<std::uint64_t>> taskbar() const { std::lock_guard lock(mutex_);
    return taskbar_; }
  std::vector<Notification> notifications() const { std::lock_guard lock(mutex_);
    return notifications_; }
  std::size_t notify_attempts() const { std::lock_guard lock(mutex_);
    return notify_attempts_; }
  std::vector<std::filesystem::path> allowed() const { std::lock_guard lock(mutex_);
    return allowed_; }

  Status<std::string> emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (refuse_events_) return fail(std::string("no page"));
    events_.push_back({std::string(name), std::string(payload)});
    return Ok{};
  }
  bool has_main_window() const override { std::lock_guard lock(mutex_);
    return main_window_; }
  bool has_focus() const override { std::lock_guard lock(mutex_);
    return focus_; }
  void set_taskbar_progress(std::optional<std::uint64_t> percent) override {
    // An empty optional is recorded as an entry of its own, so its place among the percentages is
    // kept.
    with([&] { taskbar_.push_back(percent); });
  }
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    // Counted before the throw. After throw_on_notify(2), three calls give three attempts but one
    // recorded notification.
    ++notify_attempts_;
    if (notify_throws_ > 0) {
      --notify_throws_;
      throw std::runtime_error("notification fault");
    }
    notifications_.push_back({std::string(title), std::string(body)});
  }
  Status<std::string> allow_asset(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    // The text doubles as the switch, so a refusal always has a non-empty message.
    if (!asset_refusal_.empty()) return fail(asset_refusal_);
    allowed_.push_back(path);
    return Ok{};
  }

 private:
  template <class F>
  void with(F&& f) {
    // The mutex is not recursive: f may touch the fields but must not call this class's locking
    // methods.
    std::lock_guard lock(mutex_);
    f();
  }

  mutable std::mutex mutex_;
  bool main_window_ = true;
  bool focus_ = false;
  bool refuse_events_ = false;
  std::string asset_refusal_;
  std::size_t notify_throws_ = 0;
  std::size_t notify_attempts_ = 0;
  std::vector<Event> events_;
  std::vector<std::optional<std::uint64_t>> taskbar_;
  std::vector<Notification> notifications_;
  std::vector<std::filesystem::path> allowed_;
};

}  // namespace orvek::testing
