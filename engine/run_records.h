#pragma once
// The records of a run: where each input sits in the joined audio, and the
// resumable state of a long run with the saved cloud job of each part, with
// their JSON forms in the run-state file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "engine/cues.h"

namespace orvek {

// One input's place in the joined audio of a run, in seconds.
struct Segment {
  double at = 0.0;        // first sample in the joined audio
  double len = 0.0;       // decoded length
  double timeline = 0.0;  // the input's timeline_start

  bool operator==(const Segment&) const = default;
};

// The decoded audio of all inputs of a run: 16 kHz mono, 0.5 s of zeros
// between consecutive inputs.
struct JoinedAudio {
  std::vector<float> samples;
  std::vector<Segment> segments;

  bool operator==(const JoinedAudio&) const = default;
};

// Saved state of one part's cloud job; every field defaults to "not begun".
struct JobSave {
  std::string request_id;
  std::uint64_t created = 0;
  std::uint64_t bytes = 0;
  std::optional<std::filesystem::path> upload;
  bool temp_upload = false;
  bool started = false;
  bool approximate = false;

  bool operator==(const JobSave&) const = default;
};

// The whole resumable state of a long run. `spans`, `jobs` and `words` hold one
// entry per part; `cuts` one more.
struct RunRecord {
  double seconds = 0.0;
  std::vector<Segment> segments;
  std::vector<std::pair<double, double>> spans;
  std::vector<double> cuts;
  std::vector<JobSave> jobs;
  std::vector<std::optional<std::vector<Word>>> words;
  bool approximate = false;

  bool operator==(const RunRecord&) const = default;
};

}  // namespace orvek

// ---- JSON forms of the run-state file ---------------------------------------------------

// A span: an array of exactly two numbers.
template <>
struct orvek::json::Codec<std::pair<double, double>> {
  static bool read(const Value& v, std::pair<double, double>& out, ReadContext& ctx) {
    if (v.kind() != Kind::Array) return ctx.type_error(v, "a tuple of size 2");
    if (v.items().size() != 2) {
      return ctx.fail("invalid length " + std::to_string(v.items().size()) + ", expected a tuple of size 2", v);
    }
    ctx.push(std::size_t{0});
    if (!read_value(v.items()[0], out.first, ctx)) return false;
    ctx.pop();
    ctx.push(std::size_t{1});
    if (!read_value(v.items()[1], out.second, ctx)) return false;
    ctx.pop();
    return true;
  }
  static void write(Writer& w, const std::pair<double, double>& p) {
    w.begin_array();
    w.number(p.first);
    w.number(p.second);
    w.end_array();
  }
};

// Paths as their text. Writing replaces invalid UTF-8, so encode_run_state
// refuses such paths before it writes.
template <>
struct orvek::json::Codec<std::filesystem::path> {
  static bool read(const Value& v, std::filesystem::path& out, ReadContext& ctx) {
    if (v.kind() != Kind::String) return ctx.type_error(v, "a string");
    out = std::filesystem::path(v.as_string());
    return true;
  }
  static void write(Writer& w, const std::filesystem::path& p) { w.string(p.string()); }
};

template <>
struct orvek::json::RecordTraits<orvek::Segment> {
  static constexpr std::string_view name = "Segment";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields =
      std::make_tuple(field("at", &Segment::at, kRequired), field("len", &Segment::len, kRequired),
                      field("timeline", &Segment::timeline, kRequired));
};

template <>
struct orvek::json::RecordTraits<orvek::JobSave> {
  static constexpr std::string_view name = "JobSave";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields = std::make_tuple(
      field("request_id", &JobSave::request_id), field("created", &JobSave::created),
      field("bytes", &JobSave::bytes), field("upload", &JobSave::upload),
      field("temp_upload", &JobSave::temp_upload), field("started", &JobSave::started),
      field("approximate", &JobSave::approximate));
};

template <>
struct orvek::json::RecordTraits<orvek::RunRecord> {
  static constexpr std::string_view name = "RunRecord";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields = std::make_tuple(
      field("seconds", &RunRecord::seconds, kRequired),
      field("segments", &RunRecord::segments, kRequired),
      field("spans", &RunRecord::spans, kRequired), field("cuts", &RunRecord::cuts),
      field("jobs", &RunRecord::jobs, kRequired), field("words", &RunRecord::words, kRequired),
      field("approximate", &RunRecord::approximate));
};
