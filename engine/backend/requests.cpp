/*
 * Runs one HTTP request at a time on a detached thread, waits for its outcome while polling for a
 * cancel, and repeats with visible waits until the service gives a final answer. send_with_retry
 * drives the loop: it builds a request, run_request_thread signs it and starts the thread, and
 * map_api_status turns an unsuccessful answer into a verdict to retry, wait or stop. The Channel
 * is the state shared by the two threads, guarded by its mutex. A cancel abandons the wait, not
 * the request, so the thread must own what it uses and may outlive the call.
 */
#include "engine/backend/cloud.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/numtext.h"
#include "base/thread.h"
#include "engine/backend/cloud_test_hooks.h"

namespace orvek {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds how long a cancel can go unnoticed while a request is in flight: the waiting caller wakes
// at least this often to ask.
constexpr auto kRequestWaitStep = std::chrono::milliseconds(100);

// Goes up when the state is built, before the thread starts, and down when the state is destroyed.
// Threads whose caller gave up on them are still counted.
std::atomic<std::size_t> g_running_request_threads{0};

// One-shot channel from a request thread to the caller; either side may go first.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  // Empty until the first post. Like sender_gone, it is read and written with the mutex held.
  std::optional<RequestOutcome> result;
  bool sender_gone = false;
};

// Everything a request thread touches, owned by the thread alone. Members
// are released in reverse order, so the count drops only after all of them.
struct RequestThreadState {
  struct Count {
    Count() { g_running_request_threads.fetch_add(1); }
    ~Count() { g_running_request_threads.fetch_sub(1); }
    // A copy would be subtracted on destruction without ever having been added.
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
  } count;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<const http::Client> http;
  std::shared_ptr<const http::Request> request;
  RequestThreadBody body;  // empty: request_thread_body

  RequestThreadState(std::shared_ptr<Channel> c, std::shared_ptr<const http::Client> h,
                     std::shared_ptr<const http::Request> r, RequestThreadBody b)
      : channel(std::move(c)), http(std::move(h)), request(std::move(r)), body(std::move(b)) {}
  RequestThreadState(const RequestThreadState&) = delete;
  RequestThreadState& operator=(const RequestThreadState&) = delete;

  // Also when the body never ran or ended without posting.
  ~RequestThreadState() {
    // The guard is released at the end of this body, before the members are destroyed, so the
    // channel's mutex still exists when it is unlocked.
    std::lock_guard lock(channel->mutex);
    channel->sender_gone = true;
    channel->changed.notify_all();
  }

  void post(RequestOutcome outcome) {
    std::lock_guard lock(channel->mutex);
    // The first outcome stays; a later post changes nothing but still wakes the waiter.
    if (!channel->result) channel->result = std::move(outcome);
    channel->changed.notify_all();
  }
};

// An empty flag means there is nothing to cancel with, so it reads as not set.
bool flag_set(const CancelFlag& cancel) { return cancel && cancel->load(); }

// Gives null for anything but an object, so a body of an unexpected shape can be searched without
// checking it first.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (v.kind() != json::Kind::Object) return nullptr;
  return v.find(key);
}

// The pointer leads into `v` and is valid only as long as that value lives unchanged.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->kind() == json::Kind::String ? &m->as_string() : nullptr;
}

std::string service_code(const ApiResponse& response) {
  const json::Value* error = member(response.body, "error");
  const std::string* code = error != nullptr ? string_member(*error, "code") : nullptr;
  return code != nullptr ? *code : std::string();
}

// `low` must not exceed `high`, as std::clamp requires. With 2, 15 and 5, a header of 1 gives 2,
// 40 gives 15, and a missing header gives 5.
double clamp_units(std::optional<std::uint64_t> seconds, std::uint64_t low, std::uint64_t high,
                   std::uint64_t without) {
  if (!seconds) return static_cast<double>(without);
  return static_cast<double>(std::clamp(*seconds, low, high));
}

ApiVerdict fail_verdict(std::string message) {
  ApiVerdict v;
  v.kind = ApiVerdict::Kind::Fail;
  v.error = EngineError::transcription_failed(std::move(message));
  return v;
}

// `units` is a factor, not seconds: wait_with_countdown multiplies it by the client's wait unit.
ApiVerdict retry_after_verdict(std::string message, double units) {
  ApiVerdict v;
  v.kind = ApiVerdict::Kind::RetryAfter;
  v.message = std::move(message);
  v.wait_units = units;
  return v;
}

