/*
 * Passes usage events from the threads that record them to the one that sends them, through a
 * bounded queue under one mutex.
 */
#include "app/analytics.h"

#include <utility>

namespace orvek {

bool Analytics::offer(AnalyticsEvent event) {
  std::lock_guard lock(mutex_);
  // Tested under the same lock as the push, so concurrent offers cannot take the queue past 500
  // events.
  if (queue_.size() >= kQueueCapacity) return false;
  queue_.push_back(std::move(event));
  return true;
}

std::vector<AnalyticsEvent> Analytics::take_queued() {
  std::lock_guard lock(mutex_);
  std::vector<AnalyticsEvent> out(std::make_move_iterator(queue_.begin()),
                                  std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void capture_event(Analytics& analytics, std::string_view event, const json::Value& properties) {
  if (!analytics.enabled()) return;
  AnalyticsEvent e{std::string(event),
                   properties.kind() == json::Kind::Object ? properties : json::Value::empty_object()};
  (void)analytics.offer(std::move(e));
}

}  // namespace orvek
