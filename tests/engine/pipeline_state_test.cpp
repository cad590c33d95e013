// Run-state files: the stored form, loading of damaged or unusable files,
// and the atomic save.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/fs.h"
#include "engine/pipeline.h"
#include "engine/pipeline_test_hooks.h"
#include "tests/engine/pipeline_support.h"

namespace orvek {
namespace {

using pipeline_test::files_in;
using pipeline_test::TempDir;
using testing::read_bytes;
using testing::write_bytes;

// Checks how a run record is stored on disk and read back. The tests share a fixture with its own
// directory and one fixed key, so saving, loading and raw reads meet at the same path. Some save a
// record and load it again; others put raw text at that path and look at what loading makes of it.
// The save tests also inspect the folder, the temporary file and the old contents, because a
// failed or unfinished save must leave the previous file whole. The record built here serves those
// tests and mixes set and unset optional fields.
RunRecord sample_record() {
  RunRecord r;
  r.seconds = 9915.6;
  r.segments = {{0.0, 9915.6, 0.0}, {9916.1, 12.25, 30.5}};
  // The spans overlap by 90 seconds, from 4910.0 to 5000.0, and the second one ends where the
  // second segment does: 9916.1 + 12.25 = 9928.35. Two spans go with three cuts, as both outer
  // ends are listed.
  r.spans = {{0.0, 5000.0}, {4910.0, 9928.35}};
  r.cuts = {0.0, 5000.0, 9928.35};
  JobSave done;
  done.request_id = "captions_1_2_3";
  done.created = 1700000000;
  done.bytes = 160044;
  done.started = true;
  done.approximate = true;
  JobSave prepared;
  prepared.request_id = "captions_4_5_6";
  prepared.bytes = 44;
  prepared.upload = std::filesystem::path("/work/cloud-jobs/uploads/captions_4_5_6.wav");
  prepared.temp_upload = true;
  r.jobs = {done, prepared};
  // There is one entry per span: the first has its words, the second is unset. Speaker 0 stands
  // next to a missing speaker, so a stored form that confused zero with unset would fail the
  // comparison.
  r.words = {std::vector<Word>{{"Hello", 0.5, 0.9, 0u}, {"there", 1.0, 1.25, std::nullopt}}, std::nullopt};
  r.approximate = true;
  return r;
}

class RunStateFile : public ::testing::Test {
 protected:
  RunStateLocation location() const { return {dir_.path(), "0123456789abcdef0123456789abcdef"}; }
  std::filesystem::path path() const { return run_state_path(location()); }
  void write(const std::string& text) {
    // Raw text arrives here without a save before it, so the runs folder has to be made first.
    std::filesystem::create_directories(path().parent_path());
    write_bytes(path(), text);
  }

  // GoogleTest builds a new fixture object for each test, so a fresh TempDir is constructed every
  // time.
  TempDir dir_;
};

TEST_F(RunStateFile, PathIsKeyDotJsonInRuns) {
  EXPECT_EQ(run_state_path({"/w", "abc"}), std::filesystem::path("/w/runs/abc.json"));
}

TEST_F(RunStateFile, SavedRecordLoadsFieldByField) {
  const RunRecord r = sample_record();
  ASSERT_TRUE(save_run_state(location(), r).ok());
  const auto loaded = load_run_state(location());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, r);
  // The listing must hold the target name alone; a temporary file left by the save would show up
  // as a second entry.
  EXPECT_EQ(files_in(dir_.path() / "runs"), std::vector<std::filesystem::path>{path().filename()});
}

TEST_F(RunStateFile, StoredFormIsCompactInDeclaredOrder) {
  RunRecord r;
  r.seconds = 3.0;
  r.segments = {{0.0, 3.0, 0.0}};
  r.spans = {{0.0, 3.0}};
  r.cuts = {0.0, 3.0};
  JobSave j;
  j.request_id = "a\"b";
  j.upload = std::filesystem::path("C:\\up\\x\x01.wav");
  r.jobs = {j};
  // The second word has no speaker, and its key is expected to be left out rather than written as
  // null.
  r.words = {std::vector<Word>{{"hi", 0.25, 1.0, 3u}, {"x", 1.5, 2.0, std::nullopt}}};
  auto text = encode_run_state(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"seconds":3.0,"segments":[{"at":0.0,"len":3.0,"timeline":0.0}],"spans":[[0.0,3.0]],)"
            R"("cuts":[0.0,3.0],"jobs":[{"request_id":"a\"b","created":0,"bytes":0,)"
            R"("upload":"C:\\up\\x\u0001.wav","temp_upload":false,"started":false,"approximate":false}],)"
            R"("words":[[{"text":"hi","start":0.25,"end":1.0,"speaker":3},{"text":"x","start":1.5,"end":2.0}]],)"
            R"("approximate":false})");
}

