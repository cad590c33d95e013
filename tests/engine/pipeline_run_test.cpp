// The run pipeline with the fake backend: input checks, run keys, the
// active-run registry, pruning, path choice, progress, the media-file rule,
// fresh runs, resuming and reusing saved state, and the chunk fallback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "engine/pipeline.h"
#include "engine/pipeline_test_hooks.h"
#include "tests/engine/pipeline_support.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeBackend;
using testing::PartPoint;
using pipeline_test::bursts;
using pipeline_test::files_in;
using pipeline_test::item;
using pipeline_test::new_flag;
using pipeline_test::ProgressLog;
using pipeline_test::set_age;
using pipeline_test::TempDir;
using pipeline_test::write_wav;
using testing::media;
using testing::read_bytes;
using testing::write_bytes;

// Parts of at most 6 s for runs longer than 3 s: a 6.5 s file gives two parts.
FakeBackend::Options parts_options(double max_part = 6.0, double min_file = 3.0) {
  FakeBackend::Options o;
  o.max_part_seconds = max_part;
  o.min_file_seconds = min_file;
  return o;
}

// Polls a condition that another thread brings about, for 3000 rounds of 5 ms, about 15 s. It
// tests before it sleeps, so a condition that already holds costs no delay.
bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Shared setup: media files go into dir_, saved state and uploads into work_. GoogleTest builds a
// new fixture for each test, so tests do not see each other's state, while runs within one test
// share work_ and can resume or reuse what an earlier one saved.
class PipelineTest : public ::testing::Test {
 protected:
  // Writes a test WAV under dir_, outside the work folder. Another seed is passed where two files
  // of equal length should differ in content.
  std::filesystem::path wav(const std::string& name, double seconds, std::uint64_t seed = 7) {
    return write_wav(dir_ / name, bursts(seconds, 0.3, 0.2, seed));
  }
  // A work folder is what makes a run save its state; the same options passed twice therefore let
  // the second run find the first one's file.
  RunOptions keyed(bool fresh = false) const {
    RunOptions o;
    o.work_dir = work_;
    o.fresh = fresh;
    return o;
  }
  // Without a log the pipeline gets an empty progress function. The default arguments are
  // evaluated at each call, so a run that passes no flag has its own and cannot be cancelled by an
  // earlier one.
  EngineResult<RunResult> run(const std::vector<MediaItem>& items, FakeBackend& backend, const RunOptions& options,
                              ProgressLog* log = nullptr, CancelFlag cancel = new_flag(),
                              const CueOptions& cue_options = CueOptions{}) {
    return run_pipeline(items, backend, cue_options, log ? log->fn() : ProgressFn{}, cancel, options);
  }
  // Dereferences the key, so the first item's file and the others must exist at the time of the
  // call. Changing a file's size or time afterwards gives another key, and so another location.
  RunStateLocation location(const std::vector<MediaItem>& items, const std::string& variant = "") const {
    return {work_, *run_key(items, variant)};
  }

  TempDir dir_;
  TempDir work_dir_;
  // Initialised from work_dir_, which has to stay declared above it. The subfolder is not created
  // here, so a test can tell whether a run wrote anything at all.
  std::filesystem::path work_ = work_dir_.path() / "cloud-jobs";
};

// ---- input checks and run keys -----------------------------------------------------------

TEST_F(PipelineTest, InputChecksTable) {
  // Comparisons with NaN are false, so a check that only looks for values below zero or for start
  // past end would let it through. Both places where it can enter are tried below.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<MediaItem> items;
    std::string message;
  };
  // The paths need not exist, because the ranges are checked before a file is opened. A range with
  // equal ends is empty and refused like a reversed one.
  const Case cases[] = {
      {"no items", {}, "no media to caption"},
      {"negative source_in", {{"/m/a.wav", 0.0, -1.0, std::nullopt}}, "invalid range for /m/a.wav"},
      {"negative timeline_start", {{"/m/a.wav", -0.5, 0.0, std::nullopt}}, "invalid range for /m/a.wav"},
      {"source_in equal to source_out", {{"/m/a.wav", 0.0, 5.0, 5.0}}, "invalid range for /m/a.wav"},
      {"source_in after source_out", {{"/m/a.wav", 0.0, 6.0, 5.0}}, "invalid range for /m/a.wav"},
      {"timeline_start not a number", {{"/m/a.wav", nan, 0.0, std::nullopt}}, "invalid range for /m/a.wav"},
      {"source_out not a number", {{"/m/a.wav", 0.0, 0.0, nan}}, "invalid range for /m/a.wav"},
      {"the first bad item is named",
       {{"/m/ok.wav", 0.0, 0.0, std::nullopt}, {"/m/b.wav", 0.0, 3.0, 1.0}, {"/m/c.wav", -1.0, 0.0, std::nullopt}},
       "invalid range for /m/b.wav"},
  };
  for (const Case& c : cases) {
    // A refused run must stop before it reports progress or asks the backend for its variant.
    FakeBackend backend;
    ProgressLog log;
    const auto result = run(c.items, backend, keyed(), &log);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), EngineError::message(c.message)) << c.name;
    EXPECT_TRUE(log.reports().empty()) << c.name;
    EXPECT_EQ(backend.variant_calls(), 0u) << c.name;
  }
  // The options named a work folder, yet none of the refused runs created it.
  EXPECT_FALSE(std::filesystem::exists(work_));
}

