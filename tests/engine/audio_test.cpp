// decode_media on real files made by ffmpeg, sox and espeak-ng: the format
// matrix, exactness, ranges, failures, cancellation and damaged files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <sys/stat.h>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "engine/audio.h"
#include "tests/engine/audio_support.h"
#include "tests/support/resident.h"

namespace orvek {
namespace audio_test_cases {
namespace {

using testing::db;
using testing::media;
using testing::peak_bin;
using testing::rms;
using testing::TempDir;

// Decodes fixture files and files built on the spot, then checks samples, lengths and error texts.
// Expected values come from three sources: arithmetic on rate and duration, a second file holding
// the same signal, or a source-rate decode passed through resample_16k. The helpers below wrap the
// two decode calls and share this cancel flag, which stays false; the cancellation tests bring
// flags of their own. A failed decode in a helper is recorded and gives an empty result, so the
// tests check sizes before they index into samples.
std::atomic<bool> never{false};

// Gives the 16 kHz mono samples. A failure does not stop the caller: it marks the test failed and
// returns an empty vector, so two failed decodes would compare equal unless the caller also checks
// for emptiness.
std::vector<float> decode_ok(const std::filesystem::path& path, const SourceRange& range = {}) {
  auto r = decode_media(path, range, never);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : std::vector<float>{};
}

// The same for the samples at the file's own rate, before any conversion. Comparing both forms
// tells a decoding difference from a resampling one.
SourceAudio source_ok(const std::filesystem::path& path, const SourceRange& range = {}) {
  auto r = decode_media_at_source_rate(path, range, never);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : SourceAudio{};
}

std::string shown(const std::filesystem::path& path) { return path.string(); }

// --- The format matrix -----------------------------------------------------

enum class Codec {
  Exact,   // PCM, FLAC, ALAC: exact length, level within 0.1 dB
  Lossy,   // MP3, Vorbis: exact length, level within 0.5 dB
  // The length check for these allows a margin on both sides, computed from the file's rate.
  Padded,  // AAC, ADPCM: the codec pads, length within about two blocks
};

// One row of the matrix. The rate and the channel count must match the file, since the length
// margin and the expected level are computed from them.
struct Fixture {
  const char* name;
  std::uint32_t rate;
  int channels;
  Codec codec;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Fixture. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// Each name also becomes a test name with its punctuation replaced by underscores, so two rows may
// not differ in punctuation alone.
const Fixture kMatrix[] = {
    {"tone-44100-2.wav", 44100, 2, Codec::Exact},
    {"tone-44100-2.flac", 44100, 2, Codec::Exact},
    {"tone-44100-2.alac.m4a", 44100, 2, Codec::Exact},
    {"tone-44100-2.alac.mov", 44100, 2, Codec::Exact},
    {"tone-44100-2.aiff", 44100, 2, Codec::Exact},
    {"tone-44100-2.aac.m4a", 44100, 2, Codec::Padded},
    {"tone-44100-2.aac.mp4", 44100, 2, Codec::Padded},
    {"tone-44100-2.aac.mov", 44100, 2, Codec::Padded},
    {"tone-44100-2.adts.aac", 44100, 2, Codec::Padded},
    {"tone-44100-2.mp3", 44100, 2, Codec::Lossy},
    {"tone-44100-2.ogg", 44100, 2, Codec::Lossy},
    {"tone-44100-2.ima4.aiff", 44100, 2, Codec::Padded},
    {"tone-44100-2.msadpcm.wav", 44100, 2, Codec::Padded},
    {"tone-44100-2.imaadpcm.wav", 44100, 2, Codec::Padded},
    {"tone-48000-6.wav", 48000, 6, Codec::Exact},
    {"tone-48000-6.flac", 48000, 6, Codec::Exact},
    {"tone-48000-6.alac.m4a", 48000, 6, Codec::Exact},
    {"tone-48000-6.aiff", 48000, 6, Codec::Exact},
    {"tone-48000-6.aac.m4a", 48000, 6, Codec::Padded},
    {"tone-48000-6.ogg", 48000, 6, Codec::Lossy},
    {"tone-8000-2.wav", 8000, 2, Codec::Exact},
    {"tone-8000-2.flac", 8000, 2, Codec::Exact},
    {"tone-8000-2.alac.m4a", 8000, 2, Codec::Exact},
    {"tone-8000-2.aac.m4a", 8000, 2, Codec::Padded},
    {"tone-8000-2.mp3", 8000, 2, Codec::Lossy},
    {"tone-8000-2.ogg", 8000, 2, Codec::Lossy},
    {"tone-22050-2.wav", 22050, 2, Codec::Exact},
    {"tone-22050-2.flac", 22050, 2, Codec::Exact},
    {"tone-22050-2.alac.m4a", 22050, 2, Codec::Exact},
    {"tone-22050-2.aac.m4a", 22050, 2, Codec::Padded},
    {"tone-22050-2.mp3", 22050, 2, Codec::Lossy},
    {"tone-22050-2.ogg", 22050, 2, Codec::Lossy},
    {"tone-22050-2.msadpcm.wav", 22050, 2, Codec::Padded},
    {"tone-48000-2.wav", 48000, 2, Codec::Exact},
    {"tone-48000-2.flac", 48000, 2, Codec::Exact},
    {"tone-48000-2.alac.m4a", 48000, 2, Codec::Exact},
    {"tone-48000-2.aac.m4a", 48000, 2, Codec::Padded},
    {"tone-48000-2.mp3", 48000, 2, Codec::Lossy},
    {"tone-48000-2.ogg", 48000, 2, Codec::Lossy},
    {"tone-96000-2.wav", 96000, 2, Codec::Exact},
    {"tone-96000-2.flac", 96000, 2, Codec::Exact},
    {"tone-96000-2.alac.m4a", 96000, 2, Codec::Exact},
    {"tone-96000-2.aac.m4a", 96000, 2, Codec::Padded},
    {"tone-96000-2.ogg", 96000, 2, Codec::Lossy},
    {"tone-192000-2.wav", 192000, 2, Codec::Exact},
    {"tone-192000-2.flac", 192000, 2, Codec::Exact},
    {"tone-192000-2.alac.m4a", 192000, 2, Codec::Exact},
    {"tone-192000-2.ogg", 192000, 2, Codec::Lossy},
    {"video.mp4", 44100, 2, Codec::Padded},
};

class AudioFormats : public ::testing::TestWithParam<Fixture> {};

// Two seconds of a 1 kHz tone at half scale in the first channel only: the
// mono mix is the mean of all channels, so its level tells sum from mean.
TEST_P(AudioFormats, DecodesTheToneAt16kHz) {
  const Fixture& f = GetParam();
  const std::vector<float> y = decode_ok(media(f.name));
  const std::size_t expected = 32000;  // floor(2 x rate x 16000 / rate)
  if (f.codec == Codec::Padded) {
    // Two blocks of 2048 source frames, counted in 16 kHz samples and rounded up: 65536000 / 44100
    // + 1 = 1487 at 44.1 kHz, and 8193 at 8 kHz.
    const std::size_t slack = 2 * 2048 * 16000 / f.rate + 1;
    EXPECT_LE(y.size(), expected + slack);
    // The margin is added on the left instead of subtracted on the right, which keeps the unsigned
    // arithmetic from going below zero whatever the margin is.
    EXPECT_GE(y.size() + slack, expected);
  } else {
    EXPECT_EQ(y.size(), expected);
  }
  // Makes room for the cuts below: 3200 samples off each end and a full 16384-point transform in
  // what remains. Without it a short decode would make the span's length wrap around.
  ASSERT_GT(y.size(), 16384u + 6400u);
  // Leaves out 0.2 s at either end, where codec padding and the converter's edges would disturb
  // the level.
  const std::span<const float> middle(y.data() + 3200, y.size() - 6400);
  // A bin is 16000 / 16384 Hz wide, so 1000 Hz falls exactly on bin 1000 x 16384 / 16000 = 1024. A
  // wrong rate conversion would move the peak.
  EXPECT_EQ(peak_bin(middle, 16384), 1024u);
  // The mean over the channels divides the 0.5 amplitude, and a sine's RMS is its amplitude over
  // the square root of two. Stereo gives 0.25 / 1.414 = 0.177 and six channels 0.059; a sum of the
  // channels would read 6 dB too high for stereo.
  const double want = 0.5 / f.channels / std::numbers::sqrt2;
  EXPECT_NEAR(db(rms(middle) / want), 0.0, f.codec == Codec::Exact ? 0.1 : 0.5);
}

INSTANTIATE_TEST_SUITE_P(Matrix, AudioFormats, ::testing::ValuesIn(kMatrix),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                           std::string name = info.param.name;
                           // GoogleTest takes only letters, digits and underscores in these names:
                           // "tone-44100-2.wav" becomes "tone_44100_2_wav".
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

// --- Exactness --------------------------------------------------------------

// 16 kHz mono: nothing is resampled, so every container gives the 16-bit values
// that sox wrote, over 32768.
TEST(AudioDecode, SixteenKilohertzIsSampleExact) {
  const std::string raw = testing::read_bytes(media("noise-16000-1.s16"));
  // 1.5 s at 16 kHz, two bytes a sample. The exact size also proves that the reference was read
  // whole.
  ASSERT_EQ(raw.size(), 2u * 24000);
  std::vector<float> want(raw.size() / 2);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Little-endian pairs. Each byte passes through an unsigned type first, otherwise a low byte
    // of 0x80 or more would be sign-extended and overwrite the high one. The bytes 00 80 give
    // -32768, which becomes -1.0 below.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                             (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));
    want[i] = static_cast<float>(v) / 32768.0f;
  }
  for (const char* name : {"noise-16000-1.wav", "noise-16000-1.flac", "noise-16000-1.alac.m4a",
                           "noise-16000-1.aiff"}) {
    EXPECT_EQ(decode_ok(media(name)), want) << name;
  }
}

// One signal in lossless containers decodes to the same samples, resampled or not.
TEST(AudioDecode, LosslessContainersAgreeWithWav) {
  const struct {
    const char* wav;
    std::vector<const char*> others;
  } groups[] = {
      {"noise-48000-2.wav", {"noise-48000-2.flac", "noise-48000-2.alac.m4a"}},
      {"tone-44100-2.wav", {"tone-44100-2.flac", "tone-44100-2.alac.m4a", "tone-44100-2.alac.mov",
                            "tone-44100-2.aiff"}},
      {"tone-48000-6.wav", {"tone-48000-6.flac", "tone-48000-6.alac.m4a", "tone-48000-6.aiff"}},
  };
  for (const auto& g : groups) {
    const std::vector<float> want = decode_ok(media(g.wav));
    const SourceAudio want_source = source_ok(media(g.wav));
    // Without this, a WAV and a copy that both failed to decode would count as equal.
    ASSERT_FALSE(want.empty());
    for (const char* other : g.others) {
      EXPECT_EQ(decode_ok(media(other)), want) << other;
      // The source-rate samples are compared as well, so a mismatch can be placed before or after
      // the converter.
      EXPECT_EQ(source_ok(media(other)).samples, want_source.samples) << other;
    }
  }
}

// Frames go to the resampler as they are decoded; the result is what resampling
// the whole range gathered at the source rate gives.
TEST(AudioDecode, StreamingEqualsResamplingTheWholeRange) {
  const struct {
    const char* name;
    SourceRange range;
  } cases[] = {
      {"phrase-22050-1.flac", {}},
      {"phrase-22050-1.mp3", {}},
      {"noise-48000-2.flac", {}},
      {"noise-48000-2.flac", {.source_out = 3.2, .source_in = 0.7}},
      {"tone-192000-2.flac", {}},
      {"tone-44100-2.aac.m4a", {}},
  };
  for (const auto& c : cases) {
    // The reference path: gather the range at the source rate, then convert it in a single call.
    // The decode under test hands over pieces whose sizes follow the codec's frames.
    const SourceAudio source = source_ok(media(c.name), c.range);
    auto whole = resample_16k(source.samples, source.rate);
    ASSERT_TRUE(whole.ok());
    // Equality is exact, with no tolerance, so where the pieces were cut may not change even the
    // last bit of a sample.
    EXPECT_EQ(decode_ok(media(c.name), c.range), *whole) << c.name;
  }
}

// The LAME header declares the encoder delay and the padding: the decoded
// phrase lines up with its source and has its length.
TEST(AudioDecode, Mp3EncoderDelayIsTrimmed) {
  const SourceAudio wav = source_ok(media("phrase-22050-1.wav"));
  const SourceAudio mp3 = source_ok(media("phrase-22050-1.mp3"));
  ASSERT_EQ(mp3.rate, 22050u);
  // Equal lengths are needed for the search below, which indexes the MP3 samples with positions
  // taken from the WAV.
  ASSERT_EQ(mp3.samples.size(), wav.samples.size());
  int best_lag = 0;
  double best = -1.0;
  // Correlates the two signals at each shift and keeps the shift with the largest sum. Had the
  // decoder left d extra samples in front, with d up to 1500, the peak would sit at lag d instead
  // of 0.
  for (int lag = -1500; lag <= 1500; ++lag) {
    double sum = 0.0;
    // The 2000-sample margins exceed the largest lag of 1500, so i + lag stays at least 500
    // samples inside either end. Taking every third sample shortens the search.
    for (std::size_t i = 2000; i + 2000 < wav.samples.size(); i += 3) {
      sum += static_cast<double>(wav.samples[i]) * mp3.samples[static_cast<std::size_t>(static_cast<long>(i) + lag)];
    }
    if (sum > best) {
      best = sum;
      best_lag = lag;
    }
  }
  EXPECT_EQ(best_lag, 0);
}

// The copy whose first audio timestamp is 5 s: index 0 and source_in count from
// its first sample, not from time 0 of the container.
TEST(AudioDecode, StartsAtTheFirstAudioTimestamp) {
  const auto late = media("late-48000-2.alac.m4a");
  const auto plain = media("noise-48000-2.wav");
  EXPECT_EQ(decode_ok(late), decode_ok(plain));
  // Counted from the container's time 0, this range would end before the first sample at 5 s.
  // Counted from the first sample it holds (3.0 - 2.5) x 48000 = 24000 frames.
  const SourceRange range{.source_out = 3.0, .source_in = 2.5};
  EXPECT_EQ(source_ok(late, range).samples, source_ok(plain, range).samples);
  EXPECT_EQ(source_ok(late, range).samples.size(), 24000u);
}

TEST(AudioDecode, VideoTracksAreSkipped) {
  const std::vector<float> y = decode_ok(media("video.mp4"));
  // Two seconds of sound give 32000 samples; the margin of 1000 leaves room for the AAC padding.
  EXPECT_NEAR(static_cast<double>(y.size()), 32000.0, 1000.0);
  // A file with pictures but no sound must be reported as an error, not returned as an empty
  // success.
  auto none = decode_media(media("video-only.mp4"), {}, never);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "no audio track in " + shown(media("video-only.mp4")));
}

TEST(AudioDecode, SilenceGivesSilentSamples) {
  for (const char* name : {"silence-44100-2.wav", "silence-44100-2.flac"}) {
    const std::vector<float> y = decode_ok(media(name));
    ASSERT_EQ(y.size(), 32000u) << name;
    // The comparison goes by magnitude, so the element found is the one farthest from zero and a
    // lone negative sample is caught too. A plain maximum would miss it.
    EXPECT_EQ(*std::max_element(y.begin(), y.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }),
              0.0f);
  }
}

// A float WAV may hold NaN or infinity; one such value would spread through a
// whole block of the converter, so they come out as silence.
TEST(AudioDecode, NonFiniteSamplesBecomeSilence) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // At 16 kHz the samples pass without conversion, at 48 kHz they go through the converter. Both
  // paths have to keep the bad values out of the result.
  for (const std::uint32_t rate : {16000u, 48000u}) {
    std::vector<float> x(4800, 0.25f);
    x[100] = nan;
    x[101] = inf;
    x[102] = -inf;
    std::string file = "RIFF....WAVEfmt ";
    // WAV fields are little-endian: the lowest byte goes first, whatever the order on the host.
    // The sample data further down is instead copied as it lies in memory and so needs a
    // little-endian host.
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) file += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
      file += static_cast<char>(v & 0xff);
      file += static_cast<char>(v >> 8);
    };
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(rate);
    // Bytes per second: one channel of four-byte floats. The two fields after it are the bytes per
    // frame and the bits per sample.
    u32(rate * 4);
    u16(4);
    u16(32);
    file += "data";
    u32(static_cast<std::uint32_t>(x.size() * 4));
    file.append(reinterpret_cast<const char*>(x.data()), x.size() * 4);
    testing::write_bytes(dir / "float.wav", file);
    const std::vector<float> y = decode_ok(dir / "float.wav");
    // 4800 samples at 16 kHz and 4800 x 16000 / 48000 = 1600 at 48 kHz. The bad samples are
    // replaced, not dropped, so the length does not shrink.
    ASSERT_EQ(y.size(), x.size() * 16000 / rate);
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return std::isfinite(v); })) << rate;
    // Only the unconverted path allows an exact check: the three bad values are zero and their
    // neighbours are still 0.25. The converter would blend the gap into the samples around it.
    if (rate == 16000) {
      x[100] = x[101] = x[102] = 0.0f;
      EXPECT_EQ(y, x);
    }
  }
}

