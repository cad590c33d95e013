// The job list on real files: start-up keep rules, the cap, damaged lists and
// the atomic write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#include "app/state/job_list.h"
#include "app/state/job_results.h"
#include "base/fs.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace job_list_files_test_cases {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using orvek::testing::read_bytes;
using orvek::testing::TempDir;
using orvek::testing::write_bytes;

constexpr std::uint64_t kNow = 1800000000;  // the clock of these tests
constexpr std::uint64_t kDay = 86400;

Entry entry(std::string id, std::uint64_t created, EntryState state) {
  Entry e;
  e.id = std::move(id);
  e.path = "/m/" + e.id + ".wav";
  e.name = e.id + ".wav";
  e.created = created;
  e.state = state;
  e.message = state == EntryState::Done ? "Ready" : "Starting";
  return e;
}

std::vector<std::string> ids(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.id);
  return out;
}

class JobListFiles : public ::testing::Test {
 protected:
  void SetUp() override { fsys::create_directories(results); }

  void put_result(const std::string& id) { write_bytes(results / (id + ".json"), "{\"id\":\"" + id + "\"}"); }
  void put_list(const std::vector<Entry>& entries) { write_bytes(list_file, job_list_json(entries)); }
  std::vector<Entry> load() { return load_window_jobs(list_file, results, kNow); }

  TempDir tmp;
  fsys::path data = tmp / "data";
  fsys::path results = data / "results";
  fsys::path list_file = data / "window-jobs.json";
};

TEST_F(JobListFiles, StartUpKeepRules) {
  const std::uint64_t cutoff = kNow - kJobRetentionSeconds;
  const std::vector<Entry> stored = {
      entry("job_a1", cutoff, EntryState::Running),          // exactly 7 days: kept
      entry("job_a2", cutoff - 1, EntryState::Running),      // a second older: dropped
      entry("job_b1", kNow - 10, EntryState::Done),          // with its result: kept
      entry("job_b2", kNow - 10, EntryState::Done),          // result deleted by hand: dropped
      entry("job_b3", kNow - 10, EntryState::Done),          // a folder at the result: dropped
      entry("job_c1", kNow - 10, EntryState::Failed),        // no result, failed: kept
      entry("job_c2", kNow - 8 * kDay, EntryState::Running), // 8 days, running: dropped
      entry("job_d1", cutoff - 1, EntryState::Done),         // too old: dropped with its result
      entry("job_d2", kNow + 3600, EntryState::Done),        // from a clock ahead: kept
  };
  put_list(stored);
  const std::string bytes = read_bytes(list_file);
  put_result("job_b1");
  fsys::create_directory(results / "job_b3.json");
  put_result("job_d1");
  put_result("job_d2");
  put_result("job_a2");

  const auto kept = load();
  ASSERT_EQ(ids(kept), (std::vector<std::string>{"job_a1", "job_b1", "job_c1", "job_d2"}));
  EXPECT_EQ(kept[1], stored[2]);
  EXPECT_TRUE(fsys::exists(results / "job_b1.json"));
  EXPECT_FALSE(fsys::exists(results / "job_d1.json"));
  EXPECT_FALSE(fsys::exists(results / "job_a2.json"));  // dropped entries lose their result
  EXPECT_TRUE(fsys::is_directory(results / "job_b3.json"));  // not ours to remove

  // Not rewritten at load: the dropped entries stay until the next save.
  EXPECT_EQ(read_bytes(list_file), bytes);
  EXPECT_FALSE(fsys::exists(bad_copy_path(list_file)));
  EXPECT_FALSE(fsys::exists(data / "window-jobs.tmp"));
}

TEST_F(JobListFiles, CutoffNeverGoesBelow1970) {
  EXPECT_EQ(retention_cutoff(0), 0u);
  EXPECT_EQ(retention_cutoff(kJobRetentionSeconds), 0u);
  EXPECT_EQ(retention_cutoff(kJobRetentionSeconds + 1), 1u);
  // With the cutoff at 0 an entry from 1970 stays.
  put_list({entry("job_1", 0, EntryState::Failed)});
  EXPECT_EQ(load_window_jobs(list_file, results, 100).size(), 1u);
}

TEST_F(JobListFiles, MissingOrEmptyListIsEmpty) {
  EXPECT_TRUE(load().empty());  // no file
  write_bytes(list_file, "");
  EXPECT_TRUE(load().empty());
  // Nothing read, nothing worth a copy.
  EXPECT_FALSE(fsys::exists(bad_copy_path(list_file)));
}

