// Caption file writers over 100k and 1M cues of two lines (Ethiopic, then
// Latin) with their words: bytes written per second. Each writer is one pass
// into one buffer, so the 1M run should take about 10x the 100k run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/writers.h"

namespace {

using orvek::Cue;
using orvek::Word;

const char* const kEthiopic[] = {"ሰላም", "ዓለም", "ነው", "እንዴት", "ናችሁ", "ዛሬ", "ጥሩ", "ቀን", "ውሃ"};
const char* const kLatin[] = {"the", "captions", "are", "ready", "today", "and", "we", "can", "meeting", "now"};

// Cues as cue building leaves them: times on whole milliseconds, three
// Ethiopic words on the first line and four Latin words on the second, two
// speakers taking turns every five cues, gaps short enough that a speaker's
// cues form one paragraph.
std::vector<Cue> caption_cues(std::size_t n) {
  std::vector<Cue> cues;
  cues.reserve(n);
  std::uint64_t ms = 500;
  std::size_t pick = 0;
  for (std::size_t k = 0; k < n; ++k) {
    Cue c;
    c.speaker = static_cast<std::uint32_t>(k / 5 % 2);
    c.start = static_cast<double>(ms) / 1000.0;
    auto add_line = [&](const char* const* texts, std::size_t count, std::size_t words) {
      std::string line;
      for (std::size_t i = 0; i < words; ++i) {
        const char* text = texts[(pick++ * 7 + k) % count];
        if (i > 0) line += ' ';
        line += text;
        c.words.push_back(Word{text, static_cast<double>(ms) / 1000.0, static_cast<double>(ms + 260) / 1000.0,
                               c.speaker});
        ms += 310;
      }
      c.lines.push_back(std::move(line));
    };
    add_line(kEthiopic, std::size(kEthiopic), 3);
    add_line(kLatin, std::size(kLatin), 4);
    c.end = static_cast<double>(ms + 350) / 1000.0;
    ms += 600;
    cues.push_back(std::move(c));
  }
  return cues;
}

const std::vector<Cue>& cached_cues(std::size_t n) {
  static std::map<std::size_t, std::vector<Cue>> lists;
  auto it = lists.find(n);
  if (it == lists.end()) it = lists.emplace(n, caption_cues(n)).first;
  return it->second;
}

template <class Write>
void run(benchmark::State& state, Write write) {
  const std::vector<Cue>& cues = cached_cues(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write(cues);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_WriteSrt(benchmark::State& state) {
  run(state, [](const std::vector<Cue>& cues) { return orvek::write_srt(cues); });
}

// Word timing on, as every caller writes WebVTT.
void BM_WriteVtt(benchmark::State& state) {
  run(state, [](const std::vector<Cue>& cues) { return orvek::write_vtt(cues, true); });
}

void BM_WriteJson(benchmark::State& state) {
  run(state, [](const std::vector<Cue>& cues) { return orvek::write_json(cues); });
}

void BM_WriteTranscript(benchmark::State& state) {
  run(state, [](const std::vector<Cue>& cues) {
    return orvek::write_transcript(cues, [](std::uint32_t s) { return "Speaker " + std::to_string(s + 1); });
  });
}

// The default style (word highlight) with a Latin fallback font, as burned-in
// Ethiopic captions with Latin words are written.
void BM_WriteAss(benchmark::State& state) {
  orvek::AssRenderOptions options;
  options.fallback_family = "Noto Sans";
  options.fallback_latin = true;
  const orvek::Style style = orvek::default_style();
  run(state, [&](const std::vector<Cue>& cues) { return orvek::write_ass(cues, style, options); });
}

#define WRITER_SIZES Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_WriteSrt)->WRITER_SIZES;
BENCHMARK(BM_WriteVtt)->WRITER_SIZES;
BENCHMARK(BM_WriteJson)->WRITER_SIZES;
BENCHMARK(BM_WriteTranscript)->WRITER_SIZES;
BENCHMARK(BM_WriteAss)->WRITER_SIZES;

}  // namespace
