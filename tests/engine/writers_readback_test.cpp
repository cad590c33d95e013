// Written caption files read back by other readers: small readers that follow
// the SRT block rule, ffmpeg's SRT line scan and the WebVTT parsing rules, the ffmpeg tool (its SRT,
// WebVTT and ASS readers) and libass through ffmpeg's subtitles filter. Also a
// seeded random sweep over any bytes and times that checks every file keeps
// its structure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "engine/writers.h"
#include "tests/engine/writers_oracle.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace writers_readback_test_cases {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Feeds cue lists to the caption writers and compares what readers make of the files with what a
// viewer should see. The list from tricky_cues() goes through the in-memory readers and through
// ffmpeg, and the visible-text helpers take off markup and escapes before the comparison.
// Hand-made damaged files then show that those readers do notice lost or invented cues. One test
// draws a frame and counts its pixels, and a seeded sweep checks cue counts, times and line
// structure instead of texts. Tests or parts of tests that need ffmpeg are skipped when the
// command is not found.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using namespace writer_readers;

// ---- what a viewer sees -------------------------------------------------------------------------

// U+2060 WORD JOINER is invisible; the SRT writer puts one into the arrow of a
// text line that reads as a timing line.
std::string without_word_joiners(std::string s) { return replace_all(std::move(s), "\u2060", ""); }

// A tag goes together with its brackets, while an opening bracket with no closing one after it
// stays as text.
std::string srt_visible(std::string_view raw) { return without_word_joiners(strip_between(raw, '<', '>')); }
std::string vtt_visible(std::string_view raw) {
  // The order matters. Tags are stripped while escaped brackets are still entities, so text in
  // brackets is not taken for a tag, and the ampersand is decoded last: "&amp;lt;" ends as the
  // text "&lt;" and not as a bracket.
  return replace_all(replace_all(replace_all(strip_between(raw, '<', '>'), "&lt;", "<"), "&gt;", ">"),
                     "&amp;", "&");
}
// Override blocks vanish with their braces, and the two characters \N become one line feed, so the
// result can be compared line by line.
std::string ass_visible(std::string_view raw) { return replace_all(strip_between(raw, '{', '}'), "\\N", "\n"); }

// ffmpeg trims lines and drops empty ones.
std::string trimmed_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (const std::string& l : split_lines(text)) {
    std::string_view t = trim_white_space(l);
    if (!t.empty()) kept.emplace_back(t);
  }
  return join(kept, 0);
}

// ---- ffmpeg -------------------------------------------------------------------------------------

bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// Returns what the shell command wrote to standard output. A pipe that can't be opened, a process
// that did not exit normally and a nonzero exit code all give nullopt; success without output
// gives an empty string.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  // Output is collected by byte count and not as a C string, because a raw video frame is full of
  // zero bytes.
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  // pclose() hands back a wait status, not the exit code, so it has to be taken apart with the
  // wait macros.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

fs::path put(const testing::TempDir& dir, const std::string& name, const std::string& content) {
  fs::path p = dir / name;
  testing::write_bytes(p, content);
  return p;
}

// ffmpeg's own SRT output: a cue starts at the next number in turn followed by
// a timing line (ffmpeg writes blank lines inside texts that hold them, and
// text lines that are timing lines as they are), and shows as it would.
std::vector<ReadCue> read_ffmpeg_srt(std::string_view text) {
  std::vector<std::string> lines = split_lines(text);
  std::vector<ReadCue> cues;
  std::vector<std::string> body;
  auto flush = [&] {
    // Lines before the first cue have no cue to belong to and are dropped; the body is cleared in
    // both cases.
    if (!cues.empty()) cues.back().text = without_word_joiners(trimmed_lines(join(body, 0)));
    body.clear();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The number has to be the next in turn. With one cue read, a text line "99" before a timing
    // line is not 2 and stays text. The bound on i + 1 comes first, since the last line has no
    // line after it.
    auto timing = i + 1 < lines.size() && digits_value(lines[i]) == cues.size() + 1
                      ? srt_timing(lines[i + 1], ',')
                      : std::nullopt;
    if (timing) {
      flush();
      cues.push_back({timing->first, timing->second, {}});
      // The timing line is used up here together with its number line, so it can't land in the
      // body.
      ++i;
    } else {
      body.push_back(lines[i]);
    }
  }
  // No further timing line follows the last cue, so its text is stored here.
  flush();
  return cues;
}

