// Rate conversion to 16 kHz: libsoxr behind the fixed-chunk converter, and the
// streaming wrapper that decode_media and resample_16k share.

#include "engine/audio.h"

#include <algorithm>
#include <cstdint>
#include <soxr.h>

#include "base/memory.h"

namespace orvek {
namespace {

constexpr std::size_t kChunk = ChunkResampler::kChunkFrames;
// The output's memory is faulted in this far ahead of the writes: one call
// per step instead of a trap per page, and never much past the real end
// when a container states a duration longer than its audio.
constexpr std::size_t kPrepareStepBytes = std::size_t{8} << 20;
// Below this the heap may hold the output, and large pages do not pay.
constexpr std::size_t kLargePagesFrom = std::size_t{16} << 20;

// floor(n x 16000 / rate) without overflow.
std::uint64_t expected_16k(std::uint64_t n, std::uint32_t rate) {
  return (n / rate) * kEngineRate + ((n % rate) * kEngineRate) / rate;
}

class SoxrResampler final : public ChunkResampler {
 public:
  SoxrResampler(soxr_t soxr, std::uint32_t rate) : soxr_(soxr), rate_(rate) {}
  ~SoxrResampler() override { soxr_delete(soxr_); }
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  Status<std::string> process(std::span<const float> chunk, std::vector<float>& out) override {
    const float* in = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      std::size_t used = 0;
      std::size_t made = 0;
      if (auto s = run(in, left, &used, out, &made); !s.ok()) return s;
      in += used;
      left -= used;
      if (used == 0 && made == 0) break;  // nothing more will move
    }
    return Ok{};
  }

  Status<std::string> drain(std::vector<float>& out) override {
    for (;;) {
      std::size_t made = 0;
      if (auto s = run(nullptr, 0, nullptr, out, &made); !s.ok()) return s;
      if (made == 0) return Ok{};
    }
  }

  std::uint64_t output_delay() const override { return 0; }

 private:
  // One soxr_process call into a small buffer that stays in cache, appended
  // to `out` once: the long result is written only once.
  Status<std::string> run(const float* in, std::size_t in_len, std::size_t* used,
                          std::vector<float>& out, std::size_t* made) {
    const soxr_error_t error = soxr_process(soxr_, in, in_len, used, scratch_.data(), scratch_.size(), made);
    out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(*made));
    if (error != nullptr) return fail(std::string(error));
    return Ok{};
  }

  soxr_t soxr_;
  std::uint32_t rate_;
  // Room for the output of one chunk down to 4 kHz; below, soxr keeps what does
  // not fit for the next call or the drain.
  std::vector<float> scratch_ =
      std::vector<float>(std::min<std::size_t>((kChunk * kEngineRate) / rate_, 4 * kChunk) + 64);
};

// The padded last chunk, the zero chunk and the drain, each with the room a
// processing call asks for: without it the last call would double the buffer.
std::uint64_t output_margin(std::uint32_t rate) {
  return 4 * ((kChunk * std::uint64_t{kEngineRate}) / rate + 64) + 1024;
}

}  // namespace

Result<std::unique_ptr<ChunkResampler>, std::string> make_soxr_resampler(std::uint32_t rate) {
  // soxr's own text for this differs; callers show this one.
  if (rate == 0) {
    return fail(std::string(
        "Input and output sample rates must both be > 0. Provided input: 0, provided output: 16000"));
  }
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: decodes already run on several threads at once.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(static_cast<double>(rate), static_cast<double>(kEngineRate), 1, &error,
                            &io, &quality, &runtime);
  if (error != nullptr || soxr == nullptr) {
    if (soxr != nullptr) soxr_delete(soxr);
    return fail(std::string(error != nullptr ? error : "cannot create the resampler"));
  }
  return std::unique_ptr<ChunkResampler>(new SoxrResampler(soxr, rate));
}

Resampler16k::Resampler16k(std::uint32_t rate, std::unique_ptr<ChunkResampler> converter)
    : rate_(rate), converter_(std::move(converter)) {}

EngineResult<Resampler16k> Resampler16k::create(std::uint32_t rate, const ResamplerFactory& factory) {
  if (rate == kEngineRate) return Resampler16k(rate, nullptr);
  auto made = factory ? factory(rate) : make_soxr_resampler(rate);
  if (!made.ok()) return fail(EngineError::message("resampler: " + made.error()));
  Resampler16k r(rate, std::move(made).value());
  r.pending_.reserve(kChunk);
  r.chunk_output_ = static_cast<std::size_t>((kChunk * std::uint64_t{kEngineRate}) / rate + 64);
  return r;
}

