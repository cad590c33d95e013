// A keyed long run in a process of its own, for the crash-and-resume tests:
// the test kills it with SIGKILL once it writes the marker file, at a held
// part or inside a run-state save (after the temporary file is written,
// before the rename).
//
//   run_pipeline_child --work DIR --service DIR --marker FILE
//                      [--hold CALL:entry|prepared|started] [--stop-at-save N]
//                      [--max-part S] [--min-file S] MEDIA...

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "engine/pipeline.h"
#include "engine/pipeline_test_hooks.h"
#include "tests/fakes/fake_backend.h"

namespace {

using orvek::testing::PartPoint;

// Exit status 2 covers bad arguments and a marker that cannot be written; a pipeline run that
// fails gives 1, so the parent can tell them apart.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "run_pipeline_child: %s\n", why);
  std::exit(2);
}

// Ends the process when the write fails, since nothing would then tell the parent that the point
// was reached.
void mark(const std::string& marker, const std::string& what) {
  if (!orvek::write_file_atomic(marker, "marker.tmp", what).ok()) usage("cannot write the marker");
}

// pause() returns after a handled signal, so the loop goes back to waiting.
[[noreturn]] void stay() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string work, service, marker;
  std::optional<std::size_t> hold_call;
  PartPoint hold_point = PartPoint::Entry;
  std::size_t stop_at_save = 0;
  orvek::testing::FakeBackend::Options options;
  options.max_part_seconds = 6.0;
  options.min_file_seconds = 3.0;
  std::vector<orvek::MediaItem> items;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves `i` on to the value, so the for loop's own increment then steps past it.
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--work") {
      work = next();
    } else if (arg == "--service") {
      service = next();
    } else if (arg == "--marker") {
      marker = next();
    } else if (arg == "--hold") {
      const std::string v = next();
      // Split at the first colon: `3:prepared` holds call 3 at PartPoint::Prepared. A word other
      // than `entry` or `prepared` selects Started.
      const auto colon = v.find(':');
      if (colon == std::string::npos) usage("--hold CALL:POINT");
      hold_call = std::stoul(v.substr(0, colon));
      const std::string point = v.substr(colon + 1);
      hold_point = point == "entry" ? PartPoint::Entry : point == "prepared" ? PartPoint::Prepared : PartPoint::Started;
    } else if (arg == "--stop-at-save") {
      stop_at_save = std::stoul(next());
    } else if (arg == "--max-part") {
      options.max_part_seconds = std::stod(next());
    } else if (arg == "--min-file") {
      options.min_file_seconds = std::stod(next());
    } else {
      // Whatever matches no option is taken as a media path.
      items.push_back(orvek::MediaItem{arg, 0.0, 0.0, std::nullopt});
    }
  }
  if (work.empty() || service.empty() || marker.empty() || items.empty()) usage("missing arguments");
  options.service_dir = service;

  orvek::testing::FakeBackend backend(options);
  if (hold_call) {
    backend.hold_part(*hold_call, hold_point);
    // The callback only writes the marker; the holding itself is left to the backend. `marker` is
    // captured by reference and lives in main until after the run.
    backend.on_held([&](std::size_t call, PartPoint) { mark(marker, "held " + std::to_string(call)); });
  }
  // Atomic, so that saves on different threads would get different numbers and just one of them
  // equals `stop_at_save`. With 2, the first save passes and the second writes `save 2`.
  std::atomic<std::size_t> saves{0};
  if (stop_at_save > 0) {
    orvek::set_run_state_save_hook([&](const std::filesystem::path&, const std::filesystem::path&) {
      if (++saves == stop_at_save) {
        mark(marker, "save " + std::to_string(stop_at_save));
        // The hook must not return here, or the save would go on and finish.
        stay();
      }
    });
  }

  orvek::RunOptions run_options;
  run_options.work_dir = work;
  const auto result = orvek::run_pipeline(items, backend, orvek::CueOptions{}, {},
                                          std::make_shared<std::atomic<bool>>(false), run_options);
  if (!result) {
    std::fprintf(stderr, "run_pipeline_child: %s\n", result.error().display().c_str());
    return 1;
  }
  return 0;
}
