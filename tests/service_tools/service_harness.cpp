// service-harness DATA_DIR [options]: the local job service run headless with
// the fake backend. Any readable media file transcribes to a few scripted
// words after --delay-ms, so a job can last as long as a test or benchmark
// needs. Writes service.json into DATA_DIR as the application does, starts
// the folder queue on DATA_DIR/jobs, prints "port N" on one line and runs
// until killed.
//
// Options: --port N (default 0: any), --mode TEXT (default cloud),
// --delay-ms N (default 200), --request-timeout-ms N, --idle-timeout-ms N,
// --hold-file PATH (the first chunk is also held until PATH exists, so a
// test decides when the run goes on).

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <unistd.h>

#include "base/numtext.h"
#include "service/folder.h"
#include "service/service.h"
#include "service/service_file.h"
#include "tests/fakes/fake_backend.h"

namespace {

using namespace orvek;

// The fake backend, held back on its first chunk for the configured delay
// and until the hold file (if any) exists.
class DelayedFake final : public TranscriptionBackend {
 public:
  DelayedFake(std::chrono::milliseconds delay, std::filesystem::path hold)
      : delay_(delay), hold_(std::move(hold)) {
    orvek::testing::FakeAnswer answer;
    answer.words = std::vector<Word>{{"hello", 0.05, 0.3, std::nullopt},
                                     {"from", 0.35, 0.5, std::nullopt},
                                     {"the", 0.55, 0.65, std::nullopt},
                                     {"harness", 0.7, 0.95, std::nullopt}};
    fake_.script_chunk(0, answer);
  }

  std::string backend_label() const override { return fake_.backend_label(); }
  double max_chunk_seconds() const override { return fake_.max_chunk_seconds(); }
  double target_chunk_seconds() const override { return fake_.target_chunk_seconds(); }
  EngineResult<ChunkResult> transcribe_chunk(std::span<const float> samples) override {
    if (!delayed_) {
      delayed_ = true;
      std::this_thread::sleep_for(delay_);
      std::error_code error;
      while (!hold_.empty() && !std::filesystem::exists(hold_, error)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return fake_.transcribe_chunk(samples);
  }
  std::string run_key_variant() const override { return fake_.run_key_variant(); }
  LongFileJobs* long_file_jobs() override { return nullptr; }

 private:
  orvek::testing::FakeBackend fake_;
  std::chrono::milliseconds delay_;
  std::filesystem::path hold_;
  bool delayed_ = false;
};

std::optional<std::uint64_t> number_arg(int argc, char** argv, int& i) {
  if (i + 1 >= argc) return std::nullopt;
  return parse_u64(argv[++i]);
}

int usage() {
  std::fprintf(stderr,
               "usage: service-harness DATA_DIR [--port N] [--mode TEXT] [--delay-ms N]\n"
               "                       [--request-timeout-ms N] [--idle-timeout-ms N] [--hold-file PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string data_dir = argv[1];
  std::uint16_t port = 0;
  std::string mode = "cloud";
  std::chrono::milliseconds delay(200);
  std::filesystem::path hold;
  ServiceOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mode" && i + 1 < argc) {
      mode = argv[++i];
      continue;
    }
    if (arg == "--hold-file" && i + 1 < argc) {
      hold = argv[++i];
      continue;
    }
    const auto n = number_arg(argc, argv, i);
    if (!n) return usage();
    if (arg == "--port" && *n <= 65535) port = static_cast<std::uint16_t>(*n);
    else if (arg == "--delay-ms") delay = std::chrono::milliseconds(*n);
    else if (arg == "--request-timeout-ms") options.limits.request_timeout = std::chrono::milliseconds(*n);
    else if (arg == "--idle-timeout-ms") options.limits.idle_timeout = std::chrono::milliseconds(*n);
    else return usage();
  }

  auto runtime = ServiceRuntime::start(2);
  if (!runtime) {
    std::fprintf(stderr, "service-harness: %s\n", runtime.error().c_str());
    return 1;
  }
  BackendProvider provider = [delay, hold]() -> Result<std::unique_ptr<TranscriptionBackend>, std::string> {
    return std::unique_ptr<TranscriptionBackend>(std::make_unique<DelayedFake>(delay, hold));
  };
  auto service = start_service(**runtime, port, "0.2.1", mode, provider, options);
  if (!service) {
    std::fprintf(stderr, "local service did not start: %s\n", service.error().c_str());
    return 1;
  }
  ServiceFile file{service->port, service->token, static_cast<std::uint32_t>(::getpid()), "0.2.1"};
  if (auto written = write_service_file(data_dir, file); !written) {
    std::fprintf(stderr, "local service did not start: %s\n", written.error().c_str());
    return 1;
  }
  if (auto queue = start_folder_queue(service->state, std::filesystem::path(data_dir) / "jobs"); !queue) {
    std::fprintf(stderr, "folder queue did not start: %s\n", queue.error().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(service->port));
  std::fflush(stdout);
  for (;;) ::pause();
}
