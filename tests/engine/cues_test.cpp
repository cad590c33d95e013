/*
 * Checks how a list of timed words is turned into caption cues: the option records, line wrapping,
 * the grouping of words, the repair of groups shown too briefly, and the final times. The earlier
 * tests mostly walk tables of cases, each with its own options, input and expected lines, groups
 * or times. The last tests send seeded random lists and long chains through build_cues, and
 * compare the result with a slow second implementation written here. That reference also counts
 * the repairs it makes, so a run fails if the random lists seldom reach one of the repair paths.
 */
#include "engine/cues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace orvek {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every ordered comparison with NaN is false, so a range check has to be written so that a false
// comparison rejects the value. The option cases with NaN hold the builder to that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The result refers into the preset table, so callers copy it before changing a field. An unknown
// name marks the test as failed but still returns the first entry, because a reference has to
// refer to something.
const CueOptions& preset(std::string_view name) {
  for (const auto& p : CAPTION_LENGTH_PRESETS) {
    if (p.name == name) return p.options;
  }
  ADD_FAILURE() << "no preset " << name;
  return CAPTION_LENGTH_PRESETS[0].options;
}

// Takes a copy, so the caller's options stay as they are. min_duration and gap are kept on
// purpose: with raw timing a lone word from 1.0 to 1.2 still gives a cue up to 1.83, and a cue
// still ends a gap before a close neighbour.
CueOptions raw_timing(CueOptions o) {
  o.lead = 0.0;
  o.tail = 0.0;
  o.word_shift = 0.0;
  return o;
}

// Leaving the speaker out is not the same as speaker 0. The two compare unequal, so a word without
// a speaker next to one of speaker 0 starts a new group.
Word word(std::string text, double start, double end,
          std::optional<std::uint32_t> speaker = std::nullopt) {
  return Word{std::move(text), start, end, speaker};
}

// A failed build is recorded without stopping the test, and the caller gets an empty list. Tests
// that index into the result therefore assert its size first.
std::vector<Cue> build_ok(const std::vector<Word>& words, const CueOptions& o) {
  auto r = build_cues(words, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? r.value() : std::vector<Cue>{};
}

// The texts of each cue's words: the grouping as the caller sees it.
std::vector<std::vector<std::string>> grouping(const std::vector<Cue>& cues) {
  std::vector<std::vector<std::string>> out;
  for (const Cue& c : cues) {
    std::vector<std::string> texts;
    for (const Word& w : c.words) texts.push_back(w.text);
    out.push_back(texts);
  }
  return out;
}

// --- records ---------------------------------------------------------------

TEST(CueRecordsTest, DefaultIsTheStandardPresetAndPresetsHoldTheirValues) {
  EXPECT_EQ(CueOptions{}, preset("standard"));
  // The values are positional and follow the order that debug_text prints: characters, lines,
  // minimum, maximum, pause, lead, tail, word shift, gap. Swapping two fields of type double in
  // the struct would still compile here but change what each number means.
  EXPECT_EQ(preset("short"), (CueOptions{32, 1, 0.83, 3.0, 0.4, 0.4, 0.6, 0.3, 0.04}));
  EXPECT_EQ(preset("standard"), (CueOptions{42, 2, 0.83, 7.0, 0.5, 0.4, 0.6, 0.3, 0.04}));
  EXPECT_EQ(preset("long"), (CueOptions{52, 2, 0.83, 10.0, 1.0, 0.4, 0.6, 0.3, 0.04}));
  // RandomCueInput::options() draws a preset by index from 0 to 2, so a table of another size
  // needs a change there too.
  ASSERT_EQ(std::size(CAPTION_LENGTH_PRESETS), 3u);
}

TEST(CueRecordsTest, OptionsForLength) {
  const CueOptions custom{20, 3, 0.5, 4.0, 0.7, 0.1, 0.2, 0.25, 0.08};
  CueOptions custom_raw = custom;
  custom_raw.lead = custom_raw.tail = custom_raw.word_shift = 0.0;
  struct Case {
    const char* length;
    bool raw;
    CueOptions expected;
  };
  // Names are matched exactly: a capital letter or a trailing space falls through to the custom
  // options. The raw flag works on presets and custom options alike and zeroes only lead, tail and
  // word_shift, so the custom gap of 0.08 survives it.
  const Case cases[] = {
      {"short", false, preset("short")},
      {"standard", false, preset("standard")},
      {"long", false, preset("long")},
      {"long", true, CueOptions{52, 2, 0.83, 10.0, 1.0, 0.0, 0.0, 0.0, 0.04}},
      {"standard", true, CueOptions{42, 2, 0.83, 7.0, 0.5, 0.0, 0.0, 0.0, 0.04}},
      {"Short", false, custom},
      {"short ", false, custom},
      {"", false, custom},
      {"custom", false, custom},
      {"custom", true, custom_raw},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cue_options_for_length(c.length, custom, c.raw), c.expected)
        << "length '" << c.length << "' raw " << c.raw;
  }
}

TEST(CueRecordsTest, DebugText) {
  CueOptions o;
  // Five is below the smallest accepted line length, yet it is printed as it stands. The text must
  // work for rejected options, since the error message of build_cues quotes it.
  o.max_line_chars = 5;
  EXPECT_EQ(debug_text(o),
            "CueOptions { max_line_chars: 5, max_lines: 2, min_duration: 0.83, max_duration: 7.0, "
            "pause: 0.5, lead: 0.4, tail: 0.6, word_shift: 0.3, gap: 0.04 }");
  // Covers the edges of number formatting: the largest 64-bit count, whole doubles that keep a
  // ".0", exponents without padding or a plus sign, and NaN and both infinities.
  const CueOptions odd{18446744073709551615ull, 0, 0.0, 1e16, kNaN, kInf, -kInf, 1e-5, 1.5e-5};
  EXPECT_EQ(debug_text(odd),
            "CueOptions { max_line_chars: 18446744073709551615, max_lines: 0, min_duration: 0.0, "
            "max_duration: 1e16, pause: NaN, lead: inf, tail: -inf, word_shift: 1e-5, "
            "gap: 1.5e-5 }");
}

TEST(CueRecordsTest, EngineErrorDisplayTexts) {
  struct Case {
    EngineError error;
    EngineError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {EngineError::cannot_open("/m/a.wav", "No such file or directory"),
       EngineError::Kind::CannotOpen, "cannot open /m/a.wav: No such file or directory"},
      {EngineError::unreadable_audio("b.mp4", "bad codec"), EngineError::Kind::UnreadableAudio,
       "unsupported or unreadable audio in b.mp4: bad codec"},
      {EngineError::no_audio_track("c.mov"), EngineError::Kind::NoAudioTrack,
       "no audio track in c.mov"},
      {EngineError::transcription_failed("server said no"),
       EngineError::Kind::TranscriptionFailed, "transcription failed: server said no"},
      {EngineError::cancelled(), EngineError::Kind::Cancelled, "cancelled"},
      {EngineError::long_file_jobs_unavailable("404"),
       EngineError::Kind::LongFileJobsUnavailable, "long-file jobs are not available: 404"},
      {EngineError::message("no media to caption"), EngineError::Kind::Message,
       "no media to caption"},
      {EngineError::message(""), EngineError::Kind::Message, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.is_cancelled(), c.kind == EngineError::Kind::Cancelled) << c.text;
  }
  EXPECT_EQ(EngineError::cannot_open("p", "e").path(), "p");
  EXPECT_EQ(EngineError::cannot_open("p", "e").detail(), "e");
}

