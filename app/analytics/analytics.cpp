/*
 * Records usage events and hands them to a detached sender thread through a bounded ring of
 * reusable slots. Starting loads the saved install id, sets up the queue with its sender and
 * rewrites the file. After that capture_event stamps each event with the identity and time of the
 * moment and puts it in a slot, or drops it when analytics is off or the ring is full or closed.
 * Offering claims a slot without a lock, while taking works under the queue's mutex. Filtering the
 * properties and adding the common ones wait until build_envelope, outside the capture.
 */
#include "app/analytics/analytics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <utility>

#include "app/analytics/analytics_test_hooks.h"
#include "app/analytics/sender.h"
#include "app/state/data_folder.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "base/version.h"
#include "engine/cues.h"
#include "platform/os_name.h"

#ifndef ORVEK_ANALYTICS_HOST
#error "ORVEK_ANALYTICS_HOST must be set by the build"
#endif
#ifndef ORVEK_ANALYTICS_KEY
#error "ORVEK_ANALYTICS_KEY must be set by the build"
#endif

namespace orvek {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kAppVersion = kVersion;
constexpr std::size_t kMaxKeptProperties = 40;
constexpr std::size_t kMaxTextChars = 300;
constexpr auto kExitWait = 2s;

// Keys that could carry what the user wrote, said or owns.
constexpr std::array<std::string_view, 25> kDroppedKeys = {
    "text",    "body",    "path",     "file",     "name",       "dest",        "reply",
    "query",   "token",   "phone",    "email",    "prompt",     "secret",      "content",
    "message", "caption", "api_key",  "captions", "password",   "file_name",   "transcript",
    "source_path", "access_token", "refresh_token", "authorization",
};

// Compares whole keys without regard to ASCII case: "Email" is dropped, "email_count" is not. Only
// the keys of the top level are tested, so filter_properties must let no array or object through.
bool is_dropped_key(std::string_view key) {
  for (std::string_view dropped : kDroppedKeys) {
    if (ascii_iequal(key, dropped)) return true;
  }
  return false;
}

// The caller's properties that may be sent, at most 40, by sorted key.
std::map<std::string, json::Value> filter_properties(json::Value&& properties) {
  std::map<std::string, json::Value> kept;
  if (properties.kind() != json::Kind::Object) return kept;
  std::vector<json::Member*> members;
  members.reserve(properties.members().size());
  for (json::Member& m : properties.members()) members.push_back(&m);
  // Sorting pointers leaves the members in place until they are moved out. The order is stable, so
  // of two members with the same key the first one in the caller's order that has a sendable value
  // is kept.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (json::Member* m : members) {
    if (kept.size() >= kMaxKeptProperties) break;
    if (kept.contains(m->key) || is_dropped_key(m->key)) continue;
    json::Value& v = m->value;
    switch (v.kind()) {
      case json::Kind::Bool:
      case json::Kind::Int:
      case json::Kind::UInt:
        kept.emplace(std::move(m->key), std::move(v));
        break;
      case json::Kind::Float:
        if (std::isfinite(v.as_double())) kept.emplace(std::move(m->key), std::move(v));
        break;
      case json::Kind::String:
        kept.emplace(std::move(m->key), json::Value::string(collapse_and_cut(v.as_string(), kMaxTextChars)));
        break;
      case json::Kind::Null:
      case json::Kind::Array:
      case json::Kind::Object:
        break;
    }
  }
  return kept;
}

json::Value object_of(std::map<std::string, json::Value>&& map) {
  json::Value::Object members;
  members.reserve(map.size());
  while (!map.empty()) {
    auto node = map.extract(map.begin());
    members.push_back({std::move(node.key()), std::move(node.mapped())});
  }
  return json::Value::object(std::move(members));
}

