#pragma once
// Caption translation through the cloud translation API: cues are cut into
// small groups, up to four workers translate the groups (one paced request
// per group, several cues per request behind numbered marker lines) and the
// translated texts become new cues with the source timing and speakers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend/cloud.h"
#include "engine/cues.h"

namespace orvek {

// ---- limits ---------------------------------------------------------------------------

inline constexpr std::size_t kTranslateMaxChars = 5000;      // longer texts are never sent
inline constexpr std::size_t kTranslatePieceWords = 400;     // pieces of one over-long cue
inline constexpr std::uint64_t kTranslateMaxRetries = 8;     // after failures; 429 waits are free
inline constexpr std::size_t kTranslateWorkers = 4;
inline constexpr std::size_t kGroupMaxCues = 10;
inline constexpr std::size_t kGroupMaxChars = 900;
inline constexpr std::size_t kGroupSentenceCues = 4;         // a sentence end closes groups this big
inline constexpr double kGroupMaxPause = 1.5;                // seconds
inline constexpr std::chrono::nanoseconds kPacerMinInterval = std::chrono::milliseconds(250);
inline constexpr std::chrono::nanoseconds kPacerMaxInterval = std::chrono::seconds(20);

// ---- pacing ---------------------------------------------------------------------------

// Where the pacer reads the time and how it sleeps; tests run it on a virtual clock.
struct TranslateClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
TranslateClock real_translate_clock();

// Request pacing shared by every worker of one translation run. Two locks;
// whatever holds both takes the `not_before` lock first.
class TranslatePacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `not_before` starts at the clock's now. An incomplete clock means the real one.
  explicit TranslatePacer(std::chrono::nanoseconds interval = kPacerMinInterval,
                          TranslateClock clock = real_translate_clock());
  TranslatePacer(const TranslatePacer&) = delete;
  TranslatePacer& operator=(const TranslatePacer&) = delete;

  // The later of now and `not_before`; the next slot comes `interval` after it.
  TimePoint take_slot();
  // After a success: the interval shrinks by a tenth, never below 0.25 s.
  void ease();
  // Holds every request back until now + wait; the interval at least doubles, up to 20 s.
  void back_off(std::chrono::nanoseconds wait);

  TimePoint not_before() const;
  std::chrono::nanoseconds interval() const;
  const TranslateClock& clock() const { return clock_; }

 private:
  TranslateClock clock_;
  mutable std::mutex not_before_mutex_;
  TimePoint not_before_;
  mutable std::mutex interval_mutex_;
  std::chrono::nanoseconds interval_;
};

// The back-off of one failed or refused attempt: `pacer.back_off(wait)`.
void translate_pacer(TranslatePacer& pacer, std::chrono::nanoseconds wait);

// ---- one request ------------------------------------------------------------------------

struct TranslateOutcome {
  enum class Kind : std::uint8_t { Translated, TooLong, Failed };
  Kind kind = Kind::Failed;
  std::string text;                  // Translated: exactly as the service sent it
  std::optional<EngineError> error;  // Failed

  static TranslateOutcome translated(std::string text);
  static TranslateOutcome too_long();
  static TranslateOutcome failed(EngineError error);
};

// The run's stop flag (set once a group has failed) ends waits the way the
// cancel flag does; what the call then returns is dropped by the run, whose
// first stored error stands.
using StopFlag = const std::atomic<bool>*;

// One text through the translation API: paced slot, request thread, status
// table, back-off and retries. The codes are passed on unchecked.
TranslateOutcome translate_request(const CloudClient& client, std::string_view text,
                                   std::string_view source, std::string_view target,
                                   TranslatePacer& pacer, const CancelFlag& cancel,
                                   StopFlag stop = nullptr);

// ---- batches ------------------------------------------------------------------------------

// The cue's lines joined with one space.
std::string cue_text(const Cue& cue);

// "[1] text" lines joined with line feeds.
std::string batch_text(std::span<const Cue> cues);

// Exactly n markers numbered 1..n in text order, each followed by some text;
// otherwise none. Text before the first marker is dropped.
std::optional<std::vector<std::string>> split_by_markers(std::string_view answer, std::size_t n);

// The answer's words shared out in proportion to the cue texts' lengths,
// boundaries moved to nearby punctuation. Always one text per cue.
std::vector<std::string> split_by_proportion(std::string_view answer, std::span<const Cue> cues);

// Every marker "[digits]" removed; the rest kept byte for byte.
std::string strip_bracket_tags(std::string_view text);

// strip_bracket_tags, then the words joined with one space.
std::string clean_text_for_translation(std::string_view text);

// One translated text per cue, in order (a text may be empty). A batch that
// is too long is halved; a single over-long cue goes in 400-word pieces.
EngineResult<std::vector<std::string>> translate_batch(const CloudClient& client,
                                                       std::span<const Cue> cues,
                                                       std::string_view source,
                                                       std::string_view target,
                                                       TranslatePacer& pacer,
                                                       const CancelFlag& cancel,
                                                       StopFlag stop = nullptr);

// ---- whole caption lists --------------------------------------------------------------------

// Cue positions [first, end).
struct CueGroup {
  std::size_t first = 0;
  std::size_t end = 0;
  bool operator==(const CueGroup&) const = default;
};

// Groups end at a speaker change, a pause over 1.5 s, 10 cues, 900
// characters, or a sentence end once they hold 4 cues.
std::vector<CueGroup> group_cues(std::span<const Cue> cues);

// "am", "en", "ti" or "om".
bool is_translation_language(std::string_view code);

// (done, total) in cues; called on the workers, possibly at once and out of order.
using TranslateProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Translated cues with the source timing and speakers, lines wrapped at
// `max_line_chars`; cues whose translation is blank are left out.
EngineResult<std::vector<Cue>> translate_cues(const CloudClient& client, const std::vector<Cue>& cues,
                                              std::string_view source, std::string_view target,
                                              std::uint64_t max_line_chars,
                                              const TranslateProgress& progress,
                                              const CancelFlag& cancel);

}  // namespace orvek
