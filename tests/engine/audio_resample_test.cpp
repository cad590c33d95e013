// Rate conversion to 16 kHz: lengths, tone fidelity, streaming in pieces and
// the converter's failures.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/audio.h"
#include "tests/engine/audio_support.h"

namespace orvek {
namespace {

using testing::db;
using testing::peak_bin;
using testing::rms;

std::vector<float> tone(std::uint32_t rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate));
  }
  return x;
}

TEST(AudioResample, At16kHzReturnsTheInputUnchanged) {
  const std::vector<float> x = {0.1f, -2.0f, 0.0f, 5.0f, -0.0f};
  auto y = resample_16k(x, 16000);
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(*y, x);
  auto empty = resample_16k({}, 16000);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(AudioResample, LengthIsFloorOfTheExpected) {
  const struct {
    std::uint32_t rate;
    std::size_t n;
    std::size_t out;
  } cases[] = {
      {44100, 44100, 16000}, {96000, 44100, 7350},  {192000, 4096, 341},  {192000, 44100, 3675},
      {192000, 1, 0},        {8000, 1, 2},          {22050, 0, 0},        {48000, 3 * 4096, 4096},
      {48000, 4097, 1365},   {768000, 1000000, 20833}, {1000, 777, 12432}, {11025, 99999, 145123},
      {1000, 100000, 1600000},
  };
  for (const auto& c : cases) {
    auto y = resample_16k(tone(c.rate, c.n), c.rate);
    ASSERT_TRUE(y.ok()) << c.rate;
    EXPECT_EQ(y->size(), c.out) << c.rate << " Hz, " << c.n << " samples";
  }
}

// The end of the audio must come out too: at 96 and 192 kHz a converter that is
// only fed the zero chunk still holds the last frames.
TEST(AudioResample, KeepsTheEndAtHighRates) {
  for (const std::uint32_t rate : {96000u, 192000u}) {
    auto y = resample_16k(tone(rate, rate), rate);  // one second
    ASSERT_TRUE(y.ok());
    ASSERT_EQ(y->size(), 16000u);
    const std::span<const float> end(y->data() + 15000, 800);
    EXPECT_NEAR(db(rms(end) / (0.5 / std::numbers::sqrt2)), 0.0, 0.1) << rate;
  }
}

TEST(AudioResample, ToneKeepsFrequencyAndLevel) {
  for (const std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u, 192000u}) {
    const std::size_t n = rate * 3 / 2;
    auto y = resample_16k(tone(rate, n), rate);
    ASSERT_TRUE(y.ok());
    ASSERT_EQ(y->size(), n * 16000 / rate);
    EXPECT_EQ(peak_bin(std::span<const float>(*y).subspan(1600), 16384), 1024u) << rate;
    const std::span<const float> middle(y->data() + 1600, y->size() - 3200);
    EXPECT_NEAR(db(rms(middle) / (0.5 / std::numbers::sqrt2)), 0.0, 0.1) << rate;
  }
}

TEST(AudioResample, PiecesGiveTheSameAsOneCall) {
  testing::Noise gen(3);
  std::vector<float> x(50000);
  for (float& v : x) v = gen.next(0.8f);
  for (const std::uint32_t rate : {22050u, 44100u, 192000u}) {
    auto whole = resample_16k(x, rate);
    ASSERT_TRUE(whole.ok());
    auto stream = Resampler16k::create(rate);
    ASSERT_TRUE(stream.ok());
    const std::size_t sizes[] = {1, 4095, 4097, 13, 0, 8192, 10000, 7};
    std::size_t at = 0;
    for (std::size_t i = 0; at < x.size(); ++i) {
      const std::size_t take = std::min(sizes[i % std::size(sizes)], x.size() - at);
      ASSERT_TRUE(stream->push(std::span<const float>(x).subspan(at, take)).ok());
      at += take;
    }
    auto pieces = stream->finish();
    ASSERT_TRUE(pieces.ok());
    EXPECT_EQ(*pieces, *whole) << rate;
  }
}

// Output faulted in ahead is held to a step (8 MiB) and a large page (2 MiB)
// past what was written.
constexpr std::size_t kMostPreparedPastTheEnd = (std::size_t{10} << 20) / sizeof(float);

// Room reserved far beyond what comes is address space only: the memory
// faulted in ahead stays near what was written, and the samples are those
// of a run without the reservation.
TEST(AudioResample, ReservingTooMuchFaultsInOnlyWhatIsWritten) {
  testing::Noise gen(5);
  for (const std::uint32_t rate : {16000u, 48000u}) {
    std::vector<float> x(static_cast<std::size_t>(rate) * 3);
    for (float& v : x) v = gen.next(0.8f);
    auto whole = resample_16k(x, rate);
    ASSERT_TRUE(whole.ok());
    auto stream = Resampler16k::create(rate);
    ASSERT_TRUE(stream.ok());
    stream->reserve(std::size_t{16000} * 3 * 3600);  // three hours stated
    for (std::size_t at = 0; at < x.size(); at += 1000) {
      ASSERT_TRUE(stream->push(std::span<const float>(x).subspan(at, std::min<std::size_t>(1000, x.size() - at))).ok());
    }
    EXPECT_GE(stream->prepared_samples(), std::size_t{16000} * 3 - 16000) << rate;
    EXPECT_LE(stream->prepared_samples(), whole->size() + kMostPreparedPastTheEnd) << rate;
    auto out = stream->finish();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, *whole) << rate;
  }
}