// What loading makes of a file's text: a record, or nothing.
TEST_F(RunStateFile, LoadTable) {
  // Builds the object form with the two optional keys, cuts and approximate, left out. A tail is
  // placed directly before the closing brace, so it must bring its own leading comma.
  const auto rec = [](const std::string& segments, const std::string& spans, const std::string& jobs,
                      const std::string& words, const std::string& tail = "") {
    return R"({"seconds":4.0,"segments":)" + segments + R"(,"spans":)" + spans + R"(,"jobs":)" + jobs +
           R"(,"words":)" + words + tail + "}";
  };
  const std::string seg = R"([{"at":0.0,"len":4.0,"timeline":0.0}])";
  const std::string base = rec(seg, "[[0.0,4.0]]", "[{}]", "[null]");
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // Array forms follow the key order of the stored object. Six values stop after words and leave
  // approximate at its default; five stop after jobs, so the required words are missing and the
  // load fails. For the timeline case, 1e308 + 1e308 = 2e308 is above the largest double, about
  // 1.8e308. Segment places may repeat but not go back: 0.0 then 0.0 loads, 2.0 then 1.0 does not.
  // A surplus of cuts is accepted, while cuts that go back are refused.
  const Case cases[] = {
      {"without cuts and approximate", base, true},
      {"array form of six", R"([4.0,[[0.0,4.0,0.0]],[[0.0,4.0]],[],[[]],[null]])", true},
      {"job save as short array", rec(seg, "[[0.0,4.0]]", R"([["r",5]])", "[null]"), true},
      {"unknown keys", rec(seg, "[[0.0,4.0]]", "[{}]", "[null]", R"(,"extra":[1,2])"), true},
      {"white space", " \n" + base + "\n ", true},
      {"null in jobs", rec(seg, "[[0.0,4.0]]", "[null]", "[null]"), false},
      {"empty file", "", false},
      {"cut off", base.substr(0, 40), false},
      {"text after the record", base + "x", false},
      {"seconds null", R"({"seconds":null,"segments":[],"spans":[[0.0,4.0]],"jobs":[{}],"words":[null]})", false},
      {"duplicate key", rec(seg, "[[0.0,4.0]]", "[{}]", "[null]", R"(,"cuts":[],"cuts":[])"), false},
      {"missing words", R"({"seconds":4.0,"segments":[],"spans":[[0.0,4.0]],"jobs":[{}]})", false},
      {"span of three numbers", rec(seg, "[[0.0,4.0,5.0]]", "[{}]", "[null]"), false},
      {"created negative", rec(seg, "[[0.0,4.0]]", R"([{"created":-1}])", "[null]"), false},
      {"array form of five", R"([4.0,[[0.0,4.0,0.0]],[[0.0,4.0]],[],[[]]])", false},
      // Values the run cannot use safely are refused as well.
      {"span ending before its start", rec(seg, "[[3.0,1.0]]", "[{}]", "[null]"), false},
      {"negative segment length", rec(R"([{"at":0.0,"len":-1.0,"timeline":0.0}])", "[[0.0,4.0]]", "[{}]", "[null]"),
       false},
      {"segment length beyond the double range",
       rec(R"([{"at":0.0,"len":1e999,"timeline":0.0}])", "[[0.0,4.0]]", "[{}]", "[null]"), false},
      // Each number fits, but the caller's times they give would not.
      {"segment end on the timeline beyond the double range",
       rec(R"([{"at":0.0,"len":1e308,"timeline":1e308}])", "[[0.0,4.0]]", "[{}]", "[null]"), false},
      {"segments out of order",
       rec(R"([{"at":2.0,"len":1.0,"timeline":0.0},{"at":1.0,"len":1.0,"timeline":5.0}])", "[[0.0,4.0]]", "[{}]",
           "[null]"),
       false},
      {"cuts out of order", rec(seg, "[[0.0,4.0]]", "[{}]", "[null]", R"(,"cuts":[0.0,3.0,2.0])"), false},
      // Still valid: finishing then joins the parts simply.
      {"empty cuts", rec(seg, "[[0.0,4.0]]", "[{}]", "[null]", R"(,"cuts":[])"), true},
      {"wrong cut count", rec(seg, "[[0.0,4.0]]", "[{}]", "[null]", R"(,"cuts":[0.0,1.0,2.0,4.0])"), true},
      {"equal segment places",
       rec(R"([{"at":0.0,"len":0.0,"timeline":0.0},{"at":0.0,"len":4.0,"timeline":1.0}])", "[[0.0,4.0]]", "[{}]",
           "[null]"),
       true},
  };
  for (const Case& c : cases) {
    write(c.text);
    const auto loaded = load_run_state(location());
    EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
    // Reading the bytes again after each load, refused ones included, shows that a damaged file is
    // neither repaired nor removed.
    EXPECT_EQ(read_bytes(path()), c.text) << c.name << ": loading must not change the file";
  }
}