json::Value text(std::string_view s) { return json::Value::string(std::string(s)); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0 instead, so that a leap day is the last day of its year. Day 0
  // becomes 719468: era 4, doe 135080, yoe 369, so year 1969; doy 306 gives mp 10, day 1, month 1,
  // and the last line raises the year to 1970.
  z += 719468;
  // Division in C++ rounds toward zero; the shift by 146096 makes it round down for negative z, so
  // doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months with March as 0; March to July and August to December each span 153 days. 10
  // and 11 are January and February, which belong to the next calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void append_padded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

std::shared_ptr<AnalyticsConfig> config_from(AnalyticsTestHooks hooks, bool for_tests) {
  auto config = std::make_shared<AnalyticsConfig>();
  config->host = hooks.host ? *hooks.host : std::string(analytics_host());
  config->key = hooks.key ? *hooks.key : std::string(analytics_key());
  if (for_tests) config->http = std::move(hooks.http);
  config->unix_now = std::move(hooks.unix_now);
  // start_analytics passes empty hooks, so the defaults of AnalyticsTestHooks for the period and
  // the request limit are also the ones of the running program.
  config->period = hooks.period;
  config->request_limit = hooks.request_limit;
  return config;
}

std::shared_ptr<Analytics> start_with(const std::filesystem::path& data_folder, bool enabled,
                                      std::shared_ptr<const AnalyticsConfig> config) {
  const std::filesystem::path file = data_folder / kAnalyticsFileName;
  std::optional<Saved> saved;
  if (auto bytes = read_file(file); bytes.ok()) {
    if (auto read = json::read_text<Saved>(*bytes); read.ok()) saved = std::move(*read);
  }
  // new_install_id makes 36 characters, 32 hex digits and 4 hyphens; a saved id of another length
  // is replaced. Only the length is checked.
  std::string install_id =
      saved && saved->install_id.size() == 36 ? saved->install_id : new_install_id();
  const std::optional<std::uint64_t> last_open = saved ? saved->last_open : std::nullopt;

  auto queue = std::make_shared<AnalyticsQueue>();
  if (config->host.empty() || config->key.empty()) {
    // A build without the service: nothing is ever sent, and nothing waits for a sender.
    queue->close();
  } else {
    ThreadOptions options;
    options.name = "analytics";
    options.detached = true;
    // The thread is detached and may outlive the caller, so it holds its own references to the
    // queue and the configuration. If it cannot start, the queue is closed, and later offers fail
    // at once instead of filling a ring that nobody empties.
    auto started = start_thread(
        [queue, host = config->host, config] { run_analytics_sender(queue, host, config); }, options);
    if (!started.ok()) queue->close();
  }
  auto state = std::make_shared<Analytics>(enabled, queue, file, last_open, install_id, std::move(config));
  // last_open was taken from the file above; the save below replaces it with this start's time for
  // the next run.
  const std::int64_t now = state->config().now();
  save_analytics_file(*state, install_id, now < 0 ? 0 : static_cast<std::uint64_t>(now));
  return state;
}

}  // namespace

// ---- configuration ----------------------------------------------------------------

std::string_view analytics_host() { return ORVEK_ANALYTICS_HOST; }
std::string_view analytics_key() { return ORVEK_ANALYTICS_KEY; }

std::int64_t AnalyticsConfig::now() const {
  if (unix_now) return unix_now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- queue ------------------------------------------------------------------------

namespace {

// Room kept in a slot's texts: every event name, an install id and the
// user ids seen fit, so an offer copies into them without allocating.
constexpr std::size_t kSlotTextRoom = 64;

}  // namespace

AnalyticsQueue::AnalyticsQueue() : slots_(kCapacity) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // turn says whose move a slot is: equal to a position, the slot is free for it; position + 1,
    // it is filled; position + kCapacity, it is free for the next lap. With a capacity of 4,
    // position 5 uses slot 1, whose turn goes 5, 6, 9.
    slots_[i].turn.store(i, std::memory_order_relaxed);
    refit(slots_[i]);
  }
}

// Runs again after each take, since moving a message out can carry the strings' room away with it.
// The slot is left holding an empty CapturedEvent, whatever it held before.
void AnalyticsQueue::refit(Slot& slot) {
  CapturedEvent& event = slot.message.emplace<CapturedEvent>();
  try {
    event.event.reserve(kSlotTextRoom);
    event.distinct_id.reserve(kSlotTextRoom);
  } catch (const std::bad_alloc&) {
    // Without the room, the next offer into this slot allocates instead.
  }
}

