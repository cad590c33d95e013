/*
 * Translates a whole caption list on several worker threads. group_cues cuts the list into runs of
 * neighbouring cues, the workers claim groups by index from a shared RunState and store each
 * result in that group's slot, and once all are joined the slots are read in order to build the
 * new cues. The output order therefore does not depend on which worker finishes first. The first
 * error raises the stop flag, which ends the other workers, and the run returns that error instead
 * of a partial list.
 */
#include "engine/backend/translate/translate.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "base/thread.h"
#include "base/utf8.h"
#include "engine/backend/translate/translate_test_hooks.h"
#include "engine/backend/translate/words.h"

namespace orvek {
namespace {

// White space at the end is ignored, but a closing quote or bracket after the stop makes this
// false.
bool ends_sentence(std::string_view text) {
  static constexpr std::string_view kEnds[] = {".", "?", "!", "\u1362", "\u1367"};
  const std::string_view trimmed = trim_white_space(text);
  for (std::string_view end : kEnds) {
    if (trimmed.ends_with(end)) return true;
  }
  return false;
}

// Shared by the workers of one run; lives on the caller's stack until all are joined.
struct RunState {
  // The references and views point at the caller's data, which must stay in place until the
  // workers are joined.
  const CloudClient& client;
  std::span<const Cue> cues;
  const std::vector<CueGroup>& groups;
  std::string_view source;
  std::string_view target;
  const TranslateProgress& progress;
  const CancelFlag& cancel;
  TranslatePacer pacer;

  std::atomic<std::size_t> next_group{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};

  std::mutex error_mutex;
  std::optional<EngineError> error;

  // One per group. A mutex cannot be moved, hence the fixed array below and not a vector that
  // grows.
  struct Slot {
    std::mutex mutex;
    std::optional<std::vector<std::string>> texts;
  };
  std::unique_ptr<Slot[]> slots;

  RunState(const CloudClient& c, std::span<const Cue> cs, const std::vector<CueGroup>& gs,
           std::string_view src, std::string_view tgt, const TranslateProgress& p,
           const CancelFlag& cf, TranslateClock clock)
      : client(c), cues(cs), groups(gs), source(src), target(tgt), progress(p), cancel(cf),
        pacer(kPacerMinInterval, std::move(clock)), slots(std::make_unique<Slot[]>(gs.size())) {}