TEST(AudioDecode, ConcurrentDecodesAgree) {
  const auto path = media("tone-44100-2.mp3");
  const std::vector<float> want = decode_ok(path);
  // All four slots exist before the first thread starts, so the references handed to the threads
  // stay valid. Each thread writes its own slot, and the slots are read after the joins, which is
  // why no lock is needed.
  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g, &path] { g = decode_ok(path); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// --- Durations the container states wrongly -----------------------------------

// The duration the media library reads from the container, in seconds.
double stated_seconds(const std::filesystem::path& path) {
  AVFormatContext* format = nullptr;
  // A failed open frees the context itself, so this return has nothing to close. The result -1
  // stands for a file that cannot be opened or that states no duration.
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1.0;
  double seconds = -1.0;
  if (avformat_find_stream_info(format, nullptr) >= 0 && format->duration > 0) {
    // The library counts durations in units of 1 / AV_TIME_BASE s, which are microseconds.
    seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
  }
  avformat_close_input(&format);
  return seconds;
}

using testing::resident_bytes;

// The stated duration sizes the result ahead of the decode; a guess far too
// long or too short still gives exactly the samples of the gathered decode.
TEST(AudioDecode, WrongStatedDurationsGiveTheExactSamples) {
  for (const char* name : {"vbr-quiet-first.noxing.mp3", "vbr-loud-first.noxing.mp3"}) {
    const SourceAudio source = source_ok(media(name));
    // A failed decode leaves no usable rate, and the next line divides by it.
    ASSERT_GT(source.rate, 0u) << name;
    const double real = static_cast<double>(source.samples.size()) / source.rate;
    // Checks the premise of the test: the fixture's stated duration has to miss the real one by
    // more than 40 percent. If it came close, the equality below would say nothing about wrong
    // guesses.
    EXPECT_GT(std::abs(stated_seconds(media(name)) - real), real * 0.4) << name << ": the guess is right";
    auto whole = resample_16k(source.samples, source.rate);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(decode_ok(media(name)), *whole) << name;
  }
}

// FLAC headers that state a total far from the real one: 1e9 frames (6 h at
// 44.1 kHz, 17 h at 16 kHz) or a sixth of what is there. The samples are those
// of the true header, and the memory taken is near the result, not the claim.
TEST(AudioDecode, StatedTotalsFarOffGiveTheTrueSamplesInTheirMemory) {
  TempDir dir;
  for (const char* name : {"range-44100-2.flac", "noise-16000-1.flac"}) {
    const std::string bytes = testing::read_bytes(media(name));
    // The field patched below ends at byte 25, so the file must reach past it.
    ASSERT_GT(bytes.size(), 26u) << name;
    ASSERT_EQ(bytes.substr(0, 4), "fLaC") << name;
    // STREAMINFO's total frame count: the low 36 bits of bytes 18 to 25.
    std::uint64_t field = 0;
    // Reads eight bytes with the highest first. The upper 28 bits hold the sample rate, the
    // channel count and the sample width, and the lower 36 the total.
    for (int i = 18; i < 26; ++i) field = field << 8 | static_cast<unsigned char>(bytes[i]);
    constexpr std::uint64_t kTotalMask = (std::uint64_t{1} << 36) - 1;
    const std::uint64_t total = field & kTotalMask;
    const std::vector<float> want = decode_ok(media(name));
    // The first claim is far too large. The second is a sixth: 132300 frames of the 3 s file
    // become 22050, or 0.5 s.
    for (const std::uint64_t claimed : {std::uint64_t{1000000000}, total / 6}) {
      std::string patched = bytes;
      // Replaces the total alone. The upper bits must survive, or the file would also claim
      // another rate or sample format.
      const std::uint64_t value = (field & ~kTotalMask) | claimed;
      // Writes the lowest byte to offset 25 and the highest to offset 18, mirroring the loop that
      // read them.
      for (int i = 0; i < 8; ++i) patched[25 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
      const auto path = dir / ("claims-" + std::to_string(claimed) + "-" + name);
      testing::write_bytes(path, patched);
      const double stated = stated_seconds(path);
      // Makes sure the library took the patched total at its word; otherwise the decode would
      // never meet a wrong claim.
      EXPECT_TRUE(claimed > total ? stated > 3600.0 : stated < 1.0) << name << " states " << stated;

      const std::size_t before = resident_bytes();
      const std::vector<float> got = decode_ok(path);
      // Taken while the result is still alive, so its own memory is part of the growth.
      const std::size_t after = resident_bytes();
      EXPECT_EQ(got, want) << name << " claiming " << claimed;
      // The smaller of the two readings is subtracted, so a drop in resident memory gives 0 and
      // not a wrapped, huge number. Touching room for 1e9 samples at 16 kHz would take about 4 GB,
      // far above the 48 MiB allowed.
      EXPECT_LT(after - std::min(before, after), std::size_t{48} << 20) << name << " claiming " << claimed;
    }
  }
}

// --- Ranges -----------------------------------------------------------------

// 2.5 s to 3.0 s of a 48 kHz file: frames 120000 to 143999.
TEST(AudioRange, SeeksAndTrimsToTheFrame) {
  for (const char* name : {"noise-48000-2.wav", "noise-48000-2.flac", "noise-48000-2.alac.m4a"}) {
    const auto path = media(name);
    const std::vector<float> full = source_ok(path).samples;
    ASSERT_EQ(full.size(), 192000u) << name;
    // Cuts the expected frames out of the whole decode, from the first index up to but not
    // including the second, as the ranges themselves do.
    const auto slice = [&](std::size_t from, std::size_t to) {
      return std::vector<float>(full.begin() + static_cast<long>(from), full.begin() + static_cast<long>(to));
    };
    EXPECT_EQ(source_ok(path, {.source_out = 3.0, .source_in = 2.5}).samples, slice(120000, 144000)) << name;
    EXPECT_EQ(source_ok(path, {.source_out = std::nullopt, .source_in = 2.5}).samples,
              slice(120000, full.size()))
        << name;
    EXPECT_EQ(source_ok(path, {.source_out = 3.0, .source_in = 0.0}).samples, slice(0, 144000)) << name;
    // A negative start counts as 0, so the range holds 0.5 x 48000 = 24000 frames and is not
    // lengthened by the second before the file.
    EXPECT_EQ(source_ok(path, {.source_out = 0.5, .source_in = -1.0}).samples, slice(0, 24000)) << name;
    // Both ends round to the nearest frame: 2.99998 x 48000 = 143999.04 gives 143999 and 3.00001 x
    // 48000 = 144000.48 gives 144000. Exactly one frame is left.
    EXPECT_EQ(source_ok(path, {.source_out = 3.00001, .source_in = 2.99998}).samples, slice(143999, 144000)) << name;
    EXPECT_EQ(decode_ok(path, {.source_out = 3.0, .source_in = 2.5}).size(), 8000u) << name;
  }
}

TEST(AudioRange, LossyFormatsKeepTheRangeLength) {
  for (const char* name : {"tone-44100-2.mp3", "tone-44100-2.ogg", "tone-44100-2.aac.m4a", "tone-44100-2.flac"}) {
    const SourceAudio s = source_ok(media(name), {.source_out = 1.5, .source_in = 1.0});
    // Half a second at 44.1 kHz. The codec's padding and block size may not show in a closed
    // range, not even for AAC.
    EXPECT_EQ(s.samples.size(), 22050u) << name;
    const std::span<const float> middle(s.samples.data() + 2000, s.samples.size() - 4000);
    EXPECT_NEAR(db(rms(middle) / (0.25 / std::numbers::sqrt2)), 0.0, 0.5) << name;
    // The range's first samples are those of the whole file at that place: a
    // decoder that starts cold right at the seek gives silence or noise there.
    const SourceAudio whole = source_ok(media(name), {.source_out = std::nullopt, .source_in = 0.0});
    // The comparison reads 2048 frames from 1.0 s on, which is frame 44100 of the whole decode.
    ASSERT_GE(whole.samples.size(), 44100u + 2048u) << name;
    std::vector<float> difference(2048);
    for (std::size_t i = 0; i < difference.size(); ++i) difference[i] = s.samples[i] - whole.samples[44100 + i];
    // The tone's own RMS is about 0.177, so the limit lets the difference reach some 25 dB below
    // it. Lossy decoders may differ a little after a seek, but silence or a shifted tone would
    // exceed this.
    EXPECT_LT(rms(difference), 0.01) << name;
  }
}

TEST(AudioRange, NoFrameInTheRange) {
  for (const char* name : {"tone-44100-2.wav", "tone-44100-2.flac", "tone-44100-2.mp3", "tone-44100-2.aac.m4a"}) {
    const auto path = media(name);
    const std::string no_audio = "no audio track in " + shown(path);
    const std::string seek = "unsupported or unreadable audio in " + shown(path) +
                             ": seek: seek error: requested seek timestamp is out-of-range for stream";
    // Past the end: the library refuses the seek, or accepts it and nothing follows.
    auto beyond = decode_media(path, {.source_out = std::nullopt, .source_in = 10.0}, never);
    ASSERT_FALSE(beyond.ok()) << name;
    EXPECT_TRUE(beyond.error().display() == no_audio || beyond.error().display() == seek)
        << name << ": " << beyond.error().display();
    // A range narrower than one frame.
    auto narrow = decode_media(path, {.source_out = 1.000001, .source_in = 1.0}, never);
    // Both ends round to frame 44100 (1.000001 x 44100 = 44100.04), so the range is empty. That
    // gives the same error as a file without sound, not an empty success.
    ASSERT_FALSE(narrow.ok()) << name;
    EXPECT_EQ(narrow.error().display(), no_audio) << name;
  }
}

// --- Failures ---------------------------------------------------------------

std::string wav_header_bytes(std::uint32_t rate, std::uint32_t data_bytes) {
  // Builds the 44-byte header of a 16-bit mono PCM file. The dots hold the place of the RIFF size,
  // which is filled in at the end.
  std::string h = "RIFF....WAVEfmt ";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](std::uint16_t v) {
    h += static_cast<char>(v & 0xff);
    h += static_cast<char>(v >> 8);
  };
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  // Bytes per second at two bytes a frame. For the 4000000000 Hz case the product wraps around in
  // 32 bits, which unsigned arithmetic defines.
  u32(rate * 2);
  u16(2);
  u16(16);
  h += "data";
  u32(data_bytes);
  // The RIFF size counts what follows its own field: the 44 header bytes less the first 8, plus
  // the data.
  const std::uint32_t riff = 36 + data_bytes;
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xff);
  return h;
}