// A list that is there but cannot be read goes aside before a save could
// replace it; where it cannot go aside, this run never saves over it.
TEST_F(JobListFiles, AnUnreadableListIsMovedAsideOrNeverSavedOver) {
  const fsys::path bad = bad_copy_path(list_file);
  struct Row {
    const char* name;
    bool folder;       // else a named pipe (not a regular file)
    bool bad_blocked;  // a non-empty folder at every aside name
  };
  const Row rows[] = {{"a named pipe", false, false}, {"a folder", true, false}, {"nowhere to go", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fsys::remove_all(list_file, ec);
    for (const fsys::path& aside : bad_copy_paths(list_file)) fsys::remove_all(aside, ec);
    if (row.folder) {
      fsys::create_directories(list_file);
      write_bytes(list_file / "inside", "the user's");
    } else {
      ASSERT_EQ(::mkfifo(list_file.c_str(), 0600), 0);
    }
    if (row.bad_blocked) {
      for (const fsys::path& aside : bad_copy_paths(list_file)) {
        fsys::create_directories(aside);
        write_bytes(aside / "inside", "earlier");
      }
    }

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load().empty());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    auto saved = save_window_jobs(list_file, {entry("job_1", kNow, EntryState::Failed)});
    if (row.bad_blocked) {
      EXPECT_THAT(said, HasSubstr("the job list is not saved during this run"));
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), kListNotSavedText);
      EXPECT_EQ(fsys::status(list_file).type(), fsys::file_type::fifo);  // still the user's
      EXPECT_EQ(read_bytes(bad / "inside"), "earlier");
      continue;
    }
    EXPECT_THAT(said, HasSubstr("moved to " + bad.string()));
    EXPECT_EQ(fsys::status(bad).type(), row.folder ? fsys::file_type::directory : fsys::file_type::fifo);
    if (row.folder) {
      EXPECT_EQ(read_bytes(bad / "inside"), "the user's");
    }
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(ids(load()), std::vector<std::string>{"job_1"});
  }
}

// One bad entry no longer empties the list, and what did not read is kept
// aside before the next save writes over it, beside any earlier copy.
TEST_F(JobListFiles, BadEntryAmongGoodOnes) {
  const Entry first = entry("job_1", kNow, EntryState::Failed);
  const Entry second = entry("job_2", kNow, EntryState::Running);
  const std::string damaged = "[\n" + serialize_entry(first) +
                              ",\n{\"id\": \"job_9\", \"state\": \"done\"},\n" +
                              serialize_entry(second) + "\n]\n";
  write_bytes(list_file, damaged);
  write_bytes(bad_copy_path(list_file), "an older copy");

  const auto kept = load();
  EXPECT_EQ(kept, (std::vector<Entry>{first, second}));
  EXPECT_EQ(bad_copy_path(list_file), data / "window-jobs.bad.json");
  EXPECT_EQ(read_bytes(bad_copy_path(list_file)), "an older copy");
  EXPECT_EQ(read_bytes(data / "window-jobs.bad-2.json"), damaged);
  EXPECT_FALSE(fsys::exists(data / "window-jobs.bad-2.tmp"));

  ASSERT_TRUE(save_window_jobs(list_file, kept).ok());
  const JobListText saved = read_job_list(read_bytes(list_file));
  EXPECT_FALSE(saved.damaged);
  EXPECT_EQ(saved.entries, kept);
  EXPECT_EQ(read_bytes(data / "window-jobs.bad-2.json"), damaged);
  // A second damaged start keeps a third copy.
  write_bytes(list_file, damaged + "x");
  (void)load();
  EXPECT_EQ(read_bytes(data / "window-jobs.bad-2.json"), damaged);
  EXPECT_EQ(read_bytes(data / "window-jobs.bad-3.json"), damaged + "x");
}

TEST_F(JobListFiles, CutOffFile) {
  put_list({entry("job_1", kNow, EntryState::Failed), entry("job_2", kNow, EntryState::Failed)});
  const std::string whole = read_bytes(list_file);
  const std::string cut = whole.substr(0, whole.size() / 2);
  write_bytes(list_file, cut);
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(read_bytes(bad_copy_path(list_file)), cut);
  EXPECT_EQ(read_bytes(list_file), cut);
}

// Ids come from a file and are joined into paths: only job ids touch files.
TEST_F(JobListFiles, IdOutsideResultsTouchesNoFile) {
  // results/../../canary.json is beside the data folder.
  const fsys::path canary = tmp / "canary.json";
  write_bytes(canary, "still here");
  put_list({entry("../../canary", kNow, EntryState::Done), entry("../../canary", 0, EntryState::Done),
            entry("../../canary", kNow, EntryState::Failed)});
  std::vector<Entry> kept = load();
  EXPECT_EQ(kept.size(), 1u);  // the failed one: it needs no result
  EXPECT_EQ(read_bytes(canary), "still here");

  // The cap drops such an entry without a file either.
  kept.clear();
  for (int i = 0; i < 30; ++i) kept.push_back(entry("job_" + std::to_string(i), kNow, EntryState::Running));
  kept.push_back(entry("../../canary", kNow, EntryState::Done));
  trim_job_list(kept, results);
  EXPECT_EQ(kept.size(), 30u);
  remove_result_file(results, "../../canary");
  EXPECT_EQ(read_bytes(canary), "still here");
}

