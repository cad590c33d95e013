#pragma once
// Records and operations of a transcription run: run keys, the active-run
// registry, run-state files, the chunk and parts paths, and finishing a run
// (stitching parts, speaker renumbering and smoothing).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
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

// Declared in engine/run_interfaces.h, which includes this file.
class TranscriptionBackend;
class LongFileJobs;
struct Progress;
struct RunOptions;
struct RunResult;
struct RunStateLocation;

inline constexpr double kRunSampleRate = 16000.0;
inline constexpr std::size_t kInputGapSamples = 8000;  // 0.5 s between joined inputs
inline constexpr std::size_t kMinChunkSamples = 3200;  // shorter chunks are not sent
inline constexpr std::chrono::milliseconds kRegistryWaitStep{300};
inline constexpr std::chrono::seconds kRunsMaxAge{604800};     // 7 days
inline constexpr std::chrono::seconds kUploadsMaxAge{172800};  // 2 days

// ---- the run ---------------------------------------------------------------------

// Decodes and joins the items, then transcribes them in chunks or in
// resumable parts through the backend and builds the cues. Runs on the
// caller's thread; `progress` is called there only. A null `cancel` is a flag
// that is never set.
EngineResult<RunResult> run_pipeline(const std::vector<MediaItem>& items,
                                     TranscriptionBackend& backend, const CueOptions& options,
                                     const std::function<void(const Progress&)>& progress,
                                     const std::shared_ptr<std::atomic<bool>>& cancel,
                                     const RunOptions& run_options);

// One 16 kHz sample list per item, in order; reports "Reading audio" before each.
EngineResult<std::vector<std::vector<float>>> decode_inputs(
    const std::vector<MediaItem>& items, const std::function<void(const Progress&)>& progress,
    const std::shared_ptr<std::atomic<bool>>& cancel);

// The inputs one after another with 0.5 s of zeros between them; a single
// input's buffer is taken over without a copy.
JoinedAudio concat_inputs(std::vector<std::vector<float>> decoded, const std::vector<MediaItem>& items);

// ---- run keys and the active-run registry ---------------------------------------

// The text whose SHA-256 names the run, one line per fact, each ending in "\n";
// nothing when the size or last-write time of an input cannot be read.
std::optional<std::string> run_key_text(const std::vector<MediaItem>& items, const std::string& variant);
// The first 16 bytes of that digest as 32 lowercase hex characters.
std::optional<std::string> run_key(const std::vector<MediaItem>& items, const std::string& variant);

// A run key held in the process-wide registry; released on destruction.
class ActiveRunGuard {
 public:
  ActiveRunGuard(ActiveRunGuard&& other) noexcept;
  ActiveRunGuard& operator=(ActiveRunGuard&& other) noexcept;
  ActiveRunGuard(const ActiveRunGuard&) = delete;
  ActiveRunGuard& operator=(const ActiveRunGuard&) = delete;
  ~ActiveRunGuard();

  const std::string& key() const { return key_; }
  bool held() const { return held_; }

 private:
  friend EngineResult<ActiveRunGuard> acquire_active_run(const std::string& key,
                                                         const std::shared_ptr<std::atomic<bool>>& cancel);
  friend void release_active_run(ActiveRunGuard& guard);
  explicit ActiveRunGuard(std::string key) : key_(std::move(key)), held_(true) {}

  std::string key_;
  bool held_ = false;
};

// Waits (300 ms steps, woken by every release) until no run holds `key`, then
// holds it. A set cancel flag ends the wait with Cancelled.
EngineResult<ActiveRunGuard> acquire_active_run(const std::string& key,
                                                const std::shared_ptr<std::atomic<bool>>& cancel);
// Removes the key from the registry and wakes every waiter; a second call does nothing.
void release_active_run(ActiveRunGuard& guard);

// ---- files of the work folder ------------------------------------------------------

// Deletes the regular files and links directly in `dir` whose last write lies
// more than `max_age` in the past. Nothing else is touched; every failure is
// passed over.
void prune_folder(const std::filesystem::path& dir, std::chrono::seconds max_age);

// Deletes a temporary upload named in a run-state file, but only a regular
// file whose resolved path lies inside `uploads_dir`: a damaged or edited
// state file must never make us delete anything else (the user's media least
// of all). True when a file was deleted.
bool delete_temp_upload(const std::filesystem::path& upload, const std::filesystem::path& uploads_dir);

// The temporary uploads of the saved record, then the run-state file itself.
void discard_run_state(const RunStateLocation& location, const std::filesystem::path& uploads_dir);

// ---- run-state file -----------------------------------------------------------------

// {dir}/runs/{key}.json
std::filesystem::path run_state_path(const RunStateLocation& location);

// Writes the record through "{key}.{pid}.tmp" and a rename, so the file always
// holds either the old or the complete new content. Callers ignore failures.
Status<std::string> save_run_state(const RunStateLocation& location, const RunRecord& record);

// The stored record, or nothing when the file is missing, unreadable, not a
// record, or holds values the run cannot use safely (a span ending before it
// starts, a segment length that is negative or not finite, segments or cuts
// out of order). Never changes the file.
std::optional<RunRecord> load_run_state(const RunStateLocation& location);

// Compact JSON of the record; fails when an upload path is not valid Unicode.
Result<std::string, std::string> encode_run_state(const RunRecord& record);
// The checks load_run_state makes on a record it has read; an error text when refused.
Status<std::string> check_run_record(const RunRecord& record);

// ---- finishing ---------------------------------------------------------------------

// The parts' words joined into one list on the joined audio's time: stitched
// at the widest pause of each overlap with speakers renumbered across parts
// when every part has words and the cuts fit, else simply one after another.
std::vector<Word> stitch_parts(const RunRecord& record);

// Stitches, moves the words to the caller's timeline, smooths speakers and
// builds the cues. Only `backend_label` of the backend is called.
EngineResult<RunResult> finalize_run(RunRecord record, const TranscriptionBackend& backend,
                                     const CueOptions& options, bool reused);

// Speaker changes of at most two words lasting under 1 s take the speaker of
// their neighbours. `words` sorted by start.
void smooth_speakers(std::vector<Word>& words);

// The word on the caller's timeline, kept inside its input's range; nothing
// when there are no segments.
std::optional<Word> map_to_file_time(const Word& word, const std::vector<Segment>& segments);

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

#include "engine/run_interfaces.h"