TEST(AudioErrors, FilesThatCannotBeOpened) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.wav");
  // A pipe without a writer blocks a plain open for reading, so the decoder has to find out what
  // kind of file it is without waiting on it.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  const struct {
    std::string name;
    std::string detail;
  } cases[] = {
      {"missing.wav", "No such file or directory (os error 2)"},
      {"folder.wav", "Is a directory (os error 21)"},
      {"pipe.wav", "not a regular file"},  // and no hang on open
  };
  for (const auto& c : cases) {
    auto r = decode_media(dir / c.name, {}, never);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), EngineError::cannot_open(shown(dir / c.name), c.detail));
    EXPECT_EQ(r.error().display(), "cannot open " + shown(dir / c.name) + ": " + c.detail);
  }
}

TEST(AudioErrors, FilesThatAreNotMedia) {
  TempDir dir;
  // The lists name a file that does decode. If one were followed, the result would be samples and
  // the check for a failure would catch it.
  const std::string real = media("tone-44100-2.wav").string();
  const std::string probe = "unsupported feature: core (probe): no suitable format reader found";
  const struct {
    std::string name;
    std::string content;
  } cases[] = {
      {"empty.wav", ""},
      {"text.mp3", "just some words, not audio at all\n"},
      {"noext", std::string(5000, '\x5a')},
      // Lists of other files must not be followed, whatever the extension says.
      {"list.wav", "ffconcat version 1.0\nfile '" + real + "'\n"},
      {"list.flac", "ffconcat version 1.0\nfile '" + real + "'\n"},
      {"playlist.wav", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + real + "\n#EXT-X-ENDLIST\n"},
      {"playlist.m4a", "#EXTM3U\n#EXTINF:2,\nfile://" + real + "\n"},
  };
  for (const auto& c : cases) {
    testing::write_bytes(dir / c.name, c.content);
    auto r = decode_media(dir / c.name, {}, never);
    ASSERT_FALSE(r.ok()) << c.name;
    // The whole error value is compared, so the kind, the path and the detail must be the same for
    // empty files, text and lists.
    EXPECT_EQ(r.error(), EngineError::unreadable_audio(shown(dir / c.name), probe)) << r.error().display();
  }
}

