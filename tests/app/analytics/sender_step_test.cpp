/*
 * Calls sender_step and settle_batch directly, with a made-up time and a deque of waiting
 * envelopes, so no thread, network or real delay takes part. A step takes the waiting envelopes,
 * the time of the last attempt and one input, and gives the batch to send and whether to answer a
 * flush. The outcome then goes with the batch to settle_batch, which settles what is still
 * waiting.
 */
#include <gtest/gtest.h>

#include "app/analytics/analytics.h"
#include "app/analytics/sender.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;
using Kind = SenderInput::Kind;

EventEnvelope envelope(int n) { return EventEnvelope{{"event", json::Value::string("e" + std::to_string(n))}}; }
int number(const EventEnvelope& e) { return std::stoi(e.at("event").as_string().substr(1)); }

TEST(AnalyticsSenderStep, WhenToSendAndAnswer) {
  struct Row {
    const char* name;
    int waiting;                      // e0.. already waiting
    std::chrono::milliseconds since;  // since the last attempt
    Kind input;                       // an Event brings e<waiting>
    int sent;                         // batch size: e0..e<sent-1>
    bool answer;
    std::optional<bool> outcome;      // how the attempt ended, when one was made
    int left;                         // waiting afterwards
    int front;                        // first waiting afterwards (when left > 0)
    int back;                         // last waiting afterwards
  };
  // 50 waiting, or 10 s since the last attempt, starts a batch; a flush does so at once. A batch
  // holds at most 200, so 350 waiting leaves e200 to e349. After a failure the batch is waiting
  // again: with e0 to e499 and a new e500, the limit of 500 costs the newest.
  const Row rows[] = {
      {"49 waiting, 9 s", 48, 9s, Kind::Event, 0, false, {}, 49, 0, 48},
      {"49 waiting, wake-up at 9.9 s", 49, 9900ms, Kind::WakeUp, 0, false, {}, 49, 0, 48},
      {"the 50th event", 49, 9s, Kind::Event, 50, false, true, 0, 0, 0},
      {"10 s and an event", 1, 10s, Kind::Event, 2, false, true, 0, 0, 0},
      {"wake-up 10 s after, envelopes waiting", 3, 10s, Kind::WakeUp, 3, false, true, 0, 0, 0},
      {"wake-up with nothing waiting", 0, 60s, Kind::WakeUp, 0, false, {}, 0, 0, 0},
      {"flush, 350 waiting", 350, 0s, Kind::Flush, 200, true, true, 150, 200, 349},
      {"flush, nothing waiting", 0, 0s, Kind::Flush, 0, true, {}, 0, 0, 0},
      {"failure, 500 waiting and a new event", 500, 0s, Kind::Event, 200, false, false, 500, 0, 499},
      {"failure, few waiting", 5, 10s, Kind::WakeUp, 5, false, false, 5, 0, 4},
      {"success drops the batch", 250, 0s, Kind::Event, 200, false, true, 51, 200, 250},
  };
  const auto now = std::chrono::steady_clock::time_point{} + 1000s;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::deque<EventEnvelope> waiting;
    for (int i = 0; i < row.waiting; ++i) waiting.push_back(envelope(i));
    SenderInput input{row.input, row.input == Kind::Event ? envelope(row.waiting) : EventEnvelope{}};
    SenderTurn turn = sender_step(waiting, now - row.since, std::move(input), now);
    ASSERT_EQ(turn.batch.size(), static_cast<std::size_t>(row.sent));
    for (int i = 0; i < row.sent; ++i) ASSERT_EQ(number(turn.batch[static_cast<std::size_t>(i)]), i);
    EXPECT_EQ(turn.answer_flush, row.answer);
    // Without an attempt there is no outcome, so the deque is checked just as sender_step left it.
    if (row.outcome) settle_batch(waiting, std::move(turn.batch), *row.outcome);
    ASSERT_EQ(waiting.size(), static_cast<std::size_t>(row.left));
    if (row.left > 0) {
      EXPECT_EQ(number(waiting.front()), row.front);
      EXPECT_EQ(number(waiting.back()), row.back);
      // Neighbours differ by one, so a batch that failed is back at the front in order, with no
      // gap or double.
      for (std::size_t i = 1; i < waiting.size(); ++i) ASSERT_EQ(number(waiting[i]), number(waiting[i - 1]) + 1);
    }
  }
}

// The wake-up period is a parameter: tests run the sender with short ones.
TEST(AnalyticsSenderStep, PeriodIsTheGivenOne) {
  const auto now = std::chrono::steady_clock::time_point{} + 100s;
  std::deque<EventEnvelope> waiting{envelope(0)};
  // The edge counts: 199 ms is too early, 200 ms sends. The first call must leave e0 waiting for
  // the second.
  EXPECT_TRUE(sender_step(waiting, now - 199ms, {}, now, 200ms).batch.empty());
  EXPECT_EQ(sender_step(waiting, now - 200ms, {}, now, 200ms).batch.size(), 1u);
}

}  // namespace
}  // namespace orvek
