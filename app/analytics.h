#pragma once
// Usage analytics: the shared state with its enabled flag and the bounded
// queue of recorded events. The sender thread takes events off the queue.

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvek {

struct AnalyticsEvent {
  std::string event;
  json::Value properties;  // always an object

  bool operator==(const AnalyticsEvent&) const = default;
};

class Analytics {
 public:
  static constexpr std::size_t kQueueCapacity = 500;

  explicit Analytics(bool enabled) : enabled_(enabled) {}
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // The `share_usage` setting in force; read by every capture, from any thread.
  bool enabled() const { return enabled_.load(); }
  void set_enabled(bool on) { enabled_.store(on); }

  // Never waits: a full queue drops the event. False when dropped.
  bool offer(AnalyticsEvent event);
  // Everything queued so far, oldest first; the queue is left empty.
  std::vector<AnalyticsEvent> take_queued();

 private:
  std::atomic<bool> enabled_;
  std::mutex mutex_;
  std::deque<AnalyticsEvent> queue_;
};

// Records one event while analytics is enabled; otherwise drops it. Properties
// that are not an object count as none. Never waits, never fails visibly.
void capture_event(Analytics& analytics, std::string_view event, const json::Value& properties);

}  // namespace orvek
