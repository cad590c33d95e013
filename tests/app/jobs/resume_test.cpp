// A window job killed with SIGKILL during its upload, in a process that
// builds its state as the setup hook does, goes on after the restart on the
// same data folder: the same id, from progress 0, to its saved result, and
// no piece that the service had accepted goes up again.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app/state/job_results.h"
#include "app/state/settings.h"
#include "tests/app/jobs/jobs_support.h"
#include "tests/engine/cloud_jobs_support.h"
#include "tests/fakes/fake_cloud_jobs.h"
#include "tests/support/child_process.h"

namespace orvek::testing {
namespace {

// The test runs a child process twice on one data folder: first with a media file, killed while
// the fake cloud holds back pieces, then without one, so the job it finishes can only come from
// the saved list. The fake cloud lives in the test process and outlasts both children, so its
// counts span the restart. Each child writes its events to a file, one per line, split here at the
// first tab into name and payload; lines without a tab are skipped.
std::vector<Event> read_events(const std::filesystem::path& file) {
  std::vector<Event> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}

// An empty media path leaves out --transcribe, so that child starts no job of its own.
std::vector<std::string> child_command(const testing::FakeCloud& fake, const std::filesystem::path& data,
                                       const std::filesystem::path& events, const std::filesystem::path& media) {
  std::vector<std::string> c = {ORVEK_WINDOW_JOB_CHILD, "--port", std::to_string(fake.port()), "--data",
                                data.string(),          "--events", events.string()};
  if (!media.empty()) {
    c.push_back("--transcribe");
    c.push_back(media.string());
  }
  return c;
}

TEST(WindowJobResume, KilledDuringTheUploadEndsDoneAfterTheRestart) {
  const jobs_test::LongSpeech& s = jobs_test::speech();
  ASSERT_TRUE(s.ready());
  testing::FakeCloud fake;
  ASSERT_TRUE(fake.running()) << fake.start_error();
  testing::FakeCloudJobs jobs(fake, jobs_test::small_pieces());
  // The first 20 pieces are accepted and later ones wait, which keeps the upload unfinished until
  // the kill.
  jobs.hold_pieces_after(20);
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  ASSERT_TRUE(save_settings_file(data, testing::cloud_settings(fake.local_url())).ok());

  {
    testing::Child child(child_command(fake, data, dir.path() / "events-1", s.wav), {}, dir.path() / "stderr-1");
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(jobs.wait_for_held_pieces(1, 120s)) << child.stderr_text();
    // No exit code yet means the child is still running, so the signal is what ends it.
    ASSERT_EQ(child.exit_code(false), std::nullopt) << child.stderr_text();
    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.exit_code(), 128 + SIGKILL);
  }
  std::this_thread::sleep_for(200ms);  // pieces still on their way reach the hold or are cut off
  jobs.release_pieces();

  const JobListText before = read_job_list(testing::read_bytes(data / "window-jobs.json"));
  ASSERT_EQ(before.entries.size(), 1u);
  const Entry killed = before.entries[0];
  // SIGKILL cannot be caught, so the list on disk still says Running; the restart has to work from
  // that.
  EXPECT_EQ(killed.state, EntryState::Running);
  const std::string id = killed.id;
  ASSERT_EQ(jobs.jobs().size(), 1u);
  // A copy from before the restart, to compare with what the second child sends.
  const testing::FakeJob held = jobs.jobs()[0];
  EXPECT_EQ(held.received.size(), 20u);
  const std::size_t seen_before = fake.request_count();

  testing::Child again(child_command(fake, data, dir.path() / "events-2", {}), {}, dir.path() / "stderr-2");
  ASSERT_GT(again.pid(), 0);
  const auto until = std::chrono::steady_clock::now() + 180s;
  std::optional<int> code;
  // Polls without blocking, so a child that hangs leaves the code empty and fails the check below
  // after 180 seconds.
  while (!(code = again.exit_code(false)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(code, 0) << again.stderr_text();

  const std::vector<Event> events = read_events(dir.path() / "events-2");
  // The checks need the first update, the finished entry's update and the final job-done, and the
  // index size - 2 relies on it.
  ASSERT_GE(events.size(), 3u);
  const auto first = entry_of(events[0].payload);
  ASSERT_TRUE(first);
  EXPECT_EQ(events[0].name, "job-update");
  EXPECT_EQ(first->id, id);
  EXPECT_EQ(first->progress, 0.0);
  EXPECT_EQ(first->message, "Getting ready");
  EXPECT_EQ(events.back().name, "job-done");
  const auto done_entry = entry_of(events[events.size() - 2].payload);
  ASSERT_TRUE(done_entry);
  EXPECT_EQ(done_entry->state, EntryState::Done);
  const std::string saved = testing::read_bytes(data / "results" / (id + ".json"));
  EXPECT_EQ(saved, events.back().payload);
  auto done = deserialize_done(saved);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->id, id);
  EXPECT_FALSE(done->words.empty());
  EXPECT_EQ(read_job_list(testing::read_bytes(data / "window-jobs.json")).entries,
            std::vector<Entry>{*done_entry});

  // The same cloud job, and only the pieces it lacked.
  ASSERT_EQ(jobs.jobs().size(), 1u);
  const auto requests = fake.requests();
  const std::string prefix = jobs_test::piece_prefix(held.request_id);
  std::size_t resent = 0;
  for (std::size_t i = seen_before; i < requests.size(); ++i) {
    if (requests[i].method != "PUT") continue;
    // A job started afresh would upload under another request id, and so under another prefix.
    ASSERT_EQ(requests[i].path.rfind(prefix, 0), 0u) << requests[i].path;
    ++resent;
    const std::uint64_t n = std::stoull(requests[i].path.substr(prefix.size()));
    EXPECT_EQ(held.received.count(n), 0u) << "piece " << n << " was sent again";
  }
  // Without this, a restart that sent no piece would pass the loop unchecked.
  EXPECT_GT(resent, 0u);
  EXPECT_EQ(jobs.piece_puts(), held.piece_puts + resent);
  // The pieces from both processes together must give the whole audio file, so skipping the
  // accepted ones lost nothing.
  EXPECT_EQ(jobs.upload_of(held.request_id), jobs_test::wav_text(s.samples));
}

}  // namespace
}  // namespace orvek::testing