// A header may declare any rate: 1 Hz turns 2 MB into 1.6e10 output samples.
TEST(AudioErrors, SampleRatesOutsideTheReadRange) {
  TempDir dir;
  const struct {
    std::uint32_t rate;
    std::size_t data_bytes;
    // The accepted rates run from 1000 to 768000 Hz with both ends included; the table has a case
    // on each limit and one just beyond it.
    bool readable;
  } cases[] = {
      {1, 2u << 20, false}, {999, 20000, false}, {1000, 20000, true},
      {768000, 20000, true}, {768001, 20000, false}, {4000000000u, 20000, false},
  };
  for (const auto& c : cases) {
    const auto path = dir / ("rate-" + std::to_string(c.rate) + ".wav");
    testing::write_bytes(path, wav_header_bytes(c.rate, static_cast<std::uint32_t>(c.data_bytes)) +
                                   std::string(c.data_bytes, '\x10'));
    auto r = decode_media(path, {}, never);
    if (c.readable) {
      ASSERT_TRUE(r.ok()) << c.rate << ": " << r.error().display();
      // Two bytes a frame: 20000 bytes are 10000 frames, which give 160000 samples at 1000 Hz and
      // 208 at 768000 Hz, rounded down.
      EXPECT_EQ(r->size(), c.data_bytes / 2 * 16000 / c.rate);
    } else {
      ASSERT_FALSE(r.ok()) << c.rate;
      EXPECT_EQ(r.error().kind(), EngineError::Kind::UnreadableAudio) << c.rate;
      // A rate of 4000000000 does not fit a signed 32-bit integer, so for that case only the kind
      // of error is checked, not the number in its text.
      if (c.rate < 100000000u) {
        EXPECT_EQ(r.error().detail(), "unsupported feature: sample rate of " + std::to_string(c.rate) + " Hz");
      }
    }
  }
}

