// The video export (start_video_export through its worker, the system's
// ffmpeg) against the identical ffmpeg command run directly in a folder
// holding the same captions.ass and fonts, on one generated clip. Rounds
// alternate the order; prints the medians of both wall times, of the
// per-round wall time ratio and of the per-round processor time ratio (this
// process and the encoder; steadier on a busy machine) as "name: value" lines.
// Usage: orvek_video_bench RESOURCE_DIR CLIP [ROUNDS]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/fonts/fonts.h"
#include "app/state/settings.h"
#include "app/state/state.h"
#include "app/video/export.h"
#include "app/video/tool.h"
#include "engine/writers.h"
#include "platform/process.h"
#include "tests/support/app_state.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orvek;

namespace {

// Processor seconds of this process and its reaped children so far.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<Cue> make_cues(double seconds) {
  std::vector<Cue> cues;
  for (double t = 0; t + 2 <= seconds; t += 2.5) {
    Cue c;
    c.start = t;
    c.end = t + 2;
    c.lines = {"ሰላም ለሁሉም Hello"};
    c.words = {{"ሰላም", t, t + 0.6, std::nullopt}, {"ለሁሉም", t + 0.6, t + 1.3, std::nullopt},
               {"Hello", t + 1.3, t + 2, std::nullopt}};
    cues.push_back(std::move(c));
  }
  return cues;
}

// The export through the command's path; seconds, or a negative value on failure.
double run_export(const std::shared_ptr<AppState>& state, const VideoExportArgs& args,
                  const std::vector<FontFamily>& fonts) {
  std::mutex m;
  std::condition_variable cv;
  std::string end;
  const auto start = Clock::now();
  auto started = start_video_export(
      [&](std::string_view name, std::string_view payload) {
        if (name != "video-done" && name != "video-error") return;
        std::lock_guard lock(m);
        end = std::string(name) + " " + std::string(payload);
        cv.notify_all();
      },
      state, args, &fonts);
  if (!started) {
    std::fprintf(stderr, "export: %s\n", started.error().c_str());
    return -1;
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return !end.empty(); });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!end.starts_with("video-done")) {
    std::fprintf(stderr, "export: %s\n", end.c_str());
    return -1;
  }
  return seconds;
}

// The same command in a folder of its own, both pipes drained as the export does.
double run_direct(const fs::path& encoder, const fs::path& work, const std::string& source,
                  const std::string& output) {
  std::vector<std::string> argv = {encoder.string()};
  for (auto& a : encoder_arguments(source, output)) argv.push_back(std::move(a));
  const auto start = Clock::now();
  auto child = platform::spawn_piped(argv, work);
  if (!child) return -1;
  const int err = (*child)->take_stderr();
  std::thread reader([err] {
    char buffer[8192];
    while (::read(err, buffer, sizeof buffer) > 0) {
    }
    ::close(err);
  });
  const int out = (*child)->take_stdout();
  char buffer[8192];
  while (::read(out, buffer, sizeof buffer) > 0) {
  }
  ::close(out);
  auto code = (*child)->wait();
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return code && *code == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: orvek_video_bench RESOURCE_DIR CLIP [ROUNDS]\n");
    return 2;
  }
  const fs::path resources = argv[1];
  const std::string clip = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::string pattern = (fs::temp_directory_path() / "orvek-video-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;

  const auto fonts = build_font_list(resources, std::nullopt, std::nullopt);
  auto state = testing::make_state(dir / "data");
  const fs::path encoder = ffmpeg_tool_path(dir / "data");
  if (!encoder_installed(encoder)) {
    std::fprintf(stderr, "no ffmpeg on PATH\n");
    return 1;
  }
  VideoExportArgs args{make_cues(30), clip, (dir / "export.mp4").string(), 30, 1280, 720, false};

  // The direct run's folder, made as the export makes its own.
  const fs::path work = dir / "direct";
  fs::create_directories(work / "fonts");
  const RenderFonts chosen = select_render_fonts(fonts, state->current_settings.copy().style, 1280, 720, false);
  {
    FILE* f = std::fopen((work / "captions.ass").c_str(), "wb");
    if (f == nullptr) return 1;
    const std::string ass = write_ass(args.cues, chosen.style, chosen.options);
    std::fwrite(ass.data(), 1, ass.size(), f);
    std::fclose(f);
  }
  for (std::size_t i = 0; i < chosen.files.size(); ++i) {
    fs::copy_file(chosen.files[i], work / "fonts" / work_font_name(i, chosen.files[i]),
                  fs::copy_options::overwrite_existing);
  }

  std::vector<double> ratios, cpu_ratios, exports, directs;
  for (int r = 0; r < rounds; ++r) {
    double e = 0, d = 0, e_cpu = 0, d_cpu = 0;
    auto export_round = [&] {
      const double before = cpu_seconds();
      e = run_export(state, args, fonts);
      e_cpu = cpu_seconds() - before;
    };
    auto direct_round = [&] {
      const double before = cpu_seconds();
      d = run_direct(encoder, work, clip, (dir / "direct.partial.mp4").string());
      d_cpu = cpu_seconds() - before;
    };
    if (r % 2 == 0) {
      export_round();
      direct_round();
    } else {
      direct_round();
      export_round();
    }
    if (e < 0 || d < 0) {
      std::fprintf(stderr, "a run failed\n");
      fs::remove_all(dir);
      return 1;
    }
    exports.push_back(e);
    directs.push_back(d);
    ratios.push_back(e / d);
    cpu_ratios.push_back(e_cpu / d_cpu);
  }
  fs::remove_all(dir);
  std::printf("video_export_30s_720p_seconds: %.2f\n", median(exports));
  std::printf("video_direct_ffmpeg_30s_720p_seconds: %.2f\n", median(directs));
  std::printf("video_export_over_direct_ffmpeg_time_ratio: %.3f\n", median(ratios));
  std::printf("video_export_over_direct_ffmpeg_cpu_ratio: %.3f\n", median(cpu_ratios));
  return 0;
}
