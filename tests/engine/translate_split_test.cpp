// Grouping, batch texts, markers, proportional splitting and text cleaning:
// the parts of caption translation that need no service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/backend/translate/translate.h"
#include "tests/engine/cloud_test_util.h"

namespace orvek {
namespace {

using cloud_test::line_cue;

using ::testing::ElementsAreArray;

// The times and the speaker are left to line_cue, so tests built on this helper turn on the texts
// alone.
std::vector<Cue> cues_of(const std::vector<std::string>& texts) {
  std::vector<Cue> out;
  for (const auto& t : texts) out.push_back(line_cue(t));
  return out;
}

// The count is in units, not bytes. An Ethiopic letter such as U+1230 takes three bytes in UTF-8,
// so 400 of them fill 1200 bytes but are still 400 characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += unit;
  return out;
}

// Cues one second apart, 0.2 s gaps, one speaker, no sentence ends.
std::vector<Cue> plain_cues(std::size_t n) {
  std::vector<Cue> out;
  for (std::size_t k = 0; k < n; ++k) {
    const double start = static_cast<double>(k) * 1.2;
    // Cue 0 runs from 0.0 to 1.0 and cue 1 from 1.2 to 2.2. Pauses, speaker and text give no
    // reason to split here, which leaves the number of cues to decide unless a test changes a
    // field.
    out.push_back(line_cue("word" + std::to_string(k), start, start + 1.0, 1));
  }
  return out;
}

// Turns group sizes into half-open index ranges that follow each other without a gap: {10, 2}
// becomes [0, 10) and [10, 12). The sizes in a case must add up to its number of cues.
std::vector<CueGroup> groups_of(std::initializer_list<std::size_t> sizes) {
  std::vector<CueGroup> out;
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    out.push_back({at, at + size});
    at += size;
  }
  return out;
}

// The cases take the closing rules one at a time: ten cues, a change of speaker, a sentence end
// once four cues are in, a pause above 1.5 s, and more than 900 characters. The numeric limits are
// tested on both sides, so shifting one of them breaks a case.
TEST(TranslateGrouping, EdgeCases) {
  struct Case {
    std::string name;
    std::vector<Cue> cues;
    std::vector<CueGroup> groups;
  };
  std::vector<Case> cases;
  cases.push_back({"empty list", {}, {}});
  cases.push_back({"one cue", plain_cues(1), groups_of({1})});
  cases.push_back({"12 cues make 10 and 2", plain_cues(12), groups_of({10, 2})});
  cases.push_back({"21 cues make 10, 10 and 1", plain_cues(21), groups_of({10, 10, 1})});
  {
    // Having no speaker counts as a value of its own: two such cues stay together, but going from
    // speaker 1 to none, or from none to 2, closes the group.
    std::vector<Cue> c = plain_cues(5);
    c[0].speaker = 1;
    c[1].speaker = 1;
    c[2].speaker.reset();
    c[3].speaker.reset();
    c[4].speaker = 2;
    cases.push_back({"speakers 1 1 none none 2", c, groups_of({2, 2, 1})});
  }
  {
    std::vector<Cue> c = plain_cues(3);
    c[0].speaker = 0;
    c[1].speaker = 0;
    c[2].speaker = 3;
    cases.push_back({"speaker 0 is a speaker", c, groups_of({2, 1})});
  }
  // A mark closes a group only when the group already holds at least four cues. With the mark at
  // index 2 all seven cues stay together; at index 3 they divide into 4 and 3. The two Ethiopic
  // marks must behave like the ASCII ones.
  for (std::string_view mark : {".", "?", "!", "\u1362", "\u1367"}) {
    std::vector<Cue> third = plain_cues(7);
    third[2].lines = {"end" + std::string(mark)};
    cases.push_back({"sentence end in the third cue keeps " + std::string(mark), third, groups_of({7})});
    std::vector<Cue> fourth = plain_cues(7);
    fourth[3].lines = {"end" + std::string(mark)};
    cases.push_back({"sentence end in the fourth cue splits " + std::string(mark), fourth, groups_of({4, 3})});
  }
  {
    std::vector<Cue> c = plain_cues(7);
    // White space after the full stop, tab included, must be skipped before looking for the mark.
    // The sixth cue then ends the first group and leaves one cue over.
    c[5].lines = {"the end.  \t "};
    cases.push_back({"trailing space after the mark", c, groups_of({6, 1})});
    std::vector<Cue> colon = plain_cues(7);
    colon[4].lines = {"\u1366"};  // Ethiopic preface colon: no sentence end
    cases.push_back({"U+1366 is no sentence end", colon, groups_of({7})});
    std::vector<Cue> two_lines = plain_cues(7);
    // The full stop ends the first line, not the cue, so it must not close the group although five
    // cues are in by then.
    two_lines[4].lines = {"first line.", "second"};
    cases.push_back({"only the last line counts", two_lines, groups_of({7})});
  }
  {
    // The pauses are 2.5 - 1.0 = 1.5 and 4.501 - 3.0 = 1.501. The comparison is strict, so the
    // first pair stays together.
    std::vector<Cue> c = {line_cue("a", 0.0, 1.0), line_cue("b", 2.5, 3.0), line_cue("c", 4.501, 5.0)};
    cases.push_back({"pause of exactly 1.5 s keeps, 1.501 s splits", c, groups_of({2, 1})});
  }
  cases.push_back({"400 + 500 chars together, then 1",
                   cues_of({repeat("a", 400), repeat("b", 500), "c"}), groups_of({2, 1})});
  cases.push_back({"characters, not bytes (Ethiopic)",
                   cues_of({repeat("\u1230", 400), repeat("\u1208", 500), "\u1200"}), groups_of({2, 1})});
  cases.push_back({"one over-long cue stands alone",
                   cues_of({"x", repeat("a", 1200), "y"}), groups_of({1, 1, 1})});
  {
    Cue joined;
    // 449 + 1 + 450 = 900 fills the group, and "c" would make 901. If the joining space were not
    // counted, the total would be 900 and both cues would share a group.
    joined.lines = {repeat("a", 449), repeat("b", 450)};  // 900 with the joining space
    cases.push_back({"line joins count as characters", {joined, line_cue("c")}, groups_of({1, 1})});
  }

  for (const Case& c : cases) {
    EXPECT_EQ(group_cues(c.cues), c.groups) << c.name;
  }
}

