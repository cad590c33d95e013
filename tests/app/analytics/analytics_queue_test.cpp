#include "app/analytics/analytics_test_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/state/state_support.h"

namespace orvek {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

json::Value props(std::string key, json::Value value) {
  json::Value::Object members;
  members.push_back({std::move(key), std::move(value)});
  return json::Value::object(std::move(members));
}

TEST(AnalyticsQueue, FollowsTheEnabledFlag) {
  auto state = analytics_without_sender(false);
  Analytics& analytics = *state;
  capture_event(analytics, "dropped", props("a", json::Value::boolean(true)));
  EXPECT_THAT(take_queued(analytics), IsEmpty());

  analytics.set_enabled(true);
  capture_event(analytics, "kept", props("a", json::Value::boolean(true)));
  // Anything but an object counts as no properties.
  capture_event(analytics, "bare", json::Value::string("not properties"));
  EXPECT_THAT(take_queued(analytics),
              ElementsAre(AnalyticsEvent{"kept", props("a", json::Value::boolean(true))},
                          AnalyticsEvent{"bare", json::Value::empty_object()}));
  EXPECT_THAT(take_queued(analytics), IsEmpty());
}

TEST(AnalyticsQueue, FullQueueDropsNewEvents) {
  auto state = analytics_without_sender(true);
  Analytics& analytics = *state;
  for (int i = 0; i < 501; ++i) capture_event(analytics, "e" + std::to_string(i), json::Value::empty_object());
  auto queued = take_queued(analytics);
  ASSERT_THAT(queued, SizeIs(AnalyticsQueue::kCapacity));
  EXPECT_EQ(queued.front().event, "e0");
  EXPECT_EQ(queued.back().event, "e499");
}

}  // namespace
}  // namespace orvek
