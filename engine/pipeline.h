#pragma once
// Operations of a transcription run: run keys, the active-run registry,
// run-state files, the chunk and parts paths, and finishing a run (stitching
// parts, speaker renumbering and smoothing). The run records are in
// engine/run_records.h, the interfaces to backends and callers in
// engine/run_interfaces.h.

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

#include "base/result.h"
#include "engine/cues.h"
#include "engine/run_interfaces.h"
#include "engine/run_records.h"

namespace orvek {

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
                                     const ProgressFn& progress, const CancelFlag& cancel,
                                     const RunOptions& run_options);

// One 16 kHz sample list per item, in order; reports "Reading audio" before each.
EngineResult<std::vector<std::vector<float>>> decode_inputs(const std::vector<MediaItem>& items,
                                                            const ProgressFn& progress,
                                                            const CancelFlag& cancel);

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
  friend EngineResult<ActiveRunGuard> acquire_active_run(const std::string& key, const CancelFlag& cancel);
  friend void release_active_run(ActiveRunGuard& guard);
  explicit ActiveRunGuard(std::string key) : key_(std::move(key)), held_(true) {}

  std::string key_;
  bool held_ = false;
};

// Waits (300 ms steps, woken by every release) until no run holds `key`, then
// holds it. A set cancel flag ends the wait with Cancelled.
EngineResult<ActiveRunGuard> acquire_active_run(const std::string& key, const CancelFlag& cancel);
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
