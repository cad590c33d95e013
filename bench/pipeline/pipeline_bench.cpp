// run_pipeline against decode_media alone on the same file: the pipeline
// adds planning, stitching and cue building, all linear, so a run should cost
// little more than its decode. One mode per process so that the peak memory
// (ru_maxrss) is the mode's own; bench/run compares the modes.
//
//   orvek_pipeline_bench decode|chunks|parts FILE [REPEATS]
//
// Prints "seconds: S" (best of REPEATS wall times), "cpu_seconds: C" (best
// of the processor times, steadier on a busy machine) and "peak_mib: M".
// The backend answers at once with speech-like words (2.5 per second, a
// speaker change every 40 words). "parts" runs a keyed run in a temporary
// work folder with parts of at most 1200 s, so an hour is planned into three
// overlapping parts that are stitched.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  const std::string mode = argv[1];
  const std::filesystem::path file = argv[2];
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (mode != "decode" && mode != "chunks" && mode != "parts") usage();

  std::filesystem::path work;
  if (mode == "parts") {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvek-pipeline-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    work = pattern;
  }

  double best = 1e300;
  double best_cpu = 1e300;
  std::size_t words = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now();
    if (mode == "decode") {
      const std::atomic<bool> never(false);
      auto samples = decode_media(file, SourceRange{}, never);
      if (!samples) {
        std::fprintf(stderr, "%s\n", samples.error().display().c_str());
        return 1;
      }
      words = samples->size();
    } else {
      InstantBackend backend(mode == "parts");
      RunOptions options;
      if (mode == "parts") {
        options.work_dir = work;
        options.fresh = true;  // every repeat transcribes again instead of reusing
      }
      auto result = run_pipeline({MediaItem{file.string(), 0.0, 0.0, std::nullopt}}, backend, CueOptions{}, {},
                                 std::make_shared<std::atomic<bool>>(false), options);
      if (!result) {
        std::fprintf(stderr, "%s\n", result.error().display().c_str());
        return 1;
      }
      words = result->words.size();
    }
    const double cpu = cpu_now() - c0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (seconds < best) best = seconds;
    if (cpu < best_cpu) best_cpu = cpu;
  }
  if (!work.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }

  rusage usage_now{};
  ::getrusage(RUSAGE_SELF, &usage_now);
  std::printf("seconds: %.3f\n", best);
  std::printf("cpu_seconds: %.3f\n", best_cpu);
  std::printf("peak_mib: %.0f\n", static_cast<double>(usage_now.ru_maxrss) / 1024.0);
  std::printf("items: %zu\n", words);
  return 0;
}