// Reserves the next position for the calling thread without a lock. The slot then belongs to that
// thread and has to be published: take_locked stops at a claimed slot that is not, and every later
// message waits behind it.
AnalyticsQueue::Slot* AnalyticsQueue::claim(std::uint64_t& position) {
  if (closed_.load(std::memory_order_acquire)) return nullptr;
  position = head_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[position % kCapacity];
    const std::uint64_t turn = slot.turn.load(std::memory_order_acquire);
    if (turn == position) {
      // A failed exchange puts the current head into position, and the loop tries again with that
      // slot. Relaxed order is enough, because the slot's turn, not head_, orders access to its
      // contents.
      if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) return &slot;
    } else if (turn < position) {
      return nullptr;  // still holds the message of the lap before: full
    } else {
      position = head_.load(std::memory_order_relaxed);
    }
  }
}

void AnalyticsQueue::publish(Slot& slot, std::uint64_t position) {
  // The release pairs with the acquire load in take_locked, so a receiver that sees this turn also
  // sees the whole message.
  slot.turn.store(position + 1, std::memory_order_release);
  // Pairs with the receiver's fence: either it sees this message when it
  // looks again, or this side sees that it sleeps and wakes it; and with
  // close()'s: either the close drops this message, or this side sees the
  // close and drops it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The plain load spares the exchange while the receiver is busy; the exchange lets just one
  // publisher do the waking.
  if (receiver_waiting_.load(std::memory_order_relaxed) && receiver_waiting_.exchange(false)) {
    { std::lock_guard lock(mutex_); }  // the receiver is inside its wait, or has not checked yet
    ready_.notify_one();
  }
  if (closed_.load(std::memory_order_seq_cst)) {
    // Closed while this slot was being filled: drop what close() could not see.
    std::lock_guard lock(mutex_);
    drop_all_locked();
  }
}

// Call with mutex_ held: tail_ is advanced by a separate load and store, which is correct only
// with one taker at a time. Messages come out in the order of their positions, and a slot marked
// as a hole is recycled without yielding one.
std::optional<AnalyticsMessage> AnalyticsQueue::take_locked() {
  for (;;) {
    const std::uint64_t position = tail_.load(std::memory_order_relaxed);
    Slot& slot = slots_[position % kCapacity];
    if (slot.turn.load(std::memory_order_acquire) != position + 1) return std::nullopt;
    std::optional<AnalyticsMessage> message;
    if (!slot.hole) message.emplace(std::move(slot.message));
    slot.hole = false;
    // Must come before the turn is released below, because from then on an offering thread may
    // claim and write the slot.
    refit(slot);
    tail_.store(position + 1, std::memory_order_relaxed);
    slot.turn.store(position + kCapacity, std::memory_order_release);
    if (message) return message;
  }
}

// A dropped flush request destroys its promise, which wakes the waiting flush_analytics and makes
// it return false.
void AnalyticsQueue::drop_all_locked() {
  while (take_locked()) {
  }
}

bool AnalyticsQueue::try_offer(AnalyticsMessage message) {
  std::uint64_t position = 0;
  Slot* slot = claim(position);
  if (slot == nullptr) return false;
  slot->message = std::move(message);
  publish(*slot, position);
  return true;
}

// An estimate from two separate loads; either value may move right after. It only saves a useless
// copy, and claim still decides. With head 10, tail 6 and a capacity of 4, there is no room.
bool AnalyticsQueue::has_room() const {
  if (closed_.load(std::memory_order_acquire)) return false;
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  return head < tail + kCapacity;
}

// Gives a message, or closed, or neither once the deadline has passed. After a close the messages
// still queued are dropped, not delivered.
AnalyticsQueue::Received AnalyticsQueue::receive_until(SteadyClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Received got;
    if (closed_.load(std::memory_order_acquire)) {
      drop_all_locked();
      got.closed = true;
      return got;
    }
    if ((got.message = take_locked())) return got;
    receiver_waiting_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A message published before the flag was set wakes nobody, so the ring has to be looked at
    // again before sleeping.
    if ((got.message = take_locked())) {
      receiver_waiting_.store(false, std::memory_order_relaxed);
      return got;
    }
    // A publisher wakes the receiver by clearing the flag, so a cleared flag, not the
    // notification, is the sign to go on; a spurious wake-up goes back to sleep.
    const bool woken = ready_.wait_until(lock, deadline, [&] {
      return !receiver_waiting_.load(std::memory_order_relaxed) || closed_.load(std::memory_order_acquire);
    });
    receiver_waiting_.store(false, std::memory_order_relaxed);
    if (!woken) {
      got.message = take_locked();
      return got;
    }
  }
}

