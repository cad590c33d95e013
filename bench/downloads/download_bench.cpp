// One download_with_checksum (download URL SHA256 BYTES DIR CA PORT) or one
// import_model_file (import FILE SHA256 DIR). Prints "seconds: S",
// "transfer_seconds: S" (to the last chunk written, downloads only) and
// "rss_growth_mib: M" (peak resident size above the size before the call).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "app/models/download_test_hooks.h"
#include "app/models/models.h"
#include "app/models/models_test_hooks.h"
#include "base/http.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Peak from here on: the kernel's high-water mark starts again at the current size.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int usage() {
  std::cerr << "usage: orvek_download_bench download URL SHA256 BYTES DIR CA PORT\n"
               "       orvek_download_bench import FILE SHA256 DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (auto init = orvek::http::global_init(); !init) {
    std::cerr << init.error() << "\n";
    return 1;
  }
  const std::string mode = argv[1];
  std::atomic<bool> cancel{false};
  if (mode == "download" && argc == 8) {
    orvek::ModelEntry entry{"bench", "bench", "model.bin", argv[2], argv[3], std::strtoull(argv[4], nullptr, 10)};
    orvek::DownloadTestHooks hooks;
    hooks.http.ca_file = argv[6];
    hooks.http.connect_to = {std::string("::127.0.0.1:") + argv[7]};
    Clock::time_point last_chunk{};
    reset_peak();
    const long before = status_kib("VmRSS");
    const auto start = Clock::now();
    auto done = orvek::download_with_checksum_for_tests(
        entry, argv[5], [&](std::uint64_t, std::uint64_t) { last_chunk = Clock::now(); }, cancel, hooks);
    const double seconds = seconds_since(start);
    if (!done) {
      std::cerr << "download failed: " << done.error() << "\n";
      return 1;
    }
    std::printf("seconds: %.3f\ntransfer_seconds: %.3f\nrss_growth_mib: %.1f\n", seconds,
                std::chrono::duration<double>(last_chunk - start).count(),
                static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
    return 0;
  }
  if (mode == "import" && argc == 5) {
    orvek::set_models_manifest_text_for_tests(
        std::string(R"({"default":"bench","models":[{"id":"bench","label":"bench","file":"model.bin","url":"",)") +
        "\"sha256\":\"" + argv[3] + "\",\"bytes\":0}]}");
    reset_peak();
    const long before = status_kib("VmRSS");
    const auto start = Clock::now();
    auto done = orvek::import_model_file(argv[2], argv[4]);
    const double seconds = seconds_since(start);
    if (!done) {
      std::cerr << "import failed: " << done.error() << "\n";
      return 1;
    }
    std::printf("seconds: %.3f\nrss_growth_mib: %.1f\n", seconds,
                static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
    return 0;
  }
  return usage();
}