std::optional<std::vector<ReadCue>> ffmpeg_read(const fs::path& file) {
  // Whatever the input format, ffmpeg turns it into plain text cues and writes SRT to standard
  // output, so one reader serves SRT, WebVTT and ASS. The path stands in single quotes and must
  // not contain one itself.
  auto out = run("ffmpeg -nostdin -v error -i '" + file.string() + "' -c:s text -f srt - 2>&1");
  if (!out) return std::nullopt;
  return read_ffmpeg_srt(*out);
}

// ffmpeg sorts cues, drops exact duplicates and cues without text.
std::vector<ReadCue> as_ffmpeg_lists(std::vector<ReadCue> cues) {
  std::erase_if(cues, [](const ReadCue& c) { return c.text.empty(); });
  // Sorting has to come before unique(), which only removes equal neighbours.
  std::sort(cues.begin(), cues.end());
  cues.erase(std::unique(cues.begin(), cues.end()), cues.end());
  return cues;
}

// ---- tricky cue lists ----------------------------------------------------------------------------

struct Tricky {
  Cue cue;
  std::string shown;      // SRT and WebVTT, as a viewer reads it
  std::string ass_shown;  // ASS keeps "<i>" as text
};

Word w(std::string text, double start, double end) { return Word{std::move(text), start, end, {}}; }

