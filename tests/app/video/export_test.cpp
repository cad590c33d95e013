// The burned-in video export: the worker against the fake encoder (a script
// on the test's PATH folder) and once against the system's ffmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/fonts/fonts.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/video/export.h"
#include "app/video/tool.h"
#include "base/fs.h"
#include "platform/process.h"
#include "tests/app/fonts/fonts_support.h"
#include "tests/app/video/video_support.h"

namespace orvek {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// Splits at line feeds without adding an empty item for a final one: "a\nb\n" gives {"a", "b"} and
// "" gives {}. Empty lines in the middle are kept, and a carriage return stays part of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text. The step to end + 1 then passes
    // size(), which ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Gives each test a scratch folder, a script standing in for ffmpeg, an analytics receiver and an
// event log. Tests steer the script through files in bin (stdout, stderr, code, tick) and read
// what it saw from bin/record. The worker reports through the log, so a test runs a job and then
// compares events, files and analytics.
class FakeEncoder : public ::testing::Test {
 protected:
  void SetUp() override {
    install_fake_encoder(bin);
    // Known bytes, so a test can later prove that an export left the source alone.
    write_bytes(source, "the source video");
  }

  // Builds a small valid job; tests change single fields before running it. The cue count,
  // duration and height come back in the analytics event.
  VideoExportJob job(std::string dest_path, double duration = 2.0) {
    VideoExportJob j;
    j.emit = EventLog::emitter(log);
    j.state = state;
    j.source = source.string();
    j.dest = std::move(dest_path);
    j.ass = "[Script Info]\nScriptType: v4.00+\n";
    j.cue_count = 3;
    j.duration = duration;
    j.height = 720;
    return j;
  }
  // One export on this thread, with a fresh event log.
  void run(const VideoExportJob& j) {
    // The new log must exist before the emitter is made from it. The job was built with an emitter
    // for the earlier log, so its copy gets a new one; otherwise events would land where the test
    // no longer looks.
    log = EventLog::make();
    VideoExportJob with_log = j;
    with_log.emit = EventLog::emitter(log);
    // Runs on the calling thread, so the events are complete when this returns and no wait is
    // needed.
    run_video_export(with_log);
  }
  // Joins name and payload with a space, as in "video-progress 1.0", and gives an empty text when
  // nothing was logged.
  std::string last_event() const {
    auto events = log->events();
    return events.empty() ? std::string() : events.back().first + " " + events.back().second;
  }
  // The export runs inside the test process, so the pid in the folder's name is the test's own.
  fs::path work_folder() const { return data / "tools" / ("export-" + std::to_string(::getpid())); }

