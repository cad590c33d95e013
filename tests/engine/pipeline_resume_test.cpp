// Real speech end to end, and a keyed long run killed with SIGKILL in a
// process of its own, then resumed.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "engine/pipeline.h"
#include "tests/engine/pipeline_support.h"

// Checks the pipeline on recorded speech with a fake backend, then checks that a killed run can be
// resumed. The two speech tests decode the same ranges themselves, let the fake listen to them,
// and compare that with what the chunk path and the parts path return. The crash test first takes
// an unbroken baseline, then spawns a child program that writes a marker at a chosen point, kills
// it there and inspects the saved state. Child and resumed run must share the work folder, the
// service folder and the media path, since these link one to the other.
extern char** environ;

namespace orvek {
namespace pipeline_resume_test_cases {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::listen;
using pipeline_test::files_in;
using pipeline_test::item;
using pipeline_test::new_flag;
using pipeline_test::ProgressLog;
using pipeline_test::TempDir;
using testing::media;

// Cancel flag for the direct decode_media calls below, which are meant to run to the end.
const std::atomic<bool> kNever(false);

// The words the fake hears in one input's range, on the caller's timeline.
std::vector<Word> heard_on_timeline(const MediaItem& m) {
  // SourceRange takes the end first and the start second, the reverse of MediaItem's field order.
  auto samples = decode_media(m.path, SourceRange{m.source_out, m.source_in}, kNever);
  EXPECT_TRUE(samples.ok());
  std::vector<Word> words = listen(*samples);
  for (Word& w : words) {
    // The fake counts from the first decoded sample, so source_in is already gone and only
    // timeline_start is added. With timeline_start 30 and source_in 2, a word heard 1 s into the
    // samples lies at 31, not 33.
    w.start += m.timeline_start;
    w.end += m.timeline_start;
  }
  return words;
}

// Length of the decoded range at 16000 samples per second, so 72000 samples give 4.5 s. Counting
// samples also works where source_out is not set.
double decoded_seconds(const MediaItem& m) {
  auto samples = decode_media(m.path, SourceRange{m.source_out, m.source_in}, kNever);
  EXPECT_TRUE(samples.ok());
  return static_cast<double>(samples->size()) / 16000.0;
}

TEST(PipelineSpeech, ChunkPathPutsEveryWordOnTheCallersTimeline) {
  const std::string phrase = media("phrase-22050-1.flac").string();
  const std::string speech = media("speech-22050-1.wav").string();
  const std::string mp3 = media("phrase-22050-1.mp3").string();
  struct Case {
    const char* name;
    std::vector<MediaItem> items;
  };
  const Case cases[] = {
      {"two inputs", {{phrase, 0.0, 0.0, std::nullopt}, {speech, 30.0, 2.0, 8.5}}},
      {"three inputs, out of timeline order",
       {{speech, 100.0, 0.0, 4.0}, {phrase, 12.5, 1.0, std::nullopt}, {mp3, 60.0, 0.0, std::nullopt}}},
  };
  for (const Case& c : cases) {
    FakeBackend backend;  // no part limit reached: chunks of about 120 s, one per input
    auto result = run_pipeline(c.items, backend, CueOptions{}, {}, new_flag(), RunOptions{});
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().display();
    std::vector<Word> want;
    double seconds = 0.0;
    for (const MediaItem& m : c.items) {
      const auto words = heard_on_timeline(m);
      EXPECT_GE(words.size(), 3u) << c.name << ": " << m.path;
      want.insert(want.end(), words.begin(), words.end());
      seconds += decoded_seconds(m);
    }
    // The words were gathered input by input, but the run returns them by start time; in the
    // second case the input at 12.5 s comes before those at 60 and 100.
    std::stable_sort(want.begin(), want.end(), [](const Word& a, const Word& b) { return a.start < b.start; });
    ASSERT_EQ(result->words.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(result->words[i].start, want[i].start, 1e-9) << c.name << " word " << i;
      EXPECT_NEAR(result->words[i].end, want[i].end, 1e-9) << c.name << " word " << i;
    }
    EXPECT_EQ(backend.chunk_calls(), c.items.size()) << c.name;
    EXPECT_NEAR(result->audio_seconds, seconds, 1e-9) << c.name;
    EXPECT_FALSE(result->cues.empty()) << c.name;
  }
}

TEST(PipelineSpeech, PartsPathKeepsWordsInsideTheirInputs) {
  const std::vector<MediaItem> items = {{media("speech-22050-1.wav").string(), 40.0, 0.0, std::nullopt},
                                        {media("phrase-22050-1.flac").string(), 0.0, 0.5, 5.0}};
  FakeBackend::Options options;
  // Low limits push both inputs onto the parts path and cut the longer one into several parts.
  options.max_part_seconds = 6.0;
  options.min_file_seconds = 3.0;
  FakeBackend backend(options);
  TempDir work;
  RunOptions run_options;
  run_options.work_dir = work.path();
  auto result = run_pipeline(items, backend, CueOptions{}, {}, new_flag(), run_options);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_GE(backend.part_calls(), 3u);

  std::vector<std::pair<double, double>> ranges;
  for (const MediaItem& m : items) ranges.emplace_back(m.timeline_start, m.timeline_start + decoded_seconds(m));
  std::size_t in_first = 0;
  for (const Word& w : result->words) {
    const bool inside = std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) {
      // Only the end gets a tolerance, for rounding when timeline_start is added; a word must not
      // start before its input.
      return w.start >= r.first && w.end <= r.second + 1e-9;
    });
    EXPECT_TRUE(inside) << w.text << " " << w.start << "-" << w.end;
    // The second input lasts at most 4.5 s from 0, so a start of 40 or later can only belong to
    // the first input.
    if (w.start >= 40.0) ++in_first;
  }
  // Stitching keeps each stretch of speech once: about as many words as one
  // listen over the whole input (a seam may split or join one).
  const auto whole = heard_on_timeline(items[0]);
  EXPECT_NEAR(static_cast<double>(in_first), static_cast<double>(whole.size()), 3.0);
  for (std::size_t i = 1; i < result->words.size(); ++i) {
    EXPECT_LE(result->words[i - 1].start, result->words[i].start);
  }
}

