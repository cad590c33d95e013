// export_captions writing real files in a temp folder, with usage analytics
// sent to the local ingestion fake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app/account/session.h"
#include "app/jobs/export.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "engine/writers.h"
#include "tests/app/analytics/analytics_support.h"
#include "tests/app/app_support.h"

namespace orvek {
namespace {

using testing::TempDir;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::write_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeIngestion;

// Exports a fixed set of cues in the supported formats and compares the files with what the
// writers return when called directly, so the tests pin the choice of writer and its arguments
// rather than the formats themselves. Each test runs against an app state whose analytics go to a
// local fake, which lets it check the file and the recorded event together. Later tests cover
// speaker names, canvas size, the Latin flag, overwriting and failures, and the last one sends the
// same command through the dispatcher as JSON.
Cue cue(double start, double end, std::string text, std::optional<std::uint32_t> speaker = {}) {
  Cue c;
  c.start = start;
  c.end = end;
  c.lines = {text};
  // The two words share the cue's time at its midpoint: a cue from 0.5 to 1.25 has its first word
  // end at 0.875, where the second starts.
  c.words = {Word{text, start, start + (end - start) / 2, speaker}, Word{"ነው", start + (end - start) / 2, end, speaker}};
  // Keeps the line equal to its words joined by a space.
  c.lines[0] += " ነው";
  c.speaker = speaker;
  return c;
}

// Ethiopic and Latin text together, so that a font change is needed inside a line, and two
// speakers, so that a transcript has two names to show.
const std::vector<Cue> kCues = {cue(0.5, 1.25, "ሰላም", 0), cue(1.5, 2.75, "hello", 1), cue(6.0, 7.0, "ቡና", 0)};

// An Ethiopic family and a Latin one, so "ass" has a fallback to write.
const std::vector<FontFamily>& two_families() {
  // Static, because callers get a reference that must outlive the call.
  static const std::vector<FontFamily> list = {
      {"Noto Sans Ethiopic", "/fonts/NotoSansEthiopic.ttf", std::nullopt, 1.2, true, true, false},
      {"Latin Sans", "/fonts/LatinSans.ttf", std::nullopt, 1.1, true, false, true},
  };
  return list;
}

// For srt and txt exports, whose expected output needs no font. export_captions takes the
// function, not the list.
const std::vector<FontFamily>& no_fonts() {
  static const std::vector<FontFamily> list;
  return list;
}

// The "PlayResX: W" and "PlayResY: H" of a script, as "WxH".
std::string canvas_of(const std::string& ass) {
  const auto number_after = [&](const std::string& key) {
    const std::size_t at = ass.find(key);
    // A missing key gives "?" in the result, so the comparison fails with readable text instead of
    // substr throwing on a bad position.
    if (at == std::string::npos) return std::string("?");
    const std::size_t from = at + key.size();
    return ass.substr(from, ass.find('\n', from) - from);
  };
  return number_after("PlayResX: ") + "x" + number_after("PlayResY: ");
}

class CaptionExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so no test runs against a fake that did not start.
    ASSERT_TRUE(fake.cloud().running()) << fake.cloud().start_error();
    // Made before the state, which receives it, and kept in the fixture as well so that tests can
    // flush it and read its used features.
    analytics = start_analytics_for_tests(dir.path() / "data", true, testing::hooks_for(fake, 10s, 2s));
    state = testing::make_state(dir.path() / "data", {}, nullptr, default_settings(), analytics);
  }

