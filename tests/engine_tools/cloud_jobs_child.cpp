// A keyed long run through the cloud client in a process of its own, for the
// kill-and-resume tests of the long-file jobs: the test kills it with SIGKILL
// while the fake service holds its pieces or keeps answering its polls.
//
//   cloud_jobs_child --port PORT --work DIR [--wait-unit-ms N] MEDIA

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/http.h"
#include "engine/backend/cloud_test_hooks.h"
#include "engine/pipeline.h"

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "cloud_jobs_child: %s\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string port, work, media;
  long wait_unit_ms = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--port") {
      port = next();
    } else if (arg == "--work") {
      work = next();
    } else if (arg == "--wait-unit-ms") {
      wait_unit_ms = std::stol(next());
    } else {
      media = arg;
    }
  }
  if (port.empty() || work.empty() || media.empty()) usage("missing arguments");
  if (!orvek::http::global_init().ok()) usage("the HTTP library did not start");

  // The same settings as the tests' own clients, so the run key is the same.
  orvek::CloudConfig config = orvek::default_cloud_config(nullptr);
  config.base_url = "http://127.0.0.1:" + port;
  config.api_key = "test-key";
  config.timeout = std::chrono::seconds(20);
  orvek::CloudTestOptions options;
  options.wait_unit = std::chrono::milliseconds(wait_unit_ms);
  options.official_host = "api.orvek.invalid";
  options.http.connect_to = {"::127.0.0.1:" + port};
  auto client = orvek::make_cloud_client_for_tests(config, options);
  if (!client) usage("no client");

  orvek::RunOptions run_options;
  run_options.work_dir = work;
  const auto result =
      orvek::run_pipeline({orvek::MediaItem{media, 0.0, 0.0, std::nullopt}}, *client, orvek::CueOptions{}, {},
                          std::make_shared<std::atomic<bool>>(false), run_options);
  if (!result) {
    std::fprintf(stderr, "cloud_jobs_child: %s\n", result.error().display().c_str());
    return 1;
  }
  return 0;
}
