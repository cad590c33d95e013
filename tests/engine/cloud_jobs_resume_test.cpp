// Resuming long-file jobs: a run killed with SIGKILL in a process of its own
// during the upload and during the poll goes on under the same request id,
// and a job older than 23 hours is created again under a new one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "engine/pipeline.h"
#include "tests/engine/cloud_jobs_support.h"

extern char** environ;

namespace orvek {
namespace cloud_jobs_resume_test_cases {
namespace {

using namespace jobs_test;
using testing::Reply;

const std::string kApi = "/api/v1/quorel";

MediaItem item(const std::filesystem::path& path) { return MediaItem{path.string(), 0.0, 0.0, std::nullopt}; }

class Child {
 public:
  Child(const Service& service, const std::filesystem::path& work, const std::filesystem::path& media) {
    std::vector<std::string> args = {ORVEK_CLOUD_JOBS_CHILD, "--port", std::to_string(service.fake.port()),
                                     "--work", work.string(), media.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
  }
  ~Child() { kill(); }
  bool started() const { return started_; }

  // True when the child was still running (killed, not finished).
  bool kill() {
    if (!started_ || reaped_) return false;
    int status = 0;
    const bool running = ::waitpid(pid_, &status, WNOHANG) == 0;
    if (running) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    reaped_ = true;
    return running && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
};

std::optional<RunRecord> saved_record(const std::filesystem::path& work, const std::vector<MediaItem>& items) {
  auto key = run_key(items, "");
  if (!key) return std::nullopt;
  return load_run_state(RunStateLocation{work, *key});
}

// Runs the pipeline again in the same work folder, as the next start of the
// program would, and expects the words the fake heard in the samples.
void resume_and_expect_words(Service& service, const std::filesystem::path& work, const std::vector<MediaItem>& items,
                             std::span<const float> samples) {
  auto client = service.client();
  ASSERT_TRUE(client);
  RunOptions options;
  options.work_dir = work;
  auto result = run_pipeline(items, *client, CueOptions{}, {}, new_flag(), options);
  ASSERT_TRUE(result.ok()) << result.error().display();
  const std::vector<Word> want = heard(samples);
  ASSERT_EQ(result->words.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(result->words[i].start, want[i].start, 1e-9) << i;
    EXPECT_NEAR(result->words[i].end, want[i].end, 1e-9) << i;
  }
}

TEST(CloudJobsResume, KilledDuringTheUploadSendsOnlyTheMissingPieces) {
  const LongSpeech& s = speech();
  ASSERT_TRUE(s.ready());
  Service service;
  service.jobs.hold_pieces_after(20);
  TempDir work;
  const std::vector<MediaItem> items = {item(s.wav)};
  {
    Child child(service, work.path(), s.wav);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(service.jobs.wait_for_held_pieces(1, 120s));
    ASSERT_TRUE(child.kill());
  }
  std::this_thread::sleep_for(200ms);  // pieces still on their way reach the hold or are cut off
  service.jobs.release_pieces();

  auto record = saved_record(work.path(), items);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->jobs.size(), 1u);
  const JobSave saved = record->jobs[0];
  EXPECT_NE(saved.created, 0u);
  EXPECT_FALSE(saved.started);
  EXPECT_TRUE(saved.temp_upload);
  EXPECT_TRUE(upload_intact(saved));
  const auto before = service.jobs.job(saved.request_id);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->received.size(), 20u);
  const std::size_t seen_before = service.fake.request_count();

  resume_and_expect_words(service, work.path(), items, s.samples);