TEST_F(PipelineTest, RunKeyLinesAreExact) {
  const auto path = wav("a.wav", 1.0);
  // The key holds the last-write time in nanoseconds, so the test fixes it: 1700000000 s and
  // 123456789 ns join into 1700000000123456789. The first entry is the access time, the second the
  // one that counts.
  timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const std::string size = std::to_string(std::filesystem::file_size(path));
  const std::string head = "orvek-captions run v1\n";
  const std::string file = path.string() + "\n" + size + "\n1700000000123456789\n";

  // After path, size and time come timeline_start, source_in and source_out, one to a line, with
  // None for an open end.
  EXPECT_EQ(run_key_text({item(path)}, ""), head + file + "0\n0\nNone\n");
  // The variant line appears only when there is a variant, directly after the heading.
  EXPECT_EQ(run_key_text({item(path)}, "speakers"), head + "variant speakers\n" + file + "0\n0\nNone\n");

  struct Case {
    double timeline;
    double in;
    std::optional<double> out;
    const char* lines;
  };
  // The two number styles differ. timeline_start and source_in are written out in plain digits, so
  // 1e20 becomes a 1 with twenty zeros. source_out keeps a decimal point for whole numbers (90.0)
  // and turns to an exponent at the extremes: 1e-5 has one while 0.0001 does not. A change of
  // style would change the keys, and saved runs would no longer be found.
  const Case cases[] = {
      {12.5, 0.0, 90.0, "12.5\n0\nSome(90.0)\n"},
      {0.0000001, 12.5, 12.5000001, "0.0000001\n12.5\nSome(12.5000001)\n"},
      {1e20, 0.0, 1.5e16, "100000000000000000000\n0\nSome(1.5e16)\n"},
      {3.0, 0.0, 1e-5, "3\n0\nSome(1e-5)\n"},
      {0.0, 0.0, 0.0001, "0\n0\nSome(0.0001)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_key_text({item(path, c.timeline, c.in, c.out)}, ""), head + file + c.lines) << c.lines;
  }

  const auto text = run_key_text({item(path), item(path, 4.0)}, "v");
  ASSERT_TRUE(text.has_value());
  // The heading and variant stand once, while the file lines repeat for each input, even when both
  // name the same file.
  EXPECT_EQ(*text, head + "variant v\n" + file + "0\n0\nNone\n" + file + "4\n0\nNone\n");
  // The key is the first 32 hex digits of the text's SHA-256, half of the full 64.
  EXPECT_EQ(run_key({item(path), item(path, 4.0)}, "v"), sha256_hex(*text).substr(0, 32));

  // A file before 1970 counts as time 0; a path that is not Unicode is shown lossily.
  timespec old[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  EXPECT_EQ(run_key_text({item(path)}, ""), head + path.string() + "\n" + size + "\n0\n0\n0\nNone\n");
  // The byte e9 alone is not valid UTF-8. In the key text it becomes the replacement character
  // U+FFFD, which takes the three bytes ef bf bd; hence the 3 added to the length below.
  const auto latin = dir_ / "caf\xe9.wav";
  std::filesystem::copy_file(path, latin);
  EXPECT_EQ(run_key_text({item(latin)}, "")->substr(head.size(), (dir_ / "caf").string().size() + 3),
            (dir_ / "caf").string() + "\xef\xbf\xbd");
  // Size and time cannot be read from a missing file, so there is no key text at all.
  EXPECT_FALSE(run_key_text({item(dir_ / "missing.wav")}, "").has_value());
}

TEST_F(PipelineTest, RunKeyEqualityTable) {
  const auto a = wav("a.wav", 1.0);
  const auto b = wav("b.wav", 1.0, 9);
  const std::vector<MediaItem> base = {item(a), item(b, 10.0, 1.0, 5.0)};
  // Turns a missing key into "none", which the length check on base_key below would catch.
  const auto key = [](const std::vector<MediaItem>& items, const std::string& variant = "") {
    return run_key(items, variant).value_or("none");
  };
  const std::string base_key = key(base);
  EXPECT_EQ(base_key.size(), 32u);
  EXPECT_EQ(key(base), base_key);

  // Another spelling of the same file. The key uses the path text as given, so this counts as a
  // different run.
  const std::string relative = std::filesystem::relative(a, std::filesystem::current_path()).string();
  struct Case {
    const char* name;
    std::vector<MediaItem> items;
    std::string variant;
  };
  // Each case changes one thing against base, so a failure names the ingredient that is missing
  // from the key.
  const Case different[] = {
      {"inputs swapped", {base[1], base[0]}, ""},
      {"timeline_start", {item(a, 0.5), base[1]}, ""},
      {"source_in", {base[0], item(b, 10.0, 1.5, 5.0)}, ""},
      {"source_out", {base[0], item(b, 10.0, 1.0, 6.0)}, ""},
      {"no source_out", {base[0], item(b, 10.0, 1.0)}, ""},
      {"variant", base, "speakers"},
      {"relative path text", {MediaItem{relative, 0.0, 0.0, std::nullopt}, base[1]}, ""},
      {"one input less", {base[0]}, ""},
  };
  for (const Case& c : different) EXPECT_NE(key(c.items, c.variant), base_key) << c.name;

  set_age(a, 10s);
  EXPECT_NE(key(base), base_key) << "last-write time";
  // The new time has made base_key out of date, so the next comparison needs a key taken now.
  const std::string touched = key(base);
  write_wav(a, bursts(1.5));
  set_age(a, 10s);
  EXPECT_NE(key(base), touched) << "size";
}

TEST_F(PipelineTest, KeyedRunNamesItsStateFileAfterPrefixAndVariant) {
  FakeBackend::Options options = parts_options();
  options.variant = "speakers";
  FakeBackend backend(options);
  const std::vector<MediaItem> items = {item(wav("a.wav", 6.5))};
  RunOptions o = keyed();
  // The prefix goes in front of the backend's own variant, giving "p-speakers" as the variant in
  // the key.
  o.variant_prefix = "p-";
  ASSERT_TRUE(run(items, backend, o).ok());
  EXPECT_EQ(backend.variant_calls(), 1u);
  EXPECT_TRUE(std::filesystem::exists(run_state_path(location(items, "p-speakers"))));
  // One file only: no second state under another key and no temporary file left over.
  EXPECT_EQ(files_in(work_ / "runs").size(), 1u);
}

// ---- the active-run registry ------------------------------------------------------------

TEST_F(PipelineTest, RegistryWaitsForTheSameKeyOnly) {
  auto first = acquire_active_run("same", new_flag());
  ASSERT_TRUE(first.ok());
  std::optional<EngineResult<ActiveRunGuard>> second;
  // A second acquire of a held key blocks, so it needs its own thread. The result is read only
  // after join, because that thread writes it.
  std::thread waiter([&] { second.emplace(acquire_active_run("same", new_flag())); });
  // Waiting for the count shows that the thread is really blocked; without this the key might be
  // released before it asked.
  ASSERT_TRUE(wait_for([] { return active_run_waiters() == 1; }));

  auto other = acquire_active_run("other", new_flag());  // does not wait
  ASSERT_TRUE(other.ok());
  release_active_run(*other);

  // Taking and releasing another key must not wake or drop the waiter.
  EXPECT_EQ(active_run_waiters(), 1u);
  release_active_run(*first);
  waiter.join();
  ASSERT_TRUE(second->ok());
  EXPECT_TRUE(second->value().held());
  // Releasing empties the guard in place, so the first holder no longer claims the key that the
  // second now has.
  EXPECT_FALSE(first->held());
}

TEST_F(PipelineTest, RegistryWaitEndsOnCancel) {
  auto first = acquire_active_run("busy", new_flag());
  ASSERT_TRUE(first.ok());
  const CancelFlag cancel = new_flag();
  std::optional<EngineResult<ActiveRunGuard>> second;
  std::thread waiter([&] { second.emplace(acquire_active_run("busy", cancel)); });
  ASSERT_TRUE(wait_for([] { return active_run_waiters() == 1; }));
  // The key stays with the first holder, so only the flag can end this wait.
  cancel->store(true);
  waiter.join();
  ASSERT_FALSE(second->ok());
  EXPECT_TRUE(second->error().is_cancelled());
  // A cancelled waiter leaves the holder's claim untouched.
  EXPECT_TRUE(first->held());
}

TEST_F(PipelineTest, TwoRunsOfOneKeyRunOneAfterTheOther) {
  const std::vector<MediaItem> items = {item(wav("a.wav", 6.5))};
  FakeBackend first(parts_options());
  // Held inside part 0, the first run keeps its key in the registry while the other two arrive.
  first.hold_part(0, PartPoint::Started);
  std::optional<EngineResult<RunResult>> first_result;
  std::thread a([&] { first_result.emplace(run(items, first, keyed())); });
  ASSERT_TRUE(first.wait_until_held(0, 60s));

  FakeBackend second(parts_options());
  ProgressLog second_log;
  std::optional<EngineResult<RunResult>> second_result;
  std::thread b([&] { second_result.emplace(run(items, second, keyed(), &second_log)); });
  FakeBackend third(parts_options());
  const CancelFlag third_cancel = new_flag();
  std::optional<EngineResult<RunResult>> third_result;
  std::thread c([&] { third_result.emplace(run(items, third, keyed(), nullptr, third_cancel)); });
  // Both runs must be queued before the test goes on, or they might start only after the first has
  // finished.
  ASSERT_TRUE(wait_for([] { return active_run_waiters() == 2; }));
  // A queued run stays silent; its first report comes after it has the key.
  EXPECT_TRUE(second_log.reports().empty());

  // Cancelled while the first run is still held, so the third cannot have got its turn and must
  // end from within the queue.
  third_cancel->store(true);
  c.join();
  ASSERT_FALSE(third_result->ok());
  EXPECT_TRUE(third_result->error().is_cancelled());

  first.release_part(0);
  a.join();
  b.join();
  ASSERT_TRUE(first_result->ok());
  ASSERT_TRUE(second_result->ok());
  EXPECT_FALSE(first_result->value().reused);
  // The second run looks for saved state only after it has the key. It finds the finished state of
  // the first, so nothing is sent again.
  EXPECT_TRUE(second_result->value().reused);
  EXPECT_EQ(second.part_calls(), 0u);
  EXPECT_EQ(second_result->value().cues, first_result->value().cues);
  EXPECT_EQ(third.part_calls() + third.chunk_calls(), 0u);
}

// ---- pruning --------------------------------------------------------------------------------

TEST_F(PipelineTest, PruningAgesTable) {
  struct Case {
    const char* folder;
    const char* name;
    std::chrono::seconds age;
    bool kept;
  };
  // Ages lie 60 s to either side of the limit, so the time the test itself takes does not tip a
  // case. The last row has the same age as young.json but is deleted, because uploads have a
  // shorter limit than run states. A time in the future counts as young.
  const Case cases[] = {
      {"runs", "old.json", kRunsMaxAge + 60s, false},
      {"runs", "young.json", kRunsMaxAge - 60s, true},
      {"runs", "stale.1234.tmp", kRunsMaxAge + 60s, false},
      {"runs", "future.json", -3600s, true},
      {"uploads", "old.wav", kUploadsMaxAge + 60s, false},
      {"uploads", "young.wav", kUploadsMaxAge - 60s, true},
      {"uploads", "a-week.wav", kRunsMaxAge - 60s, false},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(work_ / c.folder);
    write_bytes(work_ / c.folder / c.name, "x");
    // The age is set after writing, since writing a file renews its last-write time.
    set_age(work_ / c.folder / c.name, c.age);
  }
  // Pruning removes files only, so even a folder past the age limit stays.
  std::filesystem::create_directories(work_ / "runs" / "old-folder");
  set_age(work_ / "runs" / "old-folder", kRunsMaxAge + 60s);
  // Old enough to be pruned but outside the work folder, which pruning must not leave.
  const auto outside = dir_ / "outside.wav";
  write_bytes(outside, "x");
  set_age(outside, kRunsMaxAge + 60s);

  FakeBackend backend;  // long-file jobs, so the run is keyed; short audio takes chunks
  ASSERT_TRUE(run({item(wav("a.wav", 1.0))}, backend, keyed()).ok());
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(work_ / c.folder / c.name), c.kept) << c.folder << "/" << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(work_ / "runs" / "old-folder"));
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(PipelineTest, SavedStateOlderThanAWeekIsPrunedBeforeResuming) {
  const std::vector<MediaItem> items = {item(wav("a.wav", 6.5))};
  FakeBackend first(parts_options());
  ASSERT_TRUE(run(items, first, keyed()).ok());
  const auto state = run_state_path(location(items));

  // Just inside the limit the state survives and is reused; the same file is then aged past it.
  set_age(state, kRunsMaxAge - 60s);
  FakeBackend second(parts_options());
  auto reused = run(items, second, keyed());
  ASSERT_TRUE(reused.ok());
  EXPECT_TRUE(reused->reused);

  // Pruning comes before the saved state is looked up, so the expired file is gone by then and the
  // third run sends as many parts as the first.
  set_age(state, kRunsMaxAge + 60s);
  FakeBackend third(parts_options());
  auto anew = run(items, third, keyed());
  ASSERT_TRUE(anew.ok());
  EXPECT_FALSE(anew->reused);
  EXPECT_EQ(third.part_calls(), first.part_calls());
}

// ---- choice of path ---------------------------------------------------------------------

TEST_F(PipelineTest, PathChoiceTable) {
  const auto three = write_wav(dir_ / "three.wav", bursts(3.0));  // exactly 48000 samples
  // Two of these make 3.0 s together, exactly the limit, while two of the 1.6 s files make 3.2 s.
  const auto one_and_a_half = write_wav(dir_ / "half.wav", bursts(1.5));
  const auto longer = write_wav(dir_ / "longer.wav", bursts(1.6));
  struct Case {
    const char* name;
    std::vector<MediaItem> items;
    double min_file;
    bool jobs;
    bool parts;
  };
  // The parts path needs a total strictly above min_file_seconds: 3.0 against 3.0 takes chunks,
  // 3.0 against 2.999 takes parts. In the third case the second input starts at 5 s, so the
  // timeline reaches 6.5 s, but only the 3.0 s of audio count.
  const Case cases[] = {
      {"total equal to min_file_seconds", {item(three)}, 3.0, true, false},
      {"total just above", {item(three)}, 2.999, true, true},
      {"gaps between inputs do not count", {item(one_and_a_half), item(one_and_a_half, 5.0)}, 3.0, true, false},
      {"two inputs above", {item(longer), item(longer, 5.0)}, 3.0, true, true},
      {"no long-file jobs", {item(three)}, 0.0, false, false},
  };
  for (const Case& c : cases) {
    // Several cases use the same file and so have the same key. With a shared folder a later case
    // would reuse the earlier result and call neither path.
    TempDir work;
    // Parts may be 100 s long, so the part limit does not come into play here, only the choice of
    // path.
    FakeBackend::Options options = parts_options(100.0, c.min_file);
    options.long_file_jobs = c.jobs;
    FakeBackend backend(options);
    RunOptions o;
    o.work_dir = work.path();
    const auto result = run(c.items, backend, o);
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(backend.part_calls() > 0, c.parts) << c.name;
    EXPECT_EQ(backend.chunk_calls() > 0, !c.parts) << c.name;
    // Without long-file jobs there is nothing to resume, so no key is made and the backend is not
    // asked for its variant.
    if (!c.jobs) {
      EXPECT_EQ(backend.variant_calls(), 0u) << c.name;
      EXPECT_TRUE(files_in(work.path()).empty()) << c.name << ": nothing is written without long-file jobs";
    }
  }
}

TEST_F(PipelineTest, LongRunWithoutWorkFolderUploadsToTheTemporaryFolderAndSavesNothing) {
  FakeBackend backend(parts_options());
  auto result = run({item(wav("a.wav", 6.5))}, backend, RunOptions{});
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(backend.part_calls(), 2u);
  // The parts path still needs a place for its upload files; without a work folder that is the
  // system's temporary folder.
  for (const auto& call : backend.part_log()) {
    EXPECT_EQ(call.uploads_dir, std::filesystem::temp_directory_path());
  }
  // The variant is only needed for the key, and without a work folder there is no key.
  EXPECT_EQ(backend.variant_calls(), 0u);
  EXPECT_FALSE(result->reused);
  EXPECT_FALSE(result->words.empty());
}

// ---- the chunk path -------------------------------------------------------------------------

TEST_F(PipelineTest, ChunkProgressAndTheShortestChunk) {
  // The second input is 3199 samples: not sent, but counted.
  const auto a = wav("a.wav", 2.0);
  // At 16000 samples per second 0.2 s are 3200 samples, so this input is one sample short of that.
  std::vector<float> tiny(3199, 0.3f);
  const auto b = write_wav(dir_ / "b.wav", tiny);
  FakeBackend backend;
  ProgressLog log;
  auto result = run({item(a), item(b, 10.0)}, backend, RunOptions{}, &log);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(backend.chunk_calls(), 1u);
  EXPECT_EQ(backend.chunk_log()[0].samples, 32000u);
  // The length covers both inputs, also the one that was not sent.
  EXPECT_DOUBLE_EQ(result->audio_seconds, 2.0 + 3199.0 / 16000.0);

  const double total = 2.0 + 3199.0 / 16000.0;
  struct Want {
    const char* message;
    double progress;
    JobPhase phase;
  };
  // The second reading report is half way from 0.02 to 0.1, as one of two inputs is decoded.
  // Transcribing then spreads 0.88 over the audio by length: after 2.0 of 2.1999 s it is at about
  // 0.9. The chunk that was not sent still moves it on to 0.98.
  const Want want[] = {
      {"Reading audio", 0.02, JobPhase::Preparing},
      {"Reading audio", 0.06, JobPhase::Preparing},
      // Before the first request, not before the others.
      {"Transcribing", 0.1, JobPhase::Transcribing},
      {"Transcribing", 0.1 + 0.88 * 2.0 / total, JobPhase::Transcribing},
      {"Transcribing", 0.98, JobPhase::Transcribing},
      {"Done", 1.0, JobPhase::Done},
  };
  const auto reports = log.reports();
  // Stops the test on a different count, since the loop below indexes both lists together.
  ASSERT_EQ(reports.size(), std::size(want));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].message, want[i].message) << i;
    EXPECT_NEAR(reports[i].progress, want[i].progress, 1e-12) << i;
    EXPECT_EQ(reports[i].phase, want[i].phase) << i;
    EXPECT_FALSE(reports[i].eta_seconds.has_value()) << i;
    EXPECT_FALSE(reports[i].resumable) << i;
    EXPECT_FALSE(reports[i].started) << i;
  }
}