  // Members are initialised in the order they are declared: the paths need dir, state needs data
  // and ingest, and hooks needs bin. Moving one above what it uses would read an object that isn't
  // built yet.
  TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path data = dir / "data";
  const fs::path source = dir / "clip.mp4";
  const fs::path dest = dir / "out.mp4";
  testing::FakeIngestion ingest{testing::kTestProjectKey};
  std::shared_ptr<AppState> state = state_with_analytics(data, ingest);
  std::shared_ptr<EventLog> log = EventLog::make();
  // Makes the encoder lookup search bin instead of the real PATH for as long as this object lives.
  EncoderHooks hooks{VideoTestHooks{std::nullopt, bin.string()}};
};

TEST_F(FakeEncoder, RunsWithTheArgumentsInTheWorkFolder) {
  // Three names for the extension rule. The copies are numbered in order and keep an extension if
  // there is one, else get .ttf. A leading dot doesn't start an extension in std::filesystem, so
  // ".hidden" counts as having none and becomes font2.ttf.
  write_bytes(dir / "Main.otf", "font a");
  write_bytes(dir / "NoExtension", "font b");
  write_bytes(dir / ".hidden", "font c");
  VideoExportJob j = job(dest.string(), 2.5);
  j.fonts = {dir / "Main.otf", dir / "NoExtension", dir / ".hidden"};
  run(j);
  EXPECT_EQ(last_event(), "video-done " + json_text(dest.string()));
  // The script prints no progress unless told to, so the one event is the closing 1.0.
  EXPECT_THAT(log->payloads("video-progress"), ElementsAre("1.0"));

  // The encoder writes beside the destination, under its name with ".partial" before the
  // extension: out.mp4 becomes out.partial.mp4. It takes the final name only after the encoder has
  // succeeded.
  const std::string output = (dir / "out.partial.mp4").string();
  // The filter names captions.ass and fonts by relative path, which keeps the user's folder names
  // out of the filter's own syntax. This works only because the encoder starts in the work folder,
  // which the next check pins.
  EXPECT_THAT(lines_of(read_bytes(bin / "record/args")),
              ElementsAreArray(std::vector<std::string>{
                  "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1", "-nostats", "-i",
                  source.string(), "-map", "0:v:0", "-map", "0:a?", "-vf", "subtitles=captions.ass:fontsdir=fonts",
                  "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-c:a", "aac",
                  "-b:a", "192k", "-movflags", "+faststart", "-f", "mp4", output}));
  EXPECT_EQ(read_bytes(bin / "record/cwd"), work_folder().string() + "\n");
  // Recorded by the script while it ran; the folder itself is gone by the time of these checks.
  EXPECT_THAT(lines_of(read_bytes(bin / "record/listing")),
              ElementsAre(".", "./captions.ass", "./fonts", "./fonts/font0.otf", "./fonts/font1.ttf",
                          "./fonts/font2.ttf"));
  EXPECT_EQ(read_bytes(bin / "record/captions.ass"), j.ass);

  EXPECT_EQ(read_bytes(dest), "fake video");
  // The partial file was moved and not copied, so nothing stays under its name.
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(fs::exists(work_folder()));
  EXPECT_EQ(read_bytes(source), "the source video");

  // Events travel to the receiver in the background; without the flush the list could still be
  // empty here.
  ASSERT_TRUE(flush_analytics(*state->analytics_state, std::chrono::seconds(10)));
  const auto events = ingest.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(testing::event_name(events[0]), "video_exported");
  EXPECT_EQ(testing::prop(events[0], "cue_count").as_double(), 3);
  EXPECT_EQ(testing::prop(events[0], "media_sec").kind(), json::Kind::Float);  // 2.5 rounds away from zero
  // 2.5 seconds is sent as 3.0. Rounding halves to the nearest even number would give 2.0, so this
  // length tells the two rules apart.
  EXPECT_EQ(testing::prop(events[0], "media_sec").as_double(), 3.0);
  EXPECT_EQ(testing::prop(events[0], "height").as_double(), 720);
  EXPECT_TRUE(testing::prop(events[0], "duration_ms").is_number());
}

// Feeds the worker raw progress text and checks which fractions it reports.
TEST_F(FakeEncoder, ProgressLines) {
  struct Row {
    const char* name;
    std::string out;
    double duration;
    std::vector<std::string> progress;  // before the final 1
  };
  // The fraction is out_time_us in seconds over the duration: 500000 is 0.5 s, and of 2 s that
  // makes 0.25. Only whole numbers count, so "N/A", an empty value and "1e6" are skipped. -2 s
  // gives 0.0, and 99 s of 2 s stops at 0.99, as 1.0 is kept for a finished export. With duration
  // 0 there is nothing to divide by and only the final 1.0 appears.
  const Row rows[] = {
      {"a quarter", "out_time_us=500000\nprogress=continue\n", 2, {"0.25"}},
      {"not a number", "out_time_us=N/A\nout_time_us=\nout_time_us=1e6\n", 2, {}},
      {"negative", "out_time_us=-2000000\n", 2, {"0.0"}},
      {"beyond the duration", "out_time_us=99000000\n", 2, {"0.99"}},
      {"CRLF and spaces", "out_time_us=1000000\r\nout_time_us= 2000000 \r\n", 4, {"0.25", "0.5"}},
      {"no line end at the end", "out_time_us=1000000", 4, {"0.25"}},
      {"duration 0", "out_time_us=1000000\nout_time_us=2000000\n", 0, {}},
      {"other lines", "frame=3\nout_time=00:00:01\nprogress=end\n", 2, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The script prints this file's content as its standard output.
    write_bytes(bin / "stdout", row.out);
    run(job(dest.string(), row.duration));
    std::vector<std::string> want = row.progress;
    // Each row must also end with the final 1.0: odd progress lines never make an export fail.
    want.push_back("1.0");
    EXPECT_THAT(log->payloads("video-progress"), ElementsAreArray(want));
    EXPECT_EQ(last_event(), "video-done " + json_text(dest.string()));
  }
}

// Checks the message made from the encoder's exit and standard error, and that an earlier export
// at the destination survives.
TEST_F(FakeEncoder, FailuresKeepTheDestination) {
  struct Row {
    const char* name;
    std::string code;
    std::string err;
    std::string text;
  };
  // The message takes the last line of standard error that isn't blank, without its carriage
  // return: "first", "Output file is empty" and two blank lines give the second. Empty or invalid
  // UTF-8 output gives "unknown error", and so does an encoder ended by a signal.
  const Row rows[] = {
      {"no standard error", "1", "", "video export failed: unknown error"},
      {"ends in blank lines", "1", "first\nOutput file is empty\n\n  \t\n", "video export failed: Output file is empty"},
      {"CRLF", "3", "a\r\nError opening output\r\n", "video export failed: Error opening output"},
      {"invalid UTF-8", "1", "bad \xff\xfe line\n", "video export failed: unknown error"},
      {"killed by a signal", "", "", "video export failed: unknown error"},
  };
  write_bytes(dest, "the earlier export");
  int failures = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty code marks the row with the signal. Its script walks its arguments so that out ends
    // up as the last one, the output path, and writes a byte there, which the export then has to
    // delete. Nothing restores bin/ffmpeg afterwards, so this row must stay last.
    if (row.code.empty()) {
      // This encoder ends itself with SIGKILL.
      write_bytes(bin / "ffmpeg", "#!/bin/sh\nfor out; do :; done\nprintf x > \"$out\"\nkill -9 $$\n");
      fs::permissions(bin / "ffmpeg", fs::perms(0755));
    } else {
      // The standard script exits with this code after printing the stderr file.
      write_bytes(bin / "code", row.code);
      write_bytes(bin / "stderr", row.err);
    }
    run(job(dest.string()));
    ++failures;
    EXPECT_EQ(last_event(), "video-error " + json_text(row.text));
    EXPECT_EQ(read_bytes(dest), "the earlier export");
    EXPECT_FALSE(fs::exists(dir / "out.partial.mp4"));
    EXPECT_FALSE(fs::exists(work_folder()));
  }
  // One failure event for each row and none besides: the constructor with a count gives five
  // copies of the name.
  EXPECT_EQ(sent_event_names(*state, ingest), std::vector<std::string>(failures, "operation_failed"));
  for (const auto& e : ingest.events()) {
    EXPECT_EQ(testing::prop(e, "feature").as_string(), "video_export");
    EXPECT_EQ(testing::prop(e, "stage").as_string(), "burn");
    EXPECT_EQ(testing::prop(e, "error_kind").as_string(), "ffmpeg");
    // Checks only that the field is a boolean; which value it has is left open.
    EXPECT_EQ(testing::prop(e, "expected").kind(), json::Kind::Bool);
  }
}

// Whatever ends the export, it leaves neither the encoder's output nor the
// work folder; a throw in the worker ends with its one "video-error" and the
// video work free again.
TEST_F(FakeEncoder, NoFailureLeavesAnythingBehind) {
  struct Row {
    const char* name;
    std::function<void()> prepare;
    // When set, the log's emitter throws as soon as the worker reports progress, as if the page
    // had gone in the middle of an export.
    bool throwing_emit;
    std::string text;
  };
  const Row rows[] = {
      {"the final move fails",
       [&] {
         // A file can't be renamed over a folder, so the encoder succeeds and only the last step
         // fails, with EISDIR. The file inside would also stop a plain remove of the folder.
         fs::create_directories(dest);
         write_bytes(dest / "inside", "kept");
       },
       false, os_error_text(EISDIR)},
      {"the encoder cannot start",
       [&] {
         // The script exists and is executable, but its interpreter doesn't. Starting it then
         // fails with ENOENT, as if the script itself were absent.
         write_bytes(bin / "ffmpeg", "#!/nonexistent/interpreter\n");
         fs::permissions(bin / "ffmpeg", fs::perms(0755));
       },
       false, os_error_text(ENOENT)},
      {"a throw in the worker", [&] { write_bytes(bin / "tick", ""); }, true,
       "video export failed: the page went away"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier row may have replaced the script, so each row starts from the working one. The
    // record goes too, or the pid check below could read the process of another row.
    install_fake_encoder(bin);
    fs::remove_all(bin / "record");
    row.prepare();
    log = EventLog::make();
    VideoExportJob j = job(dest.string());
    j.emit = row.throwing_emit ? EventLog::throwing_on(log, "video-progress") : EventLog::emitter(log);
    // The worker takes over the claim and has to give it up however it ends, also through a throw.
    auto claim = claim_video_work(VideoWork::export_video);
    ASSERT_TRUE(claim);
    run_video_export(j, std::move(*claim));
    // Compares the whole list: exactly one error, with no progress or second message around it.
    EXPECT_EQ(log->events(), std::vector<Event>{Event("video-error", json_text(row.text))});
    // Claiming again works only if the worker released the video work. This claim is a temporary,
    // gone at the end of the statement, so the next row can take its own.
    EXPECT_TRUE(claim_video_work(VideoWork::export_video));
    EXPECT_FALSE(fs::exists(dir / "out.partial.mp4"));
    EXPECT_FALSE(fs::exists(work_folder()));
    // Only rows whose encoder really started leave a pid. Signal 0 sends nothing and just asks
    // whether the process is still there.
    if (fs::exists(bin / "record/pid")) {
      // The encoder of the thrown export was ended with it.
      EXPECT_EQ(::kill(std::stoi(read_bytes(bin / "record/pid")), 0), -1);
    }
    // The first row made the destination a folder with a file in it, so it takes remove_all. Left
    // in place, it would make the later rows fail at the move.
    fs::remove_all(dest);
    fs::remove(bin / "tick");
  }
  EXPECT_EQ(read_bytes(source), "the source video");
}

// An export must not write over its own source, neither at the destination nor at the partial
// name, however the path is spelled.
TEST_F(FakeEncoder, RefusalsLeaveTheSourceAlone) {
  // The link points at the folder that holds it, so link/clip.mp4 reaches the source by another
  // path.
  fs::create_directory_symlink(dir.path(), dir / "link");
  // A source named just as the partial file of clip.mp4 would be. The destination differs from it,
  // but the encoder's output would not.
  write_bytes(dir / "clip.partial.mp4", "another source");
  struct Row {
    const char* name;
    fs::path source;
    std::string dest;
    std::string text;  // empty: accepted
  };
  std::string backslashed = source.string();
  // Turns each slash into a backslash; the text still has to count as the path of the source.
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  const std::string same = "choose a new file name; the original video is kept as it is";
  // Six spellings reach the source as destination or partial file by another route and are refused
  // like the plain one. CLIP.mp4 is a different file where names are case-sensitive and is
  // accepted.
  const Row rows[] = {
      {"the same path", source, source.string(), same},
      {"with backslashes", source, backslashed, same},
      {"with doubled separators", source, (dir.path().string() + "//clip.mp4"), same},
      {"through a linked folder", source, (dir / "link/clip.mp4").string(), same},
      {"with a /./ step", source, (dir.path().string() + "/./clip.mp4"), same},
      {"the output would be the source", dir / "clip.partial.mp4", (dir / "clip.mp4").string(), same},
      {"the output through a /./ step", dir / "clip.partial.mp4", (dir.path().string() + "/./clip.mp4"), same},
      {"differs only in case", source, (dir / "CLIP.mp4").string(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Read for each row, because the rows use two different sources.
    const std::string before = read_bytes(row.source);
    VideoExportJob j = job(row.dest);
    j.source = row.source.string();
    run(j);
    EXPECT_EQ(read_bytes(row.source), before);
    if (row.text.empty()) {
      EXPECT_EQ(last_event(), "video-done " + json_text(row.dest));
    } else {
      EXPECT_EQ(log->events(), std::vector<Event>{Event("video-error", json_text(row.text))});
      // The refusal comes before any work: no tools folder is made and the script never runs. The
      // accepted row has to stay last, as its run leaves bin/record behind.
      EXPECT_FALSE(fs::exists(data / "tools"));
      EXPECT_FALSE(fs::exists(bin / "record"));
    }
  }
}

TEST_F(FakeEncoder, MissingEncoderCreatesNothing) {
  fs::create_directories(dir / "empty");
  // Here "ffmpeg" is a folder, so finding the name isn't enough: it must be a file that can be
  // run.
  fs::create_directories(dir / "folder/ffmpeg");
  for (const std::string& path_value : {(dir / "empty").string(), (dir / "folder").string(), std::string()}) {
    SCOPED_TRACE(path_value);
    // Takes the place of the fixture's search path for this row. The last value is empty, so there
    // is no folder to search at all.
    EncoderHooks none{VideoTestHooks{std::nullopt, path_value}};
    run(job(dest.string()));
    EXPECT_EQ(log->events(), std::vector<Event>{Event("video-error", json_text("the video encoder isn't installed"))});
    EXPECT_FALSE(fs::exists(data / "tools"));
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(FakeEncoder, CancelEndsTheEncoder) {
  // With this file present the script keeps printing progress until it is ended, so the export
  // can't finish before the cancel.
  write_bytes(bin / "tick", "");
  write_bytes(dest, "the earlier export");
  const std::vector<FontFamily> no_fonts;
  // 100 seconds of duration, with no cues and no fonts.
  VideoExportArgs args{{}, source.string(), dest.string(), 100, 320, 180, false};
  ASSERT_TRUE(start_video_export(EventLog::emitter(log), state, args, &no_fonts));
  // Progress comes from the encoder's output, so after this wait the process is known to be
  // running.
  ASSERT_TRUE(log->wait_for("video-progress"));

  // Other video work is refused while it runs, and leaves the flag alone.
  auto second = start_video_export(EventLog::emitter(log), state, args, &no_fonts);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a video export is already running");
  auto install = install_video_tool(EventLog::emitter(log), *state);
  ASSERT_FALSE(install);
  // The refusal names the work that holds the claim, the export, and not the install that was
  // asked for.
  EXPECT_EQ(install.error(), "a video export is already running");
  // Waits for one event more than seen so far. New progress after both refusals shows that the
  // running export went on undisturbed.
  const std::size_t seen = log->payloads("video-progress").size();
  ASSERT_TRUE(log->wait_for("video-progress", seen + 1));

  // Read before the cancel, while the encoder is known to be alive, so the later check has a
  // process to ask about.
  const pid_t pid = std::stoi(read_bytes(bin / "record/pid"));
  cancel_video(*state);
  // A refusal leaves the flag set (the encoder prints its next line 100 ms later).
  ASSERT_FALSE(start_video_export(EventLog::emitter(log), state, args, &no_fonts));
  // A refused start that reset the flag would undo the user's cancel, and the export would run on.
  EXPECT_TRUE(state->video_cancel->load());
  ASSERT_TRUE(log->wait_end());
  EXPECT_EQ(log->events().back(), Event("video-error", json_text("cancelled")));
  // -1 with ESRCH means that the process has ended and was also waited for: a zombie would still
  // answer signal 0 with success.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(read_bytes(dest), "the earlier export");
  EXPECT_FALSE(fs::exists(dir / "out.partial.mp4"));
  EXPECT_FALSE(fs::exists(work_folder()));
  // A cancel is the user's choice, so it isn't counted as a failed operation.
  EXPECT_THAT(sent_event_names(*state, ingest), Not(::testing::Contains("operation_failed")));
}

// Sends the video commands by name through the full command table, with JSON payloads as the page
// would, and checks replies and events.
TEST_F(FakeEncoder, TheCommandRows) {
  auto dispatcher = std::make_shared<Dispatcher>(command_table());
  dispatcher->attach(std::make_shared<LoggingApp>(EventLog::emitter(log)));
  dispatcher->manage(state);
  // Sends one command and returns its reply. A command that hasn't replied by the time dispatch
  // returns gives "unanswered", which makes the comparison fail instead of reading an empty value.
  auto call = [&](std::string name, std::string payload) {
    testing::CapturedCall c(std::move(name), std::move(payload));
    EXPECT_TRUE(dispatch_command(*dispatcher, c.call));
    return c.envelope->value_or("unanswered");  // these rows answer at once
  };
  EXPECT_EQ(call("video_tool_status", "{}"),
            testing::value_reply(R"({"installed":true,"supported":true,"bytes":0})"));

  // The reply null only says that the work was accepted; the result follows as an event.
  EXPECT_EQ(call("install_video_tool", "{}"), testing::value_reply("null"));
  ASSERT_TRUE(log->wait_end());
  // The encoder is already on the search path, so the install ends with the done event alone.
  EXPECT_EQ(log->events(), std::vector<Event>{Event("video-tool-done", "null")});

  // The attached app still emits to the old log, so a new log needs a new app; without it the wait
  // below would watch a log that gets nothing.
  log = EventLog::make();
  dispatcher->attach(std::make_shared<LoggingApp>(EventLog::emitter(log)));
  // The paths go through json_text, which quotes them for JSON. Empty cues and a duration of 0 are
  // accepted.
  const std::string args = R"({"cues":[],"source":)" + json_text(source.string()) + R"(,"dest":)" +
                           json_text(dest.string()) + R"(,"duration":0,"width":320,"height":180})";
  EXPECT_EQ(call("export_video", args), testing::value_reply("null"));
  ASSERT_TRUE(log->wait_end());
  EXPECT_EQ(log->events().back(), Event("video-done", json_text(dest.string())));
  EXPECT_EQ(read_bytes(dest), "fake video");

  // With no export running the cancel still answers null and sets the flag.
  EXPECT_EQ(call("cancel_video", "{}"), testing::value_reply("null"));
  EXPECT_TRUE(state->video_cancel->load());
}

// The system's ffmpeg burns Amharic captions with an English word into a
// short clip, drawing only with the fonts the export copies.
TEST(RealEncoder, BurnsTheCaptionsIntoTheBottomBand) {
  TempDir dir;
  // No system fonts: only the work folder's fonts can draw the captions.
  // Set before any thread of the test starts.
  write_bytes(dir / "fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
  ::setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
  const fs::path source = dir / "clip.mp4";
  const fs::path dest = dir / "captioned.mp4";
  // Three seconds in one flat colour with a tone: on an even picture, any strong difference later
  // can only come from the caption.
  auto made = platform::run_captured({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                      "color=c=0x3060a0:s=320x180:d=3:r=25", "-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                      "-c:a", "aac", "-shortest", source.string()});
  // Without a working ffmpeg the test fails here with the tool's own message; it isn't skipped.
  ASSERT_TRUE(made && made->exit_code == 0) << "ffmpeg is needed: " << (made ? made->err : made.error());
  testing::FakeIngestion ingest{testing::kTestProjectKey};
  auto state = state_with_analytics(dir / "data", ingest);
  EncoderHooks hooks{VideoTestHooks{std::nullopt, std::string("/usr/bin")}};
  auto log = EventLog::make();
  const auto fonts = build_font_list(orvek::testing::bundled_resource_dir(), std::nullopt, std::nullopt);
  Cue cue;
  // The cue runs from 0.5 s to 2.5 s, which leaves the clip's start and end bare and puts the
  // frame taken at 1.5 s well inside it.
  cue.start = 0.5;
  cue.end = 2.5;
  cue.lines = {"ሰላም ለሁሉም Hello"};
  cue.words = {{"ሰላም", 0.5, 1.0, std::nullopt}, {"ለሁሉም", 1.0, 1.8, std::nullopt}, {"Hello", 1.8, 2.5, std::nullopt}};
  VideoExportArgs args{{cue}, source.string(), dest.string(), 3.0, 320, 180, false};
  ASSERT_TRUE(start_video_export(EventLog::emitter(log), state, args, &fonts));
  // A generous limit, as a real encode on a busy machine can take long.
  ASSERT_TRUE(log->wait_end(std::chrono::seconds(120)));

  const auto events = log->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), Event("video-done", json_text(dest.string())));
  EXPECT_EQ(events[events.size() - 2], Event("video-progress", "1.0"));
  // i + 2 skips the last two events, the closing 1.0 and the done event checked above. What comes
  // before must be progress between 0 and 0.99.
  for (std::size_t i = 0; i + 2 < events.size(); ++i) {
    ASSERT_EQ(events[i].first, "video-progress");
    const double v = std::stod(events[i].second);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 0.99);
  }

  auto probe = platform::run_captured({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                       "stream=codec_name:format=duration", "-of", "default=nw=1", dest.string()});
  ASSERT_TRUE(probe && probe->exit_code == 0);
  EXPECT_NE(probe->out.find("codec_name=h264"), std::string::npos) << probe->out;
  EXPECT_NE(probe->out.find("codec_name=aac"), std::string::npos) << probe->out;
  // The value follows the nine characters of "duration=". The tolerance of 0.1 s leaves room for
  // audio frames that don't end exactly at 3 s.
  const auto at = probe->out.find("duration=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(probe->out.substr(at + 9)), 3.0, 0.1);

  // A frame during the cue against the source's: what differs is the caption.
  auto frame = [](const fs::path& video) {
    auto r = platform::run_captured({"/usr/bin/ffmpeg", "-v", "error", "-ss", "1.5", "-i", video.string(),
                                     "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // A failed run gives an empty text, which the size checks below catch before any pixel is
    // read.
    return r && r->exit_code == 0 ? r->out : std::string();
  };
  const std::string a = frame(source);
  const std::string b = frame(dest);
  // Three bytes for each pixel of 320 by 180, 172800 in all. The loop indexes both frames by this
  // layout, so the sizes must match first.
  ASSERT_EQ(a.size(), 320u * 180u * 3u);
  ASSERT_EQ(b.size(), a.size());
  int differing = 0;
  // Starts one below the last row, 179, so the first differing pixel always lowers it.
  int top_row = 180;
  for (std::size_t px = 0; px < 320u * 180u; ++px) {
    bool differs = false;
    for (int c = 0; c < 3; ++c) {
      // The cast matters where char is signed: byte 0x90 would count as -112 and distort the
      // difference. A channel must differ by more than 40, so small changes from encoding again
      // don't count as caption.
      differs = differs || std::abs(static_cast<unsigned char>(a[px * 3 + c]) -
                                    static_cast<unsigned char>(b[px * 3 + c])) > 40;
    }
    if (differs) {
      ++differing;
      // Pixels are stored row by row, so px / 320 is the row: pixel 43200 is the first of row 135.
      top_row = std::min(top_row, static_cast<int>(px / 320));
    }
  }
  // The minimum keeps the next check honest: without differing pixels top_row would stay 180 and
  // pass.
  EXPECT_GT(differing, 100);
  // Row 135 is three quarters down the 180 rows, so the caption stays in the bottom quarter.
  EXPECT_GE(top_row, 135);  // the bottom caption band

  EXPECT_FALSE(fs::exists(dir / "captioned.partial.mp4"));
  EXPECT_FALSE(fs::exists(dir / ("data/tools/export-" + std::to_string(::getpid()))));
  ASSERT_TRUE(flush_analytics(*state->analytics_state, std::chrono::seconds(10)));
  const auto sent = ingest.events();
  // One export gives one event, with the cue count, length and height taken from the arguments
  // above.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::event_name(sent[0]), "video_exported");
  EXPECT_EQ(testing::prop(sent[0], "cue_count").as_double(), 1);
  EXPECT_EQ(testing::prop(sent[0], "media_sec").as_double(), 3.0);
  EXPECT_EQ(testing::prop(sent[0], "height").as_double(), 180);
  EXPECT_GT(testing::prop(sent[0], "duration_ms").as_double(), 0);
}

}  // namespace
}  // namespace orvek