constexpr std::string_view kSignInRefused = "Orvek AI did not accept your sign-in or API key. Sign in again";
constexpr std::string_view kWalletEmpty =
    "the Orvek AI wallet has insufficient credit. Top it up, then try again";

}  // namespace

std::size_t running_request_threads() { return g_running_request_threads.load(); }

RequestOutcome RequestOutcome::answered(ApiResponse r) {
  RequestOutcome o;
  o.kind = Kind::Answered;
  o.response = std::move(r);
  return o;
}

RequestOutcome RequestOutcome::transport_failed(std::string text) {
  RequestOutcome o;
  o.kind = Kind::TransportFailed;
  o.error_text = std::move(text);
  return o;
}

// Relies on a default-constructed outcome having the abandoned kind.
RequestOutcome RequestOutcome::abandoned() { return RequestOutcome{}; }

RequestOutcome RequestOutcome::failed(EngineError e) {
  RequestOutcome o;
  o.kind = Kind::Failed;
  o.error = std::move(e);
  return o;
}

// Holds its own copy of the flag, so the check does not depend on the caller's variable staying in
// scope.
CancelCheck cancel_check(const CancelFlag& cancel) {
  return [cancel] { return flag_set(cancel); };
}

// Accepts a whole number of seconds, with optional blanks around it and one leading plus: " +30 "
// gives 30. The date form of the header, "1.5", "-1" and an empty value give nothing, and
// map_api_status then uses its default wait.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u <= 0x7E) || c == '\t')) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Digits alone can still be too large for 64 bits, which is why the result remains optional
  // here.
  return parse_u64(value);
}

std::chrono::nanoseconds scale_wait_unit(std::chrono::nanoseconds unit, double factor) {
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // in a zero wait.
  if (!(factor > 0.0)) return std::chrono::nanoseconds(0);
  const double ns = static_cast<double>(unit.count()) * factor;
  // Casting a double that is out of range to an integer is undefined, so the product goes through
  // saturate_i64 instead of a plain cast.
  return std::chrono::nanoseconds(saturate_i64(ns));
}

// Attempts 0 to 5 give 1, 2, 4, 8, 16 and 30 units, the last being 32 cut to 30; later attempts
// stay at 30. Limiting the exponent first also matters, since shifting by 64 or more is undefined.
double retry_backoff_units(std::uint64_t attempt) {
  const std::uint64_t power = std::uint64_t{1} << std::min<std::uint64_t>(attempt, 5);
  return static_cast<double>(std::min<std::uint64_t>(power, 30));
}

// Runs on the request thread. Failing to build or send the request is a transport failure; an HTTP
// error status is still an answer, to be judged later by map_api_status.
RequestOutcome request_thread_body(const http::Client& http, const http::Request& request) {
  if (request.build_error) return RequestOutcome::transport_failed(*request.build_error);
  auto sent = http.send(request);
  if (!sent) return RequestOutcome::transport_failed(sent.error().message);
  const http::Response& answer = *sent;
  ApiResponse response;
  response.status = answer.status;
  if (const std::string* retry_after = answer.header("retry-after")) {
    response.retry_after = parse_retry_after(*retry_after);
  }
  // An empty body is not treated as unreadable: the parsed body simply keeps its default value.
  if (!answer.body_error && !answer.body.empty()) {
    auto body = json::parse(answer.body);
    if (body) response.body = std::move(*body);
    else response.body_unreadable = true;
  }
  // The status arrived even though the body broke off, so this remains an answer. The partial text
  // is not parsed.
  if (answer.body_error) response.body_unreadable = true;
  return RequestOutcome::answered(std::move(response));
}

RequestOutcome run_request_thread(const CloudClient& client, http::Request request,
                                  const CancelCheck& cancelled) {
  auto authed = authenticate_request(std::move(request), client);
  if (!authed) {
    // Nothing is sent; the status table turns this into the sign-in failure.
    json::Value::Object error;
    error.push_back(json::Member{"code", json::Value::string("UNAUTHORIZED")});
    error.push_back(json::Member{"message", json::Value::string(authed.error().display())});
    json::Value::Object body;
    body.push_back(json::Member{"error", json::Value::object(std::move(error))});
    ApiResponse substitute;
    // With 401, map_api_status gives a Fail verdict and send_with_retry hands this response back,
    // where parse_api_error can find the sign-in text under error.message.
    substitute.status = 401;
    substitute.body = json::Value::object(std::move(body));
    return RequestOutcome::answered(std::move(substitute));
  }
  return run_authenticated_request_thread(client, std::move(*authed), cancelled);
}