// --- wrap_lines ------------------------------------------------------------

TEST(WrapLinesTest, GreedyLinesCountingScalarValues) {
  struct Case {
    std::vector<std::string> texts;
    std::uint64_t max;
    std::vector<std::string> lines;
  };
  // The joining space counts: "hello world" needs 5 + 1 + 5 = 11 characters, so a limit of 10
  // breaks it. A text longer than the limit gets a line of its own and is not cut. Spaces inside a
  // text count as well: " hi " and "abc" make 4 + 1 + 3 = 8. In the last case the empty text would
  // need a ninth character, so it moves to a new line, which stays empty and is dropped.
  const Case cases[] = {
      {{"hello", "world"}, 10, {"hello", "world"}},
      {{"hello", "world"}, 11, {"hello world"}},
      {{"a", "extraordinarily", "b"}, 8, {"a", "extraordinarily", "b"}},
      {{"extraordinarily"}, 8, {"extraordinarily"}},
      {{"ab", "cd", "ef", "gh"}, 5, {"ab cd", "ef gh"}},
      // Three Ethiopic syllables are 9 bytes but 3 characters.
      {{"ሰላም", "ዓለም"}, 7, {"ሰላም ዓለም"}},
      {{"ሰላም", "ዓለም"}, 6, {"ሰላም", "ዓለም"}},
      {{"ሰላም", "ዓለም", "ነው"}, 10, {"ሰላም ዓለም ነው"}},
      {{"ሰላም", "ዓለም", "ነው"}, 9, {"ሰላም ዓለም", "ነው"}},
      {{" hi ", "abc"}, 8, {" hi  abc"}},
      {{" hi ", "abcd"}, 8, {" hi ", "abcd"}},
      {{}, 10, {}},
      // An empty text leaves an empty line empty but adds a space after text.
      {{"", "a"}, 10, {"a"}},
      {{"a", "", "b"}, 10, {"a  b"}},
      {{""}, 10, {}},
      {{"abcdefgh", ""}, 8, {"abcdefgh"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrap_lines(c.texts, c.max), c.lines) << ::testing::PrintToString(c.texts);
    // The same texts go in as views and must wrap the same way. The views point into c.texts,
    // which outlives the call.
    const std::vector<std::string_view> views(c.texts.begin(), c.texts.end());
    EXPECT_EQ(wrap_lines(views, c.max), c.lines) << ::testing::PrintToString(c.texts);
  }
}

TEST(WrapLinesTest, WordsFitOneCue) {
  const CueOptions o = preset("short");  // 32 characters, 1 line, 3.0 s
  struct Case {
    const char* what;
    std::vector<Word> words;
    bool fits;
  };
  // The duration runs from the first start to the last end and may equal the maximum: 4.0 - 1.0 =
  // 3.0 fits, 4.001 does not. A single word can fail as well, as 5 s does against 3.0. Characters
  // include the joining space, so 15 + 1 + 16 = 32 just fits.
  const Case cases[] = {
      {"one word", {word("a", 0, 5)}, false},
      {"one short word", {word("a", 0, 1)}, true},
      {"duration exactly max", {word("a", 1, 2), word("b", 3, 4.0)}, true},
      {"duration over max", {word("a", 1, 2), word("b", 3, 4.001)}, false},
      {"same speaker", {word("a", 0, 1, 1), word("b", 1, 2, 1)}, true},
      {"speaker absent then present", {word("a", 0, 1), word("b", 1, 2, 0)}, false},
      {"speaker changes late", {word("a", 0, 1, 2), word("b", 1, 2, 2), word("c", 2, 2.5, 3)},
       false},
      {"32 characters", {word(std::string(15, 'x'), 0, 1), word(std::string(16, 'y'), 1, 2)},
       true},
      {"33 characters", {word(std::string(16, 'x'), 0, 1), word(std::string(16, 'y'), 1, 2)},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words_fit_one_cue(o, c.words), c.fits) << c.what;
  }
}

// --- option checks ---------------------------------------------------------

TEST(CueOptionsValidationTest, RangesAreCheckedAndTheMessageCarriesTheDebugText) {
  struct Case {
    const char* what;
    std::function<void(CueOptions&)> change;
    bool valid;
  };
  // Each pair of neighbouring values pins one end of a range. max_duration must be strictly above
  // min_duration but may be infinite, while lead, tail and word_shift go up to 2.0 and gap up to
  // 1.0, both ends included.
  const Case cases[] = {
      {"max_line_chars 7", [](CueOptions& o) { o.max_line_chars = 7; }, false},
      {"max_line_chars 8", [](CueOptions& o) { o.max_line_chars = 8; }, true},
      {"max_lines 0", [](CueOptions& o) { o.max_lines = 0; }, false},
      {"min_duration negative", [](CueOptions& o) { o.min_duration = -0.001; }, false},
      {"min_duration 0", [](CueOptions& o) { o.min_duration = 0.0; }, true},
      {"min_duration NaN", [](CueOptions& o) { o.min_duration = kNaN; }, false},
      {"max_duration == min_duration", [](CueOptions& o) { o.max_duration = o.min_duration; },
       false},
      {"max_duration NaN", [](CueOptions& o) { o.max_duration = kNaN; }, false},
      {"max_duration inf", [](CueOptions& o) { o.max_duration = kInf; }, true},
      {"pause NaN", [](CueOptions& o) { o.pause = kNaN; }, false},
      {"pause negative", [](CueOptions& o) { o.pause = -0.1; }, false},
      {"pause 0", [](CueOptions& o) { o.pause = 0.0; }, true},
      {"lead 2.01", [](CueOptions& o) { o.lead = 2.01; }, false},
      {"tail negative", [](CueOptions& o) { o.tail = -0.01; }, false},
      {"word_shift NaN", [](CueOptions& o) { o.word_shift = kNaN; }, false},
      {"lead, tail and word_shift 2.0",
       [](CueOptions& o) { o.lead = o.tail = o.word_shift = 2.0; }, true},
      {"lead, tail and word_shift 0", [](CueOptions& o) { o = raw_timing(o); }, true},
      {"gap 1.01", [](CueOptions& o) { o.gap = 1.01; }, false},
      {"gap 1.0", [](CueOptions& o) { o.gap = 1.0; }, true},
      {"gap 0", [](CueOptions& o) { o.gap = 0.0; }, true},
      {"gap NaN", [](CueOptions& o) { o.gap = kNaN; }, false},
  };
  const std::vector<Word> words = {word("hello", 1.0, 1.5)};
  for (const Case& c : cases) {
    // Each case starts from fresh defaults, so a rejection can only come from the change that case
    // makes.
    CueOptions o;
    c.change(o);
    auto r = build_cues(words, o);
    ASSERT_EQ(r.ok(), c.valid) << c.what;
    if (!c.valid) {
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Message) << c.what;
      EXPECT_EQ(r.error().display(), "invalid caption options: " + debug_text(o)) << c.what;
    } else {
      EXPECT_EQ(r.value().size(), 1u) << c.what;
    }
  }

  // Options are checked even when there are no words to group. The message is spelled out here
  // because the table above builds its expected text with debug_text, and would not notice a
  // mistake that both sides share.
  CueOptions seven;
  seven.max_line_chars = 7;
  auto r = build_cues({}, seven);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "invalid caption options: CueOptions { max_line_chars: 7, max_lines: 2, "
            "min_duration: 0.83, max_duration: 7.0, pause: 0.5, lead: 0.4, tail: 0.6, "
            "word_shift: 0.3, gap: 0.04 }");
}

