#pragma once
// Usage analytics: the install identity kept in analytics.json, the shared
// state, the bounded queue between the threads that record events and the
// one sender thread "analytics", the events themselves and the failure kinds.
// Nothing here waits for the network or fails visibly.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace orvek {

class EngineError;

// ---- names every caller uses ---------------------------------------------------

namespace analytics_event {
inline constexpr std::string_view kAppOpened = "app_opened";
inline constexpr std::string_view kIdentify = "$identify";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kOperationFailed = "operation_failed";
inline constexpr std::string_view kSettingChanged = "setting_changed";
inline constexpr std::string_view kSignInStarted = "sign_in_started";
inline constexpr std::string_view kSignInSucceeded = "sign_in_succeeded";
inline constexpr std::string_view kSignInCancelled = "sign_in_cancelled";
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kTranscriptionStarted = "transcription_started";
inline constexpr std::string_view kTranscriptionCompleted = "transcription_completed";
inline constexpr std::string_view kTranscriptionCancelled = "transcription_cancelled";
inline constexpr std::string_view kTranslationCompleted = "translation_completed";
inline constexpr std::string_view kTranslationCancelled = "translation_cancelled";
inline constexpr std::string_view kCaptionsExported = "captions_exported";
inline constexpr std::string_view kVideoExported = "video_exported";
inline constexpr std::string_view kIntegrationInstalled = "integration_installed";
}  // namespace analytics_event

// Names given to mark_feature_used and reported in "session_ended".
namespace analytics_feature {
inline constexpr std::string_view kSignIn = "sign_in";
inline constexpr std::string_view kCaptions = "captions";
inline constexpr std::string_view kExport = "export";
inline constexpr std::string_view kTranslation = "translation";
inline constexpr std::string_view kVideoExport = "video_export";
}  // namespace analytics_feature

// ---- analytics.json --------------------------------------------------------------

struct Saved {
  std::string install_id;
  std::optional<std::uint64_t> last_open;  // Unix seconds of the start before this one

  bool operator==(const Saved&) const = default;
};

// ---- the queue -------------------------------------------------------------------

// One event as sent: "event", "properties", "timestamp" (keys in byte order).
using EventEnvelope = std::map<std::string, json::Value>;

// An event as its caller handed it over: what must be read at the call (the
// time and the identity) and the properties as given. The sender thread
// filters them and builds the envelope, so the caller pays for one move.
struct CapturedEvent {
  std::string event;
  json::Value properties;
  std::string distinct_id;
  bool known_user = false;
  std::int64_t unix_time = 0;
};

// The envelope sent for `captured`: the filtered caller properties, the
// common ones, the distinct id and the time.
EventEnvelope build_envelope(CapturedEvent captured);

// A flush's one-shot reply channel: the sender sets it after its turn.
using FlushReply = std::shared_ptr<std::promise<void>>;

using AnalyticsMessage = std::variant<CapturedEvent, FlushReply>;

// First in, first out, with room for 500 messages. Offers never wait for the
// receiver: a full or closed queue drops the message.
//
// The messages live in a ring of 500 slots made once, so an offer allocates
// nothing: it claims a slot, moves the event in (the slot's texts keep the
// room the receiver left them) and publishes it. While the receiver is busy
// an offer takes no lock. The offer that finds the receiver asleep (its
// usual state between batches) takes the receiver's lock once, empty, so the
// wake cannot fall between the receiver's last look and its wait; so does
// an offer that finds the queue closed under it. The receiving side (the
// sender thread, take_all, close) holds that lock only to move messages out
// of the ring and give their slots room again, never across a send: an
// offer never waits for the network, but may wait for that (at most the
// taking of 500 slots).
class AnalyticsQueue {
 public:
  static constexpr std::size_t kCapacity = 500;

  AnalyticsQueue();
  AnalyticsQueue(const AnalyticsQueue&) = delete;
  AnalyticsQueue& operator=(const AnalyticsQueue&) = delete;

