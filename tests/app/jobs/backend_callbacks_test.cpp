// The local service's callbacks: the end-of-job notification rule, and both
// callbacks inside a real service.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/account/refresh.h"
#include "tests/app/jobs/jobs_support.h"
// The service kit's child-process harness is not used here.
#ifndef ORVEK_SERVICE_HARNESS
#define ORVEK_SERVICE_HARNESS ""
#endif
#include "tests/fakes/recording_jobs_host.h"
#include "tests/service/service_support.h"

namespace orvek {
namespace backend_callbacks_test_cases {
namespace {

using namespace std::chrono_literals;
using testing::RecordingJobsHost;
using testing::cloud_settings;
using testing::FakeCloudMaker;
using testing::StateWithStore;
using Notes = std::vector<RecordingJobsHost::Notification>;

// Only the id is fixed; everything else comes from the caller, so a row can pose any state,
// finished or not, without running a job. With the defaults the view has no label, zero captions
// and no error.
JobView view(JobState state, std::optional<std::string> label = std::nullopt, std::uint64_t captions = 0,
             std::optional<std::string> error = std::nullopt) {
  JobView v;
  v.id = "0123456789abcdef";
  v.state = state;
  v.label = std::move(label);
  v.caption_count = captions;
  v.error = std::move(error);
  return v;
}

// Two conditions must both hold: the state is Done or Failed, and the run lasted long enough. The
// rows at 59.9 s and 60 s pin the limit as inclusive, and the 10 minute rows show that no duration
// makes up for another state.
TEST(NotifyJobFinished, LongDoneAndFailedRunsOnly) {
  struct Row {
    const char* name;
    JobView view;
    std::chrono::nanoseconds elapsed;
    // An empty list means the host must receive nothing.
    Notes want;
  };
  // A label appears inside curly quotes, while a missing one becomes the unquoted words Your
  // timeline. The label with & and <1> must arrive unescaped. A failure that carries no error
  // still notifies, and its body then ends right after the colon and space.
  const Row rows[] = {
      {"59.9 s", view(JobState::Done, "Intro", 3), 59900ms, {}},
      {"60 s with a label", view(JobState::Done, "Intro", 3), 60s,
       {{"Captions ready", "\u201CIntro\u201D: back in your editor, 3 captions"}}},
      {"without a label", view(JobState::Done, std::nullopt, 12), 61s,
       {{"Captions ready", "Your timeline: back in your editor, 12 captions"}}},
      {"failed with an error", view(JobState::Failed, "Tom & Jerry <1>", 0, "transcription failed: no key"), 2min,
       {{"Captions stopped", "\u201CTom & Jerry <1>\u201D: transcription failed: no key"}}},
      {"failed without an error", view(JobState::Failed), 60s, {{"Captions stopped", "Your timeline: "}}},
      {"cancelled after 10 minutes", view(JobState::Cancelled, "Intro"), 10min, {}},
      {"queued", view(JobState::Queued), 10min, {}},
      {"running", view(JobState::Running), 10min, {}},
  };
  // Each row gets its own directory, state and host, so a notification from one row cannot be
  // counted in the next.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::TempDir dir;
    auto state = testing::make_state(dir.path());
    RecordingJobsHost host;
    notify_job_finished(host, *state, r.view, r.elapsed);
    EXPECT_EQ(host.notifications(), r.want);
  }
}

// A Done run of 5 minutes passes both the state and the duration rule, which leaves the setting as
// the only reason for silence. Attempts are counted rather than delivered notifications, so even a
// call that threw would show up.
TEST(NotifyJobFinished, NothingWithNotificationsOff) {
  testing::TempDir dir;
  Settings settings = default_settings();
  settings.notify_when_done = false;
  auto state = testing::make_state(dir.path(), {}, nullptr, settings);
  RecordingJobsHost host;
  notify_job_finished(host, *state, view(JobState::Done, "Intro", 3), 5min);
  EXPECT_EQ(host.notify_attempts(), 0u);
}

class ServiceCallbacks : public service_test::ServiceFixture {
 protected:
  // The fatal check in SetUp keeps the test body from running without a cloud to talk to. The
  // reply is scripted and the tone written here, before any test can submit a job.
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_TRUE(fake.running()) << fake.start_error();
    fake.script("POST", testing::kTranscribePath, testing::Reply::json(200, R"({"data":{"text":"Hello there.","words":[]}})"));
    tone = service_test::make_tone(dir.path() / "tone.wav");
  }