// Library failures that real files do not produce, through the test seams.
TEST(AudioErrors, InjectedLibraryFailures) {
  const auto path = media("tone-44100-2.flac");
  const std::string prefix = "unsupported or unreadable audio in " + shown(path) + ": ";
  const ResamplerFactory no_filters = [](std::uint32_t) -> Result<std::unique_ptr<ChunkResampler>, std::string> {
    return fail(std::string("no memory for filters"));
  };
  // Each case sets one hook to fail at one stage and gives the full text expected for it. Unset
  // hooks keep their defaults, so the other stages run as usual.
  struct Case {
    const char* what;
    DecodeHooks hooks;
    std::string display;
  };
  std::vector<Case> cases;
  cases.push_back({"no decoder", {.no_decoder = true}, prefix + "unsupported feature: core (codec):unsupported codec"});
  cases.push_back({"decoder open", {.open_decoder_error = AVERROR(ENOMEM)}, prefix + "limit reached: Cannot allocate memory"});
  cases.push_back({"decoder open", {.open_decoder_error = AVERROR_PATCHWELCOME},
                   prefix + "unsupported feature: Not yet implemented in FFmpeg, patches welcome"});
  cases.push_back({"read", {.read_error_at = 3, .read_error = AVERROR(EIO)}, prefix + "Input/output error (os error 5)"});
  cases.push_back({"read", {.read_error_at = 2, .read_error = AVERROR_INVALIDDATA},
                   prefix + "malformed stream: Invalid data found when processing input"});
  cases.push_back({"decode", {.decode_error_at = 3, .decode_error = AVERROR(ENOMEM)},
                   prefix + "limit reached: Cannot allocate memory"});
  // A converter that cannot be built is not the file's fault: the text has neither the path nor
  // the "unsupported or unreadable" prefix.
  cases.push_back({"resampler", {.make_resampler = no_filters}, "resampler: no memory for filters"});
  for (const auto& c : cases) {
    auto r = decode_media(path, {}, never, c.hooks);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
  }
}