// --- grouping --------------------------------------------------------------

TEST(BuildCuesTest, EmptyInputAndBlankWords) {
  EXPECT_THAT(build_ok({}, CueOptions{}), IsEmpty());
  // Space, tab, no-break space, ideographic space: all Unicode white space.
  EXPECT_THAT(build_ok({word("  ", 0, 1), word("\t\n", 1, 2), word("\u00a0", 2, 3),
                        word("\u3000", 3, 4), word("", 4, 5)},
                       CueOptions{}),
              IsEmpty());

  // The blank word between the two is dropped, but the spaces around "hi" are kept as given. The
  // line is therefore "a", the joining space, then " hi ", which puts two spaces in the middle.
  const auto cues =
      build_ok({word("a", 0.5, 0.9), word(" ", 1.0, 1.1), word(" hi ", 1.2, 1.4)}, CueOptions{});
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_THAT(grouping(cues), ElementsAre(ElementsAre("a", " hi ")));
  EXPECT_THAT(cues[0].lines, ElementsAre("a  hi "));
}

// Grouping alone: min_duration 0 means no group is ever short.
TEST(BuildCuesTest, Grouping) {
  CueOptions base;
  base.min_duration = 0.0;
  struct Case {
    const char* what;
    CueOptions options;
    std::vector<Word> words;
    std::vector<std::vector<std::string>> groups;
  };
  CueOptions one_line_8 = base;
  one_line_8.max_line_chars = 8;
  one_line_8.max_lines = 1;
  // With a pause of 0 a word that starts exactly where the last one ended already splits, since
  // 1.0 - 1.0 >= 0. Only an overlap joins: "c" starts at 1.9 while "b" ends at 2.0, which gives
  // -0.1.
  CueOptions pause0 = base;
  pause0.pause = 0.0;
  // The limits differ in which side they include. A silence equal to the pause splits (1.5 - 1.0 =
  // 0.5), while a length equal to max_duration still joins (8.0 - 1.0 = 7.0). In the case of two
  // full lines, 20 + 1 + 21 = 42 fills the first, the 42-letter word fills the second, and "d"
  // would need a third.
  const Case cases[] = {
      {"a pause of exactly `pause` splits",
       base,
       {word("a", 0.0, 1.0), word("b", 1.5, 2.0)},
       {{"a"}, {"b"}}},
      {"a pause just under `pause` joins",
       base,
       {word("a", 0.0, 1.0), word("b", 1.499, 2.0)},
       {{"a", "b"}}},
      {"speaker absent vs present and number changes split",
       base,
       {word("a", 0, 0.2), word("b", 0.2, 0.4), word("c", 0.4, 0.6, 0), word("d", 0.6, 0.8, 0),
        word("e", 0.8, 1.0, 1), word("f", 1.0, 1.2)},
       {{"a", "b"}, {"c", "d"}, {"e"}, {"f"}}},
      {"end exactly max_duration after the first start joins",
       base,
       {word("a", 1.0, 2.0), word("b", 2.1, 5.0), word("c", 5.1, 8.0)},
       {{"a", "b", "c"}}},
      {"end past max_duration splits",
       base,
       {word("a", 1.0, 2.0), word("b", 2.1, 5.0), word("c", 5.1, 8.001)},
       {{"a", "b"}, {"c"}}},
      {"line fit: 8 characters fit, 9 split",
       one_line_8,
       {word("aaaa", 0, 0.1), word("bbb", 0.1, 0.2), word("c", 0.2, 0.3)},
       {{"aaaa", "bbb"}, {"c"}}},
      {"Ethiopic counts characters",
       one_line_8,
       {word("ሰላም", 0, 0.1), word("ዓለም", 0.1, 0.2), word("ነው", 0.2, 0.3)},
       {{"ሰላም", "ዓለም"}, {"ነው"}}},
      {"surrounding spaces count",
       one_line_8,
       {word(" hi ", 0, 0.1), word("abc", 0.1, 0.2), word(" hi ", 0.3, 0.4), word("abcd", 0.4, 0.5)},
       {{" hi ", "abc"}, {" hi "}, {"abcd"}}},
      {"two lines of 42 fill the standard cue",
       base,
       {word(std::string(20, 'a'), 0, 0.1), word(std::string(21, 'b'), 0.1, 0.2),
        word(std::string(42, 'c'), 0.2, 0.3), word("d", 0.3, 0.4)},
       {{std::string(20, 'a'), std::string(21, 'b'), std::string(42, 'c')}, {"d"}}},
      {"pause 0: a word not starting before the previous end opens a group",
       pause0,
       {word("a", 0.0, 1.0), word("b", 1.0, 2.0), word("c", 1.9, 2.5), word("d", 2.6, 3.0)},
       {{"a"}, {"b", "c"}, {"d"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grouping(build_ok(c.words, c.options)), c.groups) << c.what;
  }
}

// --- repair of short groups ------------------------------------------------

TEST(BuildCuesTest, ShortGroupRepair) {
  const CueOptions standard;
  CueOptions quick_split = standard;
  // With this pause the words form {a}, {b} and {c, d, e}. "a" has only 0.3 s until "b", so it
  // moves into that group. The pair then has 0.6 s until "c", still under 0.83, and moves on as
  // well. Testing a merged group just once would leave the pair behind.
  quick_split.pause = 0.15;
  // One 20-character line per cue, shown at least 2 s.
  CueOptions borrow_opts = standard;
  borrow_opts.max_line_chars = 20;
  borrow_opts.max_lines = 1;
  // In the first borrowing case the last word can show for 0.1 + 0.4 + 0.6 = 1.1 s, under 2.0.
  // Joining the whole previous group would need 19 + 1 + 12 = 32 characters, so "eee" alone is
  // borrowed. The group then spans 1.0 to 2.1 and reaches 2.1 s, so borrowing stops, although
  // "ddd" would still fit in 20 characters.
  borrow_opts.min_duration = 2.0;
  // Raw timing, one 20-character line, 3.0 to 3.5 s.
  CueOptions tight = raw_timing(borrow_opts);
  // The f-word runs from 1.0 and "g" ends at 4.7, which is 3.7 s and over the 3.5 allowed, so they
  // can't join at first. Borrowing "eee", whose start is 1.4, makes the group begin later: 4.7 -
  // 1.4 = 3.3 now fits. The fit must be measured from the group's current first word. With "ggg"
  // the line would need 17 + 1 + 3 = 21 characters, so that merge is refused.
  tight.min_duration = 3.0;
  tight.max_duration = 3.5;
  CueOptions long_min = standard;
  // With the default lead and tail each group in these cases gets at least 1.0 s unless the next
  // one starts sooner, so 0.83 is missed only because of a close neighbour. A minimum of 2.0 makes
  // groups short by their own length too, which the cases about the 1.5 s distance need.
  long_min.min_duration = 2.0;
  struct Case {
    const char* what;
    CueOptions options;
    std::vector<Word> words;
    std::vector<std::vector<std::string>> groups;
  };
  // A group is short only if it has at most two words, the list has another group, and it can't
  // stay up for min_duration. In the first case "c" could show for 0.1 + 1.0 = 1.1 s, but "d"
  // starts 0.5 s after it, so it counts as 0.5 s and joins the group before it.
  const Case cases[] = {
      {"short group joins the previous one",
       standard,
       {word("a", 1.0, 1.5), word("b", 1.6, 2.0), word("c", 2.6, 2.7), word("d", 3.1, 3.5, 1)},
       {{"a", "b", "c"}, {"d"}}},
      {"short first group goes in front of the next one",
       standard,
       {word("a", 1.0, 1.1), word("b", 1.7, 2.0), word("c", 2.1, 2.5)},
       {{"a", "b", "c"}}},
      {"the previous group wins when both fit",
       standard,
       {word("a", 1.0, 1.5), word("b", 1.6, 2.0), word("c", 2.6, 2.7), word("d", 3.2, 3.5),
        word("e", 3.6, 4.0)},
       {{"a", "b", "c"}, {"d", "e"}}},
      {"a group merged into the next is tested again",
       quick_split,
       {word("a", 0.0, 0.1), word("b", 0.3, 0.4), word("c", 0.6, 0.7), word("d", 0.72, 0.8),
        word("e", 0.82, 0.9)},
       {{"a", "b", "c", "d", "e"}}},
      {"a reach of 0.83 s is never short",
       standard,
       {word("a", 1.0, 1.5), word("b", 1.6, 2.0), word("c", 2.6, 2.7), word("d", 3.5, 3.6, 1)},
       {{"a", "b"}, {"c"}, {"d"}}},
      {"a short group with nothing within 1.5 s stays alone",
       long_min,
       {word("a", 1.0, 1.5), word("b", 4.0, 4.1), word("c", 6.0, 6.3)},
       {{"a"}, {"b"}, {"c"}}},
      {"a group of three words is never short",
       standard,
       {word("a", 1.0, 1.5), word("b", 2.1, 2.12), word("c", 2.13, 2.14), word("d", 2.15, 2.16),
        word("e", 2.76, 3.0)},
       {{"a"}, {"b", "c", "d"}, {"e"}}},
      {"exactly 1.5 s after the previous group is close",
       long_min,
       {word("a", 1.0, 2.0), word("b", 2.1, 3.2), word("c", 4.7, 4.8)},
       {{"a", "b", "c"}}},
      {"exactly 1.5 s before the next group is close",
       long_min,
       {word("a", 1.0, 1.1), word("b", 2.6, 3.0), word("c", 3.1, 5.0)},
       {{"a", "b", "c"}}},
      {"a short group that fits neither side stays",
       standard,
       {word("a", 1.0, 1.5), word("b", 2.1, 2.2, 1), word("c", 2.3, 2.5, 2)},
       {{"a"}, {"b"}, {"c"}}},
      {"borrowing stops once the group is long enough",
       borrow_opts,
       {word("aaa", 0.0, 0.2), word("bbb", 0.3, 0.5), word("ccc", 0.6, 0.8),
        word("ddd", 0.85, 0.95), word("eee", 1.0, 1.4), word("ffffffffffff", 2.0, 2.1)},
       {{"aaa", "bbb", "ccc", "ddd"}, {"eee", "ffffffffffff"}}},
      {"borrowing leaves the previous group three words",
       borrow_opts,
       {word("aaa", 0.0, 0.02), word("bbb", 0.03, 0.05), word("ccc", 0.06, 0.08),
        word("dd", 0.09, 0.1), word("ee", 0.11, 0.12), word("fffffffff", 0.7, 0.71)},
       {{"aaa", "bbb", "ccc"}, {"dd", "ee", "fffffffff"}}},
      {"borrowing stops when the line is full",
       borrow_opts,
       {word("aa", 0.0, 0.02), word("bb", 0.03, 0.05), word("cc", 0.06, 0.08),
        word("dd", 0.09, 0.1), word("eeeeee", 0.11, 0.12), word("fffffffffff", 0.7, 0.71)},
       {{"aa", "bb", "cc", "dd"}, {"eeeeee", "fffffffffff"}}},
      {"a group that borrowed can take a later merge (out-of-order times)",
       tight,
       {word("aaa", 0.0, 0.2), word("bbb", 0.3, 0.5), word("ccc", 0.6, 0.8),
        word("ddd", 0.85, 0.95), word("eee", 1.4, 0.3), word("fffffffffffff", 1.0, 1.5),
        word("g", 2.5, 4.7)},
       {{"aaa", "bbb", "ccc", "ddd"}, {"eee", "fffffffffffff", "g"}}},
      {"a group that borrowed refuses a later merge that no longer fits",
       tight,
       {word("aaa", 0.0, 0.2), word("bbb", 0.3, 0.5), word("ccc", 0.6, 0.8),
        word("ddd", 0.85, 0.95), word("eee", 1.4, 0.3), word("fffffffffffff", 1.0, 1.5),
        word("ggg", 2.5, 4.7)},
       {{"aaa", "bbb", "ccc", "ddd"}, {"eee", "fffffffffffff"}, {"ggg"}}},
      {"no borrowing from a group of three",
       borrow_opts,
       {word("aaa", 0.0, 0.02), word("bbbbb", 0.03, 0.05), word("ccccc", 0.06, 0.08),
        word("ffffffffff", 0.7, 0.71)},
       {{"aaa", "bbbbb", "ccccc"}, {"ffffffffff"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grouping(build_ok(c.words, c.options)), c.groups) << c.what;
  }
}

// --- timing ----------------------------------------------------------------

struct Span {
  double start;
  double end;
  // Comparing doubles exactly works because cue and word times are put on whole milliseconds: 2660
  // / 1000 gives the same double as the literal 2.66.
  bool operator==(const Span&) const = default;
};

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the same
// namespace as Span. Without it a failure would print the raw bytes.
void PrintTo(const Span& s, std::ostream* os) { *os << "[" << s.start << ", " << s.end << "]"; }

std::vector<Span> cue_spans(const std::vector<Cue>& cues) {
  std::vector<Span> out;
  for (const Cue& c : cues) out.push_back({c.start, c.end});
  return out;
}

std::vector<Span> word_spans(const Cue& cue) {
  std::vector<Span> out;
  for (const Word& w : cue.words) out.push_back({w.start, w.end});
  return out;
}

TEST(BuildCuesTest, WorkedExample) {
  const std::vector<Word> words = {word("hello", 1.0, 1.5, 0), word("world", 1.6, 2.0, 0),
                                   word("yes", 2.6, 2.7, 0), word("no", 3.0, 3.3, 1),
                                   word("thanks", 3.35, 3.8, 1)};
  // "yes" comes 0.6 s after "world" and so opens its own group, but "no" starts 0.4 s later, under
  // 0.83, so it joins the first cue. That cue starts at 1.0 - 0.4 = 0.6 and has to end by 3.0 -
  // 0.4 - 0.04 = 2.66. The second would like to start at 2.6 but waits for 2.66 + 0.04 = 2.7. Word
  // times move 0.3 s earlier, though not before their cue.
  const auto cues = build_ok(words, CueOptions{});
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_THAT(cue_spans(cues), ElementsAre(Span{0.6, 2.66}, Span{2.7, 4.4}));
  EXPECT_THAT(word_spans(cues[0]), ElementsAre(Span{0.7, 1.2}, Span{1.3, 1.7}, Span{2.3, 2.4}));
  EXPECT_THAT(word_spans(cues[1]), ElementsAre(Span{2.7, 3.0}, Span{3.05, 3.5}));
  EXPECT_THAT(cues[0].lines, ElementsAre("hello world yes"));
  EXPECT_THAT(cues[1].lines, ElementsAre("no thanks"));
  EXPECT_EQ(cues[0].speaker, 0u);
  EXPECT_EQ(cues[1].speaker, 1u);
  EXPECT_THAT(grouping(cues), ElementsAre(ElementsAre("hello", "world", "yes"),
                                          ElementsAre("no", "thanks")));
  for (const Cue& c : cues) {
    for (const Word& w : c.words) EXPECT_EQ(w.speaker, c.speaker);
  }
}

TEST(CueTimingTest, CueAndWordTimes) {
  const CueOptions standard;
  const CueOptions raw = raw_timing(standard);
  CueOptions raw_no_min = raw;
  raw_no_min.min_duration = 0.0;
  CueOptions odd_gap = raw;
  // The first cue ends at 2.0 - 0.0404 = 1.9596, stored as 1.96. The second may start from 1.96 +
  // 0.0404 = 2.0004, stored as 2.0. Rounding leaves 0.04 between them, slightly less than the gap,
  // and check_invariants allows half a millisecond for this.
  odd_gap.gap = 0.0404;
  struct Case {
    const char* what;
    CueOptions options;
    std::vector<Word> words;
    std::vector<Span> cues;
    std::vector<std::vector<Span>> shown;  // word display times per cue
  };
  // Where the next group is close, the limit decides. In the capped case the cue wants to last
  // until 1.83, but the next one starts at 1.3, so it stops at 1.3 - 0.04 = 1.26. Word ends are
  // held inside the cue while word starts are only held back at its beginning, so a zero-length
  // word at 2.0 in a cue ending at 1.96 is shown as 2.0 to 1.96.
  const Case cases[] = {
      {"first cue starts at 0, not before; shifted word times stay inside",
       standard,
       {word("a", 0.1, 0.3)},
       {{0.0, 0.9}},
       {{{0.0, 0.0}}}},
      {"the next group close by: end at the limit, next start gap after it",
       standard,
       {word("a", 1.0, 2.0), word("b", 2.6, 3.0), word("c", 3.1, 3.8)},
       {{0.6, 2.16}, {2.2, 4.4}},
       {{{0.7, 1.7}}, {{2.3, 2.7}, {2.8, 3.5}}}},
      {"min_duration lengthens a lone cue",
       raw,
       {word("a", 1.0, 1.2)},
       {{1.0, 1.83}},
       {{{1.0, 1.2}}}},
      {"min_duration capped by the limit, never below the last word's end",
       raw,
       {word("a", 1.0, 1.2), word("b", 1.3, 1.5, 1)},
       {{1.0, 1.26}, {1.3, 2.13}},
       {{{1.0, 1.2}}, {{1.3, 1.5}}}},
      {"raw timing: the cue ends with its last word, word times unchanged",
       raw,
       {word("a", 1.0, 1.5), word("b", 1.55, 2.0), word("c", 2.6, 3.5, 1)},
       {{1.0, 2.0}, {2.6, 3.5}},
       {{{1.0, 1.5}, {1.55, 2.0}}, {{2.6, 3.5}}}},
      {"raw timing: next cue less than gap away ends this one at the limit",
       raw,
       {word("a", 1.0, 2.0), word("b", 2.02, 3.0, 1)},
       {{1.0, 1.98}, {2.02, 3.0}},
       {{{1.0, 1.98}}, {{2.02, 3.0}}}},
      {"at least 0.01 s even for a zero-length word",
       raw_no_min,
       {word("a", 1.0, 1.0)},
       {{1.0, 1.01}},
       {{{1.0, 1.0}}}},
      {"a word start is not held back by the cue end",
       raw,
       {word("a", 1.0, 2.0), word("b", 2.0, 2.0), word("c", 1.9, 2.5, 1)},
       {{1.0, 1.96}, {2.0, 2.83}},
       {{{1.0, 1.96}, {2.0, 1.96}}, {{2.0, 2.5}}}},
      {"halves round away from zero",
       raw_no_min,
       {word("a", 1.0625, 2.1875)},
       {{1.063, 2.188}},
       {{{1.063, 2.188}}}},
      {"floor from the stored end, then put on whole ms",
       odd_gap,
       {word("a", 1.0, 2.0), word("b", 2.0, 3.0, 1)},
       {{1.0, 1.96}, {2.0, 3.0}},
       {{{1.0, 1.96}}, {{2.0, 3.0}}}},
  };
  for (const Case& c : cases) {
    const auto cues = build_ok(c.words, c.options);
    EXPECT_EQ(cue_spans(cues), c.cues) << c.what;
    std::vector<std::vector<Span>> shown;
    for (const Cue& cue : cues) shown.push_back(word_spans(cue));
    EXPECT_EQ(shown, c.shown) << c.what;
  }
}

TEST(CueTimingTest, NonFiniteAndUnorderedTimesStillGiveOneCuePerGroup) {
  const std::vector<Word> words = {
      word("a", kNaN, 1.0),  word("b", 0.5, kNaN), word("c", kInf, -kInf), word("d", -5.0, -6.0),
      word("e", 3.0, 2.0),   word("f", -kInf, kInf), word("g", 1e308, 1e308), word("h", 2.0, 2.5)};
  for (const CueOptions& o : {CueOptions{}, raw_timing(CueOptions{}), preset("short")}) {
    const auto cues = build_ok(words, o);
    std::size_t count = 0;
    for (const Cue& c : cues) {
      EXPECT_LE(c.lines.size(), o.max_lines);
      // Written as a negated comparison so that a NaN start passes too, which EXPECT_GE would
      // reject.
      EXPECT_FALSE(c.start < 0.0);
      count += c.words.size();
    }
    EXPECT_EQ(count, words.size());
  }
}

// --- properties and a reference ---------------------------------------------

// The rules applied literally over vectors of words: quadratic, but each step
// is easy to check against the rules. Counts which repair paths ran so the
// random inputs can be shown to reach them.
struct RepairStats {
  int into_previous = 0;
  int into_next = 0;
  // Counts words moved, not groups that borrowed: one short group that takes two words adds 2.
  int borrowed = 0;
};

// The group must not be empty, since its first and last words are read without a check.
bool ref_fit(const CueOptions& o, const std::vector<Word>& g) {
  for (const Word& w : g) {
    if (w.speaker != g.front().speaker) return false;
  }
  // The negated form makes a NaN length count as too long, so no merge happens on a time that
  // can't be compared. Turning it into a plain > would let such a merge through.
  if (!(g.back().end - g.front().start <= o.max_duration)) return false;
  std::vector<std::string> texts;
  for (const Word& w : g) texts.push_back(w.text);
  return wrap_lines(texts, o.max_line_chars).size() <= o.max_lines;
}

// The first list is taken by value, so a result can be assigned back to the group it was built
// from without reading a list that is being overwritten.
std::vector<Word> concat(std::vector<Word> a, const std::vector<Word>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Cue> reference_cues(const std::vector<Word>& input, const CueOptions& o,
                                RepairStats& stats) {
  std::vector<Word> kept;
  for (const Word& w : input) {
    // Blank words go before the grouping starts, so a pause is measured between the words on
    // either side of them.
    if (!trim_white_space(w.text).empty()) kept.push_back(w);
  }
  std::vector<std::vector<Word>> groups;
  for (const Word& w : kept) {
    if (!groups.empty()) {
      const auto& g = groups.back();
      std::vector<std::string> texts;
      for (const Word& x : g) texts.push_back(x.text);
      texts.push_back(w.text);
      // Here a NaN time makes the comparison false and therefore does not split, the opposite of
      // ref_fit. Such a word still opens a new group if the speaker changes or the lines run over.
      const bool split = w.start - g.back().end >= o.pause || w.speaker != g.back().speaker ||
                         w.end - g.front().start > o.max_duration ||
                         wrap_lines(texts, o.max_line_chars).size() > o.max_lines;
      if (!split) {
        groups.back().push_back(w);
        continue;
      }
    }
    groups.push_back({w});
  }

  // The seconds a group could stay on screen: its own length plus lead and tail, but no longer
  // than until the next group's first word. The last group has no such bound. The groups are
  // captured by reference, so a call after a merge or a borrowed word measures the new state. The
  // argument order of std::min matters: a NaN length comes back as NaN, which is never below the
  // minimum.
  auto time_of = [&](std::size_t i) {
    const double span = groups[i].back().end - groups[i].front().start;
    const double reach =
        i + 1 < groups.size() ? groups[i + 1].front().start - groups[i].front().start : kInf;
    return std::min(span + o.lead + o.tail, reach);
  };
  std::size_t i = 0;
  // After a merge the index stays where it is. Erasing slot i moves the following group into it,
  // which after a merge into the next one is the merged group itself, so it gets tested again. The
  // loop ends because each pass either steps forward or removes a group.
  while (i < groups.size()) {
    const bool is_short =
        groups.size() >= 2 && groups[i].size() <= 2 && time_of(i) < o.min_duration;
    if (!is_short) {
      ++i;
      continue;
    }
    // Overlapping groups give a negative distance and count as close. Exactly 1.5 s still counts.
    const bool close_prev = i > 0 && groups[i].front().start - groups[i - 1].back().end <= 1.5;
    const bool close_next =
        i + 1 < groups.size() && groups[i + 1].front().start - groups[i].back().end <= 1.5;
    // The previous group is tried first, so it wins when the short group would fit on either side.
    if (close_prev && ref_fit(o, concat(groups[i - 1], groups[i]))) {
      groups[i - 1] = concat(groups[i - 1], groups[i]);
      groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(i));
      ++stats.into_previous;
      continue;
    }
    if (close_next && ref_fit(o, concat(groups[i], groups[i + 1]))) {
      groups[i + 1] = concat(groups[i], groups[i + 1]);
      groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(i));
      ++stats.into_next;
      continue;
    }
    if (close_prev) {
      // Asking for four words leaves the lender at least three, and a group of three is never
      // short. That is why the loop need not go back and test the lender again.
      while (groups[i - 1].size() >= 4 && ref_fit(o, concat({groups[i - 1].back()}, groups[i]))) {
        groups[i].insert(groups[i].begin(), groups[i - 1].back());
        groups[i - 1].pop_back();
        ++stats.borrowed;
        // The first word has changed, so the time is measured afresh after each borrowed word.
        // Stopping here keeps the previous cue as full as possible.
        if (time_of(i) >= o.min_duration) break;
      }
    }
    ++i;
  }

  std::vector<Cue> cues;
  for (std::size_t j = 0; j < groups.size(); ++j) {
    const Word& f = groups[j].front();
    const Word& l = groups[j].back();
    // Measured from the stored end, already on whole milliseconds, and not from the exact value.
    // fmax and fmin are used below because they pass over a NaN operand and return the other one,
    // so a NaN word time falls back on the floor or the limit.
    const double floor = j == 0 ? 0.0 : cues.back().end + o.gap;
    const double start = std::fmax(std::fmax(f.start - o.lead, floor), 0.0);
    // Leaves room for the next cue's lead and the gap. If the next lead would reach back over this
    // group's last word, that word's end takes its place: with an end of 2.0 and a next word at
    // 1.9 in raw timing the limit is 2.0 - 0.04 = 1.96.
    const double limit =
        j + 1 < groups.size() ? std::fmax(groups[j + 1].front().start - o.lead, l.end) - o.gap
                              : kInf;
    double end = std::fmin(l.end + o.tail, limit);
    // A brief cue is lengthened up to the limit, but the last word's end takes precedence over
    // both. The next cue's floor then starts from this later end, so the two still don't overlap.
    if (end - start < o.min_duration) end = std::fmax(l.end, std::fmin(start + o.min_duration, limit));
    end = std::fmax(end, start + 0.01);
    auto ms = [](double v) {
      // The product is tested, not the value: 1e308 is finite but overflows when multiplied by
      // 1000, and would come back as infinity. Such values pass through unchanged. std::round
      // takes halves away from zero, so 1.0625 becomes 1.063.
      return std::isfinite(v * 1000.0) ? std::round(v * 1000.0) / 1000.0 : v;
    };
    Cue cue;
    cue.start = ms(start);
    cue.end = ms(end);
    std::vector<std::string> texts;
    for (const Word& w : groups[j]) {
      // The clamping uses the exact cue times and rounds afterwards. Only the word's end is capped
      // by the cue's end, so a word that starts late can show a start after its own end.
      cue.words.push_back(Word{w.text, ms(std::fmax(w.start - o.word_shift, start)),
                               ms(std::fmin(end, std::fmax(w.end - o.word_shift, start))),
                               w.speaker});
      texts.push_back(w.text);
    }
    cue.lines = wrap_lines(texts, o.max_line_chars);
    cue.speaker = f.speaker;
    cues.push_back(cue);
  }
  return cues;
}

// Equal, with NaN equal to NaN.
bool same_time(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// There is no tolerance, so arithmetic done in another order fails the comparison if it tips a
// time over a half millisecond. A change to a timing formula in the builder has to be made in
// reference_cues as well.
bool same_cues(const std::vector<Cue>& a, const std::vector<Cue>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Cue& x = a[i];
    const Cue& y = b[i];
    if (!same_time(x.start, y.start) || !same_time(x.end, y.end) || x.lines != y.lines ||
        x.speaker != y.speaker || x.words.size() != y.words.size()) {
      return false;
    }
    for (std::size_t k = 0; k < x.words.size(); ++k) {
      const Word& v = x.words[k];
      const Word& w = y.words[k];
      if (v.text != w.text || v.speaker != w.speaker || !same_time(v.start, w.start) ||
          !same_time(v.end, w.end)) {
        return false;
      }
    }
  }
  return true;
}

bool whole_ms(double v) {
  const double ms = v * 1000.0;
  // The tolerance grows with the value, because scaling a time in seconds by 1000 can leave a
  // rounding error proportional to its size.
  return std::fabs(ms - std::round(ms)) < 1e-6 * std::fmax(1.0, std::fabs(ms));
}

// All draws come from one engine, so adding, removing or reordering a draw changes each input
// after it, and with it the repair counts the random test asks for. The standard fixes the
// engine's output but not that of the distributions, so another standard library may produce other
// word lists.
class RandomCueInput {
 public:
  explicit RandomCueInput(std::uint64_t seed) : rng_(seed) {}

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  // Gives 0 to n - 1; n must be at least 1, or the range would be reversed.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }

  CueOptions options() {
    CueOptions o = CAPTION_LENGTH_PRESETS[pick(3)].options;
    if (chance(0.3)) o = raw_timing(o);
    if (chance(0.7)) {
      o.max_line_chars = 8 + static_cast<std::uint64_t>(pick(20));
      o.max_lines = 1 + static_cast<std::uint64_t>(pick(3));
      o.min_duration = chance(0.2) ? 0.0 : uniform(0.0, 3.0);
      // Something is always added, at least 0.01, because max_duration has to be strictly greater
      // than min_duration. All the ranges here stay within what build_cues accepts, since the test
      // treats a rejection as a failure.
      o.max_duration = o.min_duration + (chance(0.3) ? uniform(0.01, 1.0) : uniform(1.0, 8.0));
      o.pause = chance(0.2) ? 0.0 : uniform(0.0, 1.2);
      o.lead = chance(0.3) ? 0.0 : uniform(0.0, 2.0);
      o.tail = chance(0.3) ? 0.0 : uniform(0.0, 2.0);
      o.word_shift = chance(0.3) ? 0.0 : uniform(0.0, 2.0);
      o.gap = chance(0.5) ? 0.04 : uniform(0.0, 1.0);
    }
    return o;
  }

  // Words in time order, as a transcript gives them: some overlapping, some
  // blank, pauses of every size and a few speaker changes.
  std::vector<Word> ordered_words() {
    // The mix holds words of several bytes per character, inner and outer spaces, a 13-letter word
    // that is wider than the smallest line limits, and two blank texts that must disappear.
    static const char* const texts[] = {"a",   "bb",   "ccc", "hello", "world", "ሰላም",
                                        "ዓለም", " hi ", "x y", "extraordinary", "  ", ""};
    std::vector<Word> words;
    const int n = pick(40);
    double t = uniform(0.0, 2.0);
    std::optional<std::uint32_t> speaker;
    if (chance(0.5)) speaker = 0;
    for (int k = 0; k < n; ++k) {
      // Half of the steps are short, three in ten are around the usual pauses, and one in ten
      // exceeds 1.5 s, beyond the reach of repair. The rest go back by up to 0.3 s, which can make
      // a word overlap the one before it, but not below zero.
      const int kind = pick(10);
      if (kind < 5) {
        t += uniform(0.0, 0.3);
      } else if (kind < 8) {
        t += uniform(0.3, 1.6);
      } else if (kind < 9) {
        t += uniform(1.6, 3.0);
      } else {
        t = std::fmax(0.0, t - uniform(0.0, 0.3));
      }
      if (chance(0.1)) speaker = chance(0.3) ? std::nullopt : std::optional<std::uint32_t>(pick(2));
      const double length = chance(0.1) ? 0.0 : uniform(0.02, 0.8);
      words.push_back(word(texts[pick(static_cast<int>(std::size(texts)))], t, t + length, speaker));
      t += length;
    }
    return words;
  }

  // Fast speech in multi-line cues that must stay up long, with words of any
  // length: full groups followed by short ones, so words get borrowed and
  // borrowed words start lines of their own.
  std::pair<CueOptions, std::vector<Word>> borrowing_case() {
    CueOptions o;
    o.max_line_chars = 8 + static_cast<std::uint64_t>(pick(8));
    o.max_lines = 1 + static_cast<std::uint64_t>(pick(3));
    o.min_duration = uniform(1.0, 5.0);
    o.max_duration = o.min_duration + uniform(0.5, 8.0);
    o.pause = uniform(0.2, 0.8);
    if (chance(0.5)) o = raw_timing(o);
    std::vector<Word> words;
    const int n = pick(60);
    double t = 0.0;
    for (int k = 0; k < n; ++k) {
      // A quarter of the steps are at least the pause, which splits the group, and at most 1.5 s,
      // which keeps the neighbour close enough for repair. A longer silence would rule out the
      // borrowing this input is meant to cause.
      t += chance(0.25) ? uniform(o.pause, 1.5) : uniform(0.0, 0.05);
      const double length = uniform(0.01, 0.15);
      // Lengths run from 1 to max_line_chars + 2, so some words are wider than a line and take one
      // for themselves.
      std::string text(static_cast<std::size_t>(1 + pick(static_cast<int>(o.max_line_chars) + 2)),
                       static_cast<char>('a' + pick(26)));
      words.push_back(word(std::move(text), t, t + length, std::nullopt));
      t += length;
    }
    // Out-of-order but finite times: the rules hold for them too.
    if (chance(0.3)) {
      for (Word& w : words) {
        // About four words in five keep their times. The others have start and end swapped or both
        // moved by up to 2 s, and stay finite, so the full set of time checks still applies to
        // these lists.
        if (chance(0.8)) continue;
        if (chance(0.5)) {
          std::swap(w.start, w.end);
        } else {
          w.start += uniform(-2.0, 2.0);
          w.end += uniform(-2.0, 2.0);
        }
      }
    }
    return {o, words};
  }

  // Anything: unordered, negative, NaN and infinite times.
  std::vector<Word> wild_words() {
    // The 7 passed to pick() below is the length of this list and has to change with it.
    static const double specials[] = {kNaN, kInf, -kInf, -1.0, 0.0, 1e308, -1e308};
    std::vector<Word> words = ordered_words();
    for (Word& w : words) {
      if (chance(0.3)) w.start = chance(0.5) ? specials[pick(7)] : uniform(-5.0, 50.0);
      if (chance(0.3)) w.end = chance(0.5) ? specials[pick(7)] : uniform(-5.0, 50.0);
    }
    return words;
  }

 private:
  std::mt19937_64 rng_;
};

// Checks what must hold for any input without knowing the expected cues: each word that isn't
// blank appears once, in order, with its text and speaker, and the lines match its cue's words. A
// failed ASSERT leaves only this function, so a caller that wants to stop has to look for fatal
// failures itself.
void check_invariants(const std::vector<Word>& input, const CueOptions& o,
                      const std::vector<Cue>& cues, bool finite) {
  std::vector<const Word*> kept;
  for (const Word& w : input) {
    if (!is_blank(w.text)) kept.push_back(&w);
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const Cue& c = cues[i];
    ASSERT_FALSE(c.words.empty());
    std::vector<std::string> texts;
    for (const Word& w : c.words) {
      ASSERT_LT(next, kept.size());
      EXPECT_EQ(w.text, kept[next]->text);
      EXPECT_EQ(w.speaker, kept[next]->speaker);
      EXPECT_EQ(w.speaker, c.speaker);
      texts.push_back(w.text);
      ++next;
    }
    EXPECT_LE(c.lines.size(), o.max_lines);
    EXPECT_EQ(c.lines, wrap_lines(texts, o.max_line_chars));
    // With NaN or infinite times the order and rounding of cues can't be promised, so only words,
    // speakers and lines are checked.
    if (!finite) continue;
    EXPECT_GE(c.start, 0.0);
    // 0.01 s before rounding; rounding both ends may take up to 1 ms off.
    EXPECT_GE(c.end - c.start, 0.009 - 1e-9 * std::fmax(1.0, c.end));
    EXPECT_TRUE(whole_ms(c.start) && whole_ms(c.end)) << c.start << " " << c.end;
    if (i > 0) {
      // The builder adds the gap to the stored end of the previous cue and then rounds the start,
      // which can take away up to half a millisecond.
      EXPECT_GE(c.start, cues[i - 1].end + o.gap - 0.0005 - 1e-9);
    }
    for (const Word& w : c.words) {
      EXPECT_TRUE(whole_ms(w.start) && whole_ms(w.end));
      EXPECT_GE(w.start, c.start);
      // A word's start is not compared with the cue's end, because it may lie beyond it.
      EXPECT_LE(w.end, c.end);
    }
  }
  EXPECT_EQ(next, kept.size());
}

TEST(BuildCuesPropertyTest, RandomWordListsKeepTheRulesAndMatchTheReference) {
  RandomCueInput in(20240611);
  RepairStats stats;
  int compared = 0;
  for (int round = 0; round < 6000; ++round) {
    // In each five rounds three use ordered words, one the borrowing input and one wild times:
    // 3600, 1200 and 1200 of the 6000.
    const bool wild = round % 5 == 4;
    CueOptions o;
    std::vector<Word> words;
    if (round % 5 == 3) {
      std::tie(o, words) = in.borrowing_case();
    } else {
      o = in.options();
      words = wild ? in.wild_words() : in.ordered_words();
    }
    const auto result = build_cues(words, o);
    ASSERT_TRUE(result.ok()) << debug_text(o);
    const auto& cues = result.value();
    check_invariants(words, o, cues, !wild);
    const auto expected = reference_cues(words, o, stats);
    ASSERT_TRUE(same_cues(cues, expected))
        << "round " << round << " options " << debug_text(o) << "\nwords "
        << ::testing::PrintToString(words) << "\ngot " << ::testing::PrintToString(cues)
        << "\nreference " << ::testing::PrintToString(expected);
    ++compared;
    // check_invariants can fail fatally without ending this loop, so without this line the
    // remaining rounds would go on after the first broken one.
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(compared, 6000);
  // The random lists must reach every repair path, or the comparison proves little.
  EXPECT_GT(stats.into_previous, 200);
  EXPECT_GT(stats.into_next, 200);
  EXPECT_GT(stats.borrowed, 500);
}

// Long chains: one group swallowing thousands of neighbours, then many small
// groups merged one after another, checked against the reference.
TEST(BuildCuesPropertyTest, LongMergeChainsMatchTheReference) {
  // Words come every 0.3 s, and with a pause of 0 each opens a group. The first one moves forward
  // twice, as 0.3 and 0.6 s are both under 0.83, and settles at three words with 0.9 s. Each later
  // word then joins that group from behind. The huge limits on duration and lines keep it from
  // ever being full.
  CueOptions one_group;
  one_group.pause = 0.0;
  one_group.max_duration = 1e6;
  one_group.max_lines = 1000000;
  std::vector<Word> spaced;
  for (int k = 0; k < 800; ++k) spaced.push_back(word("w" + std::to_string(k % 7), 0.3 * k, 0.3 * k + 0.1));
  RepairStats stats;
  const auto cues = build_ok(spaced, one_group);
  // The last word has no reach limit, so it is not short and stays alone.
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].words.size(), spaced.size() - 1);
  EXPECT_TRUE(same_cues(cues, reference_cues(spaced, one_group, stats)));

  std::vector<Word> isolated;
  // A silence of 0.6 s separates the words, and each has 0.8 s until the next, just under 0.83, so
  // nearly all need a merge. Four of these 8-letter words make a line of 35 characters, so a cue
  // is full at eight words and the list ends up as about 250 cues.
  for (int k = 0; k < 2000; ++k) isolated.push_back(word("isolated", 0.8 * k, 0.8 * k + 0.2));
  const auto many = build_ok(isolated, CueOptions{});
  EXPECT_GT(many.size(), 100u);
  EXPECT_TRUE(same_cues(many, reference_cues(isolated, CueOptions{}, stats)));
  check_invariants(isolated, CueOptions{}, many, true);
}

}  // namespace
}  // namespace orvek