// Each cue's words are the pieces of its lines, so that every path shows the
// same text.
std::vector<Tricky> tricky_cues() {
  // The list is out of time order on purpose of the comparison: the first cue starts at 360001 s,
  // which is 100 hours and 1 s and needs three hour digits, and the next at 0.5 s. The two equal
  // cues at 4 s and the cue without lines at 10 s must survive the in-memory readers, while ffmpeg
  // drops one of the pair and the empty one.
  return {
      {Cue{360001.0, 360003.5, {"ሰላም ዓለም", "line two"},
           {w("ሰላም", 360001.0, 360001.4), w("ዓለም", 360001.5, 360001.9), w("line", 360002.0, 360002.4),
            w("two", 360002.5, 360003.0)},
           1},
       "ሰላም ዓለም\nline two", "ሰላም ዓለም\nline two"},
      {Cue{0.5, 3.0, {"earlier <i>it</i> & R&D"},
           {w("earlier", 0.5, 1.0), w("<i>it</i>", 1.0, 1.5), w("&", 1.5, 2.0), w("R&D", 2.0, 2.5)},
           0},
       "earlier it & R&D", "earlier <i>it</i> & R&D"},
      {Cue{1.0, 2.0, {"a\nb", "", "c\r\nd"}, {w("a\nb", 1.0, 1.3), w("", 1.3, 1.6), w("c\r\nd", 1.6, 2.0)}, 0},
       "a\nb\nc\nd", "a\nb\nc\nd"},
      {Cue{4.0, 5.0, {"x --> y"}, {w("x", 4.0, 4.3), w("-->", 4.3, 4.6), w("y", 4.6, 5.0)}, {}},
       "x --> y", "x --> y"},
      {Cue{4.0, 5.0, {"x --> y"}, {w("x", 4.0, 4.3), w("-->", 4.3, 4.6), w("y", 4.6, 5.0)}, {}},
       "x --> y", "x --> y"},
      {Cue{6.0, 7.0, {"nul\0here"s}, {w("nul\0here"s, 6.0, 7.0)}, {}}, "nul\uFFFDhere", "nul\uFFFDhere"},
      {Cue{6.5, 7.5, {"bad\xFF" "byte"}, {w("bad\xFF" "byte", 6.5, 7.5)}, {}}, "bad\uFFFDbyte", "bad\uFFFDbyte"},
      {Cue{8.0, 9.0, {"", "middle", " "}, {w("", 8.0, 8.2), w("middle", 8.2, 8.6), w("", 8.6, 8.8), w(" ", 8.8, 9.0)},
           {}},
       "middle", "middle"},
      {Cue{10.0, 11.0, {}, {}, {}}, "", ""},
      {Cue{12.0625, 13.0, {"ሰላም\r", "\rዓለም"}, {}, 2}, "ሰላም\nዓለም", "ሰላም\nዓለም"},
      {Cue{14.0, 15.0, {"1 --> 2"}, {w("1", 14.0, 14.3), w("-->", 14.3, 14.6), w("2", 14.6, 15.0)}, {}},
       "1 --> 2", "1 --> 2"},
      // Text lines that are timing lines, alone and after a number line.
      {Cue{16.0, 17.0, {"00:01:00,000 --> 00:01:05,000", "after"},
           {w("00:01:00,000", 16.0, 16.2), w("-->", 16.2, 16.4), w("00:01:05,000", 16.4, 16.6),
            w("after", 16.6, 17.0)},
           {}},
       "00:01:00,000 --> 00:01:05,000\nafter", "00:01:00,000 --> 00:01:05,000\nafter"},
      {Cue{18.0, 19.0, {"before", "99", "\t0:01:00.000-->0:01:05.000 X1:1 X2:2 Y1:3 Y2:4", "after"},
           {w("before", 18.0, 18.1), w("99", 18.1, 18.2), w("\t0:01:00.000-->0:01:05.000", 18.2, 18.3),
            w("X1:1", 18.3, 18.4), w("X2:2", 18.4, 18.5), w("Y1:3", 18.5, 18.6), w("Y2:4", 18.6, 18.7),
            w("after", 18.7, 19.0)},
           {}},
       "before\n99\n\t0:01:00.000-->0:01:05.000 X1:1 X2:2 Y1:3 Y2:4\nafter",
       "before\n99\n0:01:00.000-->0:01:05.000 X1:1 X2:2 Y1:3 Y2:4\nafter"},  // ASS lines are read trimmed
  };
}

// llround() takes halves away from zero: 12.0625 s is 12062.5 ms and becomes 12063.
std::uint64_t ms_of(double t) { return static_cast<std::uint64_t>(std::llround(t * 1000.0)); }
// ASS times have only two decimals. 12.0625 s is 1206.25 hundredths, which rounds to 1206 and
// gives 12060 ms, so ASS needs an expected list of its own.
std::uint64_t cs_ms_of(double t) { return static_cast<std::uint64_t>(std::llround(t * 100.0)) * 10; }