TEST_F(PipelineTest, ChunkWordsGoOntoTheTimelineWithinTheirChunk) {
  FakeBackend backend;
  FakeAnswer answer;
  // Times are relative to a chunk that lasts 2 s and starts at 10 on the timeline. They are
  // limited to the chunk first and then shifted: 99 becomes 2 and then 12, and "late" at 5 to 6
  // shrinks to an empty word at 12. The answer is also out of order, so the result has to be
  // sorted.
  answer.words = std::vector<Word>{{"late", 5.0, 6.0, std::nullopt},
                                   {"long", 0.5, 99.0, 2u},
                                   {"early", 0.25, 0.4, std::nullopt}};
  answer.approximate = true;
  backend.script_chunk(0, answer);
  auto result = run({item(wav("a.wav", 2.0), 10.0)}, backend, RunOptions{});
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->words.size(), 3u);
  // The one-word runs at either end are short and take the long word's speaker.
  EXPECT_EQ(result->words[0], (Word{"early", 10.25, 10.4, 2u}));
  EXPECT_EQ(result->words[1], (Word{"long", 10.5, 12.0, 2u}));
  EXPECT_EQ(result->words[2], (Word{"late", 12.0, 12.0, 2u}));
  EXPECT_TRUE(result->approximate);
  EXPECT_EQ(result->backend, "fake");
  // The cues are built from the words after limiting, sorting and speaker smoothing, not from the
  // raw answer.
  EXPECT_EQ(result->cues, *build_cues(result->words, CueOptions{}));
}

