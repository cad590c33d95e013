#include "app/analytics/analytics_test_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <variant>
#include <vector>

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

// The slots are reused lap after lap (1, 98, ... 84 taken and offered
// again): what the receiver takes frees exactly that much room, and the order
// holds across the wrap.
TEST(AnalyticsQueue, RoomComesBackAsTheReceiverTakesAcrossLaps) {
  AnalyticsQueue queue;
  auto offer = [&](int n) {
    CapturedEvent e;
    e.event = std::to_string(n);
    return queue.try_offer(std::move(e));
  };
  auto number = [](const AnalyticsMessage& m) { return std::stoi(std::get<CapturedEvent>(m).event); };
  int next = 0;
  int expected = 0;
  for (; next < static_cast<int>(AnalyticsQueue::kCapacity); ++next) ASSERT_TRUE(offer(next));
  EXPECT_FALSE(offer(-1));
  for (int lap = 0; lap < 7; ++lap) {
    SCOPED_TRACE(lap);
    const int n = 1 + 97 * lap % 499;
    for (int i = 0; i < n; ++i) {
      auto got = queue.receive_until(std::chrono::steady_clock::now());
      ASSERT_TRUE(got.message);
      ASSERT_EQ(number(*got.message), expected++);
    }
    for (int i = 0; i < n; ++i) ASSERT_TRUE(offer(next++));
    EXPECT_FALSE(offer(-1));
    EXPECT_FALSE(queue.has_room());
  }
  auto rest = queue.take_all();
  ASSERT_EQ(rest.size(), AnalyticsQueue::kCapacity);
  for (const AnalyticsMessage& m : rest) ASSERT_EQ(number(m), expected++);
  EXPECT_EQ(expected, next);
  EXPECT_TRUE(queue.has_room());
}

TEST(AnalyticsQueue, WaitingReceiverWakesForAnOfferAndForClose) {
  AnalyticsQueue queue;
  auto far = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
  // Nothing queued and the deadline passed: an empty answer, not closed.
  auto none = queue.receive_until(std::chrono::steady_clock::now());
  EXPECT_FALSE(none.message);
  EXPECT_FALSE(none.closed);

  for (int round = 0; round < 50; ++round) {
    auto got = std::async(std::launch::async, [&] { return queue.receive_until(far()); });
    if (round % 2 == 1) std::this_thread::yield();  // offered before and while it waits
    CapturedEvent e;
    e.event = "woke" + std::to_string(round);
    ASSERT_TRUE(queue.try_offer(std::move(e)));
    // An hour is a hang guard: a lost wake-up would sleep it out.
    ASSERT_EQ(got.wait_for(std::chrono::minutes(1)), std::future_status::ready) << round;
    auto received = got.get();
    ASSERT_TRUE(received.message);
    EXPECT_EQ(std::get<CapturedEvent>(*received.message).event, "woke" + std::to_string(round));
  }

  ASSERT_TRUE(queue.try_offer(CapturedEvent{}));
  auto closing = std::async(std::launch::async, [&] {
    (void)queue.receive_until(far());  // the one queued
    return queue.receive_until(far());
  });
  std::this_thread::yield();
  queue.close();
  ASSERT_EQ(closing.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(closing.get().closed);
  EXPECT_FALSE(queue.has_room());
  EXPECT_FALSE(queue.try_offer(CapturedEvent{}));
  EXPECT_TRUE(queue.take_all().empty());
}

// Several threads offer at once, half of them in place, against one
// receiver that takes as it goes; an offer that finds the queue full is made
// again. Every offer arrives once, and each thread's arrive in the order it
// made them. A flush offered after them all comes last.
TEST(AnalyticsQueue, ConcurrentOffersArriveOnceInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr std::int64_t kOffers = 2000;
  AnalyticsQueue queue;
  std::vector<std::vector<std::int64_t>> received(kThreads);
  auto receiver = std::async(std::launch::async, [&] {
    for (;;) {
      auto got = queue.receive_until(std::chrono::steady_clock::now() + std::chrono::minutes(1));
      if (!got.message) return false;  // a hang guard: the flush never came
      if (std::holds_alternative<FlushReply>(*got.message)) return true;
      const auto& event = std::get<CapturedEvent>(*got.message);
      received.at(std::stoul(event.event)).push_back(event.unix_time);
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (std::int64_t n = 0; n < kOffers; ++n) {
        for (;;) {
          bool ok = false;
          if (t % 2 == 0) {
            CapturedEvent e;
            e.event = std::to_string(t);
            e.unix_time = n;
            ok = queue.try_offer(std::move(e));
          } else {
            ok = queue.try_offer_event([&](CapturedEvent& e) {
              e.event = std::to_string(t);
              e.unix_time = n;
            });
          }
          if (ok) break;
          std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& p : producers) p.join();
  while (!queue.try_offer(std::make_shared<std::promise<void>>())) std::this_thread::yield();
  ASSERT_TRUE(receiver.get());
  std::vector<std::int64_t> all(kOffers);
  for (std::int64_t n = 0; n < kOffers; ++n) all[n] = n;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(received[t], all) << "thread " << t;
  EXPECT_TRUE(queue.take_all().empty());
}

// A flush offered to a closed queue is dropped, so its waiter learns at once.
TEST(AnalyticsQueue, ClosedQueueDropsWhatWaitsAndNewOffers) {
  AnalyticsQueue queue;
  auto reply = std::make_shared<std::promise<void>>();
  std::future<void> answered = reply->get_future();
  ASSERT_TRUE(queue.try_offer(std::move(reply)));
  ASSERT_TRUE(queue.try_offer(CapturedEvent{}));
  queue.close();
  EXPECT_THROW(answered.get(), std::future_error);  // the waiting flush went unanswered
  EXPECT_TRUE(queue.take_all().empty());
}

}  // namespace
}  // namespace orvek