TEST(WriterReadback, OwnReadersGetEveryCueBack) {
  const std::vector<Tricky> tricky = tricky_cues();
  std::vector<Cue> cues;
  std::vector<ReadCue> expected, expected_ass;
  for (const Tricky& t : tricky) {
    cues.push_back(t.cue);
    expected.push_back({ms_of(t.cue.start), ms_of(t.cue.end), t.shown});
    expected_ass.push_back({cs_ms_of(t.cue.start), cs_ms_of(t.cue.end), t.ass_shown});
  }

  const std::string srt_text = write_srt(cues);
  SrtRead srt = read_srt(srt_text);
  EXPECT_THAT(srt.errors, ::testing::IsEmpty());
  std::vector<ReadCue> srt_seen;
  for (const ReadCue& c : srt.cues) srt_seen.push_back({c.start_ms, c.end_ms, srt_visible(c.text)});
  EXPECT_EQ(srt_seen, expected);
  std::vector<ReadCue> srt_scanned;
  // This reader ignores blank lines and starts a cue at each line that scans as a timing line. It
  // therefore finds invented cues that the block reader accepts as ordinary text.
  for (const ReadCue& c : read_srt_by_timing_lines(srt_text)) {
    srt_scanned.push_back({c.start_ms, c.end_ms, srt_visible(c.text)});
  }
  EXPECT_EQ(srt_scanned, expected);

  // With word timing the text carries time tags, which vtt_visible() strips, so both variants are
  // held to the same expected list.
  for (bool word_timing : {false, true}) {
    SCOPED_TRACE(word_timing ? "WebVTT with word timing" : "WebVTT");
    VttRead vtt = read_vtt(write_vtt(cues, word_timing));
    EXPECT_TRUE(vtt.header);
    EXPECT_THAT(vtt.dropped, ::testing::IsEmpty());
    std::vector<ReadCue> seen;
    for (const ReadCue& c : vtt.cues) seen.push_back({c.start_ms, c.end_ms, vtt_visible(c.text)});
    EXPECT_EQ(seen, expected);
  }

  for (HighlightMode mode : {HighlightMode::Off, HighlightMode::Word, HighlightMode::Karaoke}) {
    Style style = default_style();
    style.highlight = mode;
    AssRead ass = read_ass(write_ass(cues, style, AssRenderOptions{}));
    EXPECT_THAT(ass.errors, ::testing::IsEmpty());
    EXPECT_EQ(ass.style_lines, 1u);
    std::vector<ReadCue> seen;
    for (const ReadCue& c : ass.cues) seen.push_back({c.start_ms, c.end_ms, trimmed_lines(ass_visible(c.text))});
    // The expected list has one entry per cue in each mode, so highlighting the spoken word must
    // work by tags inside one event and not by extra events.
    EXPECT_EQ(seen, expected_ass);
  }
}

// A text line that is a WebVTT timing line: a WebVTT parser would start a new
// cue there.
TEST(WriterReadback, WebVttTextThatLooksLikeATimingLine) {
  // The first cue has the timing line among its lines. The second has it only in its words, under
  // the plain line "x", so it reaches the writer's word path alone.
  std::vector<Cue> cues = {
      Cue{1.0, 2.0, {"00:00:05.000 --> 00:00:06.000", "after"}, {}, {}},
      Cue{3.0, 4.0, {"x"}, {w("00:00:05.000", 3.0, 3.2), w("-->", 3.2, 3.4), w("00:00:06.000", 3.4, 4.0)}, {}},
  };
  for (bool word_timing : {false, true}) {
    VttRead vtt = read_vtt(write_vtt(cues, word_timing));
    EXPECT_THAT(vtt.dropped, ::testing::IsEmpty());
    ASSERT_EQ(vtt.cues.size(), 2u);
    // Only the first cue's text is compared, as the second one's lines and words hold different
    // texts.
    EXPECT_EQ(vtt_visible(vtt.cues[0].text), "00:00:05.000 --> 00:00:06.000\nafter");
  }
}