void Resampler16k::reserve(std::size_t output_samples) {
  const std::uint64_t margin = converter_ ? output_margin(rate_) : 0;
  out_.reserve(static_cast<std::size_t>(output_samples + margin));
}

std::size_t Resampler16k::prepared_samples() const { return out_.data() == buffer_ ? prepared_ : 0; }

void Resampler16k::adopt_buffer() {
  buffer_ = out_.data();
  prepared_ = out_.size();  // the copy into it has touched these already
  if (out_.capacity() * sizeof(float) >= kLargePagesFrom) {
    allow_large_pages(out_.data(), out_.data() + out_.capacity());
  }
}

// Room for `samples` more output, faulted in before they are written.
void Resampler16k::make_room(std::size_t samples) {
  const std::size_t need = out_.size() + samples;
  if (need > out_.capacity()) out_.reserve(std::max(need, out_.capacity() + out_.capacity() / 2));
  if (out_.data() != buffer_) adopt_buffer();
  if (need <= prepared_) return;
  // Steps end on a large-page boundary, so that no large page is cut in two.
  const auto base = reinterpret_cast<std::uintptr_t>(out_.data());
  const std::uintptr_t step_end =
      (base + prepared_ * sizeof(float) + kPrepareStepBytes) & ~std::uintptr_t{kLargePageBytes - 1};
  const std::size_t end = std::min(out_.capacity(), std::max(need, (step_end - base) / sizeof(float)));
  (void)fault_in_for_writing(out_.data() + prepared_, out_.data() + end);
  prepared_ = end;
}

Status<EngineError> Resampler16k::process(std::span<const float> chunk) {
  make_room(chunk_output_);
  auto s = converter_->process(chunk, out_);
  if (!s.ok()) return fail(EngineError::message(std::move(s).error()));
  return Ok{};
}

Status<EngineError> Resampler16k::push(std::span<const float> samples) {
  input_samples_ += samples.size();
  if (!converter_) {
    make_room(samples.size());
    out_.insert(out_.end(), samples.begin(), samples.end());
    return Ok{};
  }
  while (!samples.empty()) {
    if (pending_.empty() && samples.size() >= kChunk) {
      if (auto s = process(samples.first(kChunk)); !s.ok()) return s;
      samples = samples.subspan(kChunk);
      continue;
    }
    const std::size_t take = std::min(kChunk - pending_.size(), samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (pending_.size() == kChunk) {
      if (auto s = process(pending_); !s.ok()) return s;
      pending_.clear();
    }
  }
  return Ok{};
}

EngineResult<std::vector<float>> Resampler16k::finish() {
  if (!converter_) return std::move(out_);
  make_room(static_cast<std::size_t>(output_margin(rate_)));
  // The last chunk padded with zeros, one chunk of zeros, then a drain: without
  // the drain the end of the audio stays inside the converter at high rates.
  pending_.resize(kChunk, 0.0f);
  if (auto s = process(pending_); !s.ok()) return fail(std::move(s).error());
  std::fill(pending_.begin(), pending_.end(), 0.0f);
  if (auto s = process(pending_); !s.ok()) return fail(std::move(s).error());
  pending_.clear();
  if (auto s = converter_->drain(out_); !s.ok()) return fail(EngineError::message(std::move(s).error()));

  const std::uint64_t expected = expected_16k(input_samples_, rate_);
  const std::uint64_t delay = std::min<std::uint64_t>(converter_->output_delay(), out_.size());
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(delay));
  if (out_.size() > expected) out_.resize(static_cast<std::size_t>(expected));
  return std::move(out_);
}

EngineResult<std::vector<float>> resample_16k(std::span<const float> samples, std::uint32_t rate,
                                              const ResamplerFactory& factory) {
  auto made = Resampler16k::create(rate, factory);
  if (!made.ok()) return fail(std::move(made).error());
  Resampler16k& r = made.value();
  if (rate != kEngineRate) {
    const std::uint64_t n = samples.size();
    r.reserve(static_cast<std::size_t>(expected_16k(n, rate)));
  }
  if (auto s = r.push(samples); !s.ok()) return fail(std::move(s).error());
  return r.finish();
}

}  // namespace orvek
