// Range decodes against the whole-file decode of the same file: every format
// the fixtures hold, start points on and off the codecs' block boundaries,
// closed and open-ended ranges. A range must hold the whole file's 16 kHz
// samples from round(source_in x 16000) on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/audio.h"
#include "tests/engine/audio_support.h"

namespace orvek {
namespace {

using testing::media;

std::atomic<bool> never{false};

std::vector<float> decode_ok(const std::filesystem::path& path, const SourceRange& range,
                             const DecodeHooks& hooks = {}) {
  auto r = decode_media(path, range, never, hooks);
  EXPECT_TRUE(r.ok()) << path.filename() << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : std::vector<float>{};
}

// The lag in [-kMaxLag, kMaxLag] at which the range's first samples best match
// the whole decode from `offset` on: 0 when the range starts where it should.
constexpr long kMaxLag = 2000;
// Past the converter's start-up at the range's edge and an MP3 decoder's delay.
constexpr std::size_t kSkip = 2048;
constexpr std::size_t kWindow = 1024;

long best_lag(const std::vector<float>& range, const std::vector<float>& whole, std::size_t offset) {
  long best = 0;
  double best_sum = -1.0;
  for (long lag = -kMaxLag; lag <= kMaxLag; ++lag) {
    const long from = static_cast<long>(offset + kSkip) + lag;
    if (from < 0 || static_cast<std::size_t>(from) + kWindow > whole.size()) continue;
    double sum = 0.0;
    for (std::size_t i = 0; i < kWindow; ++i) {
      sum += static_cast<double>(range[kSkip + i]) * whole[static_cast<std::size_t>(from) + i];
    }
    if (sum > best_sum) {
      best_sum = sum;
      best = lag;
    }
  }
  return best;
}

struct RangeFile {
  const char* name;
  int block;  // source frames per codec block (0: none)
};

// 3 s of 44.1 kHz stereo noise (tests/data/make-media).
const RangeFile kFiles[] = {
    {"range-44100-2.wav", 0},
    {"range-44100-2.aiff", 0},
    {"range-44100-2.flac", 4608},
    {"range-44100-2.alac.m4a", 4096},
    {"range-44100-2.mp3", 1152},
    {"range-44100-2.noxing.mp3", 1152},
    {"range-44100-2.aac.m4a", 1024},
    {"range-44100-2.aac.mp4", 1024},
    {"range-44100-2.adts.aac", 1024},
    {"range-44100-2.ogg", 2048},
    {"range-44100-2.ima4.aiff", 64},
    {"range-44100-2.msadpcm.wav", 1012},
    {"range-44100-2.imaadpcm.wav", 1017},
    {"range-late-44100-2.ogg", 2048},
    {"range-late-44100-2.aac.m4a", 1024},
};

// Seconds; block-aligned starts are added per file.
const double kStarts[] = {0.0, 0.1, 0.25, 0.5, 0.7371, 1.0, 1.2345, 1.5, 1.75, 2.0101, 2.2};
constexpr double kLength = 0.6;

TEST(AudioRange, RangesLandOnTheWholeFileSamples) {
  for (const RangeFile& f : kFiles) {
    const auto path = media(f.name);
    const std::vector<float> whole = decode_ok(path, {});
    ASSERT_GT(whole.size(), 46000u) << f.name;
    auto source = decode_media_at_source_rate(path, {}, never);
    ASSERT_TRUE(source.ok()) << f.name;
    ASSERT_EQ(source->rate, 44100u) << f.name;
    std::vector<double> starts(std::begin(kStarts), std::end(kStarts));
    if (f.block > 0) {
      for (const double t : {0.6, 1.3, 2.1}) {
        starts.push_back(std::round(t * 44100.0 / f.block) * f.block / 44100.0);
      }
    }
    for (const double in : starts) {
      // The range starts at source frame round(in x 44100); the nearest 16 kHz
      // sample to it is round(in x 16000) or one beside it.
      const auto offset = static_cast<std::size_t>(std::llround(in * 16000.0));
      const double exact = std::round(in * 44100.0) * 16000.0 / 44100.0;
      const auto landing = static_cast<std::size_t>(std::llround(exact));
      ASSERT_LE(std::max(offset, landing) - std::min(offset, landing), 1u);
      // Near halfway between two samples, either neighbour is as good a match.
      const bool tie = std::fabs(exact - std::floor(exact) - 0.5) < 0.02;
      const struct {
        std::optional<double> out;
        std::size_t want;
      } ranges[] = {
          {in + kLength, static_cast<std::size_t>(std::llround((in + kLength) * 16000.0)) - offset},
          {std::nullopt, whole.size() - offset},
      };
      for (const auto& r : ranges) {
        const std::string what = std::string(f.name) + " from " + std::to_string(in) + (r.out ? " closed" : " open");
        const std::vector<float> got = decode_ok(path, {.source_out = r.out, .source_in = in});
        EXPECT_LE(std::abs(static_cast<long>(got.size()) - static_cast<long>(r.want)), 2) << what;
        ASSERT_GT(got.size(), kSkip + kWindow) << what;
        const long lag = best_lag(got, whole, landing);
        EXPECT_TRUE(lag == 0 || (tie && lag == -1)) << what << ": best lag " << lag;
        if (!r.out) continue;
        // At the source rate the first frame is exactly round(in x 44100).
        auto at_source = decode_media_at_source_rate(path, {.source_out = r.out, .source_in = in}, never);
        ASSERT_TRUE(at_source.ok()) << what;
        const auto first = static_cast<std::size_t>(std::llround(in * 44100.0));
        const auto count = static_cast<std::size_t>(std::llround(*r.out * 44100.0)) - first;
        EXPECT_EQ(at_source->samples.size(), std::min(count, source->samples.size() - first)) << what;
        EXPECT_EQ(best_lag(at_source->samples, source->samples, first), 0) << what << " at 44100 Hz";
      }
    }
  }
}

// A first packet that decodes to nothing must not move index 0: the Ogg copy
// whose timestamps start at 5 s decodes like the plain file. (The late M4A
// keeps its encoder priming, as its edit list says, so it is only counted.)
TEST(AudioRange, LateFirstTimestampCountsFromTheFirstSample) {
  const SourceRange first{.source_out = 1.25, .source_in = 0.0};
  const SourceRange later{.source_out = 2.5, .source_in = 1.25};
  for (const char* name : {"range-late-44100-2.ogg", "range-late-44100-2.aac.m4a"}) {
    EXPECT_EQ(decode_ok(media(name), first).size(), 20000u) << name;
    EXPECT_EQ(decode_ok(media(name), later).size(), 20000u) << name;
  }
  const auto late = media("range-late-44100-2.ogg");
  const auto plain = media("range-44100-2.ogg");
  EXPECT_EQ(decode_ok(late, {}), decode_ok(plain, {}));
  EXPECT_EQ(decode_ok(late, first), decode_ok(plain, first));
  EXPECT_EQ(decode_ok(late, later), decode_ok(plain, later));
}

// The decoder's frame threads change nothing in the samples.
TEST(AudioRange, ThreadedDecodesAreSampleIdentical) {
  for (const char* name : {"range-44100-2.flac", "noise-48000-2.flac", "tone-48000-6.flac",
                           "range-44100-2.mp3", "range-44100-2.aac.m4a"}) {
    for (const SourceRange& range : {SourceRange{}, SourceRange{.source_out = 2.5, .source_in = 0.7371}}) {
      const std::vector<float> one = decode_ok(media(name), range, {.decoder_threads = 1});
      ASSERT_FALSE(one.empty()) << name;
      EXPECT_EQ(decode_ok(media(name), range), one) << name;
      EXPECT_EQ(decode_ok(media(name), range, {.decoder_threads = 8}), one) << name;
    }
  }
}

}  // namespace
}  // namespace orvek