// Blocks until there is an outcome, the thread's state is gone, or a cancel is seen. There is no
// overall time limit here. After a cancel the request runs on, and its late outcome goes into a
// channel nobody reads.
RequestOutcome run_authenticated_request_thread(const CloudClient& client, http::Request request,
                                                const CancelCheck& cancelled) {
  auto channel = std::make_shared<Channel>();
  auto state = std::make_shared<RequestThreadState>(
      channel, client.http(), std::make_shared<const http::Request>(std::move(request)),
      client.thread_body_for_tests());
  // Moving the state into the closure leaves this function with the channel alone. The state
  // therefore dies with the closure, and its destructor reports sender_gone; a reference kept here
  // would prevent that and leave the loop below waiting.
  auto started = start_thread(
      [state = std::move(state)] {
        state->post(state->body ? state->body(*state->http, *state->request)
                                : request_thread_body(*state->http, *state->request));
      },
      ThreadOptions{.detached = true});
  if (!started) {
    return RequestOutcome::failed(
        EngineError::transcription_failed("the request could not be sent: " + started.error()));
  }

  std::unique_lock lock(channel->mutex);
  for (;;) {
    // Must be looked at before sender_gone: after a normal run both may already be set when the
    // caller gets the lock.
    if (channel->result) return std::move(*channel->result);
    if (channel->sender_gone) {
      lock.unlock();
      if (cancelled && cancelled()) return RequestOutcome::abandoned();
      // Not a cancel the user asked for: say so instead of stopping quietly.
      return RequestOutcome::failed(
          EngineError::transcription_failed("the request ended without an answer"));
    }
    const bool woke = channel->changed.wait_for(
        lock, kRequestWaitStep, [&] { return channel->result.has_value() || channel->sender_gone; });
    // Timed out with nothing posted. The lock is dropped while the callback runs so that the
    // request thread can post meanwhile. Such a post is not lost: without a cancel the loop checks
    // the result again before waiting.
    if (!woke) {
      lock.unlock();
      const bool stop = cancelled && cancelled();
      lock.lock();
      if (stop) return RequestOutcome::abandoned();
    }
  }
}

// `count` is in wait units and the deadline is fixed once at the start, so slow progress callbacks
// do not stretch the wait. A cancel is noticed about every quarter unit.
Status<EngineError> wait_with_countdown(const CloudClient& client, const ProgressContext& context,
                                        double fraction, std::string_view message, double count) {
  const auto unit = client.wait_unit();
  auto now = Clock::now();
  const auto deadline = now + scale_wait_unit(unit, count);
  // Checked before the deadline, so a cancel wins even when the wait is zero.
  if (flag_set(context.cancel)) return fail(EngineError::cancelled());
  // Never more than the count asked for, however the clock falls.
  const std::uint64_t most = saturate_u64(std::ceil(std::max(count, 0.0)));
  const auto quarter = scale_wait_unit(unit, 0.25);
  std::optional<std::uint64_t> shown;
  for (;;) {
    const auto left = std::max(deadline - now, Clock::duration::zero());
    if (left == Clock::duration::zero()) return Ok{};
    const double units_left =
        unit.count() > 0 ? static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()) /
                               static_cast<double>(unit.count())
                         : 0.0;
    // Adding one keeps the last stretch from showing 0: with 0.3 units left it says 1. At the
    // start of a wait of 5, the full 5.0 units would give 6, and the limit brings that back to 5.
    const std::uint64_t number = std::min(saturate_u64(units_left) + 1, std::max<std::uint64_t>(most, 1));
    // An empty `shown` differs from any number, so the first pass reports; after that a report
    // goes out only when the number changes.
    if (shown != number) {
      shown = number;
      if (context.progress) {
        Progress report;
        report.message = std::string(message) + " Trying again in ";
        append_uint(report.message, number);
        report.message += " s";
        report.progress = fraction;
        report.phase = JobPhase::Waiting;
        report.eta_seconds.reset();
        report.resumable = true;
        report.started = false;
        context.progress(report);
      }
    }
    // Sleeps no longer than what is left, so the quarter step does not carry the wait past its
    // deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(quarter, left));
    if (flag_set(context.cancel)) return fail(EngineError::cancelled());
    now = Clock::now();
  }
}

