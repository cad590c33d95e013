#pragma once
// A fake transcription backend with long-file jobs, for the run pipeline, the
// local job service and the window's jobs.
//
// Chunks and parts answer with scripted words or, by default, with the words
// "heard" in their audio (one word per loud stretch, see `listen`), so runs on
// real speech give deterministic, audio-dependent words. A part runs like a
// small cloud job: it prepares an upload (the media file handed over, or a WAV
// written into the uploads folder), saves, "sends" it (the fake service now
// holds the words under the request id), marks the job started, removes its
// temporary WAV, saves again and returns the words. Each step reports
// progress and goes through `save_job`, so runs can stop and resume anywhere.
//
// Tests script answers per call (by call number, from 0, per kind), failures
// included, hold a part at a gate until they release it, and count calls.
// Every member is safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/run_interfaces.h"

namespace orvek::testing {

// Words heard in 16 kHz audio: one word ("w1", "w2", ...) per stretch of
// 20 ms frames whose RMS exceeds `threshold`, gaps under 100 ms bridged,
// stretches under 40 ms dropped. Times relative to the first sample.
std::vector<Word> listen(std::span<const float> samples, std::optional<std::uint32_t> speaker = std::nullopt,
                         float threshold = 0.02f);

// Where inside run_part a gate holds or a scripted failure happens.
enum class PartPoint {
  Entry,     // before anything is saved
  Prepared,  // the upload is chosen or written and saved, the job not started
  Started,   // the service holds the upload (`started` saved), no words yet
};

struct FakeAnswer {
  std::optional<std::vector<Word>> words;  // absent: the words heard in the audio
  std::optional<EngineError> error;        // returned instead of words
  PartPoint fail_at = PartPoint::Entry;    // parts: where `error` is returned
  bool approximate = false;
  std::vector<Progress> reports;           // parts: sent first, as they are
};

struct ChunkCall {
  std::size_t index = 0;
  std::size_t samples = 0;
};

struct PartCall {
  std::size_t index = 0;
  JobSave job;  // as given on entry
  std::optional<std::size_t> audio_samples;
  std::optional<std::filesystem::path> media_file;
  std::filesystem::path uploads_dir;
};

class FakeBackend final : public TranscriptionBackend, public LongFileJobs {
 public:
  struct Options {
    std::string label = "fake";
    double max_chunk_seconds = 170.0;
    double target_chunk_seconds = 120.0;
    std::string variant;
    bool long_file_jobs = true;
    double max_part_seconds = 10740.0;
    double min_file_seconds = 170.0;
    std::optional<std::uint32_t> speaker;  // given to heard words
    float listen_threshold = 0.02f;
    // When set, the fake service keeps each job's words here as well, so a
    // job survives the process (crash and resume tests).
    std::filesystem::path service_dir;
  };

  FakeBackend();
  explicit FakeBackend(Options options);

  // Answers for a chunk or part call; calls without one use the default.
  void script_chunk(std::size_t call, FakeAnswer answer);
  void script_part(std::size_t call, FakeAnswer answer);

  // Part call `call` stops at `point` until released (or cancelled, which
  // returns Cancelled). `on_held` runs on the held thread when it stops.
  // With `until_released`, the gate ignores the cancel flag, so a test can
  // look at a running job after cancelling it without racing its end.
  void hold_part(std::size_t call, PartPoint point, bool until_released = false);
  void release_part(std::size_t call);
  // True once part call `call` waits at its gate.
  bool wait_until_held(std::size_t call, std::chrono::milliseconds timeout);
  void on_held(std::function<void(std::size_t call, PartPoint point)> callback);

  std::size_t chunk_calls() const;
  std::size_t part_calls() const;
  std::size_t label_calls() const;
  std::size_t variant_calls() const;
  std::vector<ChunkCall> chunk_log() const;
  std::vector<PartCall> part_log() const;

  // TranscriptionBackend
  std::string backend_label() const override;
  double max_chunk_seconds() const override { return options_.max_chunk_seconds; }
  double target_chunk_seconds() const override { return options_.target_chunk_seconds; }
  EngineResult<ChunkResult> transcribe_chunk(std::span<const float> samples) override;
  std::string run_key_variant() const override;
  LongFileJobs* long_file_jobs() override { return options_.long_file_jobs ? this : nullptr; }

  // LongFileJobs
  double max_part_seconds() const override { return options_.max_part_seconds; }
  double min_file_seconds() const override { return options_.min_file_seconds; }
  EngineResult<std::vector<Word>> run_part(const PartRequest& request, JobSave& job) override;

 private:
  struct Gate {
    PartPoint point = PartPoint::Entry;
    bool reached = false;
    bool released = false;
    bool until_released = false;
  };

  // Stops at the gate of `call` when it is set for `point`.
  Status<EngineError> pass(std::size_t call, PartPoint point, const CancelFlag& cancel);
  std::optional<FakeAnswer> part_answer(std::size_t call) const;
  EngineResult<std::vector<Word>> hear_upload(const PartRequest& request, const JobSave& job) const;
  void keep_on_service(const std::string& request_id, const std::vector<Word>& words);
  std::optional<std::vector<Word>> from_service(const std::string& request_id) const;

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable gate_changed_;
  std::map<std::size_t, FakeAnswer> chunk_script_;
  std::map<std::size_t, FakeAnswer> part_script_;
  std::map<std::size_t, Gate> gates_;
  std::function<void(std::size_t, PartPoint)> on_held_;
  std::map<std::string, std::vector<Word>> service_;
  std::vector<ChunkCall> chunk_log_;
  std::vector<PartCall> part_log_;
  mutable std::size_t label_calls_ = 0;
  mutable std::size_t variant_calls_ = 0;
  std::size_t next_id_ = 0;
};

}  // namespace orvek::testing
