/*
 * Stands in for a translation service by prefixing each word with the target language, which keeps
 * lines and "[n]" markers recognizable in tests. A valid request is recorded, then answered by the
 * first matching scripted rule, the length limit or the generated translation, in that order, and
 * may be held back before it is sent. The request handler shares ownership of the mutex-guarded
 * state with the FakeTranslate object. A virtual clock, independent of the rest, moves time
 * forward only when code sleeps on it.
 */
#include "tests/fakes/fake_cloud_translate.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/json.h"
#include "base/utf8.h"

namespace orvek::testing {
namespace {

std::string json_string(std::string_view s) {
  std::string out;
  json::append_string_literal(out, s);
  return out;
}

// The pointer refers into `v` and is valid only as long as that value. Null covers a value that is
// not an object, a missing key and a member of another kind.
const std::string* string_member(const json::Value& v, std::string_view key) {
  if (v.kind() != json::Kind::Object) return nullptr;
  const json::Value* m = v.find(key);
  return m != nullptr && m->kind() == json::Kind::String ? &m->as_string() : nullptr;
}

// Length of a "[digits]" marker at the start of `line`, or 0.
std::size_t leading_marker(std::string_view line) {
  if (line.empty() || line[0] != '[') return 0;
  std::size_t i = 1;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Needs at least one digit and the closing bracket: "[12] hi" gives 4, while "[]" and "[12" give
  // 0.
  return i > 1 && i < line.size() && line[i] == ']' ? i + 1 : 0;
}

// Splits at Unicode white space and joins with single spaces, so runs shrink and outer space
// vanishes: "a  b" for "de" becomes "de:a de:b".
void tag_words(std::string& out, std::string_view text, std::string_view target) {
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    std::size_t start = i;
    std::size_t at = i;
    while (at < text.size()) {
      std::size_t next = at;
      // `next` looks ahead by one character; `at` follows only if that was not white space, so it
      // ends exactly at the word's end.
      if (is_white_space(next_scalar(text, next))) break;
      at = next;
    }
    if (at > start) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(target);
      out.push_back(':');
      out.append(text.substr(start, at - start));
    }
    i = at;
    if (i < text.size()) next_scalar(text, i);  // the white space itself
  }
}

// Replies are used from the front, and the last one stays for good.
struct Rule {
  std::string needle;
  std::deque<Reply> replies;
};

}  // namespace

struct FakeTranslate::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::chrono::milliseconds hold{0};
  std::optional<std::size_t> max_chars;
  Reply too_long = translate_error_reply(413, "", "text too long");
  std::string preamble;
  std::vector<Rule> rules;
  std::function<void(const TranslateCall&)> hook;
  std::vector<TranslateCall> calls;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;

  // Takes the lock twice, once to choose the answer and once to wait, with the hook between.
  // Credentials are checked for presence only, and requests refused with 401 or 400 are not
  // recorded.
  Reply answer(const RecordedRequest& request) {
    if (request.header("x-api-key") == nullptr && request.header("authorization") == nullptr) {
      return translate_error_reply(401, "UNAUTHORIZED", "no credentials");
    }
    const std::string* type = request.header("content-type");
    auto body = json::parse(request.body);
    const std::string* source = body ? string_member(*body, "source_language") : nullptr;
    const std::string* target = body ? string_member(*body, "target_language") : nullptr;
    const std::string* text = body ? string_member(*body, "text") : nullptr;
    if (type == nullptr || type->rfind("application/json", 0) != 0 || !source || !target || !text) {
      return translate_error_reply(400, "BAD_REQUEST", "expected a JSON translation request");
    }
    TranslateCall call{*source, *target, *text, request.body, request.arrived};

    std::function<void(const TranslateCall&)> on_call;
    std::optional<Reply> reply;
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      on_call = hook;
      // Rules are tried in the order they were added, and one without replies is passed over.
      for (Rule& rule : rules) {
        if (call.text.find(rule.needle) == std::string::npos || rule.replies.empty()) continue;
        reply = rule.replies.front();
        // With replies A and B, the first match gets A and every later one gets B.
        if (rule.replies.size() > 1) rule.replies.pop_front();
        break;
      }
      // Counts Unicode characters, not bytes, and applies only when no rule has answered.
      if (!reply && max_chars && scalar_count(call.text) > *max_chars) reply = too_long;
      if (!reply) {
        std::string translated = fake_translation(call.text, call.target_language);
        // The preamble is added only to text that starts with a marker or has a later line
        // beginning with "[".
        if (leading_marker(call.text) != 0 || call.text.find("\n[") != std::string::npos) {
          translated = preamble + translated;
        }
        reply = translation_reply(translated);
      }
      wait = hold;
      // Counted from here until the hold ends, so the maximum shows how many requests overlapped.
      ++in_flight;
      max_in_flight = std::max(max_in_flight, in_flight);
    }
    // Called without the lock, so the hook may use FakeTranslate's own methods without a deadlock.
    if (on_call) on_call(call);
    {
      std::unique_lock lock(mutex);
      // Waits for the hold time read above, but ends early when the destructor sets `stopping`. A
      // zero hold returns at once.
      changed.wait_for(lock, wait, [&] { return stopping; });
      --in_flight;
    }
    return std::move(*reply);
  }
};