  bool try_offer(AnalyticsMessage message);
  // Claims a free slot and lets `fill` write its event in place (the slot
  // holds an event whose texts have room); false, without calling `fill`,
  // when the queue is full or closed.
  template <class Fill>
  bool try_offer_event(Fill&& fill);
  // Whether an offer now could succeed (not full, not closed).
  bool has_room() const;

  struct Received {
    std::optional<AnalyticsMessage> message;  // empty: the deadline passed, or closed
    bool closed = false;
  };
  // Waits for the next message until `deadline`.
  Received receive_until(std::chrono::steady_clock::time_point deadline);

  // Later offers fail and the receiver ends; what waits is dropped.
  void close();
  bool closed() const;
  // Everything queued, oldest first; the queue is left empty.
  std::deque<AnalyticsMessage> take_all();

 private:
  struct Slot {
    // Position + 1 once the message at `position` is published; position +
    // capacity once it was taken and the slot is free for the next lap.
    std::atomic<std::uint64_t> turn{0};
    AnalyticsMessage message;
    bool hole = false;  // its filling failed: the receiver skips it
  };

  // The slot claimed for the next position, or null when the queue is full.
  Slot* claim(std::uint64_t& position);
  void publish(Slot& slot, std::uint64_t position);
  // The oldest published message, or none. Under `mutex_`.
  std::optional<AnalyticsMessage> take_locked();
  void drop_all_locked();
  // Gives a taken slot's event texts their room back (the receiver's cost).
  static void refit(Slot& slot);

  std::vector<Slot> slots_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next position to claim
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next position to take (changed under mutex_)
  std::atomic<bool> closed_{false};
  std::atomic<bool> receiver_waiting_{false};
  mutable std::mutex mutex_;
  std::condition_variable ready_;
};

template <class Fill>
bool AnalyticsQueue::try_offer_event(Fill&& fill) {
  std::uint64_t position = 0;
  Slot* slot = claim(position);
  if (slot == nullptr) return false;
  bool filled = false;
  try {
    auto* event = std::get_if<CapturedEvent>(&slot->message);
    if (event == nullptr) event = &slot->message.emplace<CapturedEvent>();
    fill(*event);
    filled = true;
  } catch (...) {
    // A claimed slot is always published, or the receiver would wait on it for ever.
  }
  slot->hole = !filled;
  publish(*slot, position);
  return filled;
}

// ---- the shared state -------------------------------------------------------------

struct AnalyticsConfig;  // host, key and the seams tests replace

// One per process, shared by reference counting. The last holder's release
// closes the queue, which ends the sender thread.
class Analytics {
 public:
  Analytics(bool enabled, std::shared_ptr<AnalyticsQueue> queue, std::filesystem::path file_path,
            std::optional<std::uint64_t> last_open, std::string install_id,
            std::shared_ptr<const AnalyticsConfig> config);
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // The `share_usage` setting in force; read by every capture, from any thread.
  bool enabled() const { return enabled_.load(); }
  void set_enabled(bool on) { enabled_.store(on); }