TEST_F(PipelineTest, ChunkFailuresAndCancel) {
  FakeBackend::Options options;
  // Short chunks turn the 8 s file into several requests, so there is something left to skip after
  // a failure or a cancel.
  options.target_chunk_seconds = 2.0;
  options.max_chunk_seconds = 3.0;
  const std::vector<MediaItem> items = {item(wav("a.wav", 8.0))};

  FakeBackend failing(options);
  FakeAnswer boom;
  boom.error = EngineError::transcription_failed("boom");
  failing.script_chunk(1, boom);
  auto failed = run(items, failing, RunOptions{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), EngineError::transcription_failed("boom"));
  // Chunks 0 and 1 were sent; the error ends the run and no later chunk follows.
  EXPECT_EQ(failing.chunk_calls(), 2u);

  FakeBackend cancelled(options);
  const CancelFlag cancel = new_flag();
  auto result = run_pipeline(items, cancelled, CueOptions{},
                             [&](const Progress& p) {
                               // The first "Transcribing" report comes before the first request.
                               // That request is still made, and the flag stops the run before a
                               // second.
                               if (p.message == "Transcribing") cancel->store(true);
                             },
                             cancel, RunOptions{});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(cancelled.chunk_calls(), 1u);

  CueOptions bad;
  bad.max_line_chars = 1;
  FakeBackend fine(options);
  auto invalid = run(items, fine, RunOptions{}, nullptr, new_flag(), bad);
  ASSERT_FALSE(invalid.ok());
  // rfind with position 0 only matches at the start, so this tests the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(invalid.error().display().rfind("invalid caption options: ", 0), 0u);
}