// Numbers start at 1, a line break stands between cues and none follows the last. A cue with two
// lines is joined by a space to keep it on one marker line, and an empty cue keeps its number so
// that later numbers still match their cues.
TEST(TranslateBatchText, MarkerLines) {
  EXPECT_EQ(batch_text(cues_of({"Hello", "World"})), "[1] Hello\n[2] World");
  Cue two_lines;
  two_lines.lines = {"first", "second"};
  EXPECT_EQ(cue_text(two_lines), "first second");
  EXPECT_EQ(batch_text(std::vector<Cue>{two_lines, line_cue(""), line_cue("x")}), "[1] first second\n[2] \n[3] x");
}

// Markers are accepted only if they run 1 to n in order and each has a text; otherwise the whole
// answer is shared out by the lengths of the cue texts. A cut may move to nearby punctuation:
// weights 10 and 30 give the first cue 10 / 40 of 8 words, which is 2, and the cut then moves on
// to 4, after "d.".
TEST(TranslateSplit, MarkersThenProportion) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> cue_texts;
    bool by_markers;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"markers with extra space", "[1]  Selam\n[2] Alem ", {"Hello", "World"}, true, {"Selam", "Alem"}},
      {"text before the first marker dropped", "Here it is:\n[1] a\n[2] b c", {"x", "y"}, true, {"a", "b c"}},
      {"markers inside a line", "[1] a [2] b", {"x", "y"}, true, {"a", "b"}},
      {"line breaks inside a text", "[1] a\nb\t c\n[2] d", {"x", "y"}, true, {"a b c", "d"}},
      {"out of order", "[2] a [1] b", {"Hello", "World"}, false, {"a", "b"}},
      {"too few markers", "[1] a", {"Hello", "World"}, false, {"a", ""}},
      {"empty last text", "[1] a [2]", {"Hello", "World"}, false, {"a", ""}},
      {"empty middle text", "[1] a [2] [3] b", {"x", "y", "z"}, false, {"a", "b", ""}},
      {"too many markers", "[1] a [2] b [3] c", {"Hello", "World"}, false, {"a b", "c"}},
      {"renumbered from 0", "[0] a [1] b", {"Hello", "World"}, false, {"a", "b"}},
      {"number beyond 64 bits", "[1] a [18446744073709551617] b", {"x", "y"}, false, {"a", "b"}},
      {"leading zeros", "[01] a [002] b", {"x", "y"}, true, {"a", "b"}},
      {"no markers at all", "one two three four", {"ab", "abcdef"}, false, {"one", "two three four"}},
      {"weights 10 and 30 move to the full stop", "a b c d. e f g h", {repeat("x", 10), repeat("y", 30)},
       false, {"a b c d.", "e f g h"}},
      {"one word for three cues", "solo", {"aa", "bb", "cc"}, false, {"solo", "", ""}},
      {"no words", "  [1] ", {"aa", "bb"}, false, {"", ""}},
      {"empty cue texts weigh as one", "a b c d", {"", ""}, false, {"a", "b c d"}},
      {"Ethiopic comma qualifies", "\u1200\u1363 \u1208 \u1210 \u1218", {"a", "b"}, false,
       {"\u1200\u1363", "\u1208 \u1210 \u1218"}},
      {"U+1366 does not", "\u1200\u1366 \u1208 \u1210 \u1218", {"a", "b"}, false,
       {"\u1200\u1366 \u1208", "\u1210 \u1218"}},
      {"each later cue keeps a word", "a b c", {repeat("x", 100), "y", "z"}, false, {"a", "b", "c"}},
      {"every cue gets a word first", "a b c d", {"", repeat("x", 50), "y"}, false, {"a", "b c", "d"}},
      {"marker tags stripped before sharing", "[x] a[7]b c", {"p", "q"}, false, {"[x] ab", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Cue> cues = cues_of(c.cue_texts);
    const auto markers = split_by_markers(c.answer, cues.size());
    EXPECT_EQ(markers.has_value(), c.by_markers);
    // The fallback gets the raw answer with its markers still in it, so split_by_proportion has to
    // strip them itself.
    const std::vector<std::string> texts = markers ? *markers : split_by_proportion(c.answer, cues);
    EXPECT_THAT(texts, ElementsAreArray(c.texts));
  }
}

