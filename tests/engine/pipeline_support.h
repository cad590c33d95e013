#pragma once
// Shared by the run pipeline tests: synthetic speech-like WAV files, a
// progress log, cancel flags and file times.

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio.h"
#include "engine/pipeline.h"
#include "engine/run_interfaces.h"
#include "tests/engine/audio_support.h"
#include "tests/fakes/fake_backend.h"

namespace orvek::pipeline_test {

using testing::Noise;
using testing::TempDir;

// Bursts of noise (the fake hears one word per burst) with near silence
// between them, at 16 kHz so decoding gives the samples back unchanged.
inline std::vector<float> bursts(double seconds, double on = 0.3, double off = 0.2, std::uint64_t seed = 7) {
  Noise gen(seed);
  const auto n = static_cast<std::size_t>(seconds * 16000.0);
  std::vector<float> x(n);
  const double period = on + off;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double phase = t - period * static_cast<double>(static_cast<long long>(t / period));
    x[i] = gen.next(phase < on ? 0.4f : 0.0005f);
  }
  return x;
}

inline std::filesystem::path write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  auto written = write_wav_file(path, samples);
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error());
  return path;
}

inline CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Every report, copied; thread-safe because the registry tests run two runs.
class ProgressLog {
 public:
  ProgressFn fn() {
    return [this](const Progress& p) {
      std::lock_guard lock(mutex_);
      reports_.push_back(p);
    };
  }
  std::vector<Progress> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Progress& p : reports()) out.push_back(p.message);
    return out;
  }
  bool saw(const std::string& message) const {
    for (const Progress& p : reports()) {
      if (p.message == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Progress> reports_;
};

// Sets a file's access and modification time to now + offset.
inline void set_age(const std::filesystem::path& path, std::chrono::seconds age) {
  const auto now = std::chrono::system_clock::now() - age;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  timeval times[2];
  times[0].tv_sec = static_cast<time_t>(us / 1000000);
  times[0].tv_usec = static_cast<suseconds_t>(us % 1000000);
  times[1] = times[0];
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

inline MediaItem item(const std::filesystem::path& path, double timeline = 0.0, double in = 0.0,
                      std::optional<double> out = std::nullopt) {
  return MediaItem{path.string(), timeline, in, out};
}

inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvek::pipeline_test