TEST(AudioErrors, MalformedPacketsAreDroppedAndEndOfFileEndsNormally) {
  const auto path = media("tone-44100-2.flac");
  const std::size_t full = decode_ok(path).size();
  ASSERT_EQ(full, 32000u);
  // FLAC packets here hold 4608 frames: one of them dropped.
  auto dropped = decode_media(path, {}, never, {.decode_error_at = 3, .decode_error = AVERROR_INVALIDDATA});
  ASSERT_TRUE(dropped.ok());
  // Two seconds are 88200 frames. Without one packet 83592 remain, which make 30328 samples: the
  // frames after the gap move up and no silence is put in.
  EXPECT_EQ(dropped->size(), (88200 - 4608) * 16000 / 44100);
  auto ended = decode_media(path, {}, never, {.read_error_at = 4, .read_error = AVERROR_EOF});
  ASSERT_TRUE(ended.ok());
  // The fourth read reports the end, so three packets count: 13824 frames make 5015 samples. What
  // was decoded until then is a success, not an error.
  EXPECT_EQ(ended->size(), 3 * 4608 * 16000 / 44100);
}

// --- Cancellation -------------------------------------------------------------

TEST(AudioCancel, NoticedWithin256Packets) {
  const auto path = media("tone-44100-2-long.wav");
  // The values lie at the start of a check interval and on both sides of its end.
  for (const std::uint64_t at : {1u, 10u, 255u, 256u, 257u}) {
    std::atomic<bool> cancel{false};
    std::uint64_t last = 0;
    DecodeHooks hooks;
    // The hook sets the flag from inside the decode at a known packet, so the result does not
    // depend on thread timing.
    hooks.on_packet = [&](std::uint64_t n) {
      last = n;
      if (n == at) cancel = true;
    };
    auto r = decode_media(path, {}, cancel, hooks);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().display(), "cancelled");
    EXPECT_LE(last, at + 255) << at;
    // Together with the limit above, this fixes where the decode stops: packet 256 when the flag
    // is set at 1, 10, 255 or 256, and packet 512 when it is set at 257. Setting it at 256 is seen
    // at once, since the check comes after the hook.
    EXPECT_EQ(last % 256, 0u) << at;
  }
}

