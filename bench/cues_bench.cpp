// build_cues throughput on three word lists at 10k, 100k and 1M words. Time
// per word should stay flat as the list grows (the 1M run about 10x the 100k).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/cues.h"

namespace {

using orvek::CueOptions;
using orvek::Word;

const char* const kTexts[] = {"the",   "captions", "are",  "ready", "ሰላም", "ዓለም",
                              "today", "and",      "we",   "can",   "ነው",   "meeting"};

// Speech-like: words 0.15-0.6 s with short gaps, occasional pauses over 0.5 s,
// three speakers taking turns now and then.
std::vector<Word> speech_words(std::size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> length(0.15, 0.6), gap(0.0, 0.2), pause(0.5, 2.0),
      unit(0.0, 1.0);
  std::vector<Word> words;
  words.reserve(n);
  double t = 0.5;
  std::uint32_t speaker = 0;
  for (std::size_t k = 0; k < n; ++k) {
    t += unit(rng) < 0.1 ? pause(rng) : gap(rng);
    if (unit(rng) < 0.02) speaker = (speaker + 1) % 3;
    const double len = length(rng);
    words.push_back(Word{kTexts[k % std::size(kTexts)], t, t + len, speaker});
    t += len;
  }
  return words;
}

// Words 0.3 s apart and 0.1 s long: with pause 0 each is its own group, every
// group is short and joins its neighbour, and one group ends up with all words.
std::vector<Word> chain_words(std::size_t n) {
  std::vector<Word> words;
  words.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double t = 0.3 * static_cast<double>(k);
    words.push_back(Word{kTexts[k % std::size(kTexts)], t, t + 0.1, std::nullopt});
  }
  return words;
}

// Single words split by pauses under 1.5 s: each is a short group that joins
// the previous one, so groups are removed one after another.
std::vector<Word> isolated_words(std::size_t n) {
  std::vector<Word> words;
  words.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double t = 0.8 * static_cast<double>(k);
    words.push_back(Word{kTexts[k % std::size(kTexts)], t, t + 0.2, std::nullopt});
  }
  return words;
}

CueOptions chain_options() {
  CueOptions o;
  o.pause = 0.0;
  o.max_duration = 1e6;
  o.max_lines = 1000000;
  return o;
}

template <std::vector<Word> (*Make)(std::size_t)>
const std::vector<Word>& cached(std::size_t n) {
  static std::map<std::size_t, std::vector<Word>> lists;
  auto it = lists.find(n);
  if (it == lists.end()) it = lists.emplace(n, Make(n)).first;
  return it->second;
}

template <std::vector<Word> (*Make)(std::size_t)>
void run(benchmark::State& state, const CueOptions& options) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Word>& words = cached<Make>(n);
  for (auto _ : state) {
    auto cues = orvek::build_cues(words, options);
    if (!cues.ok()) {
      state.SkipWithError("build_cues failed");
      break;
    }
    benchmark::DoNotOptimize(cues.value().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

void BM_BuildCuesSpeech(benchmark::State& state) { run<speech_words>(state, CueOptions{}); }
void BM_BuildCuesChain(benchmark::State& state) { run<chain_words>(state, chain_options()); }
void BM_BuildCuesIsolated(benchmark::State& state) { run<isolated_words>(state, CueOptions{}); }

#define CUE_SIZES Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_BuildCuesSpeech)->CUE_SIZES;
BENCHMARK(BM_BuildCuesChain)->CUE_SIZES;
BENCHMARK(BM_BuildCuesIsolated)->CUE_SIZES;

}  // namespace
