#pragma once
// The contract between the run pipeline, the transcription backends it
// drives and the callers that start runs. Audio across these interfaces is
// mono float at 16000 samples per second; times are seconds.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "engine/cues.h"
#include "engine/run_records.h"

namespace orvek {

enum class JobPhase : std::uint8_t { Preparing, Uploading, Waiting, Transcribing, Done };

struct Progress {
  std::optional<double> eta_seconds = std::nullopt;  // only long-file part reports carry one
  std::string message;
  double progress = 0.0;  // fraction of the whole run (of the part, inside run_part)
  bool resumable = false;
  bool started = false;
  JobPhase phase = JobPhase::Preparing;

  bool operator==(const Progress&) const = default;
};

using ProgressFn = std::function<void(const Progress&)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct RunOptions {
  std::string variant_prefix;
  std::optional<std::filesystem::path> work_dir;
  bool fresh = false;
};

struct RunResult {
  std::vector<Cue> cues;
  std::vector<Word> words;
  std::string backend;
  double audio_seconds = 0.0;
  bool approximate = false;
  bool reused = false;
};

struct ChunkResult {
  std::string text;
  std::vector<Word> words;  // times relative to the chunk's first sample
  bool approximate = false;
};

struct PartRequest {
  std::filesystem::path uploads_dir;
  ProgressFn progress;                            // fraction of this part
  std::function<void(const JobSave&)> save_job;  // every change of the part's cloud state
  CancelFlag cancel;
  // The part's slice of the run's joined samples, borrowed for the call (a
  // three-hour part is 690 MB; it is never copied). Absent when resuming
  // without decoding.
  std::optional<std::span<const float>> audio;
  std::optional<std::filesystem::path> media_file;
};

struct RunStateLocation {
  std::filesystem::path dir;
  std::string key;  // 32 lowercase hex characters
};

class LongFileJobs {
 public:
  virtual ~LongFileJobs() = default;
  virtual double max_part_seconds() const = 0;
  virtual double min_file_seconds() const = 0;
  // Word times relative to the part's first sample. `job` holds the saved
  // state on entry and the final state on return.
  virtual EngineResult<std::vector<Word>> run_part(const PartRequest& request, JobSave& job) = 0;
};

class TranscriptionBackend {
 public:
  virtual ~TranscriptionBackend() = default;
  virtual std::string backend_label() const = 0;
  virtual double max_chunk_seconds() const = 0;
  virtual double target_chunk_seconds() const = 0;
  // Never fewer than 3200 samples. Word times relative to the slice.
  virtual EngineResult<ChunkResult> transcribe_chunk(std::span<const float> samples) = 0;
  virtual std::string run_key_variant() const = 0;
  // A view of the same backend, borrowed for the run; null when the backend
  // only transcribes chunks.
  virtual LongFileJobs* long_file_jobs() = 0;
};

}  // namespace orvek

template <>
struct orvek::json::EnumTraits<orvek::JobPhase> {
  static constexpr std::string_view name = "JobPhase";
  static constexpr std::array<std::string_view, 5> names = {"preparing", "uploading", "waiting",
                                                            "transcribing", "done"};
};
