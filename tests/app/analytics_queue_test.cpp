/*
 * Fills the event queue through capture_event and drains it with take_queued, to check that a
 * disabled Analytics keeps nothing, that the order is first in, first out, and that a full queue
 * refuses what comes later.
 */
#include "app/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/settings_support.h"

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
  Analytics analytics(false);
  capture_event(analytics, "dropped", props("a", json::Value::boolean(true)));
  EXPECT_THAT(analytics.take_queued(), IsEmpty());

  analytics.set_enabled(true);
  capture_event(analytics, "kept", props("a", json::Value::boolean(true)));
  // Anything but an object counts as no properties.
  capture_event(analytics, "bare", json::Value::string("not properties"));
  EXPECT_THAT(analytics.take_queued(),
              ElementsAre(AnalyticsEvent{"kept", props("a", json::Value::boolean(true))},
                          AnalyticsEvent{"bare", json::Value::empty_object()}));
  // The take above emptied the queue, so a second one finds nothing.
  EXPECT_THAT(analytics.take_queued(), IsEmpty());
}

TEST(AnalyticsQueue, FullQueueDropsNewEvents) {
  Analytics analytics(true);
  // Captures e0 to e500, one more than fit: e500 is dropped and e499 stays the last one.
  for (int i = 0; i < 501; ++i) capture_event(analytics, "e" + std::to_string(i), json::Value::empty_object());
  auto queued = analytics.take_queued();
  ASSERT_THAT(queued, SizeIs(Analytics::kQueueCapacity));
  EXPECT_EQ(queued.front().event, "e0");
  EXPECT_EQ(queued.back().event, "e499");
}

}  // namespace
}  // namespace orvek