// Has no limit on attempts: it ends with a success, a Fail verdict, a cancel or a Failed outcome.
// An answer judged Fail comes back as a value, not as an error, so the caller must check the
// status.
EngineResult<ApiResponse> send_with_retry(const CloudClient& client, const ProgressContext& context,
                                          double fraction, const RequestBuilder& builder) {
  // Counts lost connections and Retry verdicts alone. A RetryAfter wait neither raises nor resets
  // it.
  std::uint64_t attempt = 0;
  const CancelCheck cancelled = cancel_check(context.cancel);
  for (;;) {
    if (flag_set(context.cancel)) return fail(EngineError::cancelled());
    // The request is moved into the thread, so a new one has to be built for each round.
    RequestOutcome outcome = run_request_thread(client, builder(client), cancelled);
    const double backoff = retry_backoff_units(attempt);
    switch (outcome.kind) {
      case RequestOutcome::Kind::Abandoned:
        return fail(EngineError::cancelled());
      case RequestOutcome::Kind::Failed:
        return fail(std::move(*outcome.error));
      case RequestOutcome::Kind::TransportFailed: {
        auto waited = wait_with_countdown(client, context, fraction, "No connection to Orvek AI.", backoff);
        if (!waited) return fail(std::move(waited).error());
        ++attempt;
        // Goes to the next round of the loop; a plain break would fall through to the status check
        // with no response to judge.
        continue;
      }
      case RequestOutcome::Kind::Answered:
        break;
    }
    // Returned even if the body could not be read; body_unreadable tells the caller so.
    if (http::is_success(outcome.response.status)) return std::move(outcome.response);
    ApiVerdict verdict = map_api_status(outcome.response);
    switch (verdict.kind) {
      case ApiVerdict::Kind::Retry: {
        auto waited = wait_with_countdown(client, context, fraction, verdict.message, backoff);
        if (!waited) return fail(std::move(waited).error());
        ++attempt;
        break;
      }
      case ApiVerdict::Kind::RetryAfter: {
        auto waited = wait_with_countdown(client, context, fraction, verdict.message, verdict.wait_units);
        if (!waited) return fail(std::move(waited).error());
        break;
      }
      case ApiVerdict::Kind::Fail:
        return std::move(outcome.response);
    }
  }
}

// Looks for error.message, then a top-level message, then settles for a text like "API error 503".
// An empty error.message gives that fallback at once, without looking at the top level.
std::string parse_api_error(const ApiResponse& response) {
  std::string fallback = "API error ";
  append_uint(fallback, response.status);
  if (const json::Value* error = member(response.body, "error")) {
    if (const std::string* message = string_member(*error, "message")) {
      return message->empty() ? fallback : *message;
    }
  }
  if (const std::string* message = string_member(response.body, "message")) {
    return message->empty() ? fallback : *message;
  }
  return fallback;
}

// Meant for unsuccessful answers; a 200 without a known code would come out as Fail. The order
// matters: 401, 402 and 403 are decided by status alone, then the service's code outranks the
// remaining statuses. A 503 with IN_PROGRESS and no retry-after thus waits 5 units instead of
// using the backoff.
ApiVerdict map_api_status(const ApiResponse& response) {
  const std::uint16_t status = response.status;
  const std::string code = service_code(response);
  if (status == 401 || status == 403) return fail_verdict(std::string(kSignInRefused));
  if (status == 402) return fail_verdict(std::string(kWalletEmpty));
  // Catches the same condition under another status, so that a 500 carrying this code is not
  // retried.
  if (code == "INSUFFICIENT_CREDITS") return fail_verdict(std::string(kWalletEmpty));
  if (code == "BILLING_PENDING") {
    return retry_after_verdict("Your previous transcription is still being billed.", 20.0);
  }
  if (code == "IN_PROGRESS") {
    return retry_after_verdict("Orvek AI is still working on it.", clamp_units(response.retry_after, 2, 15, 5));
  }
  if (status == 429) {
    // A retry-after of 120 waits 60 units, 1 waits 5, and none at all waits 15.
    return retry_after_verdict("Waiting: " + parse_api_error(response),
                               clamp_units(response.retry_after, 5, 60, 15));
  }
  // What is left below 500, such as 404, is final; 500 and above is retried with the growing
  // backoff.
  if (status < 500) return fail_verdict(parse_api_error(response));
  ApiVerdict v;
  v.kind = ApiVerdict::Kind::Retry;
  v.message = "Orvek AI is not answering.";
  return v;
}

http::Request build_get_request(const CloudClient&, std::string url) {
  return http::Request("GET", std::move(url));
}

}  // namespace orvek
