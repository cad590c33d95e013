#pragma once
// For tests only: analytics against a local fake with a fixed clock and short
// periods, a state without a sender, and a look at what was queued.
// Production code never includes this header.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/analytics/analytics.h"
#include "base/http_test_hooks.h"

namespace orvek {

struct AnalyticsTestHooks {
  std::optional<std::string> host;  // unset: the build setting
  std::optional<std::string> key;   // unset: the build setting
  http::TestHooks http;
  std::function<std::int64_t()> unix_now;  // Unix seconds; unset: the system clock
  std::chrono::milliseconds period{std::chrono::seconds(10)};
  std::chrono::milliseconds request_limit{std::chrono::seconds(10)};
};

struct AnalyticsConfig {
  std::string host;
  std::string key;
  std::optional<http::TestHooks> http;  // set only by tests
  std::function<std::int64_t()> unix_now;
  std::chrono::milliseconds period{std::chrono::seconds(10)};
  std::chrono::milliseconds request_limit{std::chrono::seconds(10)};

  std::int64_t now() const;
};

// The build's analytics host and project key.
std::string_view analytics_host();
std::string_view analytics_key();

std::shared_ptr<Analytics> start_analytics_for_tests(const std::filesystem::path& data_folder, bool enabled,
                                                     AnalyticsTestHooks hooks);

// A state whose queue nobody reads (no file, no thread): what is recorded
// stays queued for take_queued.
std::shared_ptr<Analytics> analytics_without_sender(bool enabled, AnalyticsTestHooks hooks = {});

// An event as its recorder built it: the name and the caller's properties
// that passed the filter (the common ones left out).
struct AnalyticsEvent {
  std::string event;
  json::Value properties;  // always an object

  bool operator==(const AnalyticsEvent&) const = default;
};

// The queued envelopes, oldest first; the queue is left empty.
std::vector<EventEnvelope> take_queued_envelopes(Analytics& state);
std::vector<AnalyticsEvent> take_queued(Analytics& state);

// The common property names added to every event.
const std::vector<std::string>& common_property_names();

}  // namespace orvek
