// Finishing a run: stitching overlapping parts, renumbering speakers across
// parts, moving words onto the caller's timeline and smoothing speakers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/pipeline.h"
#include "tests/fakes/fake_backend.h"

namespace orvek {
namespace {

// An absent speaker, written as a named constant so that table rows can mix it with plain numbers
// in one braced list.
constexpr std::optional<std::uint32_t> kNone = std::nullopt;

// The speaker is left out by default, so rows that only test timing or seams carry words without
// one.
Word w(std::string text, double start, double end, std::optional<std::uint32_t> speaker = kNone) {
  return Word{std::move(text), start, end, speaker};
}

std::vector<std::string> texts(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const Word& x : words) out.push_back(x.text);
  return out;
}

std::vector<std::optional<std::uint32_t>> speakers(const std::vector<Word>& words) {
  std::vector<std::optional<std::uint32_t>> out;
  for (const Word& x : words) out.push_back(x.speaker);
  return out;
}

// Two parts on 0..20 s: part 1 starts at 8 s, the cut lies at 10 s, so the
// overlap is [8, 10] and its middle half [8.5, 9.5].
RunRecord two_parts(std::vector<Word> first, std::vector<Word> second) {
  RunRecord r;
  r.seconds = 20.0;
  r.segments = {{0.0, 20.0, 0.0}};
  r.spans = {{0.0, 10.0}, {8.0, 20.0}};
  // Boundaries number one more than the parts: 0, 10 and 20 for two parts. stitch_parts looks for
  // a seam only when these counts fit, so changing one list means changing the other.
  r.cuts = {0.0, 10.0, 20.0};
  r.jobs.resize(2);
  // Each element is an optional list, so assigning a vector marks that part as present, even when
  // the vector is empty.
  r.words = {std::move(first), std::move(second)};
  return r;
}

TEST(StitchMapToFileTime, Table) {
  // Each segment holds its start on the run's timeline, its length and its start in the file. The
  // second covers 10.5 to 15.5 and lands on 100 to 105, so run time 11.0 becomes 100 + (11.0 -
  // 10.5) = 100.5. The half second between 10.0 and 10.5 belongs to neither segment.
  const std::vector<Segment> segments = {{0.0, 10.0, 0.0}, {10.5, 5.0, 100.0}};
  struct Case {
    const char* name;
    Word in;
    double start;
    double end;
  };
  // Comparisons with NaN are false, so a plain range search would not place such a word. The row
  // expects 0.0 for the end as well, although the end passed in is a valid 1.0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"in the first input", w("a", 2.0, 2.5), 2.0, 2.5},
      {"in the pause: the first input's end", w("a", 10.2, 10.4), 10.0, 10.0},
      {"in the second input", w("a", 11.0, 11.5), 100.5, 101.0},
      {"exactly at the second input", w("a", 10.5, 10.75), 100.0, 100.25},
      {"past the last input's end", w("a", 20.0, 21.0), 105.0, 105.0},
      {"before the first input", w("a", -1.0, 0.5), 0.0, 0.5},
      {"end before start", w("a", 3.0, 2.0), 3.0, 3.0},
      {"start not a number: the first input's start", w("a", nan, 1.0), 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const auto moved = map_to_file_time(c.in, segments);
    // Guards the dereferences below. A failed ASSERT leaves the whole test, so later rows do not
    // run after it.
    ASSERT_TRUE(moved.has_value()) << c.name;
    // Exact comparison holds here because the shifted times are halves and quarters, which doubles
    // store without rounding.
    EXPECT_EQ(moved->start, c.start) << c.name;
    EXPECT_EQ(moved->end, c.end) << c.name;
    EXPECT_EQ(moved->text, c.in.text) << c.name;
  }
  // Without segments there is no timeline to map onto, so the result is empty rather than the
  // unchanged word.
  EXPECT_FALSE(map_to_file_time(w("a", 1.0, 2.0), {}).has_value());
  EXPECT_EQ(map_to_file_time(w("a", 1.0, 2.0, 4u), segments)->speaker, 4u);
}

TEST(StitchSmoothSpeakers, Table) {
  constexpr std::uint32_t A = 1, B = 2, C = 3;
  using Speakers = std::vector<std::optional<std::uint32_t>>;
  struct Case {
    const char* name;
    Speakers in;
    Speakers out;
    // Compared with the word index as a double. The default -1 matches no index, so every word
    // then lasts 0.3 s.
    double long_word_at = -1.0;  // index of a word that lasts 1.5 s
  };
  // A run is short when it has at most two words and does not last over 1 s. Between two runs of
  // the same value it takes that value; at either end it takes its neighbour's value only if that
  // neighbour is not short itself. In the last row B lies between A and C, and C between B and A,
  // so both stay.
  const Case cases[] = {
      {"short change between equal runs", {A, A, A, B, A, A, A}, {A, A, A, A, A, A, A}},
      {"short change between different runs", {A, A, A, B, C, C, C}, {A, A, A, B, C, C, C}},
      {"short first run before a long one", {B, A, A, A}, {A, A, A, A}},
      {"short first run before a short one", {B, A, C, C, C}, {B, A, C, C, C}},
      {"short last run", {A, A, A, B}, {A, A, A, A}},
      {"two words lasting over 1 s", {A, A, A, B, B, A, A, A}, {A, A, A, B, B, A, A, A}, 4},
      {"three words are never short", {A, A, A, B, B, B, A, A, A}, {A, A, A, B, B, B, A, A, A}},
      {"no speaker counts as a value", {A, A, A, kNone, A, A, A}, {A, A, A, A, A, A, A}},
      {"neighbours without speaker", {kNone, kNone, kNone, A, kNone, kNone, kNone},
       {kNone, kNone, kNone, kNone, kNone, kNone, kNone}},
      {"only run", {A, A}, {A, A}},
      {"no speakers at all", {kNone, kNone}, {kNone, kNone}},
      {"decisions do not cascade", {A, A, A, B, C, A, A, A}, {A, A, A, B, C, A, A, A}},
  };
  for (const Case& c : cases) {
    std::vector<Word> words;
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      // Starts 0.4 s apart make a two-word run last 0.7 s, below the limit. With index 4 stretched
      // to 1.5 s, the run B, B goes from 1.2 to 3.1 and is kept.
      const double start = 0.4 * static_cast<double>(i);
      const double len = static_cast<double>(i) == c.long_word_at ? 1.5 : 0.3;
      words.push_back(w("x", start, start + len, c.in[i]));
    }
    smooth_speakers(words);
    EXPECT_EQ(speakers(words), c.out) << c.name;
  }
}

