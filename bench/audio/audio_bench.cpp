// orvek_audio_bench decode FILE: decode_media of the whole file, and nothing
//   more, so that timing the process times the decode.
// orvek_audio_bench plan FILE: the same decode, then plan_chunks over the
//   result with the chunk path's 120 s / 30 s, timed in the process.
// orvek_audio_bench gather FILE: the range gathered at the source rate and
//   converted in one call, for its peak memory.
// Options after FILE: threads=N sets the decoder's frame threads (the
// per-codec choice otherwise), to measure that choice; from=S decodes the
// range from S seconds to the end (a seek, or for Ogg and non-PCM WAV a
// decode from the start).
// Prints "name: value" lines; bench/run-audio times the process as a whole.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

#include "engine/audio.h"
#include "engine/chunk.h"

namespace {

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss is KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  orvek::DecodeHooks hooks;
  orvek::SourceRange range;
  const bool plan = argc >= 2 && std::strcmp(argv[1], "plan") == 0;
  const bool decode = plan || (argc >= 2 && std::strcmp(argv[1], "decode") == 0);
  bool usage = argc < 3 || (!decode && std::strcmp(argv[1], "gather") != 0);
  for (int i = 3; i < argc && !usage; ++i) {
    if (std::strncmp(argv[i], "threads=", 8) == 0) {
      hooks.decoder_threads = std::atoi(argv[i] + 8);
    } else if (std::strncmp(argv[i], "from=", 5) == 0) {
      range.source_in = std::atof(argv[i] + 5);
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: orvek_audio_bench decode|plan|gather FILE [threads=N] [from=SECONDS]\n");
    return 2;
  }
  std::atomic<bool> cancel{false};
  std::vector<float> samples;
  if (decode) {
    auto r = orvek::decode_media(argv[2], range, cancel, hooks);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 1;
    }
    samples = std::move(r).value();
  } else {
    auto source = orvek::decode_media_at_source_rate(argv[2], range, cancel, hooks);
    if (!source.ok()) {
      std::fprintf(stderr, "%s\n", source.error().display().c_str());
      return 1;
    }
    auto r = orvek::resample_16k(source->samples, source->rate);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 1;
    }
    samples = std::move(r).value();
  }
  std::printf("samples: %zu\n", samples.size());
  std::printf("peak_rss_mb: %.1f\n", peak_rss_mb());

  if (plan) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<orvek::Piece> pieces = orvek::plan_chunks(samples, 120.0, 30.0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("chunks: %zu\n", pieces.size());
    std::printf("plan_chunks_samples_per_second: %.0f\n", static_cast<double>(samples.size()) / seconds);
  }
  return 0;
}
