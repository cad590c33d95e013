// 16-bit WAV: the in-memory encoder, the streaming file writer and a round trip
// through the decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/audio.h"
#include "tests/engine/audio_support.h"

namespace orvek {
namespace {

using testing::Noise;
using testing::TempDir;

// Pins down 16-bit mono WAV output at three levels: the exact bytes wav_bytes builds in memory,
// the file write_wav_file leaves on disk, and the floats decode_media returns from it. Each level
// is the yardstick for the next: literal values check wav_bytes and wav_sample, wav_bytes checks
// the file, and wav_sample checks the decoder. The two little-endian readers do no bounds check,
// so the bytes at the offset must exist. In the 32-bit one the top byte is widened before its
// shift, since 128 or more shifted by 24 does not fit an int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<float> noise(std::size_t n, std::uint64_t seed) {
  Noise gen(seed);
  std::vector<float> x(n);
  for (float& v : x) v = gen.next(1.2f);  // some beyond full scale
  return x;
}

TEST(WavBytes, HeaderFields) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16000}}) {
    const std::vector<float> samples(n, 0.25f);
    const std::vector<std::uint8_t> b = wav_bytes(samples);
    // A 44-byte header, then two bytes per sample. ASSERT stops here on a short buffer, before the
    // fixed offsets below are read.
    ASSERT_EQ(b.size(), 44 + 2 * n);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8-byte prefix, so 16000 samples give 32036.
    EXPECT_EQ(u32_at(b, 4), 36 + 2 * n);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1u);
    EXPECT_EQ(u16_at(b, 22), 1u);
    EXPECT_EQ(u32_at(b, 24), 16000u);
    EXPECT_EQ(u32_at(b, 28), 32000u);
    EXPECT_EQ(u16_at(b, 32), 2u);
    EXPECT_EQ(u16_at(b, 34), 16u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32_at(b, 40), 2 * n);
  }
}

TEST(WavBytes, HeaderSizesWrapAt32Bits) {
  // The header needs only a sample count, so sizes past 4 GiB are tested without allocating them.
  // The low 32 bits of 2n are 10, and the RIFF size is 36 more.
  const auto h = wav_header((std::uint64_t{1} << 31) + 5);  // 2n = 2^32 + 10
  const std::vector<std::uint8_t> b(h.begin(), h.end());
  EXPECT_EQ(u32_at(b, 40), 10u);
  EXPECT_EQ(u32_at(b, 4), 46u);
}

TEST(WavBytes, SampleValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Scaling is by 32767 with halves rounded away from zero: 0.5 gives 16383.5 and so 16384, and
  // 1/65534 gives 0.5 and so 1, where half-to-even would give 0.
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {
      {0.0f, 0},          {1.0f, 32767},       {-1.0f, -32767},      {0.5f, 16384},
      {-0.5f, -16384},    {2.0f, 32767},       {-2.0f, -32767},      {nan, 0},
      {inf, 32767},       {-inf, -32767},      {1.0f / 65534, 1},    {-1.0f / 65534, -1},
      {0.4f / 32767, 0},  {1e-30f, 0},
  };
  std::vector<float> in;
  for (const auto& c : cases) {
    EXPECT_EQ(wav_sample(c.in), c.out) << c.in;
    in.push_back(c.in);
  }
  const std::vector<std::uint8_t> b = wav_bytes(in);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(b, 44 + 2 * i)), cases[i].out) << i;
  }
}

TEST(WavFile, StreamsTheSameBytes) {
  TempDir dir;
  // Around the 8 KiB buffer: the header and samples straddle its end.
  for (const std::size_t n : {0, 1, 4073, 4074, 4075, 20000}) {
    // With the 44-byte header, 4074 samples make exactly 8192 bytes; 4073 and 4075 fall one sample
    // either side.
    const std::vector<float> samples = noise(n, n + 1);
    const auto path = dir / "part.wav";
    ASSERT_TRUE(write_wav_file(path, samples).ok());
    const std::string got = testing::read_bytes(path);
    const std::vector<std::uint8_t> want = wav_bytes(samples);
    // Sizes must match first, or memcmp could read past the shorter buffer.
    ASSERT_EQ(got.size(), want.size()) << n;
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size())) << n;
  }
}

TEST(WavFile, ReplacesAnOlderFile) {
  TempDir dir;
  // The old file is far longer than the new one, so a missing truncation would show in the size:
  // 44 + 2 * 10 = 64.
  testing::write_bytes(dir / "part.wav", std::string(100000, 'x'));
  ASSERT_TRUE(write_wav_file(dir / "part.wav", std::vector<float>(10, 0.0f)).ok());
  EXPECT_EQ(std::filesystem::file_size(dir / "part.wav"), 64u);
}

TEST(WavFile, FailuresLeaveNoFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "taken.wav");
  auto r = write_wav_file(dir / "taken.wav", std::vector<float>(10, 0.0f));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");

  r = write_wav_file(dir / "missing" / "part.wav", std::vector<float>(10, 0.0f));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

  // A FIFO at the path is neither written into nor removed.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  // Nothing reads this FIFO, so a plain blocking open for writing would hang here instead of
  // failing.
  r = write_wav_file(dir / "fifo.wav", std::vector<float>(10, 0.0f));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.wav"));
}

// The disk fills part-way: a child process with a file size limit writes.
TEST(WavFile, DiskFullPartWayRemovesThePartialFile) {
  TempDir dir;
  const auto path = dir / "part.wav";
  const std::vector<float> samples(100000, 0.1f);  // about 200 KB
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    // Set in the child only, so the test runner keeps its own limit. The full file would be 200044
    // bytes, so writing stops about a quarter of the way.
    rlimit limit{50000, 50000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = write_wav_file(path, samples);
    // The child reports through its exit status, and _exit skips destructors, so its copy of dir
    // does not delete the parent's directory.
    const bool ok = !r.ok() && r.error() == "File too large (os error 27)" && !std::filesystem::exists(path);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What we write, the decoder reads back: 16-bit values over 32768, no resampling.
TEST(WavFile, DecodesBackSampleForSample) {
  TempDir dir;
  const std::vector<float> samples = noise(12345, 7);
  ASSERT_TRUE(write_wav_file(dir / "back.wav", samples).ok());
  std::atomic<bool> cancel{false};
  auto decoded = decode_media(dir / "back.wav", {}, cancel);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  ASSERT_EQ(decoded->size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Encoding multiplies by 32767 but decoding divides by 32768, so 1.0 comes back as
    // 32767/32768, not 1.0. Exact comparison works because a float holds any 16-bit value over a
    // power of two without rounding.
    ASSERT_EQ((*decoded)[i], static_cast<float>(wav_sample(samples[i])) / 32768.0f) << i;
  }
}

}  // namespace
}  // namespace orvek