TEST_F(RunStateFile, DefaultsOfShortForms) {
  // Two spans come with two jobs and two word entries. The first job is an empty object and the
  // second gives upload as null, which must read the same as a missing key.
  write(R"({"seconds":4.0,"segments":[],"spans":[[0.0,4.0],[3.0,8.0]],"jobs":[{},{"upload":null,"bytes":7}],)"
        R"("words":[null,[{"text":"a","start":1.0,"end":2.0}]]})");
  const auto r = load_run_state(location());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cuts.empty());
  EXPECT_FALSE(r->approximate);
  EXPECT_EQ(r->jobs[0], JobSave{});
  EXPECT_FALSE(r->jobs[1].upload.has_value());
  EXPECT_EQ(r->jobs[1].bytes, 7u);
  EXPECT_FALSE(r->words[0].has_value());
  ASSERT_TRUE(r->words[1].has_value());
  EXPECT_FALSE((*r->words[1])[0].speaker.has_value());
}

TEST_F(RunStateFile, MissingFileGivesNothing) { EXPECT_FALSE(load_run_state(location()).has_value()); }

TEST_F(RunStateFile, TimeThatIsNotFiniteWritesNullAndDoesNotLoad) {
  RunRecord r = sample_record();
  // JSON has no infinity, so the save succeeds and writes null in its place. Loading then refuses
  // the file, because a span end must be a number.
  r.spans[1].second = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(save_run_state(location(), r).ok());
  EXPECT_NE(read_bytes(path()).find("[4910.0,null]"), std::string::npos);
  EXPECT_FALSE(load_run_state(location()).has_value());
}

TEST_F(RunStateFile, RunsFolderThatCannotBeCreatedWritesNothing) {
  // A regular file with the folder's name makes creating the folder fail whatever rights the test
  // runs with; removed write permission would not stop root.
  write_bytes(dir_.path() / "runs", "a file where the folder belongs");
  EXPECT_FALSE(save_run_state(location(), sample_record()).ok());
  EXPECT_EQ(read_bytes(dir_.path() / "runs"), "a file where the folder belongs");
}

