// The upload phase of a one-hour part against curl sending the same WAV in
// one PUT, both to the fake service in a process of its own, with one shared
// receive-rate cap or none (--rate 0, so a faster path can show). The rounds alternate: curl, then a whole long-file job
// (create, status, pieces, completion, one poll), timed from the start of its
// upload phase to its end.
//
//   orvek_jobs_bench --fake PATH --work DIR [--rate MB_PER_S] [--rounds N]
//
// Prints "name: value" lines: the upload's bytes, the medians of both sides'
// seconds and rates, their ratio, and this process's peak resident memory:
// whole, as held before any work (its libraries), and the peak's growth above
// that start, which is what the budget (the audio, four pieces and 32 MB)
// counts.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "engine/audio.h"
#include "engine/backend/cloud_test_hooks.h"
#include "engine/backend/jobs/jobs.h"

extern char** environ;

namespace {

using namespace orvek;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "orvek_jobs_bench: %s\n", why.c_str());
  std::exit(1);
}

// A child with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

Child spawn(const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_line(int fd) {
  std::string out;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

int wait_for(const Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Speech-like: bursts of noise with quiet between them.
std::vector<float> hour_of_audio(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000.0);
  std::vector<float> x(n);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
    const bool loud = (i / 4800) % 5 != 4;  // 0.3 s pieces, every fifth quiet
    x[i] = static_cast<float>((unit * 2.0 - 1.0) * (loud ? 0.3 : 0.002));
  }
  return x;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fake_path, work;
  double rate = 200.0;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--fake") fake_path = next();
    else if (arg == "--work") work = next();
    else if (arg == "--rate") rate = std::stod(next());
    else if (arg == "--rounds") rounds = std::stoi(next());
    else die("unknown argument " + arg);
  }
  if (fake_path.empty() || work.empty() || rounds < 1) die("usage: --fake PATH --work DIR [--rate MB_PER_S] [--rounds N]");
  if (!http::global_init().ok()) die("the HTTP library did not start");
  const double start_mib = peak_mib();  // the libraries, before any work

  Child fake = spawn({fake_path, std::to_string(rate)});
  const std::string announced = read_line(fake.out);
  if (announced.rfind("port: ", 0) != 0) die("the fake did not start");
  const std::string port = announced.substr(6);
  const std::string base = "http://127.0.0.1:" + port;

  const std::vector<float> samples = hour_of_audio(3600.0);
  const std::filesystem::path wav = std::filesystem::path(work) / "hour.wav";
  if (auto written = write_wav_file(wav, samples); !written) die("cannot write " + wav.string() + ": " + written.error());
  const std::uint64_t bytes = std::filesystem::file_size(wav);

  CloudConfig config = default_cloud_config(nullptr);
  config.base_url = base;
  config.api_key = "bench-key";
  CloudTestOptions options;
  options.official_host = "api.orvek.invalid";
  options.http.connect_to = {"::127.0.0.1:" + port};
  auto client = make_cloud_client_for_tests(config, options);
  if (!client) die(client.error().display());

  std::vector<double> ours, curls;
  for (int round = 0; round < rounds; ++round) {
    Child curl = spawn({"curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}", "-H", "Expect:", "-T", wav.string(),
                        base + "/upload"});
    ::close(curl.in);
    const std::string seconds = read_all(curl.out);
    ::close(curl.out);
    if (wait_for(curl) != 0) die("curl failed");
    curls.push_back(std::stod(seconds));

    std::optional<Clock::time_point> first, last;
    PartRequest request;
    request.uploads_dir = std::filesystem::path(work) / "uploads";
    request.progress = [&](const Progress& p) {
      if (!first && p.phase == JobPhase::Uploading) first = Clock::now();
      if (p.message == "Starting the transcription") last = Clock::now();
    };
    request.save_job = [](const JobSave&) {};
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    request.audio = std::span<const float>(samples);
    JobSave job;
    auto words = cloud_run_part(*client, request, job);
    if (!words) die(words.error().display());
    if (!first || !last) die("no upload phase seen");
    ours.push_back(std::chrono::duration<double>(*last - *first).count());
  }
  ::close(fake.in);
  ::close(fake.out);
  wait_for(fake);

  const double our_seconds = median(ours);
  const double curl_seconds = median(curls);
  const double mb = static_cast<double>(bytes) / 1e6;
  const double audio_mib = static_cast<double>(samples.size() * sizeof(float)) / 1048576.0;
  std::printf("jobs_upload_bytes: %llu\n", static_cast<unsigned long long>(bytes));
  if (rate > 0.0) std::printf("jobs_upload_rate_cap_mb_per_second: %.0f\n", rate);
  std::printf("jobs_upload_seconds: %.3f\n", our_seconds);
  std::printf("jobs_curl_seconds: %.3f\n", curl_seconds);
  std::printf("jobs_upload_mb_per_second: %.1f\n", mb / our_seconds);
  std::printf("jobs_curl_mb_per_second: %.1f\n", mb / curl_seconds);
  std::printf("jobs_upload_over_curl_rate_ratio: %.3f\n", curl_seconds / our_seconds);
  const double peak = peak_mib();
  std::printf("jobs_upload_peak_mib: %.1f\n", peak);
  std::printf("jobs_upload_start_rss_mib: %.1f\n", start_mib);
  std::printf("jobs_upload_peak_growth_mib: %.1f\n", peak - start_mib);
  std::printf("jobs_upload_peak_budget_mib: %.1f\n", audio_mib + 4.0 * 4.0 + 32e6 / 1048576.0);
  return 0;
}
