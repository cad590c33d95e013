#pragma once
// The sender thread "analytics" and its rules: when a batch goes, how big it
// is, and what is kept after a failed attempt.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/analytics/analytics.h"

namespace orvek {

// The body of the thread "analytics": sends batches until the queue closes.
void run_analytics_sender(std::shared_ptr<AnalyticsQueue> queue, std::string host,
                          std::shared_ptr<const AnalyticsConfig> config);

inline constexpr std::size_t kBatchTrigger = 50;   // waiting envelopes that send at once
inline constexpr std::size_t kMaxBatch = 200;      // envelopes per request
inline constexpr std::size_t kMaxWaiting = 500;    // kept after a failed attempt

struct SenderInput {
  enum class Kind { Event, Flush, WakeUp };
  Kind kind = Kind::WakeUp;
  EventEnvelope envelope;  // for Event
};

struct SenderTurn {
  std::vector<EventEnvelope> batch;  // taken off the front of the list; empty: send nothing
  bool answer_flush = false;    // after the batch, if any
};

// One turn of the sender: takes the message (or the wake-up) into the waiting
// list and says what to send now.
SenderTurn sender_step(std::deque<EventEnvelope>& waiting, std::chrono::steady_clock::time_point last_attempt,
                       SenderInput input, std::chrono::steady_clock::time_point now,
                       std::chrono::milliseconds period = std::chrono::seconds(10));

// After the attempt: a failed batch goes back to the front and the list is
// cut to its first 500.
void settle_batch(std::deque<EventEnvelope>& waiting, std::vector<EventEnvelope> batch, bool sent);

}  // namespace orvek