TEST_F(PipelineTest, DecodingFailuresAndCancelEndTheRun) {
  const auto text = dir_ / "notes.wav";
  write_bytes(text, "not audio at all");
  FakeBackend backend(parts_options());
  auto unreadable = run({item(text)}, backend, keyed());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind(), EngineError::Kind::UnreadableAudio);
  // State is first written once there are parts to record, so audio that cannot be decoded leaves
  // no file.
  EXPECT_FALSE(std::filesystem::exists(run_state_path(location({item(text)}))));

  // A missing file has no run key either, but the caller still gets the error about opening it.
  auto missing = run({item(dir_ / "missing.wav")}, backend, keyed());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::CannotOpen);

  const CancelFlag cancel = new_flag();
  // Set before the run starts, so even the first step must notice it.
  cancel->store(true);
  auto cancelled = run({item(wav("a.wav", 6.5))}, backend, keyed(), nullptr, cancel);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
  // One backend served the three runs, so this covers them together: none of them sent audio.
  EXPECT_EQ(backend.part_calls() + backend.chunk_calls(), 0u);
}

// ---- the parts path ---------------------------------------------------------------------------

TEST_F(PipelineTest, PartProgressIsRescaledAndLabelled) {
  FakeBackend backend(parts_options(6.0, 3.0));
  FakeAnswer odd;  // fractions outside 0..1 are limited
  Progress high;
  high.message = "high";
  high.progress = 1.5;
  high.eta_seconds = 42.0;
  high.resumable = true;
  high.started = true;
  high.phase = JobPhase::Waiting;
  Progress low = high;
  low.message = "low";
  low.progress = -0.5;
  Progress nan = high;
  nan.message = "nan";
  // NaN fails both limit comparisons, so it needs care of its own; it is expected to count as 0.
  nan.progress = std::numeric_limits<double>::quiet_NaN();
  odd.reports = {high, low, nan};
  // These three reports come in addition to the usual ones of part 1, which is shown as part 2.
  backend.script_part(1, odd);

  ProgressLog log;
  auto result = run({item(wav("a.wav", 14.0))}, backend, keyed(), &log);
  ASSERT_TRUE(result.ok());
  const std::size_t count = backend.part_calls();
  ASSERT_GE(count, 3u);

  // The backend's own fraction for each message after limiting: 1.5 becomes 1, while -0.5 and NaN
  // become 0.
  const std::map<std::string, double> fractions = {
      {"Preparing the upload", 0.0}, {"Sending the audio", 0.35}, {"Transcribing", 0.7},
      {"high", 1.0}, {"low", 0.0}, {"nan", 0.0}};
  const auto reports = log.reports();
  ASSERT_EQ(reports.front().message, "Reading audio");
  EXPECT_EQ(reports.back().message, "Building captions");
  // A run that did work ends its reports at 0.99 while still transcribing; 1.0 and "Done" are not
  // sent on this path.
  EXPECT_EQ(reports.back().progress, 0.99);
  EXPECT_EQ(reports.back().phase, JobPhase::Transcribing);
  std::size_t part_reports = 0;
  // Leaves out the first and last report, checked above, as only those in between carry a part
  // label.
  for (std::size_t r = 1; r + 1 < reports.size(); ++r) {
    const Progress& p = reports[r];
    std::size_t i = 0;
    std::size_t n = 0;
    char rest[64] = {};
    // The two bytes c2 b7 are the middle dot in UTF-8. The width 63 leaves room for the terminator
    // in rest, and a result of 3 means that both numbers and the message were found.
    ASSERT_EQ(std::sscanf(p.message.c_str(), "Part %zu of %zu \xc2\xb7 %63[^\n]", &i, &n, rest), 3) << p.message;
    ASSERT_EQ(n, count);
    ASSERT_TRUE(fractions.count(rest)) << rest;
    // Each part owns an equal share of the range from 0.1 to 0.98. For part 2 of 3 at 0.35 this
    // gives 0.1 + 0.88 * 1.35 / 3 = 0.496. The label counts from 1, hence i - 1.
    EXPECT_NEAR(p.progress, 0.1 + 0.88 * (static_cast<double>(i - 1) + fractions.at(rest)) / static_cast<double>(n),
                1e-12)
        << p.message;
    ++part_reports;
  }
  // Three usual reports for each part and the three scripted ones: 12 with three parts.
  EXPECT_EQ(part_reports, 3 * count + 3);
  // Forwarded reports keep their own fields.
  for (const Progress& p : reports) {
    // Only message and progress are rewritten on the way through; the remaining fields must arrive
    // as the backend set them.
    if (p.message.find("high") != std::string::npos) {
      EXPECT_EQ(p.eta_seconds, 42.0);
      EXPECT_TRUE(p.resumable);
      EXPECT_TRUE(p.started);
      EXPECT_EQ(p.phase, JobPhase::Waiting);
    }
    if (p.message.find("Sending the audio") != std::string::npos) {
      EXPECT_EQ(p.eta_seconds, 2.0);
      EXPECT_EQ(p.phase, JobPhase::Uploading);
    }
  }
  // In order, apart from the scripted reports that go back on purpose.
  double last = 0.0;
  for (const Progress& p : reports) {
    if (p.message.find("high") != std::string::npos || p.message.find("low") != std::string::npos ||
        p.message.find("nan") != std::string::npos) {
      // Skipped without touching last, so the jump to 1.0 does not make the reports after it look
      // like a step back.
      continue;
    }
    EXPECT_GE(p.progress, last - 1e-12) << p.message;
    last = p.progress;
  }
  EXPECT_FALSE(log.saw("Done"));
}

