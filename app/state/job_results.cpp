/*
 * Turns the record of a finished job into compact JSON and back, and builds the path of its result
 * file. Before writing, serialize_done searches the cue and word times, translations included, for
 * a non-finite number and refuses the record if it finds one. Nothing here keeps state or opens a
 * file; callers do their own reading, writing and deleting with the text and path they get.
 */
#include "app/state/job_results.h"

#include <algorithm>
#include <cmath>

#include "app/state/job_list.h"

namespace orvek {
namespace {

std::string place(const std::string& where, std::size_t index, const char* what) {
  return where + "[" + std::to_string(index) + "]" + what;
}

// The first cue or word time that is not finite, as its place in the record
// ("translations.en[2].words[0].end"); empty when every time is finite. Texts
// are built only for a failure: this runs on every write.
std::string first_non_finite(const std::vector<Word>& words, const std::string& where) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!std::isfinite(words[i].start)) return place(where, i, ".start");
    if (!std::isfinite(words[i].end)) return place(where, i, ".end");
  }
  return {};
}

std::string first_non_finite(const std::vector<Cue>& cues, const std::string& where) {
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const Cue& cue = cues[i];
    if (!std::isfinite(cue.start)) return place(where, i, ".start");
    if (!std::isfinite(cue.end)) return place(where, i, ".end");
    // The words are tested without building the prefix text; only a failing cue is scanned a
    // second time, to name the exact word.
    const bool words_finite = std::all_of(cue.words.begin(), cue.words.end(), [](const Word& w) {
      return std::isfinite(w.start) && std::isfinite(w.end);
    });
    if (!words_finite) return first_non_finite(cue.words, place(where, i, ".words"));
  }
  return {};
}

// Searches cues, then words, then translations in key order, and stops at the first bad time, so
// an error names one place even when several are bad.
std::string first_non_finite(const Done& done) {
  std::string bad = first_non_finite(done.cues, "cues");
  if (bad.empty()) bad = first_non_finite(done.words, "words");
  for (auto it = done.translations.begin(); bad.empty() && it != done.translations.end(); ++it) {
    bad = first_non_finite(it->second, "translations." + it->first);
  }
  return bad;
}

}  // namespace

std::string default_language() { return "am"; }

Result<std::string, std::string> serialize_done(const Done& done) {
  const std::string bad = first_non_finite(done);
  if (!bad.empty()) {
    return fail("cannot write the captions of " + done.id + ": " + bad + " is not a finite number");
  }
  // The record is const, so the zero goes into a copy; a finite duration avoids that copy.
  if (!std::isfinite(done.audio_seconds)) {
    Done copy = done;
    copy.audio_seconds = 0.0;
    return json::to_compact(copy);
  }
  return json::to_compact(done);
}

Result<Done, json::Error> deserialize_done(std::string_view bytes) {
  return json::read_text<Done>(bytes);
}

Result<std::vector<Speaker>, json::Error> speakers_from_value(const json::Value& value) {
  return json::read<std::vector<Speaker>>(value);
}

// The id check keeps separators and dots out of the name, so the path stays directly inside
// results_dir: "job_1f" gives job_1f.json, while "job_../x" gives nothing.
std::optional<std::filesystem::path> result_path(const std::filesystem::path& results_dir,
                                                 std::string_view id) {
  if (!is_job_id(id)) return std::nullopt;
  std::string name(id);
  name += ".json";
  return results_dir / name;
}

}  // namespace orvek