TEST(AudioCancel, SeenAfterTheLastPacketUnlessNothingWasDecoded) {
  // Set before either decode starts, so the two calls differ only in whether their range holds a
  // frame.
  std::atomic<bool> cancel{true};
  auto short_file = decode_media(media("tone-8000-2.flac"), {}, cancel);
  ASSERT_FALSE(short_file.ok());
  EXPECT_TRUE(short_file.error().is_cancelled());
  auto nothing = decode_media(media("tone-8000-2.flac"), {.source_out = 1.000001, .source_in = 1.0}, cancel);
  ASSERT_FALSE(nothing.ok());
  // Both ends round to frame 8000, so nothing is decoded. The missing audio is then reported ahead
  // of the cancellation.
  EXPECT_EQ(nothing.error().kind(), EngineError::Kind::NoAudioTrack);
}

// --- Damaged files ------------------------------------------------------------

// Cut short, or a real header followed by garbage: samples or an error, never
// a crash or a hang.
TEST(AudioDamaged, TruncatedAndGarbledFiles) {
  TempDir dir;
  const char* names[] = {"tone-44100-2.wav",      "tone-44100-2.flac",     "tone-44100-2.mp3",
                         "tone-44100-2.ogg",      "tone-44100-2.aac.m4a",  "tone-44100-2.alac.m4a",
                         "tone-44100-2.aiff",     "tone-44100-2.msadpcm.wav", "tone-44100-2.adts.aac",
                         "tone-44100-2.ima4.aiff", "video.mp4"};
  // The fixed seed gives the same garbage in each run. The files draw from one generator in turn,
  // so a change to the list of names also changes the garbage of those after it.
  testing::Noise gen(11);
  for (const char* name : names) {
    const std::string bytes = testing::read_bytes(media(name));
    // Keeps the fixed cuts and the longest intact start of 4000 bytes inside the file, so each
    // variant really differs from the original.
    ASSERT_GT(bytes.size(), 4000u) << name;
    std::vector<std::pair<std::string, std::string>> variants;
    for (const std::size_t cut : {std::size_t{4}, std::size_t{12}, std::size_t{44}, std::size_t{200},
                                  std::size_t{3000}, bytes.size() / 2, bytes.size() - 1}) {
      variants.emplace_back("cut-" + std::to_string(cut), bytes.substr(0, cut));
    }
    for (const std::size_t keep : {std::size_t{64}, std::size_t{600}, std::size_t{4000}}) {
      std::string garbled = bytes;
      for (std::size_t i = keep; i < garbled.size(); ++i) {
        // The noise is cut to whole numbers from -127 to 127, which fit a char of either
        // signedness once converted.
        garbled[i] = static_cast<char>(static_cast<int>(gen.next(127.0f)));
      }
      variants.emplace_back("garbage-after-" + std::to_string(keep), garbled);
    }
    // Only the last extension is kept, so "tone-44100-2.aac.m4a" gives ".m4a". Files with the same
    // ending reuse a path, which works because each variant is written and decoded before the next
    // one.
    const std::string ext = std::filesystem::path(name).extension().string();
    for (const auto& [label, content] : variants) {
      const auto path = dir / (label + ext);
      testing::write_bytes(path, content);
      auto r = decode_media(path, {}, never);
      if (!r.ok()) {
        const auto kind = r.error().kind();
        // Damage may be reported only as unreadable audio or as no audio track. Another kind, such
        // as a cancellation or a file that cannot be opened, would mislead the caller.
        EXPECT_TRUE(kind == EngineError::Kind::UnreadableAudio || kind == EngineError::Kind::NoAudioTrack)
            << name << " " << label << ": " << r.error().display();
      } else {
        // The intact files give about 32000 samples. The limit leaves room for padding but catches
        // a damaged header that stretches the result.
        EXPECT_LE(r->size(), 40000u) << name << " " << label;
      }
    }
  }
}

}  // namespace
}  // namespace audio_test_cases
}  // namespace orvek