TEST(WriterReadback, FfmpegReadsSrtWebVttAndAss) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  testing::TempDir dir;
  const std::vector<Tricky> tricky = tricky_cues();
  std::vector<Cue> cues;
  std::vector<ReadCue> expected, expected_ass;
  for (const Tricky& t : tricky) {
    cues.push_back(t.cue);
    // The expected text is trimmed in the same way as read_ffmpeg_srt() trims what it reads.
    expected.push_back({ms_of(t.cue.start), ms_of(t.cue.end), trimmed_lines(t.shown)});
    expected_ass.push_back({cs_ms_of(t.cue.start), cs_ms_of(t.cue.end), trimmed_lines(t.ass_shown)});
  }
  // The 13 cues become 11 here: the empty one at 10 s and one of the equal pair at 4 s go.
  expected = as_ffmpeg_lists(expected);
  expected_ass = as_ffmpeg_lists(expected_ass);

  auto srt = ffmpeg_read(put(dir, "c.srt", write_srt(cues)));
  // A failed ffmpeg run has to stop the test here, because the next line reads through the
  // optional.
  ASSERT_TRUE(srt.has_value());
  EXPECT_EQ(as_ffmpeg_lists(*srt), expected);

  for (bool word_timing : {false, true}) {
    SCOPED_TRACE(word_timing ? "WebVTT with word timing" : "WebVTT");
    auto vtt = ffmpeg_read(put(dir, "c.vtt", write_vtt(cues, word_timing)));
    ASSERT_TRUE(vtt.has_value());
    EXPECT_EQ(as_ffmpeg_lists(*vtt), expected);
  }

  for (HighlightMode mode : {HighlightMode::Off, HighlightMode::Word, HighlightMode::Karaoke}) {
    Style style = default_style();
    style.highlight = mode;
    // A font name that would inject a Dialogue line without the cleaning.
    style.font = "Noto Sans Ethiopic\nDialogue: 0,0:00:00.00,0:00:09.00,Orvek,,0,0,0,,injected";
    AssRenderOptions options;
    // A raw line feed in this name would end the line the name is written into, and the braces
    // would open an override block.
    options.fallback_family = "Noto Sans\n{\\b1}";
    options.fallback_latin = true;
    auto ass = ffmpeg_read(put(dir, "c.ass", write_ass(cues, style, options)));
    ASSERT_TRUE(ass.has_value());
    // A Dialogue line let in by the font name would show up as one more cue, from 0 to 9 s.
    EXPECT_EQ(as_ffmpeg_lists(*ass), expected_ass);
  }
}