void AnalyticsQueue::close() {
  closed_.store(true, std::memory_order_seq_cst);
  // Pairs with the fence in publish(): a store followed by loads of other
  // atomics needs a full fence on both sides, or the close could miss a
  // slot published meanwhile while that publisher misses the close, and one
  // message would stay in a closed ring. With both, one sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  {
    // Passing through the mutex also keeps the notification from being lost: a receiver has either
    // yet to test closed_ or is already waiting when notify_all runs.
    std::lock_guard lock(mutex_);
    drop_all_locked();
  }
  ready_.notify_all();
}

bool AnalyticsQueue::closed() const { return closed_.load(std::memory_order_acquire); }

std::deque<AnalyticsMessage> AnalyticsQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::deque<AnalyticsMessage> out;
  while (auto message = take_locked()) out.push_back(std::move(*message));
  return out;
}

// ---- state ------------------------------------------------------------------------

Analytics::Analytics(bool enabled, std::shared_ptr<AnalyticsQueue> queue, std::filesystem::path file_path,
                     std::optional<std::uint64_t> last_open, std::string install_id,
                     std::shared_ptr<const AnalyticsConfig> config)
    : enabled_(enabled),
      queue_(std::move(queue)),
      file_path_(std::move(file_path)),
      last_open_(last_open),
      started_at_(SteadyClock::now()),
      config_(std::move(config)),
      install_id_(std::move(install_id)) {}

// The sender keeps the queue alive through its own reference; the close is what ends its waiting.
Analytics::~Analytics() { queue_->close(); }

Analytics::Identity Analytics::identity() const {
  std::shared_lock lock(identity_mutex_);
  return Identity{install_id_, user_id_};
}

std::pair<std::string, bool> Analytics::distinct_id() const {
  std::shared_lock lock(identity_mutex_);
  return user_id_ ? std::pair{*user_id_, true} : std::pair{install_id_, false};
}

bool Analytics::copy_distinct_id(std::string& id) const {
  std::shared_lock lock(identity_mutex_);
  id.assign(user_id_ ? *user_id_ : install_id_);
  return user_id_.has_value();
}

// Forgets the user too, so the next identify_user counts as a new one, even for the same user.
void Analytics::replace_install_id(std::string install_id) {
  std::unique_lock lock(identity_mutex_);
  install_id_ = std::move(install_id);
  user_id_.reset();
}

// Compares and stores under one exclusive lock, so when two threads report the same new user only
// one gets the install id back, and identify_user sends a single event.
std::optional<std::string> Analytics::store_user_id(const std::string& user_id) {
  std::unique_lock lock(identity_mutex_);
  if (user_id_ == user_id) return std::nullopt;
  user_id_ = user_id;
  return install_id_;
}

void Analytics::add_used_feature(std::string_view name) {
  std::lock_guard lock(features_mutex_);
  if (!used_features_.contains(name)) used_features_.emplace(name);
}

std::vector<std::string> Analytics::used_features() const {
  std::lock_guard lock(features_mutex_);
  return {used_features_.begin(), used_features_.end()};
}

// ---- identity and file ---------------------------------------------------------