TEST_F(PipelineTest, OnePartKeepsThePartsMessages) {
  FakeBackend backend(parts_options(100.0, 3.0));
  ProgressLog log;
  ASSERT_TRUE(run({item(wav("a.wav", 4.0))}, backend, keyed(), &log).ok());
  // With a single part the "Part 1 of 1" label is left out and the backend's messages pass
  // unchanged.
  const std::vector<std::string> want = {"Reading audio", "Preparing the upload", "Sending the audio", "Transcribing",
                                         "Building captions"};
  EXPECT_EQ(log.messages(), want);
  // A single part owns the whole range, so 0.35 of it lands at 0.408.
  EXPECT_NEAR(log.reports()[2].progress, 0.1 + 0.88 * 0.35, 1e-12);
}

TEST_F(PipelineTest, MediaFileRuleTable) {
  const auto mp3 = media("phrase-22050-1.mp3");
  std::vector<float> samples = bursts(4.0);
  struct Case {
    const char* name;
    std::string file;  // copied from the MP3 under this name
    double in;
    std::optional<double> out;
    int inputs;
    double max_part;
    bool handed_over;
  };
  // The user's own file is sent only if it is the whole job: one input, from 0, with no
  // source_out, in one part, and with an extension that is known in either case. Each further row
  // breaks one of these conditions, and the run must then write its own upload.
  const Case cases[] = {
      {"single mp3 from the start", "talk.mp3", 0.0, std::nullopt, 1, 100.0, true},
      {"extension in capitals", "talk.MP3", 0.0, std::nullopt, 1, 100.0, true},
      {"source_in not 0", "talk.mp3", 0.5, std::nullopt, 1, 100.0, false},
      {"with source_out", "talk.mp3", 0.0, 5.0, 1, 100.0, false},
      {"two inputs", "talk.mp3", 0.0, std::nullopt, 2, 100.0, false},
      {"two parts", "talk.mp3", 0.0, std::nullopt, 1, 4.0, false},
      {"other extension", "talk.bin", 0.0, std::nullopt, 1, 100.0, false},
      {"no extension", "talk", 0.0, std::nullopt, 1, 100.0, false},
      // The path goes into the run-state file and must be storable as text.
      {"name that is not Unicode", "caf\xe9.mp3", 0.0, std::nullopt, 1, 100.0, false},
  };
  for (const Case& c : cases) {
    TempDir folder;
    const auto path = folder.path() / c.file;
    std::filesystem::copy_file(mp3, path);
    // Makes one or two copies of the same item; the second copy then moves to 20 s so that the two
    // do not overlap.
    std::vector<MediaItem> items(static_cast<std::size_t>(c.inputs), item(path, 0.0, c.in, c.out));
    if (c.inputs == 2) items[1].timeline_start = 20.0;
    // A minimum of 1 s keeps these short files on the parts path, where the rule applies.
    FakeBackend backend(parts_options(c.max_part, 1.0));
    const auto result = run(items, backend, keyed());
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().display();
    ASSERT_GE(backend.part_calls(), 1u) << c.name;
    const auto call = backend.part_log()[0];
    EXPECT_EQ(call.media_file.has_value(), c.handed_over) << c.name;
    if (c.handed_over) {
      EXPECT_EQ(*call.media_file, path) << c.name;
    }
    // Every run's state was saved, with the WAV it uploaded or the media file.
    const auto saved = load_run_state(location(items));
    ASSERT_TRUE(saved.has_value()) << c.name;
    EXPECT_TRUE(std::all_of(saved->words.begin(), saved->words.end(), [](const auto& w) { return w.has_value(); }))
        << c.name;
    EXPECT_TRUE(saved->jobs[0].started) << c.name;
  }

  // A WAV as large as the one that would be written is not handed over.
  const auto wav16 = write_wav(dir_ / "same-size.wav", samples);
  FakeBackend backend(parts_options(100.0, 1.0));
  ASSERT_TRUE(run({item(wav16)}, backend, keyed()).ok());
  EXPECT_FALSE(backend.part_log()[0].media_file.has_value());
}

TEST_F(PipelineTest, NameThatIsNotUnicodeStillResumes) {
  // Before the mend every save failed for such a file while the reports
  // said "resumable": after a stop everything was uploaded again.
  const auto path = dir_ / "caf\xe9.mp3";
  std::filesystem::copy_file(media("phrase-22050-1.mp3"), path);
  const std::vector<MediaItem> items = {item(path)};
  FakeBackend first(parts_options(100.0, 1.0));
  // Stopped after the upload was prepared but before the job started, so resuming depends on what
  // the state file says about the upload.
  first.hold_part(0, PartPoint::Prepared);
  const CancelFlag cancel = new_flag();
  std::optional<EngineResult<RunResult>> stopped;
  std::thread t([&] { stopped.emplace(run(items, first, keyed(), nullptr, cancel)); });
  ASSERT_TRUE(first.wait_until_held(0, 60s));
  cancel->store(true);
  t.join();
  ASSERT_TRUE(stopped->error().is_cancelled());

  const auto saved = load_run_state(location(items));
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->jobs[0].upload.has_value());
  // The upload is a file of the pipeline's own in the uploads folder; the media path itself could
  // not be stored as text.
  EXPECT_EQ(saved->jobs[0].upload->parent_path(), work_ / "uploads");

  FakeBackend second(parts_options(100.0, 1.0));
  ProgressLog log;
  ASSERT_TRUE(run(items, second, keyed(), &log).ok());
  // The saved job comes back unchanged, including its upload path, so the second run carries on
  // with the same request.
  EXPECT_EQ(second.part_log()[0].job, saved->jobs[0]);
  EXPECT_FALSE(log.saw("Reading audio")) << "the intact upload needs no decoding";
}

// ---- fresh runs and what they delete -------------------------------------------------------------

