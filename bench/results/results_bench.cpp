// deserialize_done and serialize_done on a generated three-hour result (5,000
// cues, 30,000 words, two translations) against nlohmann/json on the same
// bytes: a bare SAX pass (the tokenizer the strict reader is built on) and
// dump() of its own tree. Round 0 is the first (cold) use of each; the figures
// are medians of the 5 warm rounds after it. Prints "name: value" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/jobs/results.h"
#include "base/json.h"

namespace {

using namespace orvek;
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

const char* const kAmharic[] = {"ሰላም", "እንኳን", "ደህና", "መጡ", "ዛሬ", "ስለ", "ቡና", "እንነጋገራለን"};
const char* const kLatin[] = {"welcome", "today", "we", "talk", "about", "coffee", "and", "history"};

std::vector<Cue> track(const char* const* vocabulary, std::size_t cues, std::size_t per_cue,
                       std::vector<Word>* all) {
  std::vector<Cue> out;
  out.reserve(cues);
  double t = 0.0;
  for (std::size_t i = 0; i < cues; ++i) {
    Cue c;
    c.start = t;
    c.speaker = static_cast<std::uint32_t>(i / 40 % 3);
    std::string line;
    for (std::size_t k = 0; k < per_cue; ++k) {
      const double start = t + 0.013 * static_cast<double>(k % 3);
      Word w{vocabulary[(i * 7 + k) % 8], start, start + 0.317, c.speaker};
      t = w.end + 0.05;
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
  d.cues = track(kAmharic, 5000, 6, &d.words);
  d.audio_seconds = 10800.123;
  d.backend = "Orvek AI turbo";
  d.speakers = {{0, "Host"}, {1, "Guest"}, {2, "Caller"}};
  d.translations["en"] = track(kLatin, 5000, 6, nullptr);
  d.translations["ti"] = track(kAmharic, 5000, 6, nullptr);
  return d;
}

template <class F>
double millis(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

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
  const nlohmann::json tree = nlohmann::json::parse(text);

  constexpr int kRounds = 6;  // round 0 cold, then 5 warm
  std::vector<double> sax, tree_only, read, write, dump;
  double read_cold = 0.0;
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double s = millis([&] {
      NullSax handler;
      if (!nlohmann::json::sax_parse(text, &handler)) die("SAX pass failed");
    });
    // The strict reader's tree alone (built and freed), to show where a
    // read's time goes.
    const double p = millis([&] {
      auto value = json::parse(text);
      if (!value) die(value.error().text());
      sink += value->members().size();
    });
    const double r = millis([&] {
      auto back = deserialize_done(text);
      if (!back) die(back.error().text());
      sink += back->cues.size();
    });
    const double w = millis([&] {
      auto again = serialize_done(done);
      if (!again) die(again.error());
      sink += again->size();
    });
    const double d = millis([&] { sink += tree.dump().size(); });
    if (round == 0) {
      read_cold = r;
      continue;
    }
    sax.push_back(s);
    tree_only.push_back(p);
    read.push_back(r);
    write.push_back(w);
    dump.push_back(d);
  }
  if (sink == 0) die("nothing measured");

  const double sax_ms = median(sax), read_ms = median(read), write_ms = median(write),
               dump_ms = median(dump);
  std::printf("results_file_mb: %.1f\n", mb);
  std::printf("results_read_mb_per_second: %.0f\n", mb / (read_ms / 1000.0));
  std::printf("results_read_over_sax_ratio: %.2f\n", read_ms / sax_ms);
  std::printf("results_read_cold_ms: %.0f\n", read_cold);
  std::printf("results_tree_over_sax_ratio: %.2f\n", median(tree_only) / sax_ms);
  std::printf("results_sax_mb_per_second: %.0f\n", mb / (sax_ms / 1000.0));
  std::printf("results_write_mb_per_second: %.0f\n", mb / (write_ms / 1000.0));
  std::printf("results_write_over_dump_ratio: %.2f\n", write_ms / dump_ms);
  std::printf("results_dump_mb_per_second: %.0f\n", mb / (dump_ms / 1000.0));
  return 0;
}
