#pragma once
// Media files to the engine's audio (mono 32-bit float, 16000 samples per
// second), and that audio to 16-bit WAV.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/cues.h"

namespace orvek {

inline constexpr std::uint32_t kEngineRate = 16000;
// Source rates outside this range are refused: a WAV header may declare 1 Hz,
// which would turn 2 MB of samples into 1.6e10 output samples.
inline constexpr std::uint32_t kMinSourceRate = 1000;
inline constexpr std::uint32_t kMaxSourceRate = 768000;

// The part of a file to decode, in seconds from its first audio sample.
struct SourceRange {
  std::optional<double> source_out;  // absent: to the end
  double source_in = 0.0;            // 0 or less: from the start

  bool operator==(const SourceRange&) const = default;
};

// A synchronous converter to 16 kHz that takes its input in fixed chunks.
class ChunkResampler {
 public:
  static constexpr std::size_t kChunkFrames = 4096;

  virtual ~ChunkResampler() = default;
  // Takes exactly kChunkFrames frames and appends the output frames they
  // complete (possibly none). The error is the converter's text.
  virtual Status<std::string> process(std::span<const float> chunk, std::vector<float>& out) = 0;
  // Appends every output frame still held inside; the input has ended.
  virtual Status<std::string> drain(std::vector<float>& out) = 0;
  // Leading output frames that come before the one of input frame 0.
  virtual std::uint64_t output_delay() const = 0;
};

using ResamplerFactory =
    std::function<Result<std::unique_ptr<ChunkResampler>, std::string>(std::uint32_t rate)>;

// libsoxr at high quality, float in and out; its output is time-aligned (delay 0).
Result<std::unique_ptr<ChunkResampler>, std::string> make_soxr_resampler(std::uint32_t rate);

// Converts a stream of mono samples at one rate to 16 kHz as they come; the
// result is the same as resample_16k over all of them at once.
class Resampler16k {
 public:
  // Fails with "resampler: {}" when the converter cannot be built (rate 0).
  // An empty factory means libsoxr.
  static EngineResult<Resampler16k> create(std::uint32_t rate, const ResamplerFactory& factory = {});

  // A processing failure gives the converter's text as a Message.
  Status<EngineError> push(std::span<const float> samples);
  // Ends the input: exactly floor(n x 16000 / rate) samples for n input
  // samples (any length, unchanged, at 16000 Hz).
  EngineResult<std::vector<float>> finish();
  // Room for the expected output, so that a long input is not copied while it
  // grows. Only address space: the pages are faulted in as the output reaches
  // them, so an estimate that is too long costs no memory.
  void reserve(std::size_t output_samples);
  std::uint64_t input_samples() const { return input_samples_; }
  // Output samples whose memory has been faulted in ahead of the writes.
  std::size_t prepared_samples() const;

 private:
  Resampler16k(std::uint32_t rate, std::unique_ptr<ChunkResampler> converter);
  Status<EngineError> process(std::span<const float> chunk);
  void make_room(std::size_t samples);
  void adopt_buffer();

  std::uint32_t rate_ = kEngineRate;
  std::unique_ptr<ChunkResampler> converter_;  // none at 16000 Hz
  std::vector<float> pending_;                 // fewer than one chunk
  std::size_t chunk_output_ = 0;               // at most this much output per chunk
  std::vector<float> out_;
  const float* buffer_ = nullptr;  // out_'s storage when prepared_ was set
  std::size_t prepared_ = 0;       // samples of it faulted in
  std::uint64_t input_samples_ = 0;
};

// Mono samples of any rate to 16 kHz (a copy at 16000 Hz).
EngineResult<std::vector<float>> resample_16k(std::span<const float> samples, std::uint32_t rate,
                                              const ResamplerFactory& factory = {});

// Test seams for the library calls of decode_media; production passes none.
// Error codes are the media library's (AVERROR values).
struct DecodeHooks {
  bool no_decoder = false;              // the codec registry has no decoder
  int open_decoder_error = 0;           // opening the decoder fails with this
  std::uint64_t read_error_at = 0;      // reading packet number N (from 1) fails...
  int read_error = 0;                   // ...with this
  std::uint64_t decode_error_at = 0;    // decoding packet number N fails...
  int decode_error = 0;                 // ...with this
  int decoder_threads = 0;              // frame threads of the decoder; 0: the codec's own choice
  ResamplerFactory make_resampler = {};  // empty: libsoxr
  std::function<void(std::uint64_t packet_number)> on_packet = {};
};

// The range of the file's first audio track as 16 kHz mono samples. Decoded
// frames go to the resampler as they come, so memory stays near the result.
// Index 0 is the track's first decoded sample, and a range holds the frames
// of the whole-file decode from round(source_in x rate) on: formats whose
// positions after a seek are estimates (Ogg, WAV with a non-PCM codec) are
// read from the start and counted, the others seek.
// Errors: CannotOpen, UnreadableAudio, NoAudioTrack, Cancelled, Message.
EngineResult<std::vector<float>> decode_media(const std::filesystem::path& path,
                                              const SourceRange& range,
                                              const std::atomic<bool>& cancel,
                                              const DecodeHooks& hooks = {});

// The same range mixed down to mono at the file's own rate, gathered whole.
struct SourceAudio {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};
EngineResult<SourceAudio> decode_media_at_source_rate(const std::filesystem::path& path,
                                                      const SourceRange& range,
                                                      const std::atomic<bool>& cancel,
                                                      const DecodeHooks& hooks = {});

// UnreadableAudio "seek: {failure}" for the file shown as `path_text`.
EngineError seek_error(std::string path_text, std::string_view failure);

// 16-bit WAV, mono, 16000 Hz: a 44-byte header, then one sample per input sample.
inline constexpr std::size_t kWavHeaderBytes = 44;
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint64_t sample_count);
// Limited to [-1, 1], times 32767, halves away from zero; NaN gives 0.
std::int16_t wav_sample(float x);
// The whole file in memory: exactly 44 + 2n bytes.
std::vector<std::uint8_t> wav_bytes(std::span<const float> samples);
// The same bytes streamed to `path` (created or truncated) through an 8 KiB
// buffer. On failure the partly written file is removed; the error is the OS text.
Status<std::string> write_wav_file(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace orvek