  // The first error stays; every later one is dropped.
  void fail_with(EngineError e) {
    {
      std::lock_guard lock(error_mutex);
      if (!error) error = std::move(e);
    }
    // Set after the error is stored: requests halted by this flag come back with an error of their
    // own, which must find the place already taken.
    stop.store(true);
  }
};

void translate_worker(RunState& run) {
  const std::uint64_t total = run.cues.size();
  for (;;) {
    // fetch_add gives each index to one worker only; an index past the end just ends that worker's
    // loop.
    const std::size_t i = run.next_group.fetch_add(1);
    if (i >= run.groups.size() || run.stop.load()) return;
    const CueGroup& group = run.groups[i];
    auto texts = translate_batch(run.client, run.cues.subspan(group.first, group.end - group.first),
                                 run.source, run.target, run.pacer, run.cancel, &run.stop);
    if (!texts) {
      run.fail_with(std::move(texts).error());
      return;
    }
    {
      std::lock_guard lock(run.slots[i].mutex);
      run.slots[i].texts = std::move(*texts);
    }
    const std::uint64_t count = group.end - group.first;
    // fetch_add returns the old value: with 12 cues done and a group of 5, this worker reports 17,
    // even if another adds its own count meanwhile.
    const std::uint64_t done = run.done.fetch_add(count) + count;
    if (run.progress) run.progress(done, total);
  }
}

// A worker that ends by an exception must still leave an error behind, or
// its group would be missing from the output.
void guarded_worker(RunState& run) {
  try {
    translate_worker(run);
  } catch (const std::exception& e) {
    run.fail_with(EngineError::transcription_failed(std::string("translation stopped: ") + e.what()));
  } catch (...) {
    run.fail_with(EngineError::transcription_failed("translation stopped: unknown failure"));
  }
}

// The text must hold at least one word, since the word count is a divisor. Each word gets an equal
// share of the cue and fills 90% of it: four words over 10 to 12 s get 0.5 s each, the first from
// 10.0 to 10.45 and the last from 11.5 to 11.95.
Cue translated_cue(const Cue& source, std::string_view text, std::uint64_t max_line_chars) {
  const std::vector<std::string_view> words = split_words(text);
  const double m = static_cast<double>(words.size());
  const double d = (source.end - source.start) / m;
  Cue cue;
  cue.start = source.start;
  cue.end = source.end;
  cue.speaker = source.speaker;
  for (std::size_t j = 0; j < words.size(); ++j) {
    const double jd = static_cast<double>(j);
    cue.words.push_back(Word{std::string(words[j]), source.start + jd * d,
                             source.start + (jd + 0.9) * d, source.speaker});
  }
  cue.lines = wrap_lines(words, max_line_chars);
  return cue;
}

}  // namespace

bool is_translation_language(std::string_view code) {
  return code == "am" || code == "en" || code == "ti" || code == "om";
}

std::vector<CueGroup> group_cues(std::span<const Cue> cues) {
  std::vector<CueGroup> groups;
  if (cues.empty()) return groups;
  CueGroup open{0, 1};
  std::size_t chars = scalar_count(cue_text(cues[0]));
  for (std::size_t i = 1; i < cues.size(); ++i) {
    const Cue& p = cues[i - 1];
    const Cue& c = cues[i];
    const std::size_t g = open.end - open.first;
    const std::size_t c_chars = scalar_count(cue_text(c));
    // Decides whether c opens a new group. An open group of 850 characters and a cue of 60 make
    // 910, over the 900 allowed, so that cue starts the next one. A cue over the limit by itself
    // ends up alone in its group. The sentence test looks at p, the last cue of the open group,
    // and only once the group holds four.
    const bool split = c.speaker != p.speaker || g >= kGroupMaxCues ||
                       c.start - p.end > kGroupMaxPause || chars + c_chars > kGroupMaxChars ||
                       (g >= kGroupSentenceCues && ends_sentence(cue_text(p)));
    if (split) {
      groups.push_back(open);
      open = CueGroup{i, i + 1};
      chars = c_chars;
    } else {
      open.end = i + 1;
      chars += c_chars;
    }
  }
  groups.push_back(open);
  return groups;
}

EngineResult<std::vector<Cue>> translate_cues_with_clock(const CloudClient& client,
                                                         const std::vector<Cue>& cues,
                                                         std::string_view source,
                                                         std::string_view target,
                                                         std::uint64_t max_line_chars,
                                                         const TranslateProgress& progress,
                                                         const CancelFlag& cancel,
                                                         TranslateClock clock) {
  if (!is_translation_language(source) || !is_translation_language(target) || source == target) {
    return fail(EngineError::message("cannot translate from " + std::string(source) + " to " +
                                     std::string(target)));
  }
  const std::vector<CueGroup> groups = group_cues(cues);
  if (groups.empty()) return std::vector<Cue>{};

  RunState run(client, cues, groups, source, target, progress, cancel, std::move(clock));
  {
    std::vector<Thread> workers;
    const std::size_t wanted = std::min(groups.size(), kTranslateWorkers);
    for (std::size_t k = 0; k < wanted; ++k) {
      auto started = start_thread([&run] { guarded_worker(run); });
      if (!started) break;  // fewer workers share the same groups
      workers.push_back(std::move(*started));
    }
    // If no thread could be started, the calling thread works through the groups itself.
    if (workers.empty()) guarded_worker(run);
    for (Thread& worker : workers) worker.join();
  }

  // From here on no locks are needed, because the joins have ended every worker.
  if (run.error) return fail(std::move(*run.error));
  std::vector<Cue> out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& texts = run.slots[i].texts;
    const std::size_t count = groups[i].end - groups[i].first;
    // Texts are matched to cues by position, so a missing slot or a wrong count fails the run.
    if (!texts || texts->size() != count) {
      return fail(EngineError::transcription_failed("a part of the translation went missing"));
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::string& text = (*texts)[k];
      // Also keeps translated_cue from dividing by zero words.
      if (is_blank(text)) continue;
      out.push_back(translated_cue(cues[groups[i].first + k], text, max_line_chars));
    }
  }
  return out;
}

EngineResult<std::vector<Cue>> translate_cues(const CloudClient& client, const std::vector<Cue>& cues,
                                              std::string_view source, std::string_view target,
                                              std::uint64_t max_line_chars,
                                              const TranslateProgress& progress,
                                              const CancelFlag& cancel) {
  return translate_cues_with_clock(client, cues, source, target, max_line_chars, progress, cancel,
                                   real_translate_clock());
}

}  // namespace orvek