// Room reserved short of what comes (or none) grows as the output does, still
// faulted in ahead, and gives the same samples.
TEST(AudioResample, ReservingTooLittleGrowsToTheWholeOutput) {
  std::vector<float> x(std::size_t{16000} * 400);  // past the size that takes large pages
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 1000) / 1000.0f;
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{16000} * 10}) {
    auto stream = Resampler16k::create(16000);
    ASSERT_TRUE(stream.ok());
    stream->reserve(reserved);
    for (std::size_t at = 0; at < x.size(); at += 4608) {
      ASSERT_TRUE(stream->push(std::span<const float>(x).subspan(at, std::min<std::size_t>(4608, x.size() - at))).ok());
    }
    EXPECT_GE(stream->prepared_samples(), x.size()) << reserved;
    EXPECT_LE(stream->prepared_samples(), x.size() + kMostPreparedPastTheEnd) << reserved;
    auto out = stream->finish();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(*out == x) << reserved;
  }
  testing::Noise gen(6);
  std::vector<float> y(std::size_t{44100} * 5);
  for (float& v : y) v = gen.next(0.8f);
  auto whole = resample_16k(y, 44100);
  ASSERT_TRUE(whole.ok());
  auto stream = Resampler16k::create(44100);
  ASSERT_TRUE(stream.ok());
  stream->reserve(16000);  // a stated second of five
  ASSERT_TRUE(stream->push(y).ok());
  auto out = stream->finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, *whole);
}

TEST(AudioResample, RateZeroCannotBuildTheConverter) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{100}}) {
    auto y = resample_16k(std::vector<float>(n, 0.0f), 0);
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error().kind(), EngineError::Kind::Message);
    EXPECT_EQ(y.error().display(),
              "resampler: Input and output sample rates must both be > 0. Provided input: 0, provided "
              "output: 16000");
  }
}

// A stand-in converter for 32 kHz: keeps every other frame, puts `delay` zeros
// in front, holds back `held` output frames until the drain, and fails where told.
class Halver final : public ChunkResampler {
 public:
  Halver(std::uint64_t delay, std::size_t held, int fail_on_call, bool fail_drain)
      : delay_(delay), held_(held), fail_on_call_(fail_on_call), fail_drain_(fail_drain) {
    queue_.assign(delay, 0.0f);
  }
  Status<std::string> process(std::span<const float> chunk, std::vector<float>& out) override {
    EXPECT_EQ(chunk.size(), kChunkFrames);
    if (++calls_ == fail_on_call_) return fail(std::string("converter broke"));
    for (std::size_t i = 0; i < chunk.size(); i += 2) queue_.push_back(chunk[i]);
    while (queue_.size() > held_) {
      out.push_back(queue_.front());
      queue_.erase(queue_.begin());
    }
    return Ok{};
  }
  Status<std::string> drain(std::vector<float>& out) override {
    if (fail_drain_) return fail(std::string("drain broke"));
    out.insert(out.end(), queue_.begin(), queue_.end());
    queue_.clear();
    return Ok{};
  }
  std::uint64_t output_delay() const override { return delay_; }

 private:
  std::uint64_t delay_;
  std::size_t held_;
  int fail_on_call_;
  bool fail_drain_;
  int calls_ = 0;
  std::vector<float> queue_;
};

ResamplerFactory halver(std::uint64_t delay, std::size_t held, int fail_on_call = 0,
                        bool fail_drain = false) {
  return [=](std::uint32_t rate) -> Result<std::unique_ptr<ChunkResampler>, std::string> {
    EXPECT_EQ(rate, 32000u);
    return std::unique_ptr<ChunkResampler>(new Halver(delay, held, fail_on_call, fail_drain));
  };
}

TEST(AudioResample, TrimsTheReportedDelayAndCapsTheLength) {
  std::vector<float> x(10001);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
  std::vector<float> want;
  for (std::size_t i = 0; i < x.size(); i += 2) want.push_back(x[i]);
  want.resize(5000);  // floor(10001 x 16000 / 32000)
  for (const std::uint64_t delay : {0u, 3u, 700u}) {
    // 6000 frames held back are more than the zero chunks push out: only the
    // drain brings the end.
    for (const std::size_t held : {std::size_t{0}, std::size_t{6000}}) {
      auto y = resample_16k(x, 32000, halver(delay, held));
      ASSERT_TRUE(y.ok());
      EXPECT_EQ(*y, want) << delay << " " << held;
    }
  }
}

TEST(AudioResample, ConverterFailures) {
  const std::vector<float> x(10000, 0.25f);
  // Building fails: the text gets the "resampler: " prefix.
  auto y = resample_16k(x, 32000, [](std::uint32_t) -> Result<std::unique_ptr<ChunkResampler>, std::string> {
    return fail(std::string("no memory for filters"));
  });
  ASSERT_FALSE(y.ok());
  EXPECT_EQ(y.error().kind(), EngineError::Kind::Message);
  EXPECT_EQ(y.error().display(), "resampler: no memory for filters");
  // Processing fails (a full chunk, the padded last chunk, the zero chunk, the
  // drain): the converter's text alone.
  for (const int call : {1, 3, 4}) {
    y = resample_16k(x, 32000, halver(0, 0, call));
    ASSERT_FALSE(y.ok()) << call;
    EXPECT_EQ(y.error(), EngineError::message("converter broke")) << call;
  }
  y = resample_16k(x, 32000, halver(0, 0, 0, true));
  ASSERT_FALSE(y.ok());
  EXPECT_EQ(y.error(), EngineError::message("drain broke"));
}

}  // namespace
}  // namespace orvek
