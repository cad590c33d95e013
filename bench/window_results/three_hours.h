/*
 * Builds a synthetic transcript by pure arithmetic, with no random input, so repeated calls give
 * equal data and timings can be compared. One generator makes the spoken track and both
 * translations, so their cues share the same times and speakers. The timing half runs a callable
 * once per call and leaves repetition, and the median over the runs, to the caller.
 */
#pragma once
// Shared by the saved-results benchmarks: the generated three-hour result
// (5,000 cues, 30,000 words, two translations), nlohmann's bare SAX pass and
// the timing helpers.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <time.h>

#include <nlohmann/json.hpp>

#include "app/state/job_results.h"

namespace orvek::results_bench {

using Clock = std::chrono::steady_clock;

// Accepts every event: what nlohmann costs without building anything.
struct NullSax : nlohmann::json_sax<nlohmann::json> {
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
  // Returning true elsewhere keeps the parser going; false here makes the parse as a whole report
  // failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

inline const char* const kAmharic[] = {"ሰላም", "እንኳን", "ደህና", "መጡ",
                                "ዛሬ",  "ስለ",   "ቡና",  "እንነጋገራለን"};
inline const char* const kLatin[] = {"welcome", "today", "we", "talk", "about", "coffee", "and", "history"};

// The vocabulary must hold at least 8 entries. Words are appended to `all` as well unless it is
// null.
inline std::vector<Cue> track(const char* const* vocabulary, std::size_t cues, std::size_t per_cue,
                       std::vector<Word>* all) {
  std::vector<Cue> out;
  out.reserve(cues);
  double t = 0.0;
  for (std::size_t i = 0; i < cues; ++i) {
    Cue c;
    c.start = t;
    // Turns last 40 cues: cues 0-39 are speaker 0, 40-79 speaker 1, 80-119 speaker 2, then 0
    // again.
    c.speaker = static_cast<std::uint32_t>(i / 40 % 3);
    std::string line;
    for (std::size_t k = 0; k < per_cue; ++k) {
      const double start = t + 0.013 * static_cast<double>(k % 3);
      // Cue 0 starts at entry 0, cue 1 at 7, cue 2 at 6, so neighbouring cues differ in text.
      Word w{vocabulary[(i * 7 + k) % 8], start, start + 0.317, c.speaker};
      t = w.end + 0.05;
      // With six words, the first line closes before word 3, giving two lines of three.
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
    // Six words take 2.28 s including the pauses, so cue 1 starts at 2.70 s.
    t += 0.42;
    out.push_back(std::move(c));
  }
  return out;
}

inline Done three_hours() {
  Done d;
  d.id = "job_18a2b3c4d5e6f708";
  d.path = "/home/editor/Videos/interview-three-hours.mp4";
  d.cues = track(kAmharic, 5000, 6, &d.words);
  d.audio_seconds = 10800.123;
  d.backend = "Orvek AI turbo";
  d.speakers = {{0, "Host"}, {1, "Guest"}, {2, "Caller"}};
  d.translations["en"] = track(kLatin, 5000, 6, nullptr);
  d.translations["ti"] = track(kAmharic, 5000, 6, nullptr);
  return d;
}

struct Timing {
  double wall_ms;
  double cpu_ms;  // this thread's processor time: steadier on a busy machine
};

inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class F>
Timing timed(F&& f) {
  // The processor clock is read outside the wall interval; work `f` does on other threads is
  // missing from it.
  const double cpu0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  f();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {wall, thread_cpu_ms() - cpu0};
}

// Needs at least one value. An even count gives the upper middle: {4, 1, 3, 2} yields 3.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace orvek::results_bench