TEST_F(PipelineTest, TemporaryUploadsAreDeletedOnlyInsideTheUploadsFolder) {
  const auto uploads = work_ / "uploads";
  std::filesystem::create_directories(uploads / "sub");
  const auto users = dir_ / "users-media.mp3";
  struct Case {
    const char* name;
    std::filesystem::path upload;
    bool deleted;
  };
  // The path is judged by where it really leads, not by its text. The link and the ".." path both
  // begin with the uploads folder but end outside it, so they are refused.
  const Case cases[] = {
      {"a file in the uploads folder", uploads / "a.wav", true},
      {"a file below it", uploads / "sub" / "b.wav", true},
      {"the user's media", users, false},
      {"a way out through ..", uploads / ".." / ".." / users.filename(), false},
      {"a link inside pointing out", uploads / "link.wav", false},
      {"a folder inside", uploads / "sub", false},
      {"a missing file", uploads / "gone.wav", false},
  };
  write_bytes(uploads / "a.wav", "x");
  write_bytes(uploads / "sub" / "b.wav", "x");
  write_bytes(users, "precious");
  std::filesystem::create_symlink(users, uploads / "link.wav");
  const auto beside = work_dir_.path() / users.filename();  // where the ".." path leads
  // Puts a real file at the end of the ".." path. Without it that case would return false merely
  // because nothing is there.
  std::filesystem::copy_file(users, beside);
  for (const Case& c : cases) {
    EXPECT_EQ(delete_temp_upload(c.upload, uploads), c.deleted) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(uploads / "a.wav"));
  // The cases run in order, so the folder "sub" is already empty when its own turn comes, and it
  // still stays.
  EXPECT_FALSE(std::filesystem::exists(uploads / "sub" / "b.wav"));
  EXPECT_EQ(read_bytes(users), "precious");
  EXPECT_EQ(read_bytes(beside), "precious");
  // A refused link is left as it is; neither the link nor its target is removed.
  EXPECT_TRUE(std::filesystem::is_symlink(uploads / "link.wav"));
  EXPECT_TRUE(std::filesystem::is_directory(uploads / "sub"));
  EXPECT_FALSE(delete_temp_upload(uploads / "a.wav", work_ / "no-such-folder"));
}

TEST_F(PipelineTest, FreshRunDeletesItsUploadsButNeverTheMedia) {
  const auto media_path = wav("talk.wav", 6.5);
  const std::vector<MediaItem> items = {item(media_path)};
  const RunStateLocation loc = location(items);
  std::filesystem::create_directories(work_ / "uploads");
  const auto upload = work_ / "uploads" / "old.wav";
  write_bytes(upload, "old upload");

  // An edited state file names the user's media as a temporary upload.
  RunRecord record;
  // The fields agree with each other, with one job and one words entry for each of the two spans,
  // so the record is not refused as damaged.
  record.seconds = 6.5;
  record.segments = {{0.0, 6.5, 0.0}};
  record.spans = {{0.0, 3.0}, {2.4, 6.5}};
  record.cuts = {0.0, 3.0, 6.5};
  record.jobs.resize(2);
  record.jobs[0].request_id = "r0";
  record.jobs[0].upload = media_path;
  // The flag alone would allow deletion; the path outside the uploads folder has to prevent it.
  record.jobs[0].temp_upload = true;
  record.jobs[1].request_id = "r1";
  record.jobs[1].upload = upload;
  record.jobs[1].temp_upload = true;
  // Part 0 counts as finished here, so a run that was not fresh would send only part 1. Two calls
  // below show that the words were dropped.
  record.words = {std::vector<Word>{{"saved", 1.0, 1.5, std::nullopt}}, std::nullopt};
  ASSERT_TRUE(save_run_state(loc, record).ok());
  // Read before the run, to compare the content afterwards and not just whether the file exists.
  const std::string media_bytes = read_bytes(media_path);

  FakeBackend backend(parts_options());
  auto result = run(items, backend, keyed(true));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(read_bytes(media_path), media_bytes);
  EXPECT_FALSE(std::filesystem::exists(upload));
  EXPECT_FALSE(result->reused);
  ASSERT_EQ(backend.part_calls(), 2u);
  // An empty job means that the old request id was not carried over into the fresh run.
  EXPECT_EQ(backend.part_log()[0].job, JobSave{});
  EXPECT_NE(load_run_state(loc), std::nullopt);
  // The fresh run has put its own state in place of the edited one under the same key.
  EXPECT_NE(*load_run_state(loc), record);
}

// ---- reuse, resume and fallback --------------------------------------------------------------

TEST_F(PipelineTest, FinishedRunIsReusedUnderTheNewCueOptions) {
  const std::vector<MediaItem> items = {item(wav("a.wav", 14.0), 3.0)};
  FakeBackend first(parts_options());
  auto original = run(items, first, keyed());
  ASSERT_TRUE(original.ok());
  EXPECT_GE(first.part_calls(), 3u);

  FakeBackend second(parts_options());
  ProgressLog log;
  // Cue options are not part of the key, so other caption lengths still find the finished run.
  // Words come from the saved state, and only the cues are built again.
  const CueOptions short_cues = CAPTION_LENGTH_PRESETS[0].options;
  auto reused = run(items, second, keyed(), &log, new_flag(), short_cues);
  ASSERT_TRUE(reused.ok());
  EXPECT_TRUE(reused->reused);
  EXPECT_EQ(second.part_calls() + second.chunk_calls(), 0u);
  // No work was done, so one "Done" report at 1.0 replaces the usual sequence.
  ASSERT_EQ(log.reports().size(), 1u);
  EXPECT_EQ(log.reports()[0].message, "Done");
  EXPECT_EQ(log.reports()[0].progress, 1.0);
  EXPECT_EQ(log.reports()[0].phase, JobPhase::Done);
  EXPECT_EQ(reused->words, original->words);
  EXPECT_EQ(reused->cues, *build_cues(original->words, short_cues));
  EXPECT_EQ(reused->audio_seconds, original->audio_seconds);
  EXPECT_EQ(second.label_calls(), 1u);
}

// Stops a keyed two-part run while part 1 waits at `point`; the saved state remains.
void stop_at(const std::vector<MediaItem>& items, const RunOptions& options, const std::filesystem::path& service,
             PartPoint point) {
  FakeBackend::Options o = parts_options();
  o.service_dir = service;
  FakeBackend backend(o);
  // Part 1 can only be reached after part 0 has its words, so the saved state has one finished and
  // one pending part.
  backend.hold_part(1, point);
  const CancelFlag cancel = new_flag();
  std::optional<EngineResult<RunResult>> result;
  std::thread t([&] { result.emplace(run_pipeline(items, backend, CueOptions{}, {}, cancel, options)); });
  // The flag must wait until the part is held, otherwise the run could stop at an earlier point
  // than the one asked for.
  ASSERT_TRUE(backend.wait_until_held(1, 60s));
  cancel->store(true);
  t.join();
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().is_cancelled());
}