// The same cues with their texts put in unchanged, as a writer without the
// mends would: the readers lose or invent cues, so the checks above can fail.
TEST(WriterReadback, ReadersCatchUnmendedTexts) {
  // Each damaged file ends with this intact cue, or its WebVTT twin, so a reader can be seen to
  // lose the damaged cue, the good one after it, or both.
  const std::string srt_tail = "2\r\n00:00:03,000 --> 00:00:04,000\r\nlast\r\n\r\n";
  const std::string vtt_tail = "00:00:03.000 --> 00:00:04.000\nlast\n\n";
  // The blank line ends the first block after "a". Then "b" is a block of one line and an error,
  // and since it is counted too, the block numbered 2 arrives when 3 is expected and is an error
  // as well.
  const std::string srt_empty_line = "1\r\n00:00:01,000 --> 00:00:02,000\r\na\n\nb\r\n\r\n" + srt_tail;
  EXPECT_THAT(read_srt(srt_empty_line).errors, ::testing::Not(::testing::IsEmpty()));
  const std::string vtt_empty_line = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\na\n\nb\n\n" + vtt_tail;
  EXPECT_THAT(read_vtt(vtt_empty_line).dropped, ::testing::ElementsAre("b"));
  // The second line with an arrow ends the cue and opens a block of its own. "x" is no timestamp,
  // so that block is dropped.
  const std::string vtt_arrow = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\na\nx --> y\n\n" + vtt_tail;
  EXPECT_THAT(read_vtt(vtt_arrow).dropped, ::testing::ElementsAre("x --> y"));
  // The line feed in the font name cuts the Style line short after "A", and the remaining style
  // fields become the text of a Dialogue line.
  const std::string ass_font =
      "[Script Info]\n\n[V4+ Styles]\nStyle: Orvek,A\nDialogue: 0,0:00:00.00,0:00:09.00,Orvek,,0,0,0,,"
      "injected,73.5,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,4.3,0,2,96,96,86,1\n"
      "\n[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Orvek,,0,0,0,,a\nb\n";
  AssRead ass = read_ass(ass_font);
  // One cue is the event from the font name, the other the real event, which keeps only "a". The
  // error comes from the cut Style line, which has one comma where read_ass() wants 22.
  EXPECT_EQ(ass.cues.size(), 2u);
  EXPECT_THAT(ass.errors, ::testing::Not(::testing::IsEmpty()));
  // A text line that is a timing line, alone (the cue loses its text) and
  // after a number line (the cue is cut there): a cue at 60 s is invented.
  const std::string srt_timing_text[] = {
      "1\r\n00:00:01,000 --> 00:00:02,000\r\n00:01:00,000 --> 00:01:05,000\r\nafter\r\n\r\n" + srt_tail,
      "1\r\n00:00:01,000 --> 00:00:02,000\r\nbefore\r\n99\r\n\t0:01:00.000-->0:01:05.000 X1:1 X2:2 Y1:3 Y2:4\r\n"
      "after\r\n\r\n" + srt_tail};
  // The real cues start at 1 s and 3 s, so a start of 60000 ms can only come from the text line.
  const auto invented = ::testing::Contains(::testing::Field(&ReadCue::start_ms, 60000u));
  for (const std::string& text : srt_timing_text) EXPECT_THAT(read_srt_by_timing_lines(text), invented);

  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  testing::TempDir dir;
  // The s suffix takes the whole literal, NUL included; as a plain C string it would end right
  // there and the file would lack the rest of the block.
  const std::string srt_nul = "1\r\n00:00:01,000 --> 00:00:02,000\r\na\0b\r\n\r\n"s + srt_tail;
  auto srt = ffmpeg_read(put(dir, "nul.srt", srt_nul));
  ASSERT_TRUE(srt.has_value());
  // The file holds two cues, so fewer than two means that one was lost; which one is left open.
  EXPECT_LT(srt->size(), 2u);
  const std::string vtt_nul = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\na\0b\n\n"s + vtt_tail;
  auto vtt = ffmpeg_read(put(dir, "nul.vtt", vtt_nul));
  ASSERT_TRUE(vtt.has_value());
  EXPECT_LT(vtt->size(), 2u);
  const std::string srt_bad_utf8 = "1\r\n00:00:01,000 --> 00:00:02,000\r\na\xFF\r\n\r\n" + srt_tail;
  auto bad = ffmpeg_read(put(dir, "utf8.srt", srt_bad_utf8));
  ASSERT_TRUE(bad.has_value());
  EXPECT_LT(bad->size(), 2u);
  auto injected = ffmpeg_read(put(dir, "font.ass", ass_font));
  ASSERT_TRUE(injected.has_value());
  // Only the line from the font name ends at 9 s; the real event ends at 2 s.
  EXPECT_THAT(*injected, ::testing::Contains(::testing::Field(&ReadCue::end_ms, 9000u)));
  for (const std::string& text : srt_timing_text) {
    auto timing = ffmpeg_read(put(dir, "timing.srt", text));
    ASSERT_TRUE(timing.has_value());
    EXPECT_THAT(*timing, invented);
  }
}

