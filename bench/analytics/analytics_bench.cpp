// capture_event as the window's main thread and the workers see it: 4
// threads record events with 60 caller properties (40 kept, texts cut to 300
// characters) while the ingestion fake holds every request, first with room
// in the queue (emptied between rounds), then with the queue full.
//
// "room" passes the same properties each call, so each call copies them;
// "moved_room" hands each call its own copy, made before the clock starts, as
// the application's callers do (they build their properties and move them in).
//
//   orvek_analytics_bench [--rounds N] [--threads N]
//
// Prints "name: value" lines: p50, p99 and the maximum per call in
// microseconds, for each of the three phases.

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/analytics/analytics_test_hooks.h"
#include "tests/fakes/fake_ingestion.h"

namespace {

using namespace orvek;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int kThreads = 4;  // --threads

json::Value caller_properties() {
  std::string text;
  while (text.size() < 1200) text += "ሰላም  world\t";  // more than 300 characters, white space to collapse
  json::Value::Object props;
  for (int i = 0; i < 60; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "p%02d", i);
    props.push_back({key, json::Value::string(text)});
  }
  return json::Value::object(std::move(props));
}

enum class Given { Same, Moved };

// Runs `per_thread` calls on each thread at once; returns every call's time.
std::vector<double> timed_calls(Analytics& state, const json::Value& props, int per_thread, Given given = Given::Same) {
  std::vector<std::vector<double>> times(static_cast<std::size_t>(kThreads));
  std::barrier start(static_cast<std::ptrdiff_t>(kThreads));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      times[static_cast<std::size_t>(t)].reserve(static_cast<std::size_t>(per_thread));
      std::vector<json::Value> copies;
      if (given == Given::Moved) copies.assign(static_cast<std::size_t>(per_thread), props);
      start.arrive_and_wait();
      for (int i = 0; i < per_thread; ++i) {
        const auto begin = Clock::now();
        if (given == Given::Moved) {
          capture_event(state, "bench_event", std::move(copies[static_cast<std::size_t>(i)]));
        } else {
          capture_event(state, "bench_event", props);
        }
        times[static_cast<std::size_t>(t)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  return all;
}

void report(const char* phase, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("analytics_capture_%s_calls: %zu\n", phase, us.size());
  std::printf("analytics_capture_%s_p50_us: %.1f\n", phase, at(0.50));
  std::printf("analytics_capture_%s_p99_us: %.1f\n", phase, at(0.99));
  std::printf("analytics_capture_%s_max_us: %.1f\n", phase, us.back());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--threads") == 0) kThreads = std::clamp(std::atoi(argv[i + 1]), 1, 64);
  }
  const std::string key = "phc_" + std::string(44, 'K');
  testing::FakeIngestion fake(key);
  if (!fake.cloud().running()) {
    std::fprintf(stderr, "analytics bench: %s\n", fake.cloud().start_error().c_str());
    return 1;
  }
  fake.cloud().script("POST", testing::kBatchPath,
                      std::vector<testing::Reply>(100, testing::Reply::json(200, "{}").stall_after(0)));
  auto folder = std::filesystem::temp_directory_path() / ("orvek-analytics-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  AnalyticsTestHooks hooks;
  hooks.host = fake.host();
  hooks.key = key;
  hooks.http.connect_to = {fake.cloud().connect_all_here()};
  auto state = start_analytics_for_tests(folder, true, hooks);
  const json::Value props = caller_properties();

  // Put the sender inside a held request.
  capture_event(*state, "first", json::Value::empty_object());
  (void)flush_analytics(*state, 0ms);
  if (!fake.cloud().wait_for_stalls(1, 10s)) {
    std::fprintf(stderr, "analytics bench: the sender never reached the fake\n");
    return 1;
  }

  std::vector<double> room;
  for (int r = 0; r < rounds; ++r) {
    auto times = timed_calls(*state, props, static_cast<int>(AnalyticsQueue::kCapacity) / std::min(kThreads, 4));
    room.insert(room.end(), times.begin(), times.end());
    (void)state->queue().take_all();
  }
  std::vector<double> moved;
  for (int r = 0; r < rounds; ++r) {
    auto times = timed_calls(*state, props, static_cast<int>(AnalyticsQueue::kCapacity) / std::min(kThreads, 4),
                             Given::Moved);
    moved.insert(moved.end(), times.begin(), times.end());
    (void)state->queue().take_all();
  }
  for (int i = 0; i < static_cast<int>(AnalyticsQueue::kCapacity); ++i) capture_event(*state, "fill", props);
  std::vector<double> full;
  for (int r = 0; r < rounds; ++r) {
    auto times = timed_calls(*state, props, static_cast<int>(AnalyticsQueue::kCapacity) / std::min(kThreads, 4));
    full.insert(full.end(), times.begin(), times.end());
  }
  report("room", std::move(room));
  report("moved_room", std::move(moved));
  report("full", std::move(full));
  std::printf("analytics_capture_requests_held: %zu\n", fake.cloud().request_count());

  fake.cloud().release_stalls();
  std::filesystem::remove_all(folder);
  return 0;
}
