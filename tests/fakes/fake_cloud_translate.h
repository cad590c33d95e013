#pragma once
// The translation route of the fake cloud service, POST /api/v1/translate.
//
// Without a script it answers 200 {"data":{"translation": ...}} with a
// deterministic "translation": every word w becomes "{target}:{w}", and a
// marker "[k]" at the start of a line stays in front of its line. Tests can
// hold answers for a while (a meter records how many requests were in the
// handler at once), refuse texts above a length, put a preamble before the
// first marker, and script replies for requests whose text holds a needle.
//
// Requests without credentials get 401; bodies that are not a JSON object
// with the strings "source_language", "target_language" and "text" get 400.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend/translate/translate.h"
#include "tests/fakes/fake_cloud.h"

namespace orvek::testing {

inline constexpr std::string_view kTranslatePath = "/api/v1/translate";

struct TranslateCall {
  std::string source_language;
  std::string target_language;
  std::string text;
  std::string body;  // as sent
  std::chrono::steady_clock::time_point arrived;
};

// The fake's translation of `text` into `target`.
std::string fake_translation(std::string_view text, std::string_view target);

// 200 with "data"."translation".
Reply translation_reply(std::string_view translation);
// {"error":{"code":..., "message":...}}; an empty code or message is left out.
Reply translate_error_reply(std::uint16_t status, std::string_view code, std::string_view message);
// 429, with a "Retry-After" header when given.
Reply busy_reply(std::optional<std::string> retry_after);
// 200 whose body is not JSON.
Reply garbled_reply();

class FakeTranslate {
 public:
  // Registers the route on `cloud`, which must outlive every request.
  explicit FakeTranslate(FakeCloud& cloud);
  ~FakeTranslate();
  FakeTranslate(const FakeTranslate&) = delete;
  FakeTranslate& operator=(const FakeTranslate&) = delete;

  // Every answer of the handler waits this long first.
  void hold_answers(std::chrono::milliseconds hold);
  // Texts with more characters than this get `reply` (by default 413).
  void refuse_longer_than(std::size_t chars, std::optional<Reply> reply = std::nullopt);
  // Put before translations of texts that hold markers.
  void set_preamble(std::string preamble);
  // Requests whose text holds `needle` get these replies in order; the last
  // one repeats. Rules are tried in the order they were added.
  void when_text_contains(std::string needle, std::vector<Reply> replies);
  // Called for every well-formed request when it arrives.
  void on_call(std::function<void(const TranslateCall&)> hook);

  std::vector<TranslateCall> calls() const;
  std::size_t call_count() const;
  // Most requests inside the handler at one time.
  std::size_t max_in_flight() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A clock for the translation pacer that only moves when somebody sleeps on
// it: back-off and pacing waits of minutes pass at once. Thread-safe.
class VirtualClock {
 public:
  VirtualClock();
  // Shares this clock's time.
  TranslateClock clock() const;
  std::chrono::steady_clock::time_point now() const;
  // Virtual time since the clock was made.
  std::chrono::nanoseconds elapsed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvek::testing
