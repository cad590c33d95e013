// deserialize_done and serialize_done on a generated three-hour result (5,000
// cues, 30,000 words, two translations) against nlohmann/json on the same
// bytes: a bare SAX pass (the tokenizer the strict reader is built on) and
// dump() of its own tree. Round 0 is the first (cold) use of each; the figures
// come from the 5 warm rounds after it. Prints "name: value" lines.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state/job_results.h"
#include "base/json.h"
#include "bench/window_results/three_hours.h"

namespace {

using namespace orvek;
using namespace orvek::results_bench;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "results bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  const Done done = three_hours();
  const auto written = serialize_done(done);
  if (!written) die(written.error());
  const std::string& text = *written;
  const double mb = static_cast<double>(text.size()) / 1e6;
  const nlohmann::json tree = nlohmann::json::parse(text);

  // Round 0 is cold; then 5 warm rounds. Speeds are medians of wall time;
  // ratios are medians of the rounds' ratios of processor time.
  constexpr int kRounds = 6;
  std::vector<double> sax_wall, read_wall, write_wall, dump_wall;
  std::vector<double> read_ratio, tree_ratio, write_ratio;
  double read_cold = 0.0;
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Timing s = timed([&] {
      NullSax handler;
      if (!nlohmann::json::sax_parse(text, &handler)) die("SAX pass failed");
    });
    // The strict reader's tree alone (built and freed), to show where a
    // read's time goes.
    const Timing p = timed([&] {
      auto value = json::parse(text);
      if (!value) die(value.error().text());
      sink += value->members().size();
    });
    const Timing r = timed([&] {
      auto back = deserialize_done(text);
      if (!back) die(back.error().text());
      sink += back->cues.size();
    });
    const Timing w = timed([&] {
      auto again = serialize_done(done);
      if (!again) die(again.error());
      sink += again->size();
    });
    const Timing d = timed([&] { sink += tree.dump().size(); });
    if (round == 0) {
      read_cold = r.wall_ms;
      continue;
    }
    sax_wall.push_back(s.wall_ms);
    read_wall.push_back(r.wall_ms);
    write_wall.push_back(w.wall_ms);
    dump_wall.push_back(d.wall_ms);
    read_ratio.push_back(r.cpu_ms / s.cpu_ms);
    tree_ratio.push_back(p.cpu_ms / s.cpu_ms);
    write_ratio.push_back(w.cpu_ms / d.cpu_ms);
  }
  if (sink == 0) die("nothing measured");

  const auto mb_per_second = [&](const std::vector<double>& ms) { return mb / (median(ms) / 1000.0); };
  std::printf("results_file_mb: %.1f\n", mb);
  std::printf("results_read_mb_per_second: %.0f\n", mb_per_second(read_wall));
  std::printf("results_read_over_sax_ratio: %.2f\n", median(read_ratio));
  std::printf("results_read_cold_ms: %.0f\n", read_cold);
  std::printf("results_tree_over_sax_ratio: %.2f\n", median(tree_ratio));
  std::printf("results_sax_mb_per_second: %.0f\n", mb_per_second(sax_wall));
  std::printf("results_write_mb_per_second: %.0f\n", mb_per_second(write_wall));
  std::printf("results_write_over_dump_ratio: %.2f\n", median(write_ratio));
  std::printf("results_dump_mb_per_second: %.0f\n", mb_per_second(dump_wall));
  return 0;
}