std::string new_install_id() {
  std::array<std::uint8_t, 16> b{};
  if (auto bytes = random_bytes(b.size()); bytes.ok() && bytes->size() == b.size()) {
    std::copy(bytes->begin(), bytes->end(), b.begin());
  } else {
    bool filled = false;
    try {
      std::random_device device;
      for (std::size_t i = 0; i < b.size(); i += 4) {
        const std::uint32_t word = device();
        std::memcpy(b.data() + i, &word, 4);
      }
      filled = true;
    } catch (...) {
    }
    if (!filled) {
      // Last resort when the system has no random source at all.
      std::mt19937_64 gen(static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count()) ^
                          static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
      for (std::size_t i = 0; i < b.size(); i += 8) {
        const std::uint64_t word = gen();
        std::memcpy(b.data() + i, &word, 8);
      }
    }
  }
  // Sets the version 4 and variant bits of a random UUID: a byte of F7 becomes 47 here, and one of
  // C5 becomes 85 on the next line. The other 122 bits are left as they were drawn.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = hex_lower(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// The whole file is written again each time. A failed write is not reported; the id then holds for
// this run, and the next start goes by what the file still has.
void save_analytics_file(const Analytics& state, const std::string& install_id, std::uint64_t now) {
  const std::string content = json::to_compact(Saved{install_id, now});
  // In place; a link, a second name, a FIFO or a folder at the name is
  // refused (ignored as any failed write) rather than written through.
  if (data_folder_lost()) return;
  (void)write_own_file_in_place(state.file_path(), content);
}

std::shared_ptr<Analytics> start_analytics(const std::filesystem::path& data_folder, bool enabled) {
  return start_with(data_folder, enabled, config_from({}, false));
}

std::shared_ptr<Analytics> start_analytics_for_tests(const std::filesystem::path& data_folder, bool enabled,
                                                     AnalyticsTestHooks hooks) {
  return start_with(data_folder, enabled, config_from(std::move(hooks), true));
}

std::shared_ptr<Analytics> analytics_without_sender(bool enabled, AnalyticsTestHooks hooks) {
  // No thread takes from this queue: events stay until take_queued collects them, and
  // flush_analytics waits its whole time and returns false.
  return std::make_shared<Analytics>(enabled, std::make_shared<AnalyticsQueue>(), std::filesystem::path(),
                                     std::nullopt, new_install_id(), config_from(std::move(hooks), true));
}

void reset_analytics_identity(Analytics& state) {
  std::string id = new_install_id();
  // Events already queued keep the old identity, since it was copied into them at capture.
  state.replace_install_id(id);
  const std::int64_t now = state.config().now();
  save_analytics_file(state, id, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

void mark_feature_used(Analytics& state, std::string_view name) { state.add_used_feature(name); }

bool flush_analytics(Analytics& state, std::chrono::milliseconds wait) {
  const auto deadline = SteadyClock::now() + wait;
  auto reply = std::make_shared<std::promise<void>>();
  std::future<void> answered = reply->get_future();
  // The request queues behind the events offered before it, so a receiver reaches it only after
  // taking them. A full or closed queue refuses it, and no waiting is done.
  if (!state.queue().try_offer(AnalyticsMessage(std::move(reply)))) return false;
  if (answered.wait_until(deadline) != std::future_status::ready) return false;
  try {
    answered.get();  // a sender that ended drops the reply unanswered
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

// Nothing is sent for a null state or when this is not the final exit. The event is queued first
// and the flush waits behind it, for at most kExitWait.
void send_session_ended(Analytics* state, bool final_exit_event) {
  if (state == nullptr || !final_exit_event) return;
  const auto since = SteadyClock::now() - state->started_at();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const std::vector<std::string> features = state->used_features();
  std::string joined;
  for (const std::string& f : features) {
    if (!joined.empty()) joined.push_back(',');
    joined += f;
  }
  json::Value::Object props;
  props.push_back({"duration_s", json::Value::unsigned_integer(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds))});
  props.push_back({"features_used", json::Value::string(std::move(joined))});
  props.push_back({"feature_count", json::Value::unsigned_integer(features.size())});
  props.push_back({"failures", json::Value::unsigned_integer(state->failure_count())});
  props.push_back({"ended_by", text("quit")});
  props.push_back({"part", json::Value::unsigned_integer(1)});
  capture_event(*state, analytics_event::kSessionEnded, json::Value::object(std::move(props)));
  (void)flush_analytics(*state, kExitWait);
}

// ---- events ---------------------------------------------------------------------

std::string utc_timestamp(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  // A rest of 80000 seconds gives 22 hours, 1333 % 60 = 13 minutes and 20 seconds, written as
  // 22:13:20.
  const std::int64_t rest = unix_seconds % 86400;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(days, y, m, d);
  std::string out;
  out.reserve(20);
  append_padded(out, y, 4);
  out.push_back('-');
  append_padded(out, m, 2);
  out.push_back('-');
  append_padded(out, d, 2);
  out.push_back('T');
  append_padded(out, rest / 3600, 2);
  out.push_back(':');
  append_padded(out, rest / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, rest % 60, 2);
  out.push_back('Z');
  return out;
}

EventEnvelope build_envelope(CapturedEvent captured) {
  std::map<std::string, json::Value> props = filter_properties(std::move(captured.properties));
  // Set after the filter and over it: a caller's property with one of these names is replaced, and
  // these seven come on top of the 40 allowed.
  props["$lib"] = text("orvek-lumetra-desktop");
  props["$lib_version"] = text(kAppVersion);
  props["app_version"] = text(kAppVersion);
  props["platform"] = text(platform::os_name());
  props["environment"] = text("production");
  props["$process_person_profile"] = json::Value::boolean(captured.known_user);
  props["distinct_id"] = json::Value::string(std::move(captured.distinct_id));
  EventEnvelope envelope;
  envelope.emplace("event", json::Value::string(std::move(captured.event)));
  envelope.emplace("properties", object_of(std::move(props)));
  envelope.emplace("timestamp", json::Value::string(utc_timestamp(captured.unix_time)));
  return envelope;
}

namespace {

// The caller's share: the time and identity of now written into a slot of
// the queue, with the properties moved in; nothing is allocated here.
void offer_event(Analytics& state, std::string_view event, json::Value&& properties) {
  (void)state.queue().try_offer_event([&](CapturedEvent& captured) {
    captured.event.assign(event);
    captured.properties = std::move(properties);
    captured.known_user = state.copy_distinct_id(captured.distinct_id);
    captured.unix_time = state.config().now();
  });
}

}  // namespace

void capture_event(Analytics& state, std::string_view event, json::Value&& properties) {
  if (!state.enabled()) return;
  offer_event(state, event, std::move(properties));
}

void capture_event(Analytics& state, std::string_view event, const json::Value& properties) {
  // The copy is made only when it can be queued; anything but an object counts as none.
  if (!state.enabled() || !state.queue().has_room()) return;
  offer_event(state, event, properties.kind() == json::Kind::Object ? json::Value(properties) : json::Value());
}

std::string_view hours_since_last_open(std::optional<std::uint64_t> last_open, std::int64_t now) {
  if (!last_open) return "first";
  std::uint64_t s = 0;
  // A clock set back before the last opening counts as no time passed; unsigned subtraction would
  // otherwise wrap to "30d+".
  if (now >= 0 && static_cast<std::uint64_t>(now) >= *last_open) s = static_cast<std::uint64_t>(now) - *last_open;
  // Each bound belongs to the next group: 3600 seconds is "1-6h", and 90000 is "1-3d".
  if (s < 3600) return "<1h";
  if (s < 21600) return "1-6h";
  if (s < 86400) return "6-24h";
  if (s < 259200) return "1-3d";
  if (s < 604800) return "3-7d";
  if (s < 2592000) return "7-30d";
  return "30d+";
}

void track_app_opened(Analytics& state, bool signed_in, std::string_view credential) {
  json::Value::Object props;
  props.push_back({"launch", text("cold")});
  props.push_back({"entry_point", text("icon")});
  props.push_back({"hours_since_last_open", text(hours_since_last_open(state.last_open(), state.config().now()))});
  props.push_back({"signed_in", json::Value::boolean(signed_in)});
  props.push_back({"credential", text(credential)});
  capture_event(state, analytics_event::kAppOpened, json::Value::object(std::move(props)));
}

void identify_user(Analytics& state, const std::string& user_id) {
  auto install_id = state.store_user_id(user_id);
  if (!install_id) return;
  json::Value::Object props;
  // The event itself already goes out under the user id, which store_user_id has put in force;
  // this property carries the install id, so the two can be joined.
  props.push_back({"$anon_distinct_id", json::Value::string(std::move(*install_id))});
  capture_event(state, analytics_event::kIdentify, json::Value::object(std::move(props)));
}

void track_operation_failed(Analytics& state, std::string_view feature, std::string_view stage,
                            std::string_view error_kind, bool expected) {
  // Counted first, whether or not the event below is recorded; send_session_ended reports the
  // total.
  state.count_failure();
  json::Value::Object props;
  props.push_back({"feature", text(feature)});
  props.push_back({"stage", text(stage)});
  props.push_back({"error_kind", text(error_kind)});
  props.push_back({"expected", json::Value::boolean(expected)});
  capture_event(state, analytics_event::kOperationFailed, json::Value::object(std::move(props)));
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Auth: return "auth";
    case ErrorKind::Billing: return "billing";
    case ErrorKind::Network: return "network";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::Backend: return "backend";
  }
  return "backend";
}

// Looks for known pieces of text in the lowercased message, group by group; the first group with a
// match wins. "Connection lost, sign in again" is Auth, although it also names a connection.
// Without a match it is Backend and not expected.
ClassifiedError classify_error_kind(std::string_view message) {
  struct Group {
    ErrorKind kind;
    std::array<std::string_view, 5> pieces;
  };
  static constexpr Group kGroups[] = {
      {ErrorKind::Auth, {"sign-in", "signed out", "api key", "sign in", ""}},
      {ErrorKind::Billing, {"wallet", "balance", "top up", "insufficient", ""}},
      {ErrorKind::Network, {"reach", "connection", "network", "timed out", "offline"}},
      {ErrorKind::Busy, {"busy", "capacity", "try again later", "", ""}},
  };
  const std::string lower = ascii_lower(message);
  for (const Group& group : kGroups) {
    for (std::string_view piece : group.pieces) {
      // An empty piece has to be skipped: empty text is found in any message and would pull
      // everything into its group.
      if (!piece.empty() && lower.find(piece) != std::string::npos) return {group.kind, true};
    }
  }
  return {ErrorKind::Backend, false};
}

FailureKind engine_error_kind(const EngineError& error) {
  switch (error.kind()) {
    case EngineError::Kind::CannotOpen: return {"open", true};
    case EngineError::Kind::UnreadableAudio: return {"decode", true};
    case EngineError::Kind::NoAudioTrack: return {"no_audio", true};
    case EngineError::Kind::TranscriptionFailed: {
      const ClassifiedError c = classify_error_kind(error.detail());
      return {error_kind_name(c.kind), c.expected};
    }
    case EngineError::Kind::Cancelled: return {"cancelled", true};
    case EngineError::Kind::LongFileJobsUnavailable: return {"jobs_unavailable", false};
    case EngineError::Kind::Message: return {"invalid", false};
  }
  return {"invalid", false};
}

// ---- test views -------------------------------------------------------------------

const std::vector<std::string>& common_property_names() {
  // Has to match the names that build_envelope sets, because take_queued uses this list to strip
  // them again.
  static const std::vector<std::string> names = {"$lib",        "$lib_version", "app_version",
                                                 "platform",    "environment",  "$process_person_profile",
                                                 "distinct_id"};
  return names;
}

std::vector<EventEnvelope> take_queued_envelopes(Analytics& state) {
  std::vector<EventEnvelope> out;
  for (AnalyticsMessage& m : state.queue().take_all()) {
    // A flush request taken here is dropped unanswered, so its flush_analytics returns false.
    if (auto* e = std::get_if<CapturedEvent>(&m)) out.push_back(build_envelope(std::move(*e)));
  }
  return out;
}

std::vector<AnalyticsEvent> take_queued(Analytics& state) {
  std::vector<AnalyticsEvent> out;
  for (EventEnvelope& e : take_queued_envelopes(state)) {
    json::Value::Object caller;
    for (const json::Member& m : e["properties"].members()) {
      const auto& common = common_property_names();
      if (std::find(common.begin(), common.end(), m.key) == common.end()) caller.push_back(m);
    }
    out.push_back({e["event"].as_string(), json::Value::object(std::move(caller))});
  }
  return out;
}

}  // namespace orvek