  AnalyticsQueue& queue() const { return *queue_; }
  const std::filesystem::path& file_path() const { return file_path_; }
  // As read from analytics.json at start; never changes during the run.
  std::optional<std::uint64_t> last_open() const { return last_open_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  const AnalyticsConfig& config() const { return *config_; }

  struct Identity {
    std::string install_id;
    std::optional<std::string> user_id;
  };
  Identity identity() const;
  // The user id once known, else the install id; and whether it is the user's.
  std::pair<std::string, bool> distinct_id() const;
  // The same into `id`, whose room is reused; returns whether it is the user's.
  bool copy_distinct_id(std::string& id) const;
  // A new install id and no user id.
  void replace_install_id(std::string install_id);
  // Stores `user_id` and returns the install id, or nothing when it was already stored.
  std::optional<std::string> store_user_id(const std::string& user_id);

  void add_used_feature(std::string_view name);
  std::vector<std::string> used_features() const;  // sorted

  void count_failure() { failure_count_.fetch_add(1); }
  std::uint32_t failure_count() const { return failure_count_.load(); }

 private:
  std::atomic<bool> enabled_;
  std::shared_ptr<AnalyticsQueue> queue_;
  std::filesystem::path file_path_;
  std::optional<std::uint64_t> last_open_;
  std::chrono::steady_clock::time_point started_at_;
  std::shared_ptr<const AnalyticsConfig> config_;

  // Shared by the captures, which only copy the ids: threads that record
  // at once never wait for each other.
  mutable std::shared_mutex identity_mutex_;
  std::string install_id_;
  std::optional<std::string> user_id_;

  mutable std::mutex features_mutex_;
  std::set<std::string, std::less<>> used_features_;

  std::atomic<std::uint32_t> failure_count_{0};
};

// ---- the client ---------------------------------------------------------------------

// Reads or makes the install identity, starts the sender thread and writes
// analytics.json with the id and the start time. Never fails: without a
// usable host or thread, events are dropped silently.
std::shared_ptr<Analytics> start_analytics(const std::filesystem::path& data_folder, bool enabled);

// A random version 4 UUID in lower case, 36 characters.
std::string new_install_id();

// Writes analytics.json (compact, in place) with `install_id` and `last_open`
// = `now` (Unix seconds); failures are ignored.
void save_analytics_file(const Analytics& state, const std::string& install_id, std::uint64_t now);

// A new install id, no user id, the file rewritten. After a change of credentials.
void reset_analytics_identity(Analytics& state);

void mark_feature_used(Analytics& state, std::string_view name);

// The exit hook: on the final exit event, and only once the application state
// was handed over (`state` set), records "session_ended" and flushes with a
// wait of at most 2 s. Every other call does nothing.
void send_session_ended(Analytics* state, bool final_exit_event);

// Asks the sender to send what waits (one batch) and waits for its answer at
// most `wait`. False when the offer failed or no answer came in time.
bool flush_analytics(Analytics& state, std::chrono::milliseconds wait);

// ---- events -------------------------------------------------------------------------

// Offers the event with the time and distinct id of now; the sender thread
// builds its envelope (build_envelope). Properties that are not an object
// count as none. Does nothing while `enabled` is off or the queue is full.
void capture_event(Analytics& state, std::string_view event, json::Value&& properties);
// The same with a copy of `properties`, made only when the queue has room.
void capture_event(Analytics& state, std::string_view event, const json::Value& properties);

// "app_opened"; `credential` is "session", "api_key" or "none".
void track_app_opened(Analytics& state, bool signed_in, std::string_view credential);
// "$identify", only when the id is new.
void identify_user(Analytics& state, const std::string& user_id);
// Counts the failure (also while disabled) and records "operation_failed".
void track_operation_failed(Analytics& state, std::string_view feature, std::string_view stage,
                            std::string_view error_kind, bool expected);

// "<1h", "1-6h", ... "30d+", or "first" without an earlier start.
std::string_view hours_since_last_open(std::optional<std::uint64_t> last_open, std::int64_t now);
// "2026-03-01T09:05:07Z"; a time before 1970 gives its first second.
std::string utc_timestamp(std::int64_t unix_seconds);

enum class ErrorKind { Auth, Billing, Network, Busy, Backend };

struct ClassifiedError {
  ErrorKind kind = ErrorKind::Backend;
  bool expected = false;
  bool operator==(const ClassifiedError&) const = default;
};

std::string_view error_kind_name(ErrorKind kind);
ClassifiedError classify_error_kind(std::string_view message);

struct FailureKind {
  std::string_view error_kind;
  bool expected = false;
  bool operator==(const FailureKind&) const = default;
};
FailureKind engine_error_kind(const EngineError& error);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::Saved> {
  static constexpr std::string_view name = "Saved";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields = std::make_tuple(field("install_id", &Saved::install_id, kRequired),
                                                 field("last_open", &Saved::last_open));
};