// ---- killed and resumed ------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
};

// The argv entries point into the strings of args, which therefore have to outlive the posix_spawn
// call, and the list must end with a null pointer. posix_spawn takes argv[0] as a path without
// searching PATH, and returns an error number instead of setting errno.
Child spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return child;
}

// Waits until the child writes the marker (true) or ends on its own (false).
bool wait_for_marker(const Child& child, const std::filesystem::path& marker) {
  // 12000 rounds of 10 ms give the child about two minutes.
  for (int i = 0; i < 12000; ++i) {
    if (std::filesystem::exists(marker)) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. Getting its pid back means that it has
    // ended and is now reaped, so it must not be signalled afterwards.
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// SIGKILL cannot be caught, so the child gets no chance to tidy up or save. The blocking waitpid
// makes sure it is gone before the test reads its files, and the status check proves that the
// signal ended it.
void kill_child(const Child& child) {
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

FakeBackend::Options resume_options(const std::filesystem::path& service) {
  FakeBackend::Options o;
  o.max_part_seconds = 6.0;  // the child's defaults
  o.min_file_seconds = 3.0;
  o.service_dir = service;
  return o;
}

TEST(PipelineCrashResume, KilledRunsResumeWithoutRedoingFinishedParts) {
  const std::vector<MediaItem> items = {item(media("speech-22050-1.wav"))};

  // The baseline has folders of its own, so the cases below find nothing of it to resume or reuse.
  TempDir baseline_dir;
  FakeBackend plain(resume_options(baseline_dir.path() / "service"));
  RunOptions baseline_options;
  baseline_options.work_dir = baseline_dir.path() / "work";
  auto baseline = run_pipeline(items, plain, CueOptions{}, {}, new_flag(), baseline_options);
  ASSERT_TRUE(baseline.ok()) << baseline.error().display();
  const std::size_t parts = plain.part_calls();
  ASSERT_GE(parts, 3u);
  // Part numbers start at 0: with 3 parts the last one is "2".
  const std::string last = std::to_string(parts - 1);

  // Each part saves five times: cleared, prepared, started, upload removed,
  // words stored. Save 10 stores part 1's words.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::size_t done;     // parts with words in the state file after the kill
    bool decodes;         // the resumed run decodes the audio
    bool stray_temp;      // the killed save left its temporary file
  };
  // Audio is needed when a part without words has neither an upload nor a started job. In the last
  // case the state file still holds save 9, so part 1 has no words and part 2 has not begun.
  const Case cases[] = {
      {"before the first save", {"--hold", "0:entry"}, 0, true, false},
      {"between parts", {"--hold", "1:entry"}, 1, true, false},
      {"while a later part's upload is prepared", {"--hold", last + ":prepared"}, parts - 1, false, false},
      {"while the service holds a later part", {"--hold", last + ":started"}, parts - 1, false, false},
      {"after the temporary file is written, before the rename", {"--stop-at-save", "10"}, 1, true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto work = dir.path() / "work";
    const auto service = dir.path() / "service";
    const auto marker = dir.path() / "marker";
    std::vector<std::string> args = {ORVEK_PIPELINE_CHILD, "--work", work.string(), "--service", service.string(),
                                     "--marker", marker.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(items[0].path);
    const Child child = spawn(args);
    ASSERT_TRUE(wait_for_marker(child, marker)) << c.name << ": the child ended before the kill point";
    kill_child(child);

    // The key is computed from the same items and an empty variant, so it names the file the child
    // wrote.
    const RunStateLocation location{work, *run_key(items, "")};
    const auto saved = load_run_state(location);
    std::size_t done = 0;
    if (saved) done = std::count_if(saved->words.begin(), saved->words.end(), [](const auto& w) { return w.has_value(); });
    EXPECT_EQ(saved.has_value(), c.done > 0 || c.stray_temp) << c.name;
    EXPECT_EQ(done, c.done) << c.name;
    // A save writes to a file named after the key and the process id first; only a kill before the
    // rename leaves it behind.
    const auto temp = run_state_path(location).parent_path() /
                      (location.key + "." + std::to_string(child.pid) + ".tmp");
    EXPECT_EQ(std::filesystem::exists(temp), c.stray_temp) << c.name;

    FakeBackend backend(resume_options(service));
    ProgressLog log;
    RunOptions options;
    options.work_dir = work;
    auto resumed = run_pipeline(items, backend, CueOptions{}, log.fn(), new_flag(), options);
    ASSERT_TRUE(resumed.ok()) << c.name << ": " << resumed.error().display();
    // The part that was interrupted counts as one more call even if the service already holds it.
    // With 3 parts and 2 done, one call is left.
    EXPECT_EQ(backend.part_calls(), parts - c.done) << c.name;
    EXPECT_EQ(log.saw("Reading audio"), c.decodes) << c.name;
    EXPECT_FALSE(resumed->reused) << c.name;
    EXPECT_EQ(resumed->cues, baseline->cues) << c.name;
    EXPECT_EQ(resumed->words, baseline->words) << c.name;

    // And a third run reuses everything.
    FakeBackend again(resume_options(service));
    auto reused = run_pipeline(items, again, CueOptions{}, {}, new_flag(), options);
    ASSERT_TRUE(reused.ok()) << c.name;
    EXPECT_TRUE(reused->reused) << c.name;
    EXPECT_EQ(again.part_calls(), 0u) << c.name;
    EXPECT_EQ(reused->cues, baseline->cues) << c.name;
  }
}

}  // namespace
}  // namespace pipeline_resume_test_cases
}  // namespace orvek