  CaptionExport request(std::string format, const std::string& file) const {
    CaptionExport r;
    r.cues = kCues;
    r.format = std::move(format);
    r.dest = (dir.path() / file).string();
    return r;
  }
  // The events the fake received, once what was recorded is sent.
  std::vector<json::Value> sent_events() {
    // Recorded events are sent in the background; reading the fake without this flush could miss
    // the latest ones.
    EXPECT_TRUE(flush_analytics(*analytics, 5s));
    return fake.events();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the state and analytics
  // before the fake and the folder they use go away.
  TempDir dir;
  FakeIngestion fake{testing::kTestProjectKey};
  std::shared_ptr<Analytics> analytics;
  std::shared_ptr<AppState> state;
};

TEST_F(CaptionExportTest, EachFormatWritesItsWritersBytes) {
  const Style style = default_style();
  // The zeros and false stand for a request that leaves width, height and latin unset, as the
  // requests below do.
  const RenderFonts fonts = select_render_fonts(two_families(), style, 0, 0, false);
  const std::vector<Speaker> speakers = {{0, "Host"}};
  const auto names = [&](std::uint32_t n) { return speaker_display_name(speakers, n); };
  struct Row {
    const char* format;
    std::string expected;
  };
  const Row rows[] = {
      {"json", write_json(kCues)},
      {"srt", write_srt(kCues)},
      {"vtt", write_vtt(kCues, true)},
      {"txt", write_transcript(kCues, names)},
      {"ass", write_ass(kCues, fonts.style, fonts.options)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    CaptionExport r = request(row.format, std::string("out.") + row.format);
    r.speakers = speakers;
    ASSERT_TRUE(export_captions(*state, r, two_families).ok());
    EXPECT_EQ(read_bytes(r.dest), row.expected);
  }
  // The Ethiopic family is the style's font here, so the Latin word has to switch to the fallback
  // family within the line.
  EXPECT_THAT(read_bytes(dir.path() / "out.ass"), ::testing::HasSubstr("{\\fnLatin Sans}hello"));

  const auto events = sent_events();
  // Fatal, since the loop below uses the same index for rows and events and relies on one event
  // per export, in order.
  ASSERT_EQ(events.size(), std::size(rows));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(rows[i].format);
    EXPECT_EQ(testing::event_name(events[i]), "captions_exported");
    EXPECT_EQ(testing::prop(events[i], "format"), json::Value::string(rows[i].format));
    EXPECT_EQ(testing::prop(events[i], "cue_count"), json::Value::unsigned_integer(kCues.size()));
  }
  // Five exports still list the feature once.
  EXPECT_THAT(analytics->used_features(), ElementsAre("export"));
}

TEST_F(CaptionExportTest, EmptyCuesAreWrittenAndCounted) {
  CaptionExport r = request("srt", "empty.srt");
  r.cues.clear();
  ASSERT_TRUE(export_captions(*state, r, no_fonts).ok());
  EXPECT_TRUE(fsys::exists(r.dest));
  // No cues is a valid export: it makes a file with the writer's empty output and counts as 0, not
  // as a failure.
  EXPECT_EQ(read_bytes(r.dest), write_srt({}));
  const auto events = sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(testing::prop(events[0], "cue_count"), json::Value::unsigned_integer(0));
}

TEST_F(CaptionExportTest, TranscriptSpeakerNames) {
  struct Row {
    std::vector<Speaker> speakers;
    std::uint32_t n;
    const char* shown;
  };
  // An id without a name is shown as its number plus one, so 1 becomes "Speaker 2". The largest
  // 32-bit id must give 4294967296, which a 32-bit sum would wrap to 0.
  const Row rows[] = {
      {{{0, "Host"}}, 0, "Host"},
      {{{0, "Host"}}, 1, "Speaker 2"},
      {{}, 0, "Speaker 1"},
      {{{0, "Host"}, {0, "Other"}}, 0, "Host"},  // the first with the id
      {{{3, ""}}, 3, ""},                        // as received, also empty
      {{{3, " Guest "}}, 3, " Guest "},
      {{}, 4294967295u, "Speaker 4294967296"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(speaker_display_name(row.speakers, row.n), row.shown);
  }
  // In the file: Host for 0 and Speaker 2 for 1; Speaker 1 for 0 without names.
  CaptionExport named = request("txt", "named.txt");
  named.speakers = {{0, "Host"}};
  ASSERT_TRUE(export_captions(*state, named, no_fonts).ok());
  const std::string with_names = read_bytes(named.dest);
  EXPECT_THAT(with_names, ::testing::HasSubstr("Host"));
  EXPECT_THAT(with_names, ::testing::HasSubstr("Speaker 2"));
  // Host takes the place of the numbered name for id 0, so "Speaker 1" must not appear anywhere.
  EXPECT_THAT(with_names, ::testing::Not(::testing::HasSubstr("Speaker 1")));
  ASSERT_TRUE(export_captions(*state, request("txt", "plain.txt"), no_fonts).ok());
  const std::string plain = read_bytes(dir.path() / "plain.txt");
  EXPECT_THAT(plain, ::testing::HasSubstr("Speaker 1"));
  EXPECT_THAT(plain, ::testing::Not(::testing::HasSubstr("Host")));
}

TEST_F(CaptionExportTest, AssCanvasAndLatinFlag) {
  struct Row {
    const char* what;
    CaptionFrame frame;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    const char* canvas;
  };
  // A requested size counts only when both sides are given and large enough: 16 by 16 is used,
  // while 8 by 8 or 1280 by 10 falls back to the canvas of the frame in the settings.
  const Row rows[] = {
      {"both given", CaptionFrame::Landscape, 1280, 720, "1280x720"},
      {"width only", CaptionFrame::Landscape, 1280, std::nullopt, "1920x1080"},
      {"8 by 8", CaptionFrame::Landscape, 8, 8, "1920x1080"},
      {"16 by 16", CaptionFrame::Landscape, 16, 16, "16x16"},
      {"none, vertical", CaptionFrame::Vertical, std::nullopt, std::nullopt, "1080x1920"},
      {"height under 16, square", CaptionFrame::Square, 1280, 10, "1080x1080"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The frame comes from the settings, not the request. The last row's frame stays set for the
    // three exports after the loop, which is harmless as they share it.
    state->current_settings.with_lock([&](Settings& s) { s.style.frame = row.frame; });
    CaptionExport r = request("ass", "canvas.ass");
    r.width = row.width;
    r.height = row.height;
    ASSERT_TRUE(export_captions(*state, r, two_families).ok());
    EXPECT_EQ(canvas_of(read_bytes(r.dest)), row.canvas);
  }

  // latin absent is latin false; true draws the Latin family first.
  CaptionExport absent = request("ass", "absent.ass");
  CaptionExport off = request("ass", "off.ass");
  off.latin = false;
  CaptionExport on = request("ass", "on.ass");
  on.latin = true;
  for (const CaptionExport* r : {&absent, &off, &on}) ASSERT_TRUE(export_captions(*state, *r, two_families).ok());
  EXPECT_EQ(read_bytes(absent.dest), read_bytes(off.dest));
  EXPECT_NE(read_bytes(on.dest), read_bytes(off.dest));
  // The style line names the main font, so this shows which family was put first and not only that
  // the files differ.
  EXPECT_THAT(read_bytes(on.dest), ::testing::HasSubstr("Style: Orvek,Latin Sans,"));
  EXPECT_THAT(read_bytes(off.dest), ::testing::HasSubstr("Style: Orvek,Noto Sans Ethiopic,"));
}

TEST_F(CaptionExportTest, OverwriteReplacesTheContent) {
  CaptionExport r = request("srt", "old.srt");
  // Much longer than the new content, so a write that did not truncate would leave a tail of old
  // bytes and fail the exact comparison.
  write_bytes(r.dest, std::string(100000, 'o'));
  r.cues = {kCues[0]};
  ASSERT_TRUE(export_captions(*state, r, no_fonts).ok());
  EXPECT_EQ(read_bytes(r.dest), write_srt({kCues[0]}));
}

// Failures answer at once with their text and are not reported; an unknown
// format creates nothing.
TEST_F(CaptionExportTest, FailuresAnswerAndRecordNothing) {
  fsys::create_directory(dir.path() / "folder.srt");
  // Nobody reads this pipe. A blocking open for writing would wait forever, while a non-blocking
  // one fails at once with error 6, the text expected below.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.srt").c_str(), 0600), 0);
  struct Row {
    const char* format;
    const char* dest;
    const char* error;
  };
  // Format names match exactly, so capitals, a trailing space and the empty string are all
  // unknown, and the message repeats the name as it came.
  const Row rows[] = {
      {"SRT", "upper.srt", "unknown format SRT"},
      {"srt ", "spaced.srt", "unknown format srt "},
      {"", "blank.srt", "unknown format "},
      {"webvtt", "other.vtt", "unknown format webvtt"},
      {"srt", "missing/out.srt", "No such file or directory (os error 2)"},
      {"srt", "folder.srt", "Is a directory (os error 21)"},
      {"srt", "pipe.srt", "No such device or address (os error 6)"},
      {"ass", "folder.srt", "Is a directory (os error 21)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.format) + " " + row.dest);
    const auto written = export_captions(*state, request(row.format, row.dest), two_families);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), row.error);
  }
  // "missing" is in the list because a failed export must not create the parent folder either.
  for (const char* created : {"upper.srt", "spaced.srt", "blank.srt", "other.vtt", "missing"}) {
    EXPECT_FALSE(fsys::exists(dir.path() / created)) << created;
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "pipe.srt").c_str(), &info), 0);
  // The pipe must still be a pipe, not replaced by a regular file.
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_THAT(sent_events(), IsEmpty());
  EXPECT_THAT(analytics->used_features(), IsEmpty());
}

