// SRT, WebVTT, JSON caption format and transcript writers: exact bytes for
// ordinary cues, the time texts, and the cases where stored text would break
// the file's structure.

#include "engine/writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvek {
namespace writers_test_cases {
namespace {

// Builds short cue lists in memory, passes them to write_srt, write_vtt, write_json and
// write_transcript, and compares the returned strings with literals written out by hand. Most
// tests loop over a table whose rows name their case through SCOPED_TRACE, so a failure tells
// which row broke. The rows build their input through cue and word, while srt_of and vtt_of turn a
// list of text lines into a whole expected one-cue file. The JSON output is also parsed and read
// back into cues, which covers the reading side as well.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Words and speaker default to none, so a row spells out only what its case depends on. Nothing is
// checked or put in order here: a cue may end before it starts or hold NaN, and several tests rely
// on that.
Cue cue(double start, double end, std::vector<std::string> lines, std::vector<Word> words = {},
        std::optional<std::uint32_t> speaker = std::nullopt) {
  return Cue{start, end, std::move(lines), std::move(words), speaker};
}

// The text comes first and the times after it, unlike cue, where the times lead. The speaker of a
// word is separate from the speaker of its cue.
Word word(std::string text, double start, double end,
          std::optional<std::uint32_t> speaker = std::nullopt) {
  return Word{std::move(text), start, end, speaker};
}

// ---- time texts ---------------------------------------------------------------------

TEST(WriterTimes, SrtVttAndTranscriptForms) {
  // One time per row drives three writers, so their rounding and limits are compared on the same
  // input. Negative times, NaN and minus infinity all have to come out as zero.
  struct Case {
    double t;
    // Rounding to milliseconds has to come before the split into fields: 59.9996 s becomes 60000
    // ms and so 00:01:00,000, with the carry reaching the minutes.
    const char* srt;
    // Whole seconds, rounded half up from the time itself rather than cut from the SRT text: 1.5
    // gives 00:00:02.
    const char* transcript;
  };
  // Hours have at least two digits and grow as needed, as 360000 s shows with 100. The last two
  // rows hold the count 18446744073709551615, which is 2^64 - 1. Taken as milliseconds it is
  // 5124095576030 h 25 min 51.615 s; taken as seconds it is 5124095576030431 h 0 min 15 s. Each
  // format therefore saturates in its own unit.
  const Case cases[] = {
      {0.0, "00:00:00,000", "00:00:00"},
      {0.0625, "00:00:00,063", "00:00:00"},  // 62.5 ms, half away from zero
      {0.0005, "00:00:00,001", "00:00:00"},
      {0.00049, "00:00:00,000", "00:00:00"},
      {1.5, "00:00:01,500", "00:00:02"},
      {2.5, "00:00:02,500", "00:00:03"},  // not to even
      {59.9996, "00:01:00,000", "00:01:00"},
      {3725.5, "01:02:05,500", "01:02:06"},
      {360000.0, "100:00:00,000", "100:00:00"},
      {-3.0, "00:00:00,000", "00:00:00"},
      {-0.0, "00:00:00,000", "00:00:00"},
      {kNaN, "00:00:00,000", "00:00:00"},
      {-kInf, "00:00:00,000", "00:00:00"},
      // Saturates at the largest count instead of a float-to-integer overflow.
      {kInf, "5124095576030:25:51,615", "5124095576030431:00:15"},
      {1e300, "5124095576030:25:51,615", "5124095576030431:00:15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.srt);
    // The same value serves as start and end, so both sides of the arrow go through the
    // conversion.
    std::string srt = write_srt({cue(c.t, c.t, {"x"})});
    EXPECT_EQ(srt, "1\r\n" + std::string(c.srt) + " --> " + c.srt + "\r\nx\r\n\r\n");

    std::string vtt_time = c.srt;
    // The WebVTT time differs from the SRT one only in this separator. Every srt text in the table
    // needs its comma, because without one rfind returns npos and the index is out of range.
    vtt_time[vtt_time.rfind(',')] = '.';
    EXPECT_EQ(write_vtt({cue(c.t, c.t, {"x"})}, false),
              "WEBVTT\n\n" + vtt_time + " --> " + vtt_time + "\nx\n\n");

    // A cue without a speaker gets its time in brackets as header and needs no name, so a null
    // name function is enough here.
    EXPECT_EQ(write_transcript({cue(c.t, c.t, {"x"})}, nullptr),
              "[" + std::string(c.transcript) + "]\nx\n");
  }
}

// ---- SRT --------------------------------------------------------------------------------

TEST(SrtWriter, OrdinaryCues) {
  EXPECT_EQ(write_srt({}), "");
  // The second cue starts before the first: cues keep the order of the list and are numbered from
  // 1, with no sorting by time. The words and speaker of the first cue leave no trace in SRT.
  std::vector<Cue> cues = {
      cue(1.0, 2.52, {"ሰላም ዓለም", "second line"}, {word("ሰላም", 1.0, 1.3, 0)}, 0),
      cue(0.5, 3.0, {"earlier and overlapping"}),
      cue(4.0, 5.0, {}),
  };
  EXPECT_EQ(write_srt(cues),
            "1\r\n00:00:01,000 --> 00:00:02,520\r\nሰላም ዓለም\r\nsecond line\r\n\r\n"
            "2\r\n00:00:00,500 --> 00:00:03,000\r\nearlier and overlapping\r\n\r\n"
            "3\r\n00:00:04,000 --> 00:00:05,000\r\n\r\n");
}

// ---- WebVTT -------------------------------------------------------------------------------

TEST(VttWriter, StoredLines) {
  // The header and its blank line are written even without cues, whereas write_srt returns an
  // empty string.
  EXPECT_EQ(write_vtt({}, false), "WEBVTT\n\n");
  EXPECT_EQ(write_vtt({}, true), "WEBVTT\n\n");
  std::vector<Cue> cues = {
      cue(1.0, 2.52, {"ሰላም ዓለም", "<i>as stored</i> & more"}),
      cue(3.0, 4.0, {}),
  };
  // A cue without lines gets an empty text line and then the blank line that ends it, so three
  // line breaks follow its end time. SRT writes only the blank line there.
  const std::string expected =
      "WEBVTT\n\n"
      "00:00:01.000 --> 00:00:02.520\nሰላም ዓለም\n<i>as stored</i> & more\n\n"
      "00:00:03.000 --> 00:00:04.000\n\n\n";
  EXPECT_EQ(write_vtt(cues, false), expected);
  // A cue without words keeps its stored lines also with word timing.
  EXPECT_EQ(write_vtt(cues, true), expected);
}

// With word timing, a stored line only decides how many words go on it: one for each piece between
// single spaces. "x  y" splits into "x", "" and "y" and so takes three words. The first word of
// the cue has no tag; the others, also at the start of a later line, get the later of their own
// start and the cue's start. If one of the two is NaN, the other is used.
TEST(VttWriter, WordTimingTags) {
  struct Case {
    const char* what;
    Cue cue;
    const char* text;  // what follows the time line
  };
  const Case cases[] = {
      {"two lines of two words",
       cue(1.0, 3.0, {"a b", "c d"},
           {word("a", 1.0, 1.3), word("b", 1.4, 2.0), word("c", 2.1, 2.5), word("d", 2.6, 2.9)}),
       "a <00:00:01.400>b\n<00:00:02.100>c <00:00:02.600>d\n\n"},
      {"texts come from the words, not from the line",
       cue(1.0, 2.0, {"x y"}, {word("ሰላም", 1.0, 1.5), word("ዓለም", 1.5, 2.0)}),
       "ሰላም <00:00:01.500>ዓለም\n\n"},
      {"a word before the cue is tagged with the cue's start",
       cue(2.0, 3.0, {"a b"}, {word("a", 1.0, 1.5), word("b", 1.5, 2.5)}),
       "a <00:00:02.000>b\n\n"},
      {"a word start that is not a number takes the cue's start",
       cue(2.0, 3.0, {"a b"}, {word("a", 2.0, 2.2), word("b", kNaN, 2.5)}),
       "a <00:00:02.000>b\n\n"},
      {"a cue start that is not a number takes the word's start",
       cue(kNaN, 3.0, {"a b"}, {word("a", 2.0, 2.2), word("b", 2.25, 2.5)}),
       "a <00:00:02.250>b\n\n"},
      {"words but no lines", cue(0.0, 1.0, {}, {word("a", 0.0, 1.0)}), "\n\n"},
      {"surplus words are not written",
       cue(0.0, 2.0, {"a"}, {word("a", 0.0, 0.5), word("b", 0.5, 1.0), word("c", 1.0, 2.0)}),
       "a\n\n"},
      {"an empty stored line takes one word",
       cue(0.0, 2.0, {"", "x"}, {word("a", 0.0, 0.5), word("b", 0.5, 1.0)}),
       "a\n<00:00:00.500>b\n\n"},
      {"a double space takes one word more than it shows",
       cue(0.0, 2.0, {"x  y", "z"},
           {word("a", 0.0, 0.5), word("b", 0.5, 1.0), word("c", 1.0, 1.5), word("d", 1.5, 2.0)}),
       "a <00:00:00.500>b <00:00:01.000>c\n<00:00:01.500>d\n\n"},
      // The line that runs out of words gets the rest; later lines have no
      // words, and empty lines are left out so they cannot end the cue early.
      {"more pieces than words",
       cue(0.0, 2.0, {"x y z", "w", "v"}, {word("a", 0.0, 0.5), word("b", 0.5, 1.0)}),
       "a <00:00:00.500>b\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = write_vtt({c.cue}, true);
    std::string header = "WEBVTT\n\n";
    ASSERT_EQ(out.compare(0, header.size(), header), 0) << out;
    // The first line break after the header ends the time line, so the text starts one past it. If
    // there were none, npos + 1 would wrap to 0 and the comparison would show the whole output.
    std::size_t text = out.find('\n', header.size()) + 1;
    EXPECT_EQ(out.substr(text), c.text);
  }
}

// ---- mended text: breaks, blank lines, NUL, "-->" --------------------------------------------

// What each writer puts after the time line, given the text lines that a
// reader must get back (none: the layout of a cue without lines).
std::string srt_of(const std::vector<std::string>& lines) {
  // The number and times are fixed, so the result fits only a single cue running from 1.0 to 2.0.
  std::string s = "1\r\n00:00:01,000 --> 00:00:02,000\r\n";
  for (const auto& l : lines) s += l + "\r\n";
  return s + "\r\n";
}
std::string vtt_of(const std::vector<std::string>& lines) {
  std::string s = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n";
  for (const auto& l : lines) s += l + "\n";
  // With no lines, WebVTT needs the extra break of the empty text line, while srt_of adds the same
  // ending in both cases.
  return s + (lines.empty() ? "\n\n" : "\n");
}

// A blank line ends a cue in both formats, so stored text is cut at LF, CRLF and lone CR, and
// pieces holding only white space are dropped. Bytes that are not valid UTF-8 and NUL become
// U+FFFD, which counts as text and keeps its line.
TEST(SrtVttWriter, StoredLinesThatWouldBreakTheCue) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    // Rows with NUL need the s suffix: a plain literal would convert to a string that stops at the
    // first NUL, and "a\0b" would be stored as "a".
    std::vector<std::string> lines;
    std::vector<std::string> srt;
    // Differs from the srt list only in rows with "-->". WebVTT does not allow that sequence in
    // cue text, so each one gets its ">" escaped, while any other ">" stays.
    std::vector<std::string> vtt;
  };
  // A line counts as a timing line for SRT only if it starts with a time, after blanks at most,
  // and another time follows the arrow. "1.5 --> 2.5" has no colon and "soon" is no time, so both
  // lines stay. Text after the second time does not matter. The truncated sequence \xE1\x88 gives
  // one U+FFFD, not one for each byte.
  const Case cases[] = {
      {"LF", {"a\nb"}, {"a", "b"}, {"a", "b"}},
      {"CRLF", {"a\r\nb"}, {"a", "b"}, {"a", "b"}},
      {"lone CR", {"a\rb"}, {"a", "b"}, {"a", "b"}},
      {"empty line inside the text", {"a\n\nb", "c\r\n\r\nd"}, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {"leading empty line", {"", "x"}, {"x"}, {"x"}},
      {"white space only between lines", {"x", " \t", "y"}, {"x", "y"}, {"x", "y"}},
      {"no-break space only", {"x", "\u00A0"}, {"x"}, {"x"}},
      {"trailing empty line", {"x", ""}, {"x"}, {"x"}},
      {"trailing line break", {"x\n"}, {"x"}, {"x"}},
      {"no text at all keeps the layout of an empty cue", {"", " ", "\n"}, {}, {}},
      {"NUL", {"a\0b"s}, {"a\uFFFDb"}, {"a\uFFFDb"}},
      {"NUL alone is text", {"\0"s}, {"\uFFFD"}, {"\uFFFD"}},
      {"invalid UTF-8", {"a\xFF b\xE1\x88", "\xE1\x88\n"}, {"a\uFFFD b\uFFFD", "\uFFFD"},
       {"a\uFFFD b\uFFFD", "\uFFFD"}},
      {"a written U+FFFD stays", {"\uFFFD"}, {"\uFFFD"}, {"\uFFFD"}},
      {"arrow", {"a --> b"}, {"a --> b"}, {"a --&gt; b"}},
      {"arrows in a row", {"--->-->"}, {"--->-->"}, {"---&gt;--&gt;"}},
      {"arrow split by a line break", {"a --\n> b"}, {"a --", "> b"}, {"a --", "> b"}},
      {"markup stays as stored", {"<i>it</i> & <b>x</b> a&gt;b -> >"}, {"<i>it</i> & <b>x</b> a&gt;b -> >"},
       {"<i>it</i> & <b>x</b> a&gt;b -> >"}},
      {"surrounding blanks of a text line stay", {"  x  "}, {"  x  "}, {"  x  "}},
      // A text line that SRT readers would take for a timing line gets a word
      // joiner in its arrow; other arrows stay as stored.
      {"timing line", {"00:01:00,000 --> 00:01:05,000"}, {"00:01:00,000 --\u2060> 00:01:05,000"},
       {"00:01:00,000 --&gt; 00:01:05,000"}},
      {"timing line after a number line", {"7", "00:01:00,000 --> 00:01:05,000"},
       {"7", "00:01:00,000 --\u2060> 00:01:05,000"}, {"7", "00:01:00,000 --&gt; 00:01:05,000"}},
      {"timing line inside a text", {"a\n00:01:00,000 --> 00:01:05,000"},
       {"a", "00:01:00,000 --\u2060> 00:01:05,000"}, {"a", "00:01:00,000 --&gt; 00:01:05,000"}},
      {"short hours, '.', no blanks, position text", {"0:1:0.5-->0:1:5.5 X1:10 X2:20 Y1:5 Y2:9"},
       {"0:1:0.5--\u2060>0:1:5.5 X1:10 X2:20 Y1:5 Y2:9"}, {"0:1:0.5--&gt;0:1:5.5 X1:10 X2:20 Y1:5 Y2:9"}},
      {"blanks before the numbers and around the arrow, signs", {" \t00: 01:+00 ,000 \u00A0-->  -0:1:5,0"},
       {" \t00: 01:+00 ,000 \u00A0--\u2060>  -0:1:5,0"}, {" \t00: 01:+00 ,000 \u00A0--&gt;  -0:1:5,0"}},
      {"no milliseconds", {"00:00:01 --> 00:00:02"}, {"00:00:01 --\u2060> 00:00:02"}, {"00:00:01 --&gt; 00:00:02"}},
      {"minutes, seconds and milliseconds", {"01:00.000 --> 01:05.000"}, {"01:00.000 --\u2060> 01:05.000"},
       {"01:00.000 --&gt; 01:05.000"}},
      {"only the arrow after the start time", {"0:0:1,0 --> 0:0:2,0 --> 0:0:3,0"},
       {"0:0:1,0 --\u2060> 0:0:2,0 --> 0:0:3,0"}, {"0:0:1,0 --&gt; 0:0:2,0 --&gt; 0:0:3,0"}},
      {"text before the start time", {"at 00:00:01,000 --> 00:00:02,000"}, {"at 00:00:01,000 --> 00:00:02,000"},
       {"at 00:00:01,000 --&gt; 00:00:02,000"}},
      {"numbers that are not times", {"1 --> 2", "1.5 --> 2.5", "00:00:01,000 --> soon", "1:2:3 -> 4:5:6"},
       {"1 --> 2", "1.5 --> 2.5", "00:00:01,000 --> soon", "1:2:3 -> 4:5:6"},
       {"1 --&gt; 2", "1.5 --&gt; 2.5", "00:00:01,000 --&gt; soon", "1:2:3 -> 4:5:6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These times must match the ones written into srt_of and vtt_of.
    Cue stored = cue(1.0, 2.0, c.lines);
    EXPECT_EQ(write_srt({stored}), srt_of(c.srt));
    EXPECT_EQ(write_vtt({stored}, false), vtt_of(c.vtt));
    // Word timing without words writes the stored lines too.
    EXPECT_EQ(write_vtt({stored}, true), vtt_of(c.vtt));
  }
}

// Word texts get the same mending as stored lines, but the timing tags written between them must
// survive it with their own ">" intact.
TEST(VttWriter, WordTextsThatWouldBreakTheCue) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    // Only the number of pieces matters here. Each row has as many words as pieces, so no word is
    // lost as surplus.
    std::vector<std::string> lines;
    std::vector<std::string> words;  // word i starts at 1.0 + i / 10 s
    std::vector<std::string> vtt;
  };
  // A tag alone is not text. In the row with the empty second word, that line would hold nothing
  // but a tag for 1.1 s, so it is dropped and "c" follows with 1.2 s. The overlong pair \xC0\xAF
  // gives two U+FFFD, since neither byte can begin or continue a valid sequence there.
  const Case cases[] = {
      {"line break inside a word", {"x y"}, {"a\nb", "c"}, {"a", "b <00:00:01.100>c"}},
      {"empty first word", {"x y"}, {"", "b"}, {" <00:00:01.100>b"}},
      {"empty word alone on the second line", {"x", "y", "z"}, {"a", "", "c"}, {"a", "<00:00:01.200>c"}},
      {"a word that is only a line break", {"x", "y"}, {"a", "\r\n"}, {"a"}},
      {"only blank words keep the layout of an empty cue", {"x y"}, {" ", "\t"}, {}},
      {"arrow in a word", {"x y"}, {"-->", "b"}, {"--&gt; <00:00:01.100>b"}},
      {"NUL in a word", {"x y"}, {"\0"s, "b"}, {"\uFFFD <00:00:01.100>b"}},
      {"invalid UTF-8 in a word", {"x y"}, {"\xC0\xAF", "b"}, {"\uFFFD\uFFFD <00:00:01.100>b"}},
      {"markup in words stays", {"x y"}, {"<i>a</i>", "R&D"}, {"<i>a</i> <00:00:01.100>R&D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cue stored = cue(1.0, 2.0, c.lines);
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      // All words end at 2.0 because the tags show starts only.
      stored.words.push_back(word(c.words[i], 1.0 + static_cast<double>(i) / 10.0, 2.0));
    }
    EXPECT_EQ(write_vtt({stored}, true), vtt_of(c.vtt));
  }
}

// ---- JSON caption format -------------------------------------------------------------------

TEST(CaptionJsonWriter, Layout) {
  // An empty list stays on one line as [], and no line break follows the closing brace.
  EXPECT_EQ(write_json({}),
            "{\n"
            "  \"format\": \"orvek-captions\",\n"
            "  \"version\": 1,\n"
            "  \"cues\": []\n"
            "}");

  // Unlike SRT and WebVTT, JSON keeps a stored line whole and escapes its line break. The infinite
  // end turns into null because JSON has no such number, while a missing speaker leaves its key
  // out altogether.
  std::vector<Cue> cues = {
      cue(1.0, 2.52, {"ሰላም ዓለም", "line \"two\""}, {word("ሰላም", 1.0, 1.3, 0)}, 0),
      cue(3.0, kInf, {"a\\b\nc/d\x1f\t"}, {}),
  };
  EXPECT_EQ(write_json(cues),
            "{\n"
            "  \"format\": \"orvek-captions\",\n"
            "  \"version\": 1,\n"
            "  \"cues\": [\n"
            "    {\n"
            "      \"start\": 1.0,\n"
            "      \"end\": 2.52,\n"
            "      \"lines\": [\n"
            "        \"ሰላም ዓለም\",\n"
            "        \"line \\\"two\\\"\"\n"
            "      ],\n"
            "      \"words\": [\n"
            "        {\n"
            "          \"text\": \"ሰላም\",\n"
            "          \"start\": 1.0,\n"
            "          \"end\": 1.3,\n"
            "          \"speaker\": 0\n"
            "        }\n"
            "      ],\n"
            "      \"speaker\": 0\n"
            "    },\n"
            "    {\n"
            "      \"start\": 3.0,\n"
            "      \"end\": null,\n"
            "      \"lines\": [\n"
            "        \"a\\\\b\\nc/d\\u001f\\t\"\n"
            "      ],\n"
            "      \"words\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Empty lines, blanks around a word, a tab and missing speakers must all survive the round trip.
// The times are finite on purpose: an infinite one is written as null, so its value could not come
// back.
TEST(CaptionJsonWriter, ReadsBackAsTheSameCues) {
  std::vector<Cue> cues = {
      cue(0.001, 7.25, {"ሰላም", "", "tab\there"}, {word(" a ", 0.001, 0.5, 3), word("b", 0.5, 7.0)}, 3),
      cue(100000.5, 100001.0, {}, {}, std::nullopt),
  };
  auto doc = json::parse(write_json(cues));
  // ASSERT leaves the test on failure, which keeps the lines below from dereferencing a document
  // that did not parse or a key that was not found.
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  ASSERT_NE(doc->find("cues"), nullptr);
  auto back = json::read<std::vector<Cue>>(*doc->find("cues"));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, cues);
}

// ---- transcript ------------------------------------------------------------------------------

std::string name_of(std::uint32_t s) { return "Speaker " + std::to_string(s + 1); }

// Lines and cues of one paragraph are joined by single spaces, and the header shows the start of
// the paragraph's first cue. The second cue follows 0.5 s after the first with the same speaker
// and continues it; the third changes speaker.
TEST(TranscriptWriter, Paragraphs) {
  // Without cues the transcript is still one line break, not an empty string.
  EXPECT_EQ(write_transcript({}, name_of), "\n");
  std::vector<Cue> cues = {
      cue(0.0, 1.5, {"first", "line"}, {}, 0),
      cue(2.0, 3.0, {"second"}, {}, 0),
      cue(6.0, 7.0, {"ሰላም ዓለም"}, {}, 1),
  };
  EXPECT_EQ(write_transcript(cues, name_of),
            "Speaker 1 · 00:00:00\nfirst line second\n\nSpeaker 2 · 00:00:06\nሰላም ዓለም\n");
}

// A new paragraph starts when the speaker changes, also to or from none, or when the gap from the
// end of a to the start of b is over 2.0 s once rounded to milliseconds. An overlap gives a
// negative gap and continues. A NaN gap must start a new paragraph, so a plain "gap > 2.0" test
// would not do, being false for NaN.
TEST(TranscriptWriter, WhenANewParagraphStarts) {
  struct Case {
    const char* what;
    Cue a;
    Cue b;
    const char* text;
  };
  const Case cases[] = {
      {"2.0 s apart continues", cue(0.0, 1.0, {"a"}, {}, 0), cue(3.0, 4.0, {"b"}, {}, 0),
       "S0 · 00:00:00\na b\n"},
      // 4.001 - 2.001 is an ulp above 2.0 in doubles.
      {"2.0 s apart on whole milliseconds continues", cue(1.0, 2.001, {"a"}, {}, 0),
       cue(4.001, 5.0, {"b"}, {}, 0), "S0 · 00:00:01\na b\n"},
      {"2.001 s apart starts a new one", cue(0.0, 1.0, {"a"}, {}, 0), cue(3.001, 4.0, {"b"}, {}, 0),
       "S0 · 00:00:00\na\n\nS0 · 00:00:03\nb\n"},
      {"overlap continues", cue(0.0, 5.0, {"a"}), cue(1.0, 2.0, {"b"}), "[00:00:00]\na b\n"},
      {"speaker to none", cue(0.0, 1.0, {"a"}, {}, 0), cue(1.0, 2.0, {"b"}),
       "S0 · 00:00:00\na\n\n[00:00:01]\nb\n"},
      {"another speaker", cue(0.0, 1.0, {"a"}, {}, 0), cue(1.5, 2.0, {"b"}, {}, 1),
       "S0 · 00:00:00\na\n\nS1 · 00:00:02\nb\n"},
      {"a gap that is not a number", cue(0.0, kNaN, {"a"}), cue(1.0, 2.0, {"b"}),
       "[00:00:00]\na\n\n[00:00:01]\nb\n"},
      {"a cue without lines adds an empty text", cue(0.0, 1.0, {}), cue(1.0, 2.0, {"b"}), "[00:00:00]\n b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write_transcript({c.a, c.b}, [](std::uint32_t s) { return "S" + std::to_string(s); }),
              c.text);
  }
}

// The name function is called once for each paragraph that has a speaker. Cues a and b share one
// call for 2, c asks for 0, d has no speaker and asks nothing, and e asks for 2 again, so an
// earlier answer is not reused.
TEST(TranscriptWriter, AsksForEachHeaderInCueOrder) {
  std::vector<std::uint32_t> asked;
  std::vector<Cue> cues = {
      cue(0.0, 1.0, {"a"}, {}, 2), cue(1.0, 2.0, {"b"}, {}, 2), cue(2.0, 3.0, {"c"}, {}, 0),
      cue(3.0, 4.0, {"d"}),        cue(4.0, 5.0, {"e"}, {}, 2),
  };
  std::string out = write_transcript(cues, [&](std::uint32_t s) {
    asked.push_back(s);
    // Quotes and angle brackets must reach the header unchanged, as a transcript is plain text.
    return std::string("<name \"with\" marks>");
  });
  EXPECT_THAT(asked, ::testing::ElementsAre(2u, 0u, 2u));
  EXPECT_EQ(out,
            "<name \"with\" marks> · 00:00:00\na b\n\n<name \"with\" marks> · 00:00:02\nc\n\n"
            "[00:00:03]\nd\n\n<name \"with\" marks> · 00:00:04\ne\n");
}

TEST(TranscriptWriter, InvalidUtf8IsReplaced) {
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
  // "b" is one. The cut-off \xE1 ends its line and must become a single U+FFFD without swallowing
  // what comes next.
  std::vector<Cue> cues = {cue(0.0, 1.0, {"a\xFF" "b", "ሰ\xE1"}, {}, 0)};
  // The name returned by the callback is mended like the cue text; \xEF\xBF\xBD is U+FFFD in
  // UTF-8.
  EXPECT_EQ(write_transcript(cues, [](std::uint32_t) { return std::string("n\xC0"); }),
            "n\xEF\xBF\xBD · 00:00:00\na\xEF\xBF\xBD" "b ሰ\xEF\xBF\xBD\n");
}

}  // namespace
}  // namespace writers_test_cases
}  // namespace orvek
