// The fake cloud service with its job routes in a process of its own, for
// the upload benchmark: bodies are hashed as they arrive and never kept, and
// one receive-rate cap is shared by every connection (0: no cap, the fake
// takes bytes as fast as it can). PUT /upload takes a whole file in one
// request (the curl side of the benchmark).
//
//   orvek_jobs_bench_fake RATE_MB_PER_S
//
// Prints "port: N" once it listens, then serves until its standard input ends.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/fakes/fake_cloud.h"
#include "tests/fakes/fake_cloud_jobs.h"

int main(int argc, char** argv) {
  using namespace orvek::testing;
  const double rate = argc > 1 ? std::strtod(argv[1], nullptr) : 200.0;
  if (!(rate >= 0.0)) {
    std::fprintf(stderr, "orvek_jobs_bench_fake: RATE_MB_PER_S must be 0 or above\n");
    return 2;
  }
  FakeCloud::Options options;
  options.max_kept_body = 65536;  // JSON bodies stay; pieces and files are hashed
  if (rate > 0.0) options.on_body_bytes = rate_cap_hook(std::make_shared<ReceiveRateCap>(rate * 1e6));
  FakeCloud fake(options);
  if (!fake.running()) {
    std::fprintf(stderr, "orvek_jobs_bench_fake: %s\n", fake.start_error().c_str());
    return 1;
  }
  FakeJobsOptions jobs_options;
  jobs_options.part_bytes = 4194304;
  jobs_options.keep_uploads = false;
  jobs_options.queued_polls = 0;
  jobs_options.processing_polls = 0;
  FakeCloudJobs jobs(fake, jobs_options);
  fake.on("PUT", "/upload", [](const RecordedRequest& r) {
    return Reply::json(200, R"({"sha256":")" + r.body_sha256 + R"("})");
  });
  std::printf("port: %u\n", static_cast<unsigned>(fake.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