// libass draws the caption inside the caption area and nowhere else, with the
// spoken word in the highlight colour.
TEST(WriterReadback, LibassDrawsTheCaption) {
  const fs::path fonts = "/usr/share/fonts/truetype/noto";
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  if (!fs::exists(fonts / "NotoSansEthiopic-Bold.ttf")) GTEST_SKIP() << "fonts-noto-core is not installed";
  testing::TempDir dir;
  AssRenderOptions options;
  options.font_scale = 1.362;
  // The first word lasts until 1.8 s and the second starts at 2.0 s, so a frame taken at 1 s has
  // one word spoken and one still to come.
  const Cue cue{0.0, 4.0, {"ሰላም ዓለም"}, {w("ሰላም", 0.0, 1.8), w("ዓለም", 2.0, 4.0)}, {}};
  fs::path script = put(dir, "c.ass", write_ass({cue}, default_style(), options));

  constexpr int kW = 1920, kH = 1080;
  // Standing after the input, -ss drops finished frames up to 1 s, so the subtitles filter still
  // sees times counted from 0. Error output is not merged into the pipe here, as message text
  // would shift the pixel bytes.
  auto frame = run("ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=1920x1080:r=2:d=2 -vf \"subtitles=" +
                   script.string() + ":fontsdir=" + fonts.string() +
                   "\" -ss 1 -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  ASSERT_TRUE(frame.has_value());
  // 1920 * 1080 * 3 is 6220800 bytes. The loops below index the whole frame and rely on this size.
  ASSERT_EQ(frame->size(), std::size_t{kW} * kH * 3);

  // Bottom centre: MarginV 86 px, a 73.5 px font; generous room for the outline.
  const int top = kH - 86 - 160, bottom = kH - 86 + 40, left = 96, right = kW - 96;
  std::size_t inside = 0, outside = 0, yellow = 0, white = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Rows follow one another without padding, three bytes to a pixel. The cast to unsigned char
      // is needed because plain char may be signed, and 255 would then read as -1.
      const auto* p = reinterpret_cast<const unsigned char*>(frame->data()) + (static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)) * 3;
      // The source is plain black, so any other colour was drawn by the filter. Black parts of the
      // caption itself are not counted.
      if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;
      // With the numbers above, the area is rows 834 to 1033 and columns 96 to 1823.
      bool in = y >= top && y < bottom && x >= left && x < right;
      ++(in ? inside : outside);
      // The colour is 255, 211, 77, and the ranges allow for small shifts in conversion. Green
      // below 230 keeps white out, so no pixel counts as both.
      if (p[0] > 230 && p[1] > 180 && p[1] < 230 && p[2] < 120) ++yellow;  // #FFD34D
      if (p[0] > 230 && p[1] > 230 && p[2] > 230) ++white;
    }
  }
  EXPECT_GT(inside, 2000u);
  EXPECT_EQ(outside, 0u);
  EXPECT_GT(yellow, 500u) << "the first word is spoken at 1 s";
  EXPECT_GT(white, 500u) << "the second word is not yet";
}

// ---- structure under any input ----------------------------------------------------------------

