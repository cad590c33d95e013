// run_pipeline against decode_media alone on the same file: the pipeline
// adds planning, stitching and cue building, all linear, so a run should cost
// little more than its decode. One mode per process so that the peak memory
// (ru_maxrss) is the mode's own.
//
//   orvek_pipeline_bench decode|chunks|parts FILE [REPEATS]
//
// Each of REPEATS rounds decodes the file alone, then (chunks, parts) runs the
// pipeline on it, so that both see about the same load on a busy machine.
// Prints "seconds: S" and "cpu_seconds: C" (the best round), for chunks and
// parts "ratio: R" and "wall_ratio: W" (the medians of the rounds' pipeline
// over decode ratios of processor and wall time), and "peak_mib: M".
// The backend answers at once with speech-like words (2.5 per second, a
// speaker change every 40 words). "parts" runs a keyed run in a temporary
// work folder with parts of at most 1200 s, so an hour is planned into three
// overlapping parts that are stitched.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/audio.h"
#include "engine/pipeline.h"

namespace {

using namespace orvek;

std::vector<Word> speech_like(double seconds) {
  std::vector<Word> words;
  const auto n = static_cast<std::size_t>(seconds * 2.5);
  words.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double t = 0.4 * static_cast<double>(k);
    words.push_back(Word{k % 2 == 0 ? "caption" : "ሰላም", t, t + 0.3, static_cast<std::uint32_t>((k / 40) % 3)});
  }
  return words;
}

class InstantBackend final : public TranscriptionBackend, public LongFileJobs {
 public:
  explicit InstantBackend(bool parts) : parts_(parts) {}
  std::string backend_label() const override { return "instant"; }
  double max_chunk_seconds() const override { return 170.0; }
  double target_chunk_seconds() const override { return 120.0; }
  EngineResult<ChunkResult> transcribe_chunk(std::span<const float> samples) override {
    ChunkResult r;
    r.words = speech_like(static_cast<double>(samples.size()) / 16000.0);
    return r;
  }
  std::string run_key_variant() const override { return {}; }
  LongFileJobs* long_file_jobs() override { return parts_ ? this : nullptr; }
  double max_part_seconds() const override { return 1200.0; }
  double min_file_seconds() const override { return 170.0; }
  EngineResult<std::vector<Word>> run_part(const PartRequest& request, JobSave& job) override {
    const double seconds = request.audio ? static_cast<double>(request.audio->size()) / 16000.0 : 0.0;
    job.request_id = "instant";
    job.started = true;
    if (request.save_job) request.save_job(job);
    return speech_like(seconds);
  }

 private:
  bool parts_;
};

double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: orvek_pipeline_bench decode|chunks|parts FILE [REPEATS]\n");
  std::exit(2);
}

struct Times {
  double wall = 0.0;
  double cpu = 0.0;
};

template <class F>
Times timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_now() - c0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  const std::string mode = argv[1];
  const std::filesystem::path file = argv[2];
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (mode != "decode" && mode != "chunks" && mode != "parts") usage();

  std::filesystem::path work;
  if (mode == "parts") {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvek-pipeline-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    work = pattern;
  }

  bool failed = false;
  std::size_t items = 0;
  const auto decode = [&] {
    const std::atomic<bool> never(false);
    auto samples = decode_media(file, SourceRange{}, never);
    if (!samples) {
      std::fprintf(stderr, "%s\n", samples.error().display().c_str());
      failed = true;
      return;
    }
    items = samples->size();
  };
  const auto pipeline = [&] {
    InstantBackend backend(mode == "parts");
    RunOptions options;
    if (mode == "parts") {
      options.work_dir = work;
      options.fresh = true;  // every round transcribes again instead of reusing
    }
    auto result = run_pipeline({MediaItem{file.string(), 0.0, 0.0, std::nullopt}}, backend, CueOptions{}, {},
                               std::make_shared<std::atomic<bool>>(false), options);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().display().c_str());
      failed = true;
      return;
    }
    items = result->words.size();
  };

  // Each round decodes alone and then runs the pipeline, so both see about
  // the same load; the ratio is the median of the rounds' ratios.
  Times best{1e300, 1e300};
  std::vector<double> cpu_ratios;
  std::vector<double> wall_ratios;
  for (int i = 0; i < repeats && !failed; ++i) {
    const Times alone = timed(decode);
    if (mode != "decode") {
      const Times run = timed(pipeline);
      cpu_ratios.push_back(run.cpu / alone.cpu);
      wall_ratios.push_back(run.wall / alone.wall);
      best = {std::min(best.wall, run.wall), std::min(best.cpu, run.cpu)};
    } else {
      best = {std::min(best.wall, alone.wall), std::min(best.cpu, alone.cpu)};
    }
  }
  if (!work.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
  if (failed) return 1;

  rusage usage_now{};
  ::getrusage(RUSAGE_SELF, &usage_now);
  std::printf("seconds: %.3f\n", best.wall);
  std::printf("cpu_seconds: %.3f\n", best.cpu);
  if (!cpu_ratios.empty()) {
    std::printf("ratio: %.3f\n", median(cpu_ratios));
    std::printf("wall_ratio: %.3f\n", median(wall_ratios));
  }
  std::printf("peak_mib: %.0f\n", static_cast<double>(usage_now.ru_maxrss) / 1024.0);
  std::printf("items: %zu\n", items);
  return 0;
}
