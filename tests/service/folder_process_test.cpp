// The folder queue as the application runs it: on its own thread beside a
// real service, and inside service-harness, killed and started again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "engine/writers.h"
#include "service/folder.h"
#include "tests/service/service_support.h"

namespace orvek::service_test {
namespace {

bool ends_with(const std::string& s, std::string_view tail) {
  // The size test must come first: for a name shorter than the tail the unsigned subtraction would
  // wrap round, and compare would throw for a start past the end.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// As a panel drops a request: written under another name, then renamed.
void drop_request(const fsys::path& inbox, const std::string& id, const std::string& text) {
  // The queue does not act on a name ending in ".part". The rename stays inside one folder, so a
  // tick finds either no request or the whole one, never the first half of the text.
  write_bytes(inbox / (id + ".part"), text);
  fsys::rename(inbox / (id + ".part"), inbox / (id + ".json"));
}

using FolderThreadTest = ServiceFixture;

TEST_F(FolderThreadTest, StartingCreatesTheFoldersOrReportsWhyNot) {
  TempDir dir;
  const ServiceHandle s = start(provider_for(part_fake()));
  // None of these three levels exists yet, so the start has to create the parents as well as the
  // three subfolders.
  const fsys::path base = dir / "data" / "nested" / "jobs";
  ASSERT_TRUE(start_folder_queue(s.state, base).ok());
  for (const char* sub : {"inbox", "out", "active"}) EXPECT_TRUE(fsys::is_directory(base / sub)) << sub;

  // A plain file in the middle of the path makes folder creation fail even for root, which a test
  // based on permissions would not.
  write_bytes(dir / "a-file", "");
  auto refused = start_folder_queue(s.state, dir / "a-file" / "jobs");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("Not a directory"));
}

TEST_F(FolderThreadTest, APanelNeverSeesAHalfWrittenFileAndSeesCaptionsBeforeDone) {
  TempDir dir;
  const std::string tone = make_tone(dir / "tone.wav").string();
  const ServiceHandle s = start(provider_for(part_fake()));
  const fsys::path base = dir / "jobs";
  const fsys::path out = base / "out";
  ASSERT_TRUE(start_folder_queue(s.state, base).ok());

  // Only this flag is shared while both threads run. The panel thread alone fills the plain
  // containers below, and the test reads them after join().
  std::atomic<bool> stop{false};
  std::vector<std::string> problems;
  std::map<std::string, std::set<std::string>> caption_reads;
  std::size_t status_reads = 0;
  std::thread panel([&] {
    while (!stop.load()) {
      std::error_code ec;
      // The error_code forms keep a folder that changes during the listing from throwing inside
      // the thread. An error just ends this pass, and the outer loop lists again.
      for (fsys::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (ends_with(name, ".tmp")) continue;
        auto text = file_text(it->path());
        if (!text) continue;
        // Must be tested before the plain ".json" case, which a status name also matches.
        if (ends_with(name, ".status.json")) {
          ++status_reads;
          auto view = json::read_text<JobView>(*text);
          if (!view.ok()) {
            problems.push_back(name + " does not read: " + *text);
            continue;
          }
          if (view->state != JobState::Done) continue;
          // ".status.json" has 12 characters: "panel-job-3.status.json" has 23, so the first 11,
          // "panel-job-3", are the id.
          const std::string id = name.substr(0, name.size() - 12);
          for (const char* ext : {".srt", ".vtt", ".json"}) {
            if (!fsys::exists(out / (id + ext))) problems.push_back(id + " done before its " + ext);
          }
          continue;
        }
        if (ends_with(name, ".json") && !json::parse(*text).ok()) problems.push_back(name + " does not parse");
        // A set keeps each distinct text, so one short read among hundreds of full ones stays
        // visible for the comparison at the end.
        caption_reads[name].insert(*text);
      }
    }
  });

  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back("panel-job-" + std::to_string(i));
    drop_request(base / "inbox", ids.back(), request_json({tone}));
  }
  // The outcome is kept instead of asserted here: a failed ASSERT would return while the thread is
  // still joinable, and its destructor would end the whole test program.
  const bool all_done = eventually([&] {
    for (const std::string& id : ids) {
      auto view = read_status_file(out / (id + ".status.json"));
      if (!view || view->state != JobState::Done) return false;
    }
    return true;
  });
  stop.store(true);
  panel.join();
  ASSERT_TRUE(all_done);
  EXPECT_THAT(problems, ::testing::IsEmpty());
  // Without at least one status read the empty problem list would prove nothing.
  EXPECT_GT(status_reads, 0u);

  for (const std::string& id : ids) {
    auto job = job_status(s.state, id);
    ASSERT_TRUE(job && job->result) << id;
    const std::pair<std::string, std::string> files[] = {{id + ".srt", write_srt(job->result->cues)},
                                                         {id + ".vtt", write_vtt(job->result->cues, true)},
                                                         {id + ".json", write_json(job->result->cues)}};
    for (const auto& [name, text] : files) {
      EXPECT_EQ(file_text(out / name), text) << name;
      // Every read the panel made saw the whole file.
      for (const std::string& seen : caption_reads[name]) EXPECT_EQ(seen, text) << name;
    }
  }
}

TEST(FolderProcess, ARestartSubmitsTheSavedRequestsAgain) {
  TempDir dir;
  const std::string tone = make_tone(dir / "tone.wav").string();
  const fsys::path data = dir / "data";
  const fsys::path jobs = data / "jobs";
  const auto status = [&](const std::string& id) { return read_status_file(jobs / "out" / (id + ".status.json")); };
  {
    // A run that outlasts the process.
    Harness first(data, {"--delay-ms", "600000"});
    ASSERT_NE(first.port(), 0) << "the harness did not start";
    drop_request(jobs / "inbox", "restart-0001", request_json({tone}));
    ASSERT_TRUE(eventually([&] {
      auto view = status("restart-0001");
      return view && view->state == JobState::Running;
    }));
    // This copy is all the second process has to go by, as the inbox file was taken and the job
    // table died with the first.
    ASSERT_TRUE(fsys::exists(jobs / "active" / "restart-0001.json"));
  }  // killed
  // Written between the two runs, so only the second one's start-up can meet it.
  write_bytes(jobs / "active" / "broken-0001.json", "{\"media\": [");

  Harness second(data);
  ASSERT_NE(second.port(), 0) << "the harness did not start again";
  // Waits for both signs of the end, the status and the removal of the saved copy, because they
  // are separate steps on disk.
  ASSERT_TRUE(eventually([&] {
    auto view = status("restart-0001");
    return view && view->state == JobState::Done && !fsys::exists(jobs / "active" / "restart-0001.json");
  }));
  for (const char* ext : {".srt", ".vtt", ".json"}) {
    EXPECT_TRUE(fsys::exists(jobs / "out" / ("restart-0001" + std::string(ext)))) << ext;
  }
  // Read without a wait of its own: the broken copy must have been settled by the time the good
  // one has run to its end.
  auto broken = status("broken-0001");
  ASSERT_TRUE(broken);
  EXPECT_EQ(status_json(*broken), status_json(failed_view("broken-0001", std::string(kUnreadableCopyText))));
  EXPECT_FALSE(fsys::exists(jobs / "active" / "broken-0001.json"));
}

}  // namespace
}  // namespace orvek::service_test
