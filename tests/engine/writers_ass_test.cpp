// ASS writer: the script layout, the style line, Dialogue texts with word
// highlight and karaoke, font switches, and texts that would break the script.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/writers.h"

namespace orvek {
namespace writers_ass_test_cases {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The full text before the first event, for the default style under full_hd(). It has 13 lines,
// with the style line at index 9 and the first Dialogue line due at index 13; the tests below rely
// on these positions. Colours are written as alpha, blue, green, red, with alpha 00 being opaque.
const char* const kHeader =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1920\n"
    "PlayResY: 1080\n"
    "ScaledBorderAndShadow: yes\n"
    "WrapStyle: 2\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Orvek,Noto Sans Ethiopic,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
    "100,100,0,0,1,4.3,0,2,96,96,86,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// The scale multiplies the font size only: 54 px on a height of 1080 becomes 54 * 1.362 = 73.548,
// written as 73.5. The outline stays at 4.3 when the scale changes.
AssRenderOptions full_hd() {
  AssRenderOptions o;
  o.font_scale = 1.362;
  o.width = 1920;
  o.height = 1080;
  return o;
}

Word word(std::string text, double start, double end) { return Word{std::move(text), start, end, {}}; }

// Has a gap before the first word, between the words and after the last one, so expected texts
// show how each gap is filled. Relative to the cue, the words start at 200 ms and 700 ms and the
// cue ends at 2500 ms.
Cue hello_world() {
  return Cue{1.0, 3.5, {"hello world"}, {word("hello", 1.2, 1.6), word("world", 1.7, 3.0)}, {}};
}

Style with_highlight(HighlightMode mode) {
  Style s = default_style();
  s.highlight = mode;
  return s;
}

// Keeps empty lines inside the script but adds no empty entry for the final line break, so
// "a\n\nb\n" gives three lines. Line counts in the tests depend on this.
std::vector<std::string> script_lines(const std::string& script) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    // A last line without a line break still counts; start then passes the size and ends the loop.
    if (end == std::string::npos) end = script.size();
    lines.push_back(script.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Returns an empty string when there is no style line, which fails the comparison in the caller
// instead of crashing it.
std::string style_line(const std::string& script) {
  for (const std::string& l : script_lines(script)) {
    if (l.rfind("Style: ", 0) == 0) return l;
  }
  return {};
}

// The Text field of each Dialogue line.
std::vector<std::string> dialogue_texts(const std::string& script) {
  std::vector<std::string> out;
  for (const std::string& l : script_lines(script)) {
    if (l.rfind("Dialogue: ", 0) != 0) continue;
    std::size_t at = 0;
    // Nine fields, Layer to Effect, come before Text. Stepping over exactly nine commas keeps any
    // commas in the text itself, such as those in \t(200,200,...). The line must have all nine.
    for (int i = 0; i < 9; ++i) at = l.find(',', at) + 1;
    out.push_back(l.substr(at));
  }
  return out;
}

std::string dialogue_text(const Cue& c, const Style& s, const AssRenderOptions& o = full_hd()) {
  auto texts = dialogue_texts(write_ass({c}, s, o));
  // ASSERT_EQ would need a function returning void, so this only records the failure, and the next
  // line guards against indexing an empty vector.
  EXPECT_EQ(texts.size(), 1u);
  return texts.empty() ? std::string() : texts[0];
}

// With no cues the script is just the header. A cue without lines still gets its Dialogue line,
// with an empty text. In the highlighted cue, "hello" stays lit until "world" starts at 700 ms,
// not until its own end at 600 ms, and "world" stays lit to the end of the cue.
TEST(AssWriter, WholeScript) {
  EXPECT_EQ(write_ass({}, default_style(), full_hd()), kHeader);
  Cue second{4.0, 5.0, {}, {}, {}};
  EXPECT_EQ(write_ass({hello_world(), second}, default_style(), full_hd()),
            std::string(kHeader) +
                "Dialogue: 0,0:00:01.00,0:00:03.50,Orvek,,0,0,0,,"
                "{\\1c&H00FFFFFF\\t(200,200,\\1c&H004DD3FF)\\t(700,700,\\1c&H00FFFFFF)}hello "
                "{\\1c&H00FFFFFF\\t(700,700,\\1c&H004DD3FF)\\t(2500,2500,\\1c&H00FFFFFF)}world\n"
                "Dialogue: 0,0:00:04.00,0:00:05.00,Orvek,,0,0,0,,\n");
}

// Each case changes a fresh default style and fresh options, so the expected line differs from the
// default one only through that change.
TEST(AssWriter, StyleLine) {
  struct Case {
    const char* what;
    std::function<void(Style&, AssRenderOptions&)> change;
    const char* line;
  };
  const Case cases[] = {
      {"default style on 1920 x 1080", [](Style&, AssRenderOptions&) {},
       "Style: Orvek,Noto Sans Ethiopic,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,1,4.3,0,2,96,96,86,1"},
      {"vertical canvas",
       [](Style&, AssRenderOptions& o) {
         // Font size, outline and vertical margin follow the height, the side margins the width.
         // The font grows from 54 to 96 px before scaling, and 96 * 1.362 = 130.752 is written as
         // 130.8. The side margins fall from 96 to 54, and MarginV rises from 86 to 154.
         o.width = 1080;
         o.height = 1920;
       },
       "Style: Orvek,Noto Sans Ethiopic,130.8,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,1,7.7,0,2,54,54,154,1"},
      {"box at 0.6", [](Style& s, AssRenderOptions&) { s.box_enabled = true; },
       "Style: Orvek,Noto Sans Ethiopic,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&H66000000,-1,0,0,0,"
       "100,100,0,0,4,4.3,0,2,96,96,86,1"},
      {"box colour, half opacity rounds away from zero",
       [](Style& s, AssRenderOptions&) {
         // Alpha is the inverse of opacity: 0.5 * 255 = 127.5 rounds to 128, which is 80 in hex,
         // and #112233 is written in reverse order as 332211. The box also changes BorderStyle
         // from 1 to 4.
         s.box_enabled = true;
         s.box_color = "#112233";
         s.box_opacity = 0.5;
       },
       "Style: Orvek,Noto Sans Ethiopic,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80332211,-1,0,0,0,"
       "100,100,0,0,4,4.3,0,2,96,96,86,1"},
      {"opacity above 1 is solid",
       [](Style& s, AssRenderOptions&) {
         // Opacity is limited to the range 0 to 1 before it becomes alpha, so 1.5 gives 00.
         s.box_enabled = true;
         s.box_opacity = 1.5;
       },
       "Style: Orvek,Noto Sans Ethiopic,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,4,4.3,0,2,96,96,86,1"},
      {"opacity below 0 is clear",
       [](Style& s, AssRenderOptions&) {
         s.box_enabled = true;
         s.box_opacity = -1.0;
       },
       "Style: Orvek,Noto Sans Ethiopic,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&HFF000000,-1,0,0,0,"
       "100,100,0,0,4,4.3,0,2,96,96,86,1"},
      {"opacity that is not a number is clear",
       [](Style& s, AssRenderOptions&) {
         s.box_enabled = true;
         s.box_opacity = kNaN;
       },
       "Style: Orvek,Noto Sans Ethiopic,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&HFF000000,-1,0,0,0,"
       "100,100,0,0,4,4.3,0,2,96,96,86,1"},
      {"karaoke puts the highlight in PrimaryColour",
       [](Style& s, AssRenderOptions&) { s.highlight = HighlightMode::Karaoke; },
       "Style: Orvek,Noto Sans Ethiopic,73.5,&H004DD3FF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,1,4.3,0,2,96,96,86,1"},
      {"colours: any case, not a colour gives white",
       [](Style& s, AssRenderOptions&) {
         // Text that does not parse as a colour falls back to white. The stroke colour shows that
         // spaces around the value and mixed case are accepted and that the output is in upper
         // case. Bold is written as -1 when on and 0 when off.
         s.text_color = "nonsense";
         s.stroke_color = " #0a0B0c ";
         s.bold = false;
       },
       "Style: Orvek,Noto Sans Ethiopic,73.5,&H00FFFFFF,&H00FFFFFF,&H000C0B0A,&H00000000,0,0,0,0,"
       "100,100,0,0,1,4.3,0,2,96,96,86,1"},
      {"center ignores the margin",
       [](Style& s, AssRenderOptions&) {
         // Alignment 5 centres the text in both directions, and MarginV becomes 0 even though 30
         // percent was asked for.
         s.position = CaptionPosition::Center;
         s.margin_pct = 30.0;
       },
       "Style: Orvek,Noto Sans Ethiopic,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,1,4.3,0,5,96,96,0,1"},
      {"top", [](Style& s, AssRenderOptions&) { s.position = CaptionPosition::Top; },
       "Style: Orvek,Noto Sans Ethiopic,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,1,4.3,0,8,96,96,86,1"},
      {"tiny canvas: 16 px and the 8 px font floor",
       [](Style&, AssRenderOptions& o) {
         // Both sides are raised to 16 px. The font stops at its floor of 8 px before scaling, and
         // 8 * 1.362 = 10.896 is written as 10.9.
         o.width = 0;
         o.height = 10;
       },
       "Style: Orvek,Noto Sans Ethiopic,10.9,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,1,0.6,0,2,1,1,1,1"},
      {"size that is not a number takes 8 px",
       [](Style& s, AssRenderOptions& o) {
         // With a scale of 1 the floor shows as a plain 8. The outline shrinks with the font, from
         // 4.3 to 0.6, while the margins still follow the canvas.
         s.size_pct = kNaN;
         o.font_scale = 1.0;
       },
       "Style: Orvek,Noto Sans Ethiopic,8,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,1,0.6,0,2,96,96,86,1"},
      {"font with a comma", [](Style& s, AssRenderOptions&) { s.font = "Noto Sans, Bold"; },
       "Style: Orvek,Noto Sans  Bold,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,1,4.3,0,2,96,96,86,1"},
      // Mended: these would start new script lines or override tags.
      {"font with line breaks, braces and backslashes",
       [](Style& s, AssRenderOptions&) {
         // Line breaks, braces and backslashes are removed, and each comma becomes a space. A
         // comma left in would shift all later fields of the style line.
         s.font = "Evil\r\n[Events]\nDialogue: 0,0:00:00.00,9:00:00.00,Orvek,,0,0,0,,{\\b1}x";
       },
       "Style: Orvek,Evil[Events]Dialogue: 0 0:00:00.00 9:00:00.00 Orvek  0 0 0  b1x,73.5,&H00FFFFFF,"
       "&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,4.3,0,2,96,96,86,1"},
      // Mended: "inf" or "nan" in the style line.
      {"scale that is not finite draws unscaled",
       [](Style&, AssRenderOptions& o) { o.font_scale = kInf; },
       "Style: Orvek,Noto Sans Ethiopic,54,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,1,4.3,0,2,96,96,86,1"},
      {"size, stroke and margin that are not finite",
       [](Style& s, AssRenderOptions&) {
         // Each value has its own fallback: the size goes to the 8 px floor, which the scale turns
         // into 10.9, and the stroke and the margin go to 0.
         s.size_pct = kInf;
         s.stroke_pct = kNaN;
         s.margin_pct = -kInf;
       },
       "Style: Orvek,Noto Sans Ethiopic,10.9,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,"
       "100,100,0,0,1,0,0,2,96,96,0,1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Style s = default_style();
    AssRenderOptions o = full_hd();
    c.change(s, o);
    std::string script = write_ass({}, s, o);
    EXPECT_EQ(style_line(script), c.line);
    // A line break that got through from the font name would add a line here, which comparing the
    // style line alone might not explain.
    EXPECT_EQ(script_lines(script).size(), 13u) << script;
  }
  AssRenderOptions tiny = full_hd();
  tiny.width = 0;
  tiny.height = 10;
  // The script must declare the raised canvas size, since the sizes in the style line are worked
  // out from it.
  EXPECT_THAT(script_lines(write_ass({}, default_style(), tiny)),
              ::testing::IsSupersetOf({"PlayResX: 16", "PlayResY: 16"}));
}

// Times are rounded to centiseconds: 0.125 s is 12.5 and becomes 13. Hours are neither padded nor
// limited, negative times and NaN give zero, and infinity stops at the largest 64-bit count,
// 18446744073709551615 centiseconds, which is why that text ends in .15.
TEST(AssWriter, EventTimes) {
  struct Case {
    double t;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0:00:00.00"},
      {1.0, "0:00:01.00"},
      {0.125, "0:00:00.13"},
      {3723.4, "1:02:03.40"},
      {360000.0, "100:00:00.00"},
      {-5.0, "0:00:00.00"},
      {kNaN, "0:00:00.00"},
      {kInf, "51240955760304:18:36.15"},  // saturated, not a float-to-integer overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto lines = script_lines(write_ass({Cue{c.t, c.t, {"x"}, {}, {}}}, default_style(), full_hd()));
    // Must stop the test, because the next line reads index 13, the first one after the header.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[13], "Dialogue: 0," + std::string(c.text) + "," + c.text + ",Orvek,,0,0,0,,x");
  }
}

// A line gets tags only if its pieces, split at single spaces, are all covered by words; otherwise
// it is written plain. With tags, the text comes from the words and not from the line. A word
// lasts until the next word starts, even one that is not written, and the last word lasts until
// the cue ends.
TEST(AssWriter, DialogueTexts) {
  // The word index runs on across lines. "b" lasts from 1.5 to 2.0, where "c" starts on the second
  // line, giving \k50, and "c" lasts until the cue ends at 3.0, giving \k100.
  const Cue two_lines{1.0, 3.0, {"a b", "c"}, {word("a", 1.0, 1.4), word("b", 1.5, 1.9), word("c", 2.0, 2.5)}, {}};
  struct Case {
    const char* what;
    Cue cue;
    HighlightMode mode;
    const char* text;
  };
  const Case cases[] = {
      {"word highlight", hello_world(), HighlightMode::Word,
       "{\\1c&H00FFFFFF\\t(200,200,\\1c&H004DD3FF)\\t(700,700,\\1c&H00FFFFFF)}hello "
       "{\\1c&H00FFFFFF\\t(700,700,\\1c&H004DD3FF)\\t(2500,2500,\\1c&H00FFFFFF)}world"},
      {"karaoke with a late first word", hello_world(), HighlightMode::Karaoke, "{\\k20}{\\k50}hello {\\k180}world"},
      {"off", hello_world(), HighlightMode::Off, "hello world"},
      {"lines joined, word index runs on to the cue's end", two_lines, HighlightMode::Karaoke,
       "{\\k50}a {\\k50}b\\N{\\k100}c"},
      {"a line past the words is plain while the first keeps its tags",
       Cue{1.0, 3.0, {"a b", "c d e"}, {word("a", 1.0, 1.4), word("b", 1.5, 1.9), word("c", 2.0, 2.5)}, {}},
       HighlightMode::Karaoke, "{\\k50}a {\\k50}b\\Nc d e"},
      {"two spaces make three pieces: too few words, plain",
       Cue{0.0, 1.0, {"a  b"}, {word("a", 0.0, 0.5), word("b", 0.5, 1.0)}, {}}, HighlightMode::Word, "a  b"},
      {"line texts do not matter on the per-word form",
       Cue{0.0, 1.0, {"x y"}, {word("ሰላም", 0.0, 0.5), word("ዓለም", 0.5, 1.0)}, {}}, HighlightMode::Karaoke,
       "{\\k50}ሰላም {\\k50}ዓለም"},
      // Mended: libass reads \t(0,0,...) as a fade over the whole event.
      {"a word before the cue starts at 0, an earlier next word keeps U at S",
       Cue{1.0, 2.0, {"a b"}, {word("a", 0.5, 1.2), word("b", 0.8, 1.5)}, {}}, HighlightMode::Word,
       "{\\1c&H00FFFFFF\\t(0,1,\\1c&H004DD3FF)\\t(0,1,\\1c&H00FFFFFF)}a "
       "{\\1c&H00FFFFFF\\t(0,1,\\1c&H004DD3FF)\\t(1000,1000,\\1c&H00FFFFFF)}b"},
      {"the last written word ends at the next, unwritten word",
       Cue{0.0, 5.0, {"a"}, {word("a", 0.0, 0.5), word("b", 1.0, 2.0)}, {}}, HighlightMode::Karaoke,
       "{\\k100}a"},
      {"word texts lose braces and backslashes", Cue{0.0, 1.0, {"x"}, {word("{\\b1}x", 0.0, 1.0)}, {}},
       HighlightMode::Karaoke, "{\\k100}b1x"},
      {"line texts too", Cue{0.0, 1.0, {"{\\b1}x y\\"}, {}, {}}, HighlightMode::Off, "b1x y"},
      {"no lines", Cue{0.0, 1.0, {}, {word("a", 0.0, 1.0)}, {}}, HighlightMode::Word, ""},
      // Mended: a line break would end the Dialogue line; NUL would cut the text.
      {"line breaks in a line", Cue{0.0, 1.0, {"a\nb\r\nc\rd\\\ne"}, {}, {}}, HighlightMode::Off,
       "a\\Nb\\Nc\\Nd\\Ne"},
      {"line break in a word", Cue{0.0, 1.0, {"x"}, {word("a\r\nb", 0.0, 1.0)}, {}}, HighlightMode::Karaoke,
       "{\\k100}a\\Nb"},
      {"NUL", Cue{0.0, 1.0, {std::string("a\0b", 3)}, {}, {}}, HighlightMode::Off, "a\uFFFDb"},
      {"invalid UTF-8", Cue{0.0, 1.0, {"a\xFF b"}, {word("\xE1\x88", 0.0, 1.0)}, {}}, HighlightMode::Off,
       "a\uFFFD b"},
      {"invalid UTF-8 in a word", Cue{0.0, 1.0, {"x"}, {word("\xE1\x88", 0.0, 1.0)}, {}},
       HighlightMode::Karaoke, "{\\k100}\uFFFD"},
      // Mended: no "nan" or "inf" in the tags.
      {"word times that are not finite",
       Cue{0.0, 2.0, {"a b"}, {word("a", kNaN, 1.0), word("b", kInf, 2.0)}, {}}, HighlightMode::Karaoke,
       "{\\k18446744073709551615}a {\\k0}b"},
      {"cue start that is not a number",
       Cue{kNaN, 2.0, {"a b"}, {word("a", 0.0, 1.0), word("b", 1.0, 2.0)}, {}}, HighlightMode::Word,
       "{\\1c&H00FFFFFF\\t(0,1,\\1c&H004DD3FF)\\t(0,1,\\1c&H00FFFFFF)}a "
       "{\\1c&H00FFFFFF\\t(0,1,\\1c&H004DD3FF)\\t(0,1,\\1c&H00FFFFFF)}b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dialogue_text(c.cue, with_highlight(c.mode)), c.text);
  }
}

// Puts line breaks into each text that reaches the script: font, fallback family, cue lines and
// words. One raw break would split a line, and the reader would take the rest as a line of its
// own.
TEST(AssWriter, OneScriptLinePerCueWhateverTheText) {
  Style s = default_style();
  s.font = "A\n{\\b1}";
  AssRenderOptions o = full_hd();
  o.fallback_family = "B\r\nDialogue: x";
  o.fallback_latin = true;
  std::vector<Cue> cues = {
      Cue{0.0, 1.0, {"a\nb", "\r\n", ""}, {word("x\ny", 0.0, 0.5)}, {}},
      Cue{1.0, 2.0, {"a\rb c"}, {word("\n", 1.0, 1.5), word("\r", 1.5, 2.0)}, {}},
  };
  // The modes take different paths: Off writes the line texts, while the other two can write word
  // texts, so both sources have to be covered.
  for (HighlightMode mode : {HighlightMode::Off, HighlightMode::Word, HighlightMode::Karaoke}) {
    s.highlight = mode;
    std::string script = write_ass(cues, s, o);
    EXPECT_EQ(script.find('\r'), std::string::npos);
    auto lines = script_lines(script);
    // 13 header lines and one Dialogue line for each of the two cues.
    ASSERT_EQ(lines.size(), 15u) << script;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Dialogue: ", 0) == 0; }),
              2);
    // Compares only up to the alpha of PrimaryColour, because karaoke puts a different colour
    // there.
    EXPECT_THAT(lines[9], ::testing::StartsWith("Style: Orvek,Ab1,73.5,&H00"));
  }
  s.highlight = HighlightMode::Off;
  // "a\rb" is a single piece, since pieces are split at spaces. Its break becomes \N inside the
  // font switch, and the space between the two pieces stays outside the tags.
  EXPECT_EQ(dialogue_texts(write_ass(cues, s, o))[1], "{\\fnBDialogue: x}a\\Nb{\\fnAb1} {\\fnBDialogue: x}c{\\fnAb1}");
}

// fallback_latin tells which script the fallback font serves: with true, a piece containing a
// Latin letter switches; with false, a piece containing an Ethiopic one. A piece switches as a
// whole and then returns to the given font. U+139F and U+13A0 are neighbours on either side of the
// Ethiopic range's edge.
TEST(AssDialogueText, FontSwitches) {
  AssRenderOptions latin;
  latin.fallback_family = "Noto Sans, Bold";
  latin.fallback_latin = true;
  AssRenderOptions ethiopic;
  ethiopic.fallback_family = "Noto Sans Ethiopic";
  ethiopic.fallback_latin = false;
  // Asking for a Latin fallback without naming a family must have no effect, just like passing no
  // options at all.
  AssRenderOptions no_family;
  no_family.fallback_latin = true;
  struct Case {
    const char* what;
    const char* piece;
    const char* font;
    const AssRenderOptions* options;
    const char* text;
  };
  const Case cases[] = {
      {"Latin piece to a Latin fallback", "Hello", "Noto Sans Ethiopic", &latin,
       "{\\fnNoto Sans  Bold}Hello{\\fnNoto Sans Ethiopic}"},
      {"Ethiopic piece stays", "ሰላም", "Noto Sans Ethiopic", &latin, "ሰላም"},
      {"mixed piece switches as a whole", "ሰላምHi", "Noto Sans Ethiopic", &latin,
       "{\\fnNoto Sans  Bold}ሰላምHi{\\fnNoto Sans Ethiopic}"},
      {"digits are not letters", "2024,", "Noto Sans Ethiopic", &latin, "2024,"},
      {"Ethiopic piece to an Ethiopic fallback", "ሰላም", "Noto Sans", &ethiopic,
       "{\\fnNoto Sans Ethiopic}ሰላም{\\fnNoto Sans}"},
      {"Ethiopic Extended", "\u2D80", "Noto Sans", &ethiopic, "{\\fnNoto Sans Ethiopic}\u2D80{\\fnNoto Sans}"},
      {"Ethiopic Extended-A", "\uAB2F", "Noto Sans", &ethiopic, "{\\fnNoto Sans Ethiopic}\uAB2F{\\fnNoto Sans}"},
      {"Ethiopic Supplement end", "\u139F", "Noto Sans", &ethiopic, "{\\fnNoto Sans Ethiopic}\u139F{\\fnNoto Sans}"},
      {"Cherokee is not Ethiopic", "\u13A0", "Noto Sans", &ethiopic, "\u13A0"},
      {"Latin piece stays", "Hello", "Noto Sans", &ethiopic, "Hello"},
      {"without a fallback nothing switches", "Hello", "Noto Sans Ethiopic", nullptr, "Hello"},
      {"options without a family", "Hello", "Noto Sans Ethiopic", &no_family, "Hello"},
      {"the piece as given decides", "{\\b}", "F", &latin, "{\\fnNoto Sans  Bold}b{\\fnF}"},
      {"braces only", "{}", "F", &latin, ""},
      {"font names are cleaned too", "Hi", "F,{x}\n", &latin, "{\\fnNoto Sans  Bold}Hi{\\fnF x}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ass_dialogue_text(c.piece, c.font, c.options), c.text);
  }
}

// Checks that write_ass passes its options and the style's font on to the texts. The tag that ends
// a switch must name the style's own font, or the rest of the line would stay in the fallback.
TEST(AssWriter, FallbackFamilyInDialogue) {
  Style s = with_highlight(HighlightMode::Off);
  s.font = "Noto Sans Ethiopic";
  AssRenderOptions o = full_hd();
  o.fallback_family = "Noto, Sans";
  o.fallback_latin = true;
  Cue c{0.0, 1.0, {"ሰላም Hello"}, {}, {}};
  EXPECT_EQ(dialogue_text(c, s, o), "ሰላም {\\fnNoto  Sans}Hello{\\fnNoto Sans Ethiopic}");
  s.highlight = HighlightMode::Karaoke;
  // Two words match the two pieces of the line, so the word texts are used and "ok" replaces
  // "Hello". The \k tag comes before the font switch.
  c.words = {word("ሰላም", 0.0, 0.5), word("ok", 0.5, 1.0)};
  EXPECT_EQ(dialogue_text(c, s, o), "{\\k50}ሰላም {\\k50}{\\fnNoto  Sans}ok{\\fnNoto Sans Ethiopic}");
}

TEST(AssFontName, CleansFieldBreakers) {
  EXPECT_EQ(ass_font_name("Noto Sans Ethiopic"), "Noto Sans Ethiopic");
  EXPECT_EQ(ass_font_name("a,b"), "a b");
  // The explicit length of 11 is needed because a plain literal would end at the NUL. A font name
  // simply loses the NUL, whereas a Dialogue text shows U+FFFD in its place.
  EXPECT_EQ(ass_font_name(std::string("a\r\nb{c}\\d\0e", 11)), "abcde");
  EXPECT_EQ(ass_font_name("a\xFF"), "a\uFFFD");
}

}  // namespace
}  // namespace writers_ass_test_cases
}  // namespace orvek
