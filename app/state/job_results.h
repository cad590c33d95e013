#pragma once
// Saved results: the `Done` record of a finished window job, its compact JSON
// form (results/<id>.json, the "job-done" payload, the `open_job` reply) and
// its strict reader.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "engine/cues.h"

namespace orvek {

// A user's name for a speaker number.
struct Speaker {
  std::uint32_t id = 0;
  std::string name;

  bool operator==(const Speaker&) const = default;
};

// Translated caption tracks by language code, written in byte order of the
// codes. Its own type for its reading rule: a code given twice keeps the later
// list (the plain map codec refuses a repeated key).
struct Translations : std::map<std::string, std::vector<Cue>> {
  using map::map;
  bool operator==(const Translations&) const = default;
};

struct Done {
  std::string id;
  std::string path;
  std::vector<Cue> cues;
  std::vector<Word> words;
  double audio_seconds = 0.0;
  bool approximate_timing = false;
  std::string backend;
  bool reused = false;
  std::vector<Speaker> speakers;
  std::string language = "am";
  Translations translations;

  bool operator==(const Done&) const = default;
};

// The language of `cues` when a file does not say.
std::string default_language();

// Compact JSON. A non-finite audio_seconds is written as 0; a non-finite time
// in a cue or word fails with the place named, since the reader would refuse
// the file it gave.
Result<std::string, std::string> serialize_done(const Done& done);

// Strict: one object or array with only white space around it; unknown keys
// skipped, a repeated field, a missing required field, null in any field or
// trailing text fail.
Result<Done, json::Error> deserialize_done(std::string_view bytes);

// The `Speaker` rules on an already parsed value (the strict reader's tree).
Result<std::vector<Speaker>, json::Error> speakers_from_value(const json::Value& value);

// results_dir/<id>.json, or nothing when `id` is not a job id (is_job_id).
std::optional<std::filesystem::path> result_path(const std::filesystem::path& results_dir,
                                                 std::string_view id);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::Speaker> {
  static constexpr std::string_view name = "Speaker";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields = std::make_tuple(field("id", &Speaker::id, kRequired),
                                                 field("name", &Speaker::name, kRequired));
};

template <>
struct orvek::json::Codec<orvek::Translations> {
  static bool read(const Value& v, orvek::Translations& out, ReadContext& ctx) {
    if (v.kind() != Kind::Object) return ctx.type_error(v, "a map");
    out.clear();
    for (const Member& m : v.members()) {
      ctx.push(m.key);
      std::vector<orvek::Cue> cues;
      if (!read_value(m.value, cues, ctx)) return false;
      ctx.pop();
      out.insert_or_assign(m.key, std::move(cues));
    }
    return true;
  }
  static void write(Writer& w, const orvek::Translations& t) {
    Codec<std::map<std::string, std::vector<orvek::Cue>>>::write(w, t);
  }
};

template <>
struct orvek::json::RecordTraits<orvek::Done> {
  static constexpr std::string_view name = "Done";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields = std::make_tuple(
      field("id", &Done::id, kRequired), field("path", &Done::path, kRequired),
      field("cues", &Done::cues, kRequired), field("words", &Done::words, kRequired),
      field("audio_seconds", &Done::audio_seconds, kRequired),
      field("approximate_timing", &Done::approximate_timing, kRequired),
      field("backend", &Done::backend, kRequired), field("reused", &Done::reused),
      field("speakers", &Done::speakers), field("language", &Done::language),
      field("translations", &Done::translations));
  static Done defaults() {
    Done d;
    d.language = default_language();
    return d;
  }
};