TEST_F(PipelineTest, ResumeDecodesOnlyWhenAPendingPartNeedsAudio) {
  const std::vector<MediaItem> items = {item(wav("a.wav", 6.5))};
  FakeBackend plain(parts_options());
  RunOptions elsewhere;
  // Another work folder, so that the baseline leaves no finished state that the cases would reuse.
  elsewhere.work_dir = work_dir_.path() / "elsewhere";
  auto baseline = run(items, plain, elsewhere);
  ASSERT_TRUE(baseline.ok());
  ASSERT_EQ(plain.part_calls(), 2u);

  struct Case {
    const char* name;
    PartPoint point;
    bool damage_upload;
    bool decodes;
  };
  // A started job needs only its answer, and a prepared one only its upload file. Decoding is
  // needed if that file does not match its record or if the part never got that far.
  const Case cases[] = {
      {"pending part started", PartPoint::Started, false, false},
      {"pending part with an intact upload", PartPoint::Prepared, false, false},
      {"pending part whose upload lost a byte", PartPoint::Prepared, true, true},
      {"pending part not begun", PartPoint::Entry, false, true},
  };
  for (const Case& c : cases) {
    // Removes the previous case's finished state, which has the same key and would be reused.
    std::filesystem::remove_all(work_);
    const auto service = dir_ / "service";
    stop_at(items, keyed(), service, c.point);
    const auto saved = load_run_state(location(items));
    ASSERT_TRUE(saved.has_value()) << c.name;
    ASSERT_TRUE(saved->words[0].has_value()) << c.name;
    ASSERT_FALSE(saved->words[1].has_value()) << c.name;
    if (c.damage_upload) {
      ASSERT_TRUE(saved->jobs[1].upload.has_value());
      // One byte less than the size kept in the job is enough for the upload to be rejected.
      std::filesystem::resize_file(*saved->jobs[1].upload, saved->jobs[1].bytes - 1);
    }

    FakeBackend::Options o = parts_options();
    o.service_dir = service;
    FakeBackend backend(o);
    ProgressLog log;
    auto resumed = run(items, backend, keyed(), &log);
    ASSERT_TRUE(resumed.ok()) << c.name << ": " << resumed.error().display();
    EXPECT_EQ(log.saw("Reading audio"), c.decodes) << c.name;
    ASSERT_EQ(backend.part_calls(), 1u) << c.name;
    // The job is passed on as saved even when its upload is damaged; the samples given along with
    // it let the backend prepare it anew.
    EXPECT_EQ(backend.part_log()[0].job, saved->jobs[1]) << c.name;
    EXPECT_EQ(backend.part_log()[0].audio_samples.has_value(), c.decodes) << c.name;
    EXPECT_FALSE(resumed->reused) << c.name;
    EXPECT_EQ(resumed->cues, baseline->cues) << c.name;
  }
}

TEST_F(PipelineTest, FallbackToChunksWhenLongFileJobsAreUnavailable) {
  const std::vector<MediaItem> items = {item(wav("a.wav", 6.5))};
  FakeBackend backend(parts_options());
  FakeAnswer unavailable;
  unavailable.error = EngineError::long_file_jobs_unavailable("this server takes no long-file jobs");
  // Fails after the preparation was saved, so the state file already exists when the run changes
  // to chunks.
  unavailable.fail_at = PartPoint::Prepared;
  backend.script_part(0, unavailable);
  auto result = run(items, backend, keyed());
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(backend.part_calls(), 1u);
  // The 6.5 s of audio were decoded for the parts path and are used again here as a single chunk.
  EXPECT_EQ(backend.chunk_calls(), 1u);
  EXPECT_FALSE(result->words.empty());
  EXPECT_FALSE(result->reused);
  // The state file stays as last written: the prepared part, no words.
  const auto saved = load_run_state(location(items));
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->jobs[0].request_id.empty());
  EXPECT_FALSE(saved->words[0].has_value());

  // Without decoded audio there is nothing to fall back on.
  stop_at(items, keyed(true), dir_ / "service", PartPoint::Started);
  FakeBackend::Options o = parts_options();
  o.service_dir = dir_ / "service";
  FakeBackend resumed(o);
  FakeAnswer gone = unavailable;
  gone.fail_at = PartPoint::Entry;
  // Part 0 already has its words, so the first call this backend gets is for part 1, the started
  // one.
  resumed.script_part(0, gone);
  auto failed = run(items, resumed, keyed());
  ASSERT_FALSE(failed.ok());
  // Resuming a started part decodes nothing, so there are no samples to cut into chunks and the
  // error reaches the caller.
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::LongFileJobsUnavailable);
  EXPECT_EQ(resumed.chunk_calls(), 0u);
}

TEST_F(PipelineTest, PartFailureKeepsWhatWasSaved) {
  const std::vector<MediaItem> items = {item(wav("a.wav", 6.5))};
  FakeBackend backend(parts_options());
  FakeAnswer wallet;
  wallet.error = EngineError::transcription_failed("wallet");
  // Part 1 fails after its request was saved but before it started; both facts show in the state
  // below.
  wallet.fail_at = PartPoint::Prepared;
  backend.script_part(1, wallet);
  auto result = run(items, backend, keyed());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EngineError::transcription_failed("wallet"));
  const auto saved = load_run_state(location(items));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->words[0].has_value());
  EXPECT_TRUE(saved->jobs[0].started);
  // The request id of the failed part is kept, so a later run can continue from the prepared
  // request.
  EXPECT_FALSE(saved->jobs[1].request_id.empty());
  // Only the error about unavailable long-file jobs leads to the chunk path; other failures end
  // the run.
  EXPECT_EQ(backend.chunk_calls(), 0u);
}

TEST_F(PipelineTest, UnusableStateFileStartsTheRunAnew) {
  const std::vector<MediaItem> items = {item(wav("a.wav", 6.5))};
  const RunStateLocation loc = location(items);
  RunRecord damaged;
  damaged.seconds = 6.5;
  damaged.segments = {{0.0, 6.5, 0.0}};
  damaged.spans = {{0.0, 3.0}, {5.0, 1.0}};  // ends before it starts
  damaged.cuts = {0.0, 3.0, 6.5};
  damaged.jobs.resize(2);
  // The word "old" marks the saved text, so it would show up in the result if the record were used
  // after all.
  damaged.words = {std::vector<Word>{{"old", 1.0, 1.2, std::nullopt}}, std::nullopt};
  ASSERT_TRUE(save_run_state(loc, damaged).ok());
  RunRecord mismatched = damaged;
  mismatched.spans = {{0.0, 6.5}};  // two jobs for one span

  for (const RunRecord& r : {damaged, mismatched}) {
    // Each pass ends with a finished state under the same key, so the bad record has to be written
    // again before the next run.
    ASSERT_TRUE(save_run_state(loc, r).ok());
    FakeBackend backend(parts_options());
    auto result = run(items, backend, keyed());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(backend.part_calls(), 2u);
    // Neither record is used in part: both parts are sent, and the first begins with an empty job.
    EXPECT_EQ(backend.part_log()[0].job, JobSave{});
    EXPECT_TRUE(std::none_of(result->words.begin(), result->words.end(),
                             [](const Word& w) { return w.text == "old"; }));
  }
}

}  // namespace
}  // namespace orvek