  // The service as the application starts it, over `s`. The hook counts
  // every run as a long one, so each finished run reaches the host.
  ServiceHandle start_over(StateWithStore& s) {
    ServiceOptions options;
    options.work_dir = cloud_jobs_dir(*s.state);
    // The callback captures copies of the pointers, not the fixture or `s`, so it holds its own
    // share of the host and state. Adding kNotifyAfter lifts even a run of 0.2 s over the limit,
    // at kNotifyAfter plus 0.2 s.
    options.on_finish = [host = host, state = s.state](const JobView& v, std::chrono::nanoseconds elapsed) {
      notify_job_finished(*host, *state, v, elapsed + kNotifyAfter);
    };
    return start([state = s.state] { return service_backend_provider(state); }, std::move(options));
  }

  // Returns the new job's id, or an empty string when there is no reply or no id in it. The checks
  // are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string submit(const ServiceHandle& service) {
    auto reply = call(service.port, "POST", "/v1/jobs", auth(service, {{"Content-Type", "application/json"}}),
                      R"({"media":[{"path":")" + tone.string() + R"("}],"label":"Intro"})");
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 202) << reply->body;
    auto at = reply->body.find(R"("id":")");
    // The searched text `"id":"` is 6 characters long, so `at + 6` is the first character of the
    // id, and the id is taken as 16 characters.
    return at == std::string::npos ? std::string() : reply->body.substr(at + 6, 16);
  }

  testing::TempDir dir;
  testing::FakeCloud fake;
  // Must stay declared after `fake`, since members are initialised in declaration order and this
  // one is built from it.
  FakeCloudMaker maker{fake};
  std::shared_ptr<RecordingJobsHost> host = std::make_shared<RecordingJobsHost>();
  std::filesystem::path tone;
};

TEST_F(ServiceCallbacks, PanelJobEndsDoneWithCaptions) {
  StateWithStore s(dir.path() / "data", cloud_settings(fake.local_url()), true);
  ServiceHandle service = start_over(s);
  const std::string id = submit(service);
  ASSERT_TRUE(reaches(service, id, JobState::Done)) << view_of(service, id)->error.value_or("");
  const JobView v = *view_of(service, id);
  EXPECT_GE(v.caption_count, 1u);
  auto result = call(service.port, "GET", "/v1/jobs/" + id + "/result", auth(service));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("Hello"), std::string::npos) << result->body;
  // Seeing the job as Done does not prove that on_finish has run yet, so the notification is
  // waited for instead of read at once.
  ASSERT_TRUE(service_test::eventually([&] { return host->notifications().size() == 1; }));
  // The count is taken from the job's view, so the text is checked against whatever number of
  // captions the run made: 2 captions must end the body with "2 captions".
  EXPECT_EQ(host->notifications()[0].body,
            "\u201CIntro\u201D: back in your editor, " + std::to_string(v.caption_count) + " captions");
}

// A key is stored, so the failure can only come from the mode. The service still accepts the job
// with 202, and the refusal appears later as the job's own error.
TEST_F(ServiceCallbacks, LocalModeFailsEveryJob) {
  Settings settings = cloud_settings(fake.local_url());
  settings.mode = TranscriptionMode::Local;
  StateWithStore s(dir.path() / "data", settings, true);
  ServiceHandle service = start_over(s);
  const std::string id = submit(service);
  ASSERT_TRUE(reaches(service, id, JobState::Failed));
  EXPECT_EQ(view_of(service, id)->error,
            std::optional<std::string>("transcription failed: This build has no offline engine; use Cloud mode."));
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ServiceCallbacks, ThrowingStoreAndHostDoNotStopTheNextJob) {
  StateWithStore s(dir.path() / "data", cloud_settings(fake.local_url()), true);
  // Both faults are set before the service starts, so the first job meets them: the key read
  // throws, and so does the first notification.
  s.store->throw_on(testing::MemoryCredentialStore::Op::Read);
  host->throw_on_notify(1);
  ServiceHandle service = start_over(s);

  const std::string first = submit(service);
  ASSERT_TRUE(reaches(service, first, JobState::Failed));
  // The account layer takes the store's throw as no key.
  EXPECT_EQ(view_of(service, first)->error,
            std::optional<std::string>("transcription failed: " + std::string(kSignInFirst)));
  // Only the store needs clearing, as the host was told to throw on its first call alone. The
  // second job then succeeds in the same running service, which shows that the key is read again
  // and that neither throw stopped the work.
  s.store->clear_faults();
  const std::string second = submit(service);
  ASSERT_TRUE(reaches(service, second, JobState::Done)) << view_of(service, second)->error.value_or("");
  // The first failure's notification threw; the second job's arrived.
  ASSERT_TRUE(service_test::eventually([&] { return host->notifications().size() == 1; }));
  // Attempts include the call that threw, hence 2 here against 1 delivered notification.
  EXPECT_EQ(host->notify_attempts(), 2u);
  EXPECT_EQ(host->notifications()[0].title, "Captions ready");
}

}  // namespace
}  // namespace backend_callbacks_test_cases
}  // namespace orvek