  ASSERT_EQ(service.jobs.jobs().size(), 1u);  // the same job
  const auto seen = service.fake.requests();
  ASSERT_GT(seen.size(), seen_before);
  EXPECT_EQ(seen[seen_before].method + " " + seen[seen_before].path, "GET " + kApi + "/jobs/" + saved.request_id);
  const std::uint64_t pieces = piece_count(saved.bytes, 65536);
  std::size_t resent = 0;
  for (std::size_t i = seen_before; i < seen.size(); ++i) {
    if (seen[i].method != "PUT") continue;
    ++resent;
    const std::uint64_t n = std::stoull(seen[i].path.substr(piece_prefix(saved.request_id).size()));
    EXPECT_EQ(before->received.count(n), 0u) << "piece " << n << " was sent again";
  }
  EXPECT_EQ(resent, pieces - 20);
  EXPECT_TRUE(service.jobs.upload_of(saved.request_id) == wav_text(s.samples));
  EXPECT_FALSE(std::filesystem::exists(*saved.upload));
}

TEST(CloudJobsResume, KilledWhilePollingOnlyPollsAgain) {
  const LongSpeech& s = speech();
  ASSERT_TRUE(s.ready());
  Service service;
  service.jobs.set_polls(0, 1000000);
  TempDir work;
  const std::vector<MediaItem> items = {item(s.wav)};
  {
    Child child(service, work.path(), s.wav);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(service.jobs.wait_for_polls(2, 120s));
    ASSERT_TRUE(child.kill());
  }
  auto record = saved_record(work.path(), items);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->jobs.size(), 1u);
  const JobSave saved = record->jobs[0];
  EXPECT_TRUE(saved.started);
  EXPECT_FALSE(saved.upload);  // the temporary WAV went once the service held it

  // However old a started job is, it is only polled.
  auto key = run_key(items, "");
  ASSERT_TRUE(key);
  record->jobs[0].created = 1;
  ASSERT_TRUE(save_run_state(RunStateLocation{work.path(), *key}, *record).ok());
  service.jobs.finish_running_jobs();
  const std::size_t seen_before = service.fake.request_count();

  resume_and_expect_words(service, work.path(), items, s.samples);
  const auto seen = service.fake.requests();
  ASSERT_EQ(seen.size(), seen_before + 1);
  EXPECT_EQ(seen.back().method + " " + seen.back().path, "GET " + kApi + "/requests/" + saved.request_id);
}

TEST(CloudJobsResume, AJobOlderThan23HoursIsCreatedAgainUnderANewId) {
  ASSERT_TRUE(speech().ready());
  const std::span<const float> audio = std::span<const float>(speech().samples).first(20 * 16000);
  const std::uint64_t pieces = piece_count(44 + 2 * audio.size(), 65536);
  struct Case {
    std::uint64_t age;
    bool renewed;
  };
  // Just under the limit rather than on it, so a second passing cannot tip it over.
  for (const Case c : {Case{82799, false}, Case{82801, true}}) {
    SCOPED_TRACE(c.age);
    Service service;
    auto client = service.client();
    ASSERT_TRUE(client);
    // A first run ends on a piece refused for good, after others went up.
    service.jobs.fault_piece(pieces - 1, {Reply::json(400, R"({"error":{"code":"BAD","message":"no"}})")});
    PartRun run(audio);
    JobSave job;
    auto first = cloud_run_part(*client, run.request(), job);
    ASSERT_FALSE(first.ok());
    ASSERT_NE(job.created, 0u);
    // The refused piece stops the phase; pieces then in flight are abandoned
    // and their requests run on after the call. Counting starts once they end.
    ASSERT_TRUE(cloud_test::request_threads_finish(120s));
    const std::string old_id = job.request_id;
    const std::size_t held = service.jobs.job(old_id)->received.size();
    ASSERT_LT(held, pieces);

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    job.created = static_cast<std::uint64_t>(now) - c.age;
    const std::size_t puts_before = service.requests("PUT").size();
    auto second = cloud_run_part(*client, run.request(), job);
    ASSERT_TRUE(second.ok()) << second.error().display();
    const std::size_t puts = service.requests("PUT").size() - puts_before;
    const auto jobs = service.jobs.jobs();
    if (c.renewed) {
      EXPECT_NE(job.request_id, old_id);
      ASSERT_EQ(jobs.size(), 2u);
      EXPECT_EQ(jobs[1].request_id, job.request_id);
      EXPECT_EQ(puts, pieces);  // every piece again, to the new job
      EXPECT_TRUE(service.jobs.upload_of(job.request_id) == wav_text(audio));
    } else {
      EXPECT_EQ(job.request_id, old_id);
      EXPECT_EQ(jobs.size(), 1u);
      EXPECT_EQ(puts, pieces - held);
    }
  }
}

}  // namespace
}  // namespace cloud_jobs_resume_test_cases
}  // namespace orvek
