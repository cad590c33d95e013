/*
 * Collects analytics events into batches and posts them as JSON, putting a batch back when its
 * request fails. Each pass of run_analytics_sender waits for a message or for the period to end,
 * and sender_step turns that into a decision and perhaps a batch. send_batch then makes the
 * request, and settle_batch must see its result before the next turn. The waiting list and the
 * time of the last attempt are locals of the loop, so they need no lock.
 */
#include "app/analytics/sender.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "app/analytics/analytics_test_hooks.h"
#include "base/http.h"
#include "base/json_record.h"

namespace orvek {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct BatchBody {
  std::string api_key;
  std::vector<EventEnvelope> batch;
};

}  // namespace
}  // namespace orvek

// Gives the two JSON keys of the request body. It has to stand before send_batch, whose to_compact
// call needs the specialization.
template <>
struct orvek::json::RecordTraits<orvek::BatchBody> {
  static constexpr std::string_view name = "BatchBody";
  static constexpr auto fields =
      std::make_tuple(field("api_key", &BatchBody::api_key), field("batch", &BatchBody::batch));
};

namespace orvek {

SenderTurn sender_step(std::deque<EventEnvelope>& waiting, SteadyClock::time_point last_attempt, SenderInput input,
                       SteadyClock::time_point now, std::chrono::milliseconds period) {
  SenderTurn turn;
  switch (input.kind) {
    case SenderInput::Kind::Event:
      waiting.push_back(std::move(input.envelope));
      break;
    case SenderInput::Kind::Flush:
      turn.answer_flush = true;
      break;
    case SenderInput::Kind::WakeUp:
      break;
  }
  if (waiting.empty()) return turn;
  // With a 10 s period, 49 envelopes stay put 3 s after the last attempt; the 50th sends at once,
  // and so does a flush with a single one waiting.
  if (!turn.answer_flush && waiting.size() < kBatchTrigger && now - last_attempt < period) return turn;
  const std::size_t n = std::min(waiting.size(), kMaxBatch);
  turn.batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    turn.batch.push_back(std::move(waiting.front()));
    waiting.pop_front();
  }
  return turn;
}

void settle_batch(std::deque<EventEnvelope>& waiting, std::vector<EventEnvelope> batch, bool sent) {
  if (sent) return;
  // Back at the front, the failed batch keeps the list oldest first, so the cut below drops the
  // newest: of 501 waiting, 200 fail and rejoin the other 301, and the last one goes.
  waiting.insert(waiting.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  if (waiting.size() > kMaxWaiting) waiting.resize(kMaxWaiting);
}

namespace {

bool send_batch(const http::Client& client, const std::string& url, const std::string& key,
                std::vector<EventEnvelope>& batch) {
  BatchBody body{key, std::move(batch)};
  http::Request request("POST", url);
  request.set_json(json::to_compact(body));
  // Serializing only borrows the envelopes; the caller needs them back to requeue them after a
  // failure.
  batch = std::move(body.batch);
  auto answer = client.send(request);
  if (!answer.ok() || !http::is_success(answer->status)) return false;
  // The body is not wanted: its first byte ends the transfer. A head followed
  // by nothing until the limit is a time-out, so a failure.
  return !answer->body_error || answer->body_error->starts_with("the answer is larger than");
}

}  // namespace

void run_analytics_sender(std::shared_ptr<AnalyticsQueue> queue, std::string host,
                          std::shared_ptr<const AnalyticsConfig> config) {
  struct CloseAtEnd {
    AnalyticsQueue& q;
    // Runs on each way out, including the early return for an empty host or a client that could
    // not be made.
    ~CloseAtEnd() { q.close(); }
  } close_at_end{*queue};

  http::ClientOptions options;
  options.timeout = config->request_limit;
  options.whole_request = true;
  // No body is accepted, which is why send_batch counts a success status with the "larger than"
  // body error as sent.
  options.max_body_bytes = 0;
  auto client = config->http ? http::make_client_for_tests(options, *config->http) : http::Client::make(options);
  if (host.empty() || !client.ok()) return;
  while (!host.empty() && host.back() == '/') host.pop_back();
  const std::string url = host + "/batch/";

  std::deque<EventEnvelope> waiting;
  auto last_attempt = SteadyClock::now();
  for (;;) {
    // Each message restarts this wait, but sender_step measures from last_attempt, so a steady
    // trickle of events cannot hold a batch back.
    auto got = queue->receive_until(SteadyClock::now() + config->period);
    if (got.closed) return;
    SenderInput input;
    FlushReply flush;
    if (got.message) {
      if (auto* captured = std::get_if<CapturedEvent>(&*got.message)) {
        input.kind = SenderInput::Kind::Event;
        input.envelope = build_envelope(std::move(*captured));
      } else {
        input.kind = SenderInput::Kind::Flush;
        flush = std::get<FlushReply>(std::move(*got.message));
      }
    }
    SenderTurn turn = sender_step(waiting, last_attempt, std::move(input), SteadyClock::now(), config->period);
    if (!turn.batch.empty()) {
      const bool sent = send_batch(**client, url, config->key, turn.batch);
      settle_batch(waiting, std::move(turn.batch), sent);
      last_attempt = SteadyClock::now();
    }
    // Answered after the attempt whether or not it succeeded, and also when nothing was waiting.
    if (turn.answer_flush && flush) flush->set_value();
  }
}

}  // namespace orvek
