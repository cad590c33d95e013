#pragma once
// Shared by the analytics tests: a state that sends to a local ingestion fake.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/analytics/analytics_test_hooks.h"
#include "tests/fakes/fake_ingestion.h"
#include "tests/support/test_files.h"

namespace orvek::testing {

// A project key of the real key's shape: a short prefix, letters and digits, 48 in all.
inline const std::string kTestProjectKey = "phc_" + std::string(44, 'K');

inline AnalyticsTestHooks hooks_for(const FakeIngestion& fake, std::chrono::milliseconds period,
                                    std::chrono::milliseconds limit, std::string host_suffix = "") {
  AnalyticsTestHooks hooks;
  hooks.host = fake.host() + host_suffix;
  hooks.key = kTestProjectKey;
  hooks.http.connect_to = {fake.cloud().connect_all_here()};
  hooks.period = period;
  hooks.request_limit = limit;
  return hooks;
}

// Waits (bounded) until the fake has recorded at least `count` events.
inline bool wait_for_events(const FakeIngestion& fake, std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fake.events().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline const json::Value& prop(const json::Value& event, std::string_view key) {
  static const json::Value missing;
  const json::Value* props = event.find("properties");
  const json::Value* v = props != nullptr ? props->find(key) : nullptr;
  return v != nullptr ? *v : missing;
}

inline std::string event_name(const json::Value& event) {
  const json::Value* e = event.find("event");
  return e != nullptr && e->kind() == json::Kind::String ? e->as_string() : std::string();
}

}  // namespace orvek::testing