// An error while looking is not absence: the entry and everything stay.
TEST_F(JobListFiles, ResultThatCannotBeLookedAt) {
  const fsys::path looped = results / "job_5.json";
  fsys::create_symlink(looped, looped);  // stat gives ELOOP, root or not
  put_list({entry("job_5", kNow, EntryState::Done)});
  EXPECT_EQ(ids(load()), (std::vector<std::string>{"job_5"}));
  EXPECT_TRUE(fsys::is_symlink(fsys::symlink_status(looped)));

  // Missing ways to the file are absence: a file where the folder goes.
  fsys::remove_all(results);
  write_bytes(results, "not a folder");
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(read_bytes(results), "not a folder");
}

TEST_F(JobListFiles, CapDropsOldestFinishedEntry) {
  // Newest first: the last entry is the oldest.
  std::vector<Entry> list;
  for (int i = 0; i < 29; ++i) list.push_back(entry("job_" + std::to_string(100 + i), kNow, EntryState::Done));
  list.push_back(entry("job_2", kNow, EntryState::Done));     // second oldest
  list.push_back(entry("job_1", kNow, EntryState::Running));  // oldest
  for (const Entry& e : list) put_result(e.id);

  std::vector<Entry> trimmed = list;
  trim_job_list(trimmed, results);
  ASSERT_EQ(trimmed.size(), 30u);
  EXPECT_EQ(trimmed.back().id, "job_1");
  EXPECT_EQ(trimmed[28].id, "job_128");
  EXPECT_FALSE(fsys::exists(results / "job_2.json"));
  EXPECT_TRUE(fsys::exists(results / "job_1.json"));
  EXPECT_TRUE(fsys::exists(results / "job_128.json"));

  // Two over the cap: two go, from the end.
  trimmed = list;
  trimmed.insert(trimmed.begin(), entry("job_fff", kNow, EntryState::Running));
  trim_job_list(trimmed, results);
  ASSERT_EQ(trimmed.size(), 30u);
  EXPECT_EQ(trimmed.front().id, "job_fff");
  EXPECT_EQ(trimmed[28].id, "job_127");
  EXPECT_FALSE(fsys::exists(results / "job_128.json"));

  // All running: nothing goes.
  std::vector<Entry> running;
  for (int i = 0; i < 31; ++i) running.push_back(entry("job_" + std::to_string(200 + i), kNow, EntryState::Running));
  const auto before = running;
  trim_job_list(running, results);
  EXPECT_EQ(running, before);
}

TEST_F(JobListFiles, SavedListReadsBack) {
  std::mutex lock;
  std::vector<Entry> list = {entry("job_2", kNow, EntryState::Running), entry("job_1", kNow - 5, EntryState::Done)};
  ASSERT_TRUE(save_window_jobs(list_file, snapshot_jobs(list, lock)).ok());
  EXPECT_EQ(read_bytes(list_file), job_list_json(list));
  put_result("job_1");
  EXPECT_EQ(load(), list);

  ASSERT_TRUE(save_window_jobs(list_file, {}).ok());
  EXPECT_EQ(read_bytes(list_file), "[]");
  EXPECT_TRUE(load().empty());
}

TEST_F(JobListFiles, AtomicWriteMakesFoldersAndUsesTheTmpName) {
  // A missing results folder is made.
  fsys::remove_all(data);
  int code = -1;
  const fsys::path result = results / "job_7.json";
  ASSERT_TRUE(write_file_atomic(result, "{}", &code).ok());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_bytes(result), "{}");
  EXPECT_FALSE(fsys::exists(results / "job_7.tmp"));

  // The temp names are <id>.tmp and window-jobs.tmp: a folder there is in the way.
  fsys::create_directories(results / "job_7.tmp" / "x");
  const auto blocked = write_file_atomic(result, "new", &code);
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error(), HasSubstr("job_7.tmp"));
  EXPECT_EQ(code, EISDIR);
  EXPECT_EQ(read_bytes(result), "{}");

  fsys::create_directories(data / "window-jobs.tmp" / "x");
  const auto list_blocked = save_window_jobs(list_file, {}, &code);
  ASSERT_FALSE(list_blocked.ok());
  EXPECT_THAT(list_blocked.error(), HasSubstr("window-jobs.tmp"));
  fsys::remove_all(data / "window-jobs.tmp");

  // A folder at the target: the failure comes back and no temp file stays.
  fsys::create_directories(list_file / "x");
  const auto at_target = save_window_jobs(list_file, {}, &code);
  ASSERT_FALSE(at_target.ok());
  EXPECT_EQ(code, EISDIR);
  EXPECT_THAT(at_target.error(), HasSubstr(os_error_text(EISDIR)));
  EXPECT_FALSE(fsys::exists(data / "window-jobs.tmp"));

  // A folder that cannot be made: the write reports it.
  write_bytes(tmp / "file", "x");
  const auto no_folder = write_file_atomic(tmp / "file" / "results" / "job_1.json", "{}", &code);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(code, ENOTDIR);
}

}  // namespace
}  // namespace job_list_files_test_cases
}  // namespace orvek
