// deserialize_done and serialize_done on a generated three-hour result (5,000
// cues, 30,000 words, two translations) against nlohmann/json on the same
// bytes: a bare SAX pass (the tokenizer the strict reader is built on) and
// dump() of its own tree. Round 0 is the first (cold) use of each; the figures
// come from the 5 warm rounds after it. Prints "name: value" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <time.h>

#include <nlohmann/json.hpp>

#include "app/jobs/results.h"
#include "base/json.h"

namespace {

using namespace orvek;
using Clock = std::chrono::steady_clock;

// Accepts every event: what nlohmann costs without building anything.
struct NullSax : nlohmann::json_sax<nlohmann::json> {
  // Returning true tells the parser to go on, so one pass runs over the whole text and drops each
  // value as it arrives.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // False makes sax_parse return false, which the SAX round in main turns into an exit, so a
    // broken text can't pass for a fast one.
    return false;
  }
};

// Ethiopic letters take three bytes each in UTF-8, so text from this list is mostly multi-byte,
// while kLatin is plain ASCII. Both lists need eight entries because track picks words modulo 8.
const char* const kAmharic[] = {"ሰላም", "እንኳን", "ደህና", "መጡ",
                                "ዛሬ",  "ስለ",   "ቡና",  "እንነጋገራለን"};
const char* const kLatin[] = {"welcome", "today", "we", "talk", "about", "coffee", "and", "history"};

// Builds cues along one running clock t, so words and cues never overlap. With per_cue 6, the word
// offsets, lengths and 0.05 s gaps add up to 2.28 s; the 0.42 s pause then puts the second cue at
// 2.70 s.
std::vector<Cue> track(const char* const* vocabulary, std::size_t cues, std::size_t per_cue,
                       std::vector<Word>* all) {
  std::vector<Cue> out;
  out.reserve(cues);
  double t = 0.0;
  for (std::size_t i = 0; i < cues; ++i) {
    Cue c;
    c.start = t;
    // Division comes first: cues 0-39 get speaker 0, 40-79 speaker 1, 80-119 speaker 2, and cue
    // 120 is back at 0.
    c.speaker = static_cast<std::uint32_t>(i / 40 % 3);
    std::string line;
    for (std::size_t k = 0; k < per_cue; ++k) {
      const double start = t + 0.013 * static_cast<double>(k % 3);
      // Each cue starts one word earlier in the list than the one before: cue 0 at index 0, cue 1
      // at 7, cue 2 at 6.
      Word w{vocabulary[(i * 7 + k) % 8], start, start + 0.317, c.speaker};
      t = w.end + 0.05;
      // The line is cut before word k is added, so with six words the first line gets words 0-2
      // and the second 3-5.
      if (k == per_cue / 2) {
        c.lines.push_back(line);
        line.clear();
      }
      if (!line.empty()) line += ' ';
      line += w.text;
      c.words.push_back(w);
      if (all != nullptr) all->push_back(w);
    }
    c.lines.push_back(line);
    c.end = t;
    t += 0.42;
    out.push_back(std::move(c));
  }
  return out;
}

Done three_hours() {
  Done d;
  d.id = "job_18a2b3c4d5e6f708";
  d.path = "/home/editor/Videos/interview-three-hours.mp4";
  // This call also fills d.words, 5000 times 6 words; the translations pass null and leave that
  // list alone.
  d.cues = track(kAmharic, 5000, 6, &d.words);
  d.audio_seconds = 10800.123;
  d.backend = "Orvek AI turbo";
  // The ids match the 0-2 that track assigns.
  d.speakers = {{0, "Host"}, {1, "Guest"}, {2, "Caller"}};
  d.translations["en"] = track(kLatin, 5000, 6, nullptr);
  d.translations["ti"] = track(kAmharic, 5000, 6, nullptr);
  return d;
}

struct Timing {
  double wall_ms;
  double cpu_ms;  // this thread's processor time: steadier on a busy machine
};

// Counts the calling thread only; work handed to another thread would not show up here.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The processor clock is read outside the wall clock on both sides. Whatever f creates locally is
// also destroyed inside the measured time.
template <class F>
Timing timed(F&& f) {
  const double cpu0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  f();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {wall, thread_cpu_ms() - cpu0};
}

// Takes a copy, so sorting leaves the caller's round order alone. The list must not be empty; five
// entries give index 2, and an even count gives the upper middle value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  // Parsed once ahead of the rounds so that the dump timing covers writing only.
  const nlohmann::json tree = nlohmann::json::parse(text);

  // Round 0 is cold; then 5 warm rounds. Speeds are medians of wall time;
  // ratios are medians of the rounds' ratios of processor time.
  constexpr int kRounds = 6;
  std::vector<double> sax_wall, read_wall, write_wall, dump_wall;
  std::vector<double> read_ratio, tree_ratio, write_ratio;
  double read_cold = 0.0;
  // Collects a size from each result so the compiler can't discard the work as unused.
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
    // Only the read keeps its cold time; skipping the rest leaves five entries in every list.
    if (round == 0) {
      read_cold = r.wall_ms;
      continue;
    }
    sax_wall.push_back(s.wall_ms);
    read_wall.push_back(r.wall_ms);
    write_wall.push_back(w.wall_ms);
    dump_wall.push_back(d.wall_ms);
    // Both sides come from the same round, so a slow spell on the machine tends to cancel out.
    read_ratio.push_back(r.cpu_ms / s.cpu_ms);
    tree_ratio.push_back(p.cpu_ms / s.cpu_ms);
    write_ratio.push_back(w.cpu_ms / d.cpu_ms);
  }
  if (sink == 0) die("nothing measured");

  // Median milliseconds become seconds first: 10 MB in 50 ms would give 200 MB per second.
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