// The answer has 17 words, so 18 to 20 cues also cover the case of more cues than words. The
// weights cycle through 1, 3, 5, 2, 4 to make the shares uneven.
TEST(TranslateSplit, ProportionKeepsEveryWordOnce) {
  const std::string answer = "a, b c. d e f; g h i j k? l m n o p q";
  for (std::size_t n = 1; n <= 20; ++n) {
    std::vector<std::string> texts;
    for (std::size_t k = 0; k < n; ++k) texts.push_back(repeat("x", 1 + (k * 7) % 5));
    const auto split = split_by_proportion(answer, cues_of(texts));
    ASSERT_EQ(split.size(), n);
    std::string joined;
    for (const auto& t : split) {
      // Cues left without a word come back as empty strings. Joining them too would add spaces
      // that the answer does not have.
      if (t.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    EXPECT_EQ(joined, answer) << n << " cues";
  }
}

// Only brackets filled with digits alone count as tags, whatever the size of the number. Stripping
// is a single pass: "[[1]]" leaves "[]". Cleaning also trims the ends and folds white space,
// including U+3000, U+00A0 and U+2028, into single spaces.
TEST(TranslateCleaning, TagsAndWhiteSpace) {
  struct Case {
    std::string text;
    std::string stripped;
    std::string cleaned;
  };
  const Case cases[] = {
      {"a[12]b [x] [] [3 c", "ab [x] [] [3 c", "ab [x] [] [3 c"},
      {"  [1] Selam   Alem\n", "   Selam   Alem\n", "Selam Alem"},
      {"[[1]]", "[]", "[]"},
      {"[1", "[1", "[1"},
      {"[", "[", "["},
      {"[ 1] x", "[ 1] x", "[ 1] x"},
      {"[99999999999999999999999]x", "x", "x"},
      {"", "", ""},
      {"\u3000\u1230\u00a0\u1208\u2028", "\u3000\u1230\u00a0\u1208\u2028", "\u1230 \u1208"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_bracket_tags(c.text), c.stripped) << c.text;
    EXPECT_EQ(clean_text_for_translation(c.text), c.cleaned) << c.text;
  }
}

// The match is exact: upper case, a three-letter form, a prefix or a trailing space is refused.
TEST(TranslateLanguages, Codes) {
  for (std::string_view code : {"am", "en", "ti", "om"}) EXPECT_TRUE(is_translation_language(code)) << code;
  for (std::string_view code : {"AM", "amh", "fr", "", "a", "en "}) {
    EXPECT_FALSE(is_translation_language(code)) << code;
  }
}

}  // namespace
}  // namespace orvek