// Works line by line and keeps the line breaks, a trailing one included. For "de", "[1] hello
// world\nbye" becomes "[1] de:hello de:world\nde:bye".
std::string fake_translation(std::string_view text, std::string_view target) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t eol = text.find('\n', start);
    std::string_view line = text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    // `start` is 0 only for the first line, so each further line gets its break here.
    if (start != 0) out.push_back('\n');
    const std::size_t marker = leading_marker(line);
    if (marker != 0) {
      out.append(line.substr(0, marker));
      out.push_back(' ');
      line.remove_prefix(marker);
    }
    tag_words(out, line, target);
    if (eol == std::string_view::npos) break;
    start = eol + 1;
  }
  return out;
}

Reply translation_reply(std::string_view translation) {
  return Reply::json(200, R"({"data":{"translation":)" + json_string(translation) + "}}");
}

// Empty parts are left out; with both empty the body is {"error":{}}.
Reply translate_error_reply(std::uint16_t status, std::string_view code, std::string_view message) {
  std::string error;
  if (!code.empty()) error += "\"code\":" + json_string(code);
  if (!message.empty()) error += std::string(error.empty() ? "" : ",") + "\"message\":" + json_string(message);
  return Reply::json(status, R"({"error":{)" + error + "}}");
}

Reply busy_reply(std::optional<std::string> retry_after) {
  Reply r = translate_error_reply(429, "RATE_LIMITED", "slow down");
  if (retry_after) r.with_header("Retry-After", *retry_after);
  return r;
}

// A success status with an HTML body, so the client meets the problem only when it reads the
// answer.
Reply garbled_reply() { return Reply::text(200, "<html>translation</html>", "text/html"); }

FakeTranslate::FakeTranslate(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  cloud.on("POST", kTranslatePath,
           [state = state_](const RecordedRequest& request) { return state->answer(request); });
}

// Cuts short answers still being held; their handlers keep the state alive until they return.
FakeTranslate::~FakeTranslate() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
}

void FakeTranslate::hold_answers(std::chrono::milliseconds hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold = hold;
}

// Without a reply, the refusal set earlier stays in use, at first a 413 with a message and no
// code.
void FakeTranslate::refuse_longer_than(std::size_t chars, std::optional<Reply> reply) {
  std::lock_guard lock(state_->mutex);
  state_->max_chars = chars;
  if (reply) state_->too_long = std::move(*reply);
}

void FakeTranslate::set_preamble(std::string preamble) {
  std::lock_guard lock(state_->mutex);
  state_->preamble = std::move(preamble);
}

void FakeTranslate::when_text_contains(std::string needle, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back(Rule{std::move(needle), std::deque<Reply>(replies.begin(), replies.end())});
}

void FakeTranslate::on_call(std::function<void(const TranslateCall&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

// Includes calls answered by a rule or refused for length.
std::vector<TranslateCall> FakeTranslate::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t FakeTranslate::call_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls.size();
}

std::size_t FakeTranslate::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

// Time starts one hour after the clock's zero point, so it differs from a default-made time_point.
struct VirtualClock::State {
  mutable std::mutex mutex;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::chrono::steady_clock::time_point now = start;
};

VirtualClock::VirtualClock() : state_(std::make_shared<State>()) {}

// Both functions share the state, so they work even after the VirtualClock is gone. Sleeping adds
// to the time and returns at once; zero or negative durations change nothing, so time never runs
// backwards.
TranslateClock VirtualClock::clock() const {
  return TranslateClock{[state = state_] {
                          std::lock_guard lock(state->mutex);
                          return state->now;
                        },
                        [state = state_](std::chrono::nanoseconds d) {
                          std::lock_guard lock(state->mutex);
                          if (d > std::chrono::nanoseconds::zero()) state->now += d;
                        }};
}

std::chrono::steady_clock::time_point VirtualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

// The sum of all positive sleeps so far.
std::chrono::nanoseconds VirtualClock::elapsed() const {
  std::lock_guard lock(state_->mutex);
  return state_->now - state_->start;
}

}  // namespace orvek::testing
