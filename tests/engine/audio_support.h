#pragma once
// Media fixtures and signal measures for the audio and chunk tests.
//
// Fixtures come from tests/data/make-media: ctest runs it once and passes its
// folder in ORVEK_MEDIA_DIR; a test program started by hand makes them on first
// use in a temporary folder of its own.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/test_files.h"

namespace orvek::testing {

class MediaFolder {
 public:
  static const MediaFolder& get() {
    static const MediaFolder folder;
    return folder;
  }
  const std::filesystem::path& dir() const { return dir_; }
  bool ready() const { return std::filesystem::exists(dir_ / ".complete"); }

  ~MediaFolder() {
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(dir_, ec);
  }

 private:
  MediaFolder() {
    if (const char* env = std::getenv("ORVEK_MEDIA_DIR"); env != nullptr && *env != '\0') {
      dir_ = env;
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "orvek-media-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    owned_ = true;
    const std::string command = "'" ORVEK_SOURCE_DIR "/tests/data/make-media' '" + dir_.string() + "'";
    if (std::system(command.c_str()) != 0) std::filesystem::remove(dir_ / ".complete");
  }

  std::filesystem::path dir_;
  bool owned_ = false;
};

// The fixture's path; fails the test when the fixtures could not be made.
inline std::filesystem::path media(const std::string& name) {
  const MediaFolder& folder = MediaFolder::get();
  EXPECT_TRUE(folder.ready()) << "media fixtures missing in " << folder.dir();
  return folder.dir() / name;
}

inline double rms(std::span<const float> x) {
  double sum = 0.0;
  for (const float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// Bin of the largest magnitude of a Hann-windowed FFT over the first
// `size` samples (a power of two).
inline std::size_t peak_bin(std::span<const float> x, std::size_t size) {
  std::vector<std::complex<double>> a(size);
  for (std::size_t i = 0; i < size && i < x.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                          static_cast<double>(size - 1));
    a[i] = w * x[i];
  }
  for (std::size_t i = 1, j = 0; i < size; ++i) {
    std::size_t bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= size; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi / static_cast<double>(len));
    for (std::size_t i = 0; i < size; i += len) {
      std::complex<double> w = 1.0;
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
  std::size_t best = 0;
  for (std::size_t k = 1; k < size / 2; ++k) {
    if (std::abs(a[k]) > std::abs(a[best])) best = k;
  }
  return best;
}

// Small deterministic noise (xorshift) in [-amplitude, amplitude].
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed | 1) {}
  float next(float amplitude) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const double unit = static_cast<double>(state_ >> 11) / 9007199254740992.0;  // [0, 1)
    return static_cast<float>((unit * 2.0 - 1.0) * amplitude);
  }

 private:
  std::uint64_t state_;
};

}  // namespace orvek::testing