TEST_F(RunStateFile, SecondSaveReplacesFirstAndLeavesNoTemporaryFile) {
  RunRecord first = sample_record();
  RunRecord second = first;
  second.words[1] = std::vector<Word>{{"later", 5000.5, 5001.0, 1u}};
  ASSERT_TRUE(save_run_state(location(), first).ok());
  ASSERT_TRUE(save_run_state(location(), second).ok());
  // An empty result never equals a record, so this one comparison checks both that the file loads
  // and that it holds the second record.
  EXPECT_EQ(load_run_state(location()), second);
  EXPECT_EQ(files_in(dir_.path() / "runs"), std::vector<std::filesystem::path>{path().filename()});
}

TEST_F(RunStateFile, UploadPathThatIsNotUnicodeKeepsTheOldFile) {
  ASSERT_TRUE(save_run_state(location(), sample_record()).ok());
  const std::string before = read_bytes(path());
  RunRecord r = sample_record();
  // The byte 0xE9 followed by a full stop is not valid UTF-8, so the path has no exact form as
  // JSON text. The save must report this and leave both the old file and the folder listing as
  // they were.
  r.jobs[1].upload = std::filesystem::path("/media/caf\xe9.mp3");
  const auto saved = save_run_state(location(), r);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("cannot be stored as text"), std::string::npos) << saved.error();
  EXPECT_EQ(read_bytes(path()), before);
  EXPECT_EQ(files_in(dir_.path() / "runs"), std::vector<std::filesystem::path>{path().filename()});
}

TEST_F(RunStateFile, HardLinkAtTheTemporaryNameIsNotWrittenThrough) {
  const std::filesystem::path other = dir_.path() / "other.json";
  write_bytes(other, "someone else's file");
  std::filesystem::create_directories(dir_.path() / "runs");
  // This has to be the very name the save will use, made of key, process id and .tmp; otherwise
  // the link would not be in its way.
  const std::filesystem::path temp =
      dir_.path() / "runs" / (location().key + "." + std::to_string(::getpid()) + ".tmp");
  // Both names now lead to the same file data. Opening the temporary name and truncating it would
  // therefore also empty other.json.
  std::filesystem::create_hard_link(other, temp);
  ASSERT_TRUE(save_run_state(location(), sample_record()).ok());
  EXPECT_EQ(read_bytes(other), "someone else's file");
  EXPECT_EQ(load_run_state(location()), sample_record());
}

TEST_F(RunStateFile, TemporaryFileIsCompleteBeforeTheRename) {
  RunRecord first = sample_record();
  ASSERT_TRUE(save_run_state(location(), first).ok());
  RunRecord second = first;
  // One changed field is enough to give the two records different texts, so the checks below can
  // tell which one each file held.
  second.approximate = false;
  std::string temp_name;
  std::string target_then;
  std::string temp_then;
  // The hook runs inside the save, when the temporary file is written but not yet renamed. It only
  // copies what it sees, and the checks follow once the save has returned.
  set_run_state_save_hook([&](const std::filesystem::path& temp, const std::filesystem::path& target) {
    temp_name = temp.filename().string();
    target_then = read_bytes(target);
    temp_then = read_bytes(temp);
  });
  const auto saved = save_run_state(location(), second);
  // The hook refers to local variables of this test. It is cleared before the first ASSERT, which
  // could return early and leave it set after those variables are gone.
  set_run_state_save_hook({});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(temp_name, location().key + "." + std::to_string(::getpid()) + ".tmp");
  // Until the rename, a reader of the target still gets the complete first record.
  EXPECT_EQ(target_then, *encode_run_state(first));
  EXPECT_EQ(temp_then, *encode_run_state(second));
  EXPECT_EQ(read_bytes(path()), *encode_run_state(second));
}

}  // namespace
}  // namespace orvek