TEST(StitchSpeakers, SameVoiceInTheOverlapKeepsItsNumber) {
  // Part 1 calls the voice 1 where part 0 called it 0, and a new voice 0.
  RunRecord r = two_parts({w("a", 7.0, 7.3, 0u), w("b", 8.2, 8.4, 0u), w("c", 8.8, 9.0, 0u), w("d", 9.6, 9.8, 0u)},
                          {w("b", 8.25, 8.4, 1u), w("c", 8.85, 9.0, 1u), w("d", 9.6, 9.8, 1u),
                           w("e", 12.0, 12.3, 0u), w("f", 12.4, 12.6, 0u), w("g", 12.7, 12.9, 0u)});
  const auto words = stitch_parts(r);
  // Only c of part 0 lies in the middle half, so the seam falls back to 9.0. Part 0 supplies a, b
  // and c; part 1's c starts at 8.85 and is dropped.
  EXPECT_EQ(texts(words), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  // The shared words tie part 1's voice 1 to voice 0. Its own voice 0 has no partner and gets 1,
  // the next number above those of part 0.
  EXPECT_EQ(speakers(words), (std::vector<std::optional<std::uint32_t>>{0u, 0u, 0u, 0u, 1u, 1u, 1u}));
}

TEST(StitchSpeakers, MatchingTable) {
  struct Case {
    const char* name;
    std::vector<Word> first;
    std::vector<Word> second;
    std::vector<std::optional<std::uint32_t>> second_out;  // part 1's words after the seam
  };
  // Two pairs are enough for a match, one is not. In the third row voice 2 pairs with 5 three
  // times and voice 1 only twice, so 2 becomes 5 and 1 gets 6, one above part 0's highest. In the
  // second row no numbers are taken, so voices 3 and 7 become 0 and 1.
  const Case cases[] = {
      {"a pair seen once does not match: fresh above part 0",
       {w("a", 8.2, 8.4, 0u), w("b", 9.7, 9.8, 3u)},
       {w("a", 8.2, 8.4, 0u), w("z", 11.0, 11.2, 0u), w("y", 11.3, 11.5, 0u), w("x", 11.6, 11.8, 0u)},
       {4u, 4u, 4u}},
      {"part 0 without speakers: fresh numbers from 0 in ascending order",
       {w("a", 8.2, 8.4), w("b", 8.8, 9.0)},
       {w("a", 8.2, 8.4, 7u), w("b", 8.8, 9.0, 7u), w("z", 11.0, 11.2, 7u), w("y", 11.3, 11.5, 3u)},
       {1u, 0u}},
      {"the higher count takes the number; the other gets a fresh one",
       {w("a", 8.1, 8.2, 5u), w("b", 8.4, 8.5, 5u), w("c", 8.7, 8.8, 5u), w("d", 9.0, 9.1, 5u), w("e", 9.3, 9.4, 5u)},
       {w("a", 8.1, 8.2, 1u), w("b", 8.4, 8.5, 1u), w("c", 8.7, 8.8, 2u), w("d", 9.0, 9.1, 2u), w("e", 9.3, 9.4, 2u),
        w("z", 11.0, 11.2, 1u), w("y", 11.3, 11.5, 2u)},
       {6u, 5u}},
      {"equal counts: the lower number of part 1 takes it",
       {w("a", 8.1, 8.2, 5u), w("b", 8.4, 8.5, 5u), w("c", 8.7, 8.8, 5u), w("d", 9.0, 9.1, 5u)},
       {w("a", 8.1, 8.2, 2u), w("b", 8.4, 8.5, 2u), w("c", 8.7, 8.8, 1u), w("d", 9.0, 9.1, 1u),
        w("z", 11.0, 11.2, 1u), w("y", 11.3, 11.5, 2u)},
       {5u, 6u}},
      {"the other matches a second voice through its own pairs",
       {w("a", 8.0, 8.1, 5u), w("b", 8.2, 8.3, 5u), w("c", 8.4, 8.5, 5u), w("d", 9.0, 9.1, 4u), w("e", 9.3, 9.4, 4u)},
       {w("a", 8.0, 8.1, 1u), w("b", 8.2, 8.3, 1u), w("c", 8.4, 8.5, 1u), w("d", 9.0, 9.1, 2u), w("e", 9.3, 9.4, 2u),
        w("z", 11.0, 11.2, 1u), w("y", 11.3, 11.5, 2u)},
       {5u, 4u}},
      {"words without a speaker are passed over when pairing",
       {w("a", 8.10, 8.2, 0u), w("n", 8.3, 8.35), w("b", 8.5, 8.6, 0u), w("n", 8.75, 8.8), w("c", 8.9, 9.0, 0u)},
       {w("n", 8.05, 8.1), w("a", 8.12, 8.2, 9u), w("b", 8.52, 8.6, 9u), w("c", 8.92, 9.0, 9u),
        w("z", 11.0, 11.2, 9u)},
       {0u}},
  };
  for (const Case& c : cases) {
    const auto words = stitch_parts(two_parts(c.first, c.second));
    std::vector<std::optional<std::uint32_t>> after;
    for (const Word& x : words) {
      // The overlap ends at 10 s, so words from there on can only come from part 1. Overlap words
      // are left out whichever part supplied them.
      if (x.start >= 10.0) after.push_back(x.speaker);
    }
    EXPECT_EQ(after, c.second_out) << c.name;
  }
}

TEST(StitchSeams, Table) {
  struct Case {
    const char* name;
    std::vector<Word> first;
    std::vector<Word> second;
    // A prime marks the words of part 1, so the expected text also shows which part each surviving
    // word came from.
    std::vector<std::string> out;
  };
  // With two or more candidates the seam is the middle of the chosen pause. In the widest-pause
  // row that is 8.8 to 9.4, giving 9.1. In the last row a starts at 8.4, before the middle half,
  // so the pause after it does not count; b to c gives 9.15, which keeps b and drops b'.
  const Case cases[] = {
      // One word of part 0 in [8.5, 9.5]: the seam is 9.0, and a word that
      // starts exactly there belongs to part 1 only.
      {"fewer than two candidates: middle of the overlap",
       {w("p", 7.0, 7.5), w("q", 8.2, 8.4), w("s", 9.0, 9.2), w("t", 9.7, 9.9)},
       {w("q'", 8.2, 8.4), w("s'", 9.0, 9.2), w("t'", 9.7, 9.9), w("u", 11.0, 11.5)},
       {"p", "q", "s'", "t'", "u"}},
      // Pauses 0.125 and 0.125: the later gives the seam 8.9375.
      {"equal pauses: the later one",
       {w("a", 8.5, 8.625), w("b", 8.75, 8.875), w("c", 9.0, 9.125)},
       {w("a'", 8.5, 8.625), w("b'", 8.75, 8.875), w("c'", 9.0, 9.125), w("d", 12.0, 12.5)},
       {"a", "b", "c'", "d"}},
      {"widest pause wins",
       {w("a", 8.5, 8.6), w("b", 8.7, 8.8), w("c", 9.4, 9.5), w("x", 9.8, 9.9)},
       {w("a'", 8.5, 8.6), w("b'", 8.7, 8.8), w("c'", 9.4, 9.5), w("x'", 9.8, 9.9)},
       {"a", "b", "c'", "x'"}},
      {"a word heard by both parts near the seam appears once",
       {w("a", 8.4, 8.6), w("b", 8.9, 9.1), w("c", 9.2, 9.3)},
       {w("b'", 8.92, 9.1), w("c'", 9.21, 9.3)},
       {"a", "b", "c'"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(stitch_parts(two_parts(c.first, c.second))), c.out) << c.name;
  }
}

TEST(StitchSeams, SimpleJoiningWhenPartsOrCutsDoNotFit) {
  const std::vector<Word> first = {w("a", 9.0, 9.2, 0u), w("b", 9.5, 9.7, 0u)};
  const std::vector<Word> second = {w("a'", 9.0, 9.2, 1u), w("b'", 9.5, 9.7, 1u), w("c", 12.0, 12.2, 1u)};
  RunRecord no_cuts = two_parts(first, second);
  no_cuts.cuts.clear();
  RunRecord missing = two_parts(first, second);
  missing.words[1].reset();
  RunRecord extra_cut = two_parts(first, second);
  // Four boundaries for two parts. The first three would still fit, but the count alone is enough
  // to give up on seams.
  extra_cut.cuts.push_back(30.0);

  // The lists are simply put one after the other: the overlap appears twice and the start times
  // step back from 9.5 to 9.0.
  EXPECT_EQ(texts(stitch_parts(no_cuts)), (std::vector<std::string>{"a", "b", "a'", "b'", "c"}));
  EXPECT_EQ(speakers(stitch_parts(no_cuts)), (std::vector<std::optional<std::uint32_t>>{0u, 0u, 1u, 1u, 1u}));
  // A part without words is skipped, and the words of the other part are still returned.
  EXPECT_EQ(texts(stitch_parts(missing)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(stitch_parts(extra_cut)), (std::vector<std::string>{"a", "b", "a'", "b'", "c"}));
}

TEST(StitchSpeakers, RenumberingCarriesThroughThreeParts) {
  // One voice, called 0, 1 and 2 by three parts; a new voice in part 2.
  RunRecord r;
  r.seconds = 30.0;
  r.segments = {{0.0, 30.0, 0.0}};
  r.spans = {{0.0, 10.0}, {8.0, 20.0}, {18.0, 30.0}};
  r.cuts = {0.0, 10.0, 20.0, 30.0};
  r.jobs.resize(3);
  // Part 2 shares c and d with part 1, whose voice 1 has already become 0 through a and b.
  // Matching must therefore use the renumbered words: voice 2 becomes 0, not 1, and the new voice
  // 0 gets 1.
  r.words = {std::vector<Word>{w("a", 8.2, 8.4, 0u), w("b", 8.8, 9.0, 0u)},
             std::vector<Word>{w("a", 8.2, 8.4, 1u), w("b", 8.8, 9.0, 1u), w("c", 18.2, 18.4, 1u),
                               w("d", 18.8, 19.0, 1u)},
             std::vector<Word>{w("c", 18.2, 18.4, 2u), w("d", 18.8, 19.0, 2u), w("e", 25.0, 25.2, 0u),
                               w("f", 25.3, 25.5, 0u), w("g", 25.6, 25.8, 0u)}};
  const auto words = stitch_parts(r);
  EXPECT_EQ(texts(words), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(speakers(words), (std::vector<std::optional<std::uint32_t>>{0u, 0u, 0u, 0u, 1u, 1u, 1u}));
}

TEST(StitchFinalize, OnePartMovedSortedSmoothedAndBuilt) {
  testing::FakeBackend::Options options;
  options.label = "fake-label";
  testing::FakeBackend backend(options);
  RunRecord r;
  r.seconds = 4.0;
  r.segments = {{0.0, 4.0, 50.0}};
  r.spans = {{0.0, 4.0}};
  r.cuts = {0.0, 4.0};
  r.jobs.resize(1);
  // The first three words are out of time order. Once sorted, odd is a single word of speaker 1
  // between two three-word runs of speaker 0, so smoothing gives it 0.
  r.words = {std::vector<Word>{w("two", 1.0, 1.4, 0u), w("one", 0.5, 0.9, 0u), w("zero", 0.1, 0.4, 0u),
                               w("odd", 1.5, 1.6, 1u), w("three", 1.7, 2.0, 0u), w("four", 2.1, 2.4, 0u),
                               w("five", 2.5, 2.8, 0u)}};
  r.approximate = true;
  // The last argument comes back as the reused flag, while the approximate flag is taken from the
  // record.
  auto result = finalize_run(r, backend, CueOptions{}, true);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(texts(result->words), (std::vector<std::string>{"zero", "one", "two", "odd", "three", "four", "five"}));
  for (const Word& x : result->words) EXPECT_EQ(x.speaker, 0u) << x.text;
  EXPECT_EQ(result->words.front().start, 50.1);
  // Building the cues again from the returned words must give the same list, which ties the cues
  // to the moved and smoothed words rather than the raw ones.
  EXPECT_EQ(result->cues, *build_cues(result->words, CueOptions{}));
  EXPECT_EQ(result->backend, "fake-label");
  EXPECT_EQ(backend.label_calls(), 1u);
  EXPECT_EQ(result->audio_seconds, 4.0);
  EXPECT_TRUE(result->approximate);
  EXPECT_TRUE(result->reused);
}

TEST(StitchFinalize, FailuresAndEmptyRecords) {
  testing::FakeBackend backend;
  RunRecord r;
  r.seconds = 1.0;
  r.segments = {{0.0, 1.0, 0.0}};
  r.spans = {{0.0, 1.0}};
  r.jobs.resize(1);
  r.words = {std::vector<Word>{w("a", 0.1, 0.5)}};
  CueOptions bad;
  bad.max_lines = 0;
  const auto failed = finalize_run(r, backend, bad, false);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 tests for a prefix, so the detail after it may change freely.
  EXPECT_EQ(failed.error().display().rfind("invalid caption options: ", 0), 0u) << failed.error().display();
  // A failed run must not have asked the backend for its label.
  EXPECT_EQ(backend.label_calls(), 0u);

  // The word stays in the record but has no segment to map to. It is dropped, and the run succeeds
  // with no words and no cues instead of failing.
  r.segments.clear();
  const auto empty = finalize_run(r, backend, CueOptions{}, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->words.empty());
  EXPECT_TRUE(empty->cues.empty());
  EXPECT_FALSE(empty->reused);
}

}  // namespace
}  // namespace orvek