std::string random_text(std::mt19937& rng) {
  // The pieces are chosen to combine: "--" and ">" form an arrow that neither holds alone, and
  // "\r" and "\n" may meet or stay apart. "\xE1\x88" is a three-byte character cut after its
  // second byte.
  static const std::vector<std::string> kAtoms = {
      "a", "b", " ", " ", "  ", "\r", "\n", "\r\n", "\0"s, "-", "--", ">", "-->", "<", "&", "{", "}", "\\",
      "\t", ",", "ሰ", "\xC2\x85", "\xE2\x80\xA8", "\xFF", "\xE1\x88", "1", ":", "00:00:01.000", "\u00A0",
      "0:0:1,0 --> 0:0:2,0"};
  // The upper bounds are inclusive, hence size() - 1. A text has 0 to 8 pieces, so empty texts
  // occur too.
  std::uniform_int_distribution<std::size_t> len(0, 8), pick(0, kAtoms.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s;
  for (std::size_t i = len(rng); i > 0; --i) {
    // About one piece in ten is a single random byte, which reaches values that the list lacks.
    if (rng() % 10 == 0) s.push_back(static_cast<char>(byte(rng)));
    else s += kAtoms[pick(rng)];
  }
  return s;
}

double random_time(std::mt19937& rng) {
  // Besides values that are no time at all, 1e300 is far beyond any integer type, and 359999.9995
  // is half a millisecond short of 100 hours, where rounding can carry through all the fields.
  static const double kOdd[] = {kNaN, kInf, -kInf, -1.0, 0.0, -0.0, 1e300, 1e-300, 359999.9995, 0.0625};
  if (rng() % 4 == 0) return kOdd[rng() % std::size(kOdd)];
  return std::uniform_real_distribution<double>(0.0, 400000.0)(rng);
}

TEST(WriterStructure, AnyTextAndTimesKeepTheFileStructure) {
  // The fixed seed repeats the same run with the same library, so the round number in the trace is
  // enough to find a failing input again.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    // 0 to 4 cues, so files without cues are checked as well.
    std::vector<Cue> cues(rng() % 5);
    bool finite = true;
    for (Cue& c : cues) {
      c.start = random_time(rng);
      c.end = random_time(rng);
      finite = finite && std::isfinite(c.start) && std::isfinite(c.end);
      for (std::size_t i = rng() % 4; i > 0; --i) c.lines.push_back(random_text(rng));
      // Words are drawn independently of the lines, and their times are neither ordered nor kept
      // inside the cue.
      for (std::size_t i = rng() % 6; i > 0; --i) {
        c.words.push_back(w(random_text(rng), random_time(rng), random_time(rng)));
        finite = finite && std::isfinite(c.words.back().start) && std::isfinite(c.words.back().end);
      }
      if (rng() % 2) c.speaker = static_cast<std::uint32_t>(rng() % 3);
    }
    SCOPED_TRACE("round " + std::to_string(round));

    const std::string srt_text = write_srt(cues);
    ASSERT_TRUE(is_valid_utf8(srt_text));
    SrtRead srt = read_srt(srt_text);
    ASSERT_THAT(srt.errors, ::testing::IsEmpty());
    // The loop over the WebVTT cues below indexes srt.cues by cue number and relies on this
    // equality.
    ASSERT_EQ(srt.cues.size(), cues.size());
    // Needed beside the block reader: "0:0:1,0 --> 0:0:2,0" is too short for srt_time() but scans
    // as a timing line, so only this count shows a cue started by it.
    ASSERT_EQ(read_srt_by_timing_lines(srt_text).size(), cues.size());

    for (bool word_timing : {false, true}) {
      const std::string vtt_text = write_vtt(cues, word_timing);
      ASSERT_TRUE(is_valid_utf8(vtt_text));
      VttRead vtt = read_vtt(vtt_text);
      ASSERT_TRUE(vtt.header);
      ASSERT_THAT(vtt.dropped, ::testing::IsEmpty());
      ASSERT_EQ(vtt.cues.size(), cues.size());
      for (std::size_t i = 0; i < cues.size(); ++i) {
        // No value is fixed for odd times such as NaN; the two formats only have to agree on what
        // they make of them.
        EXPECT_EQ(vtt.cues[i].start_ms, srt.cues[i].start_ms);
        EXPECT_EQ(vtt.cues[i].end_ms, srt.cues[i].end_ms);
      }
    }

    Style style = default_style();
    style.highlight = static_cast<HighlightMode>(rng() % 3);
    style.font = random_text(rng);
    AssRenderOptions options;
    if (rng() % 2) options.fallback_family = random_text(rng);
    options.fallback_latin = rng() % 2;
    const std::string script = write_ass(cues, style, options);
    ASSERT_TRUE(is_valid_utf8(script));
    AssRead ass = read_ass(script);
    ASSERT_THAT(ass.errors, ::testing::IsEmpty());
    // 13 lines surround the events and each cue adds one. A line feed that gets through from a
    // text or a font name raises the count.
    ASSERT_EQ(ass.lines, 13 + cues.size());
    ASSERT_EQ(ass.style_lines, 1u);
    ASSERT_EQ(ass.cues.size(), cues.size());

    std::string doc = write_json(cues);
    auto parsed = json::parse(doc);
    ASSERT_TRUE(parsed.ok()) << doc;
    // JSON has no form for NaN or infinity, so reading back as cues is asked only of finite times;
    // the document has to parse in either case.
    if (finite) {
      auto back = json::read<std::vector<Cue>>(*parsed->find("cues"));
      ASSERT_TRUE(back.ok()) << back.error().text();
      EXPECT_EQ(back->size(), cues.size());
    }

    std::string transcript = write_transcript(cues, [](std::uint32_t s) { return std::to_string(s); });
    // The closing line feed is demanded for an empty cue list too.
    EXPECT_EQ(transcript.back(), '\n');
  }
}

}  // namespace
}  // namespace writers_readback_test_cases
}  // namespace orvek
