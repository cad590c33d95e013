// orvek_preview_bench FILE FOLDER: build_preview_wav of FILE into FOLDER (a
// fresh folder for a build from scratch), then the same call again from the
// cache, timed in the process. bench/run-audio times the process as a whole
// against the ffmpeg command line writing the same WAV.
// Prints "name: value" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "app/jobs/preview.h"
#include "engine/audio.h"

namespace {

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss is KiB on Linux
}

// Resident now, from /proc: the baseline before the build.
double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0 / 1e6;
  }
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvek_preview_bench FILE FOLDER\n");
    return 2;
  }
  const std::string file = argv[1];
  const std::filesystem::path folder = argv[2];
  const double baseline = rss_mb();
  const auto start = std::chrono::steady_clock::now();
  auto built = orvek::build_preview_wav(file, folder);
  const double build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  const double peak = peak_rss_mb();
  const auto samples = (std::filesystem::file_size(*built) - orvek::kWavHeaderBytes) / 2;

  std::vector<double> cached;
  for (int i = 0; i < 21; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto again = orvek::build_preview_wav(file, folder);
    cached.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!again.ok() || *again != *built) {
      std::fprintf(stderr, "the cached call did not answer the same file\n");
      return 1;
    }
  }
  std::sort(cached.begin(), cached.end());

  std::printf("samples: %llu\n", static_cast<unsigned long long>(samples));
  std::printf("build_seconds: %.3f\n", build_seconds);
  std::printf("baseline_rss_mb: %.1f\n", baseline);
  std::printf("peak_rss_mb: %.1f\n", peak);
  std::printf("result_mb: %.1f\n", static_cast<double>(samples) * 4.0 / 1e6);
  std::printf("cached_ms_median: %.3f\n", cached[cached.size() / 2]);
  std::printf("cached_ms_max: %.3f\n", cached.back());
  return 0;
}
