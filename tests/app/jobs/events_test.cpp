// The job events, the shared taskbar indicator and notify_desktop, through
// the recording host.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/jobs/events.h"
#include "app/window/event_names.h"
#include "tests/app/app_support.h"
#include "tests/fakes/recording_jobs_host.h"

namespace orvek {
namespace events_test_cases {
namespace {

using testing::make_state;
using testing::TempDir;
using testing::RecordingJobsHost;
using Taskbar = std::vector<std::optional<std::uint64_t>>;

// Checks what the job code sends to its host: the mean progress on the taskbar, the update and
// error events, and the desktop notice. A test fills the job list through the fixture, runs the
// update and compares the full sequence of values the recording host saw, so a repeated or lost
// call shows up as well as a wrong number. The last applied value lives in the shared state, which
// makes the order of updates within a test matter.
Entry entry(std::string id, EntryState state, double progress) {
  Entry e;
  e.id = std::move(id);
  e.name = "clip.mp4";
  e.state = state;
  e.progress = progress;
  return e;
}

class JobEvents : public ::testing::Test {
 protected:
  void set_list(std::vector<Entry> list) {
    // The lock ends with this function, so update() starts with it free.
    std::lock_guard lock(state->window_jobs.job_list_lock);
    state->window_jobs.job_list = std::move(list);
  }
  void update() { update_taskbar_progress(state->window_jobs, host); }

  TempDir dir;
  // Built from dir, so it has to be declared after it.
  std::shared_ptr<AppState> state = make_state(dir.path());
  RecordingJobsHost host;
};

TEST_F(JobEvents, TaskbarFollowsTheMeanOfRunningJobs) {
  update();  // nothing running at start: none was already the last value
  EXPECT_EQ(host.taskbar(), Taskbar{});

  // The mean of 0.25 and 0.5 is 0.375, or 37.5 percent, which rounds to 38. Counting the failed
  // job's 1.0 would give 58.
  set_list({entry("job_1", EntryState::Running, 0.25), entry("job_2", EntryState::Running, 0.5),
            entry("job_3", EntryState::Failed, 1.0)});
  update();
  update();  // unchanged: not applied again
  EXPECT_EQ(host.taskbar(), (Taskbar{38}));

  // The finished job leaves the mean, so this is 50 and not 75.
  set_list({entry("job_1", EntryState::Done, 1.0), entry("job_2", EntryState::Running, 0.5)});
  update();
  EXPECT_EQ(host.taskbar(), (Taskbar{38, 50}));

  // 0.4 percent rounds to 0, which still differs from no value while a job runs.
  set_list({entry("job_2", EntryState::Running, 0.004)});
  update();  // present and empty, not removed
  set_list({entry("job_2", EntryState::Done, 1.0)});
  update();
  EXPECT_EQ(host.taskbar(), (Taskbar{38, 50, 0, std::nullopt}));
}

TEST_F(JobEvents, TaskbarValueIsKeptWithoutAMainWindow) {
  host.set_main_window(false);
  set_list({entry("job_1", EntryState::Running, 0.5)});
  update();
  host.set_main_window(true);
  update();  // 50 was stored though nothing was shown
  EXPECT_EQ(host.taskbar(), Taskbar{});
  std::lock_guard lock(state->window_jobs.last_taskbar_progress_lock);
  EXPECT_EQ(state->window_jobs.last_taskbar_progress, std::optional<std::uint64_t>(50));
}

TEST(TaskbarTarget, RoundsHalvesAwayAndSaturates) {
  struct Row {
    std::vector<double> running;
    std::optional<std::uint64_t> want;
  };
  // 0.005 is half a percent and goes up to 1; 0.125 and 0.0 average to 6.25 percent and give 6.
  // Negative and NaN input end at 0, and a huge value stops at the type's maximum instead of
  // wrapping.
  const Row rows[] = {
      {{}, std::nullopt},   {{0.25, 0.5}, 38},    {{0.004}, 0},          {{0.005}, 1},
      {{0.125, 0.0}, 6},    {{-0.3}, 0},          {{1.0}, 100},          {{std::nan("")}, 0},
      {{1e30}, UINT64_MAX},
  };
  for (const Row& r : rows) {
    // An empty row has no first element to print, so -1 labels it.
    EXPECT_EQ(taskbar_target(r.running), r.want) << (r.running.empty() ? -1.0 : r.running[0]);
  }
}

TEST_F(JobEvents, EventsCarryCompactPayloads) {
  emit_job_update(host, std::nullopt);
  EXPECT_TRUE(host.events().empty());

  const Entry e = entry("job_ab", EntryState::Running, 0.5);
  emit_job_update(host, e);
  emit_job_error(host, JobErrorPayload{"job_ab", std::string(kJobCancelledMessage), true});
  emit_job_error(host, JobErrorPayload{"job_cd", "Tom \"&\" <Jerry>", false});
  const auto seen = host.events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (RecordingJobsHost::Event{std::string(events::kJobUpdate), json::to_compact(e)}));
  EXPECT_EQ(seen[1], (RecordingJobsHost::Event{"job-error", R"({"id":"job_ab","error":"Cancelled.","cancelled":true})"}));
  EXPECT_EQ(seen[2],
            (RecordingJobsHost::Event{"job-error", R"({"id":"job_cd","error":"Tom \"&\" <Jerry>","cancelled":false})"}));

  host.refuse_events(true);  // a page that is gone: nothing reaches the caller
  emit_job_update(host, e);
  EXPECT_EQ(host.events().size(), 3u);
}

TEST_F(JobEvents, NotifyDesktopFollowsTheSetting) {
  notify_desktop(host, *state, "Captions ready", "clip.mp4 \u00B7 1:00 of audio");
  state->current_settings.with_lock([](Settings& s) { s.notify_when_done = false; });
  notify_desktop(host, *state, "Transcription stopped", "clip.mp4: gone");
  EXPECT_EQ(host.notifications(), (std::vector<RecordingJobsHost::Notification>{
                                      {"Captions ready", "clip.mp4 \u00B7 1:00 of audio"}}));
  // One attempt, not two: with the setting off the host is not even asked.
  EXPECT_EQ(host.notify_attempts(), 1u);
}

}  // namespace
}  // namespace events_test_cases
}  // namespace orvek