// The row as the page calls it: optional arguments absent or null.
TEST_F(CaptionExportTest, DispatcherRow) {
  auto dispatcher = std::make_shared<Dispatcher>(command_table());
  dispatcher->attach(std::make_shared<testing::RecordingApp>());
  // The state is handed over before the first dispatch, since the command works on it.
  dispatcher->manage(state);
  const std::string dest = (dir.path() / "row.txt").string();
  // Covers both ways to leave an option out: width and latin are null, height is absent.
  testing::CapturedCall c("export_captions",
                           R"({"cues":[{"start":0.5,"end":1.0,"lines":["a"],"words":[],"speaker":0}],)"
                           R"("format":"txt","dest":")" + dest +
                               R"(","width":null,"speakers":[{"id":0,"name":"Host"}],"latin":null})");
  // Taken before the call is dispatched, so the reply can be read from it afterwards.
  auto envelope = c.envelope;
  ASSERT_TRUE(dispatch_command(*dispatcher, c.call));
  EXPECT_EQ(envelope->value_or("unanswered"), testing::value_reply("null"));
  Cue one;
  one.start = 0.5;
  one.end = 1.0;
  one.lines = {"a"};
  one.speaker = 0;
  // The name function is rebuilt from the same speaker list as the payload, so a dropped or
  // misread speakers field would change the bytes.
  EXPECT_EQ(read_bytes(dest), write_transcript({one}, [](std::uint32_t n) {
              return speaker_display_name({{0, "Host"}}, n);
            }));

  testing::CapturedCall bad("export_captions",
                             R"({"cues":[],"format":"SRT","dest":")" + (dir.path() / "x.srt").string() + "\"}");
  auto bad_envelope = bad.envelope;
  // Dispatch returns true for a command that fails too; the failure is in the envelope.
  ASSERT_TRUE(dispatch_command(*dispatcher, bad.call));
  EXPECT_EQ(bad_envelope->value_or("unanswered"), testing::error_reply("unknown format SRT"));
}

}  // namespace
}  // namespace orvek
