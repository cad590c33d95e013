#pragma once
// Caption records, caption-length presets and cue building.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "engine/engine_error.h"

namespace orvek {

struct Word {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  std::optional<std::uint32_t> speaker;

  bool operator==(const Word&) const = default;
};

struct Cue {
  double start = 0.0;
  double end = 0.0;
  std::vector<std::string> lines;
  std::vector<Word> words;
  std::optional<std::uint32_t> speaker;

  bool operator==(const Cue&) const = default;
};

// Defaults are the "standard" preset.
struct CueOptions {
  std::uint64_t max_line_chars = 42;
  std::uint64_t max_lines = 2;
  double min_duration = 0.83;
  double max_duration = 7.0;
  double pause = 0.5;
  double lead = 0.4;
  double tail = 0.6;
  double word_shift = 0.3;
  double gap = 0.04;

  bool operator==(const CueOptions&) const = default;
};

struct CaptionLengthPreset {
  std::string_view name;
  CueOptions options;
};

// Lead, tail, word shift and gap are the same in every preset (CueOptions' defaults).
inline constexpr CaptionLengthPreset CAPTION_LENGTH_PRESETS[] = {
    {.name = "short",
     .options = {.max_line_chars = 32, .max_lines = 1, .min_duration = 0.83, .max_duration = 3.0, .pause = 0.4}},
    {.name = "standard",
     .options = {.max_line_chars = 42, .max_lines = 2, .min_duration = 0.83, .max_duration = 7.0, .pause = 0.5}},
    {.name = "long",
     .options = {.max_line_chars = 52, .max_lines = 2, .min_duration = 0.83, .max_duration = 10.0, .pause = 1.0}},
};

// The three preset names give their preset (exact, case-sensitive); anything
// else gives `custom`. Raw timing zeroes lead, tail and word_shift.
CueOptions cue_options_for_length(std::string_view length, const CueOptions& custom,
                                  bool raw_timing);

// "CueOptions { max_line_chars: 42, ... }"
std::string debug_text(const CueOptions& options);

struct MediaItem {
  std::string path;
  double timeline_start = 0.0;
  double source_in = 0.0;
  std::optional<double> source_out;

  bool operator==(const MediaItem&) const = default;
};

// Greedy line breaker: counts Unicode scalar values, never splits a text, joins
// texts with one space.
std::vector<std::string> wrap_lines(const std::vector<std::string_view>& texts,
                                    std::uint64_t max_line_chars);
std::vector<std::string> wrap_lines(const std::vector<std::string>& texts,
                                    std::uint64_t max_line_chars);

// Same speaker throughout, duration within max_duration, wraps into max_lines.
// `words` must not be empty.
bool words_fit_one_cue(const CueOptions& options, const Word* words, std::size_t count);
inline bool words_fit_one_cue(const CueOptions& options, const std::vector<Word>& words) {
  return words_fit_one_cue(options, words.data(), words.size());
}

// Groups timed words into cues. Fails only on options out of range
// ("invalid caption options: {debug text}").
EngineResult<std::vector<Cue>> build_cues(const std::vector<Word>& words,
                                          const CueOptions& options);

}  // namespace orvek

// JSON forms: one declaration per record serves reading and writing.
template <>
struct orvek::json::RecordTraits<orvek::Word> {
  static constexpr std::string_view name = "Word";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields = std::make_tuple(
      field("text", &Word::text, kRequired), field("start", &Word::start, kRequired),
      field("end", &Word::end, kRequired), field("speaker", &Word::speaker, kOmitWhenAbsent));
};

template <>
struct orvek::json::RecordTraits<orvek::Cue> {
  static constexpr std::string_view name = "Cue";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields = std::make_tuple(
      field("start", &Cue::start, kRequired), field("end", &Cue::end, kRequired),
      field("lines", &Cue::lines, kRequired), field("words", &Cue::words, kRequired),
      field("speaker", &Cue::speaker, kOmitWhenAbsent));
};

template <>
struct orvek::json::RecordTraits<orvek::CueOptions> {
  static constexpr std::string_view name = "CueOptions";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields = std::make_tuple(
      field("max_line_chars", &CueOptions::max_line_chars),
      field("max_lines", &CueOptions::max_lines),
      field("min_duration", &CueOptions::min_duration),
      field("max_duration", &CueOptions::max_duration), field("pause", &CueOptions::pause),
      field("lead", &CueOptions::lead), field("tail", &CueOptions::tail),
      field("word_shift", &CueOptions::word_shift), field("gap", &CueOptions::gap));
};

template <>
struct orvek::json::RecordTraits<orvek::MediaItem> {
  static constexpr std::string_view name = "MediaItem";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields = std::make_tuple(
      field("path", &MediaItem::path, kRequired),
      field("timeline_start", &MediaItem::timeline_start),
      field("source_in", &MediaItem::source_in), field("source_out", &MediaItem::source_out));
};
