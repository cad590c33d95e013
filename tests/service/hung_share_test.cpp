// Media on a network share that stops answering: requests that name it wait
// for it, and nothing else waits behind them. The share is a FUSE mount that
// never answers (tests/support/hung_mount.h); it is aborted at the end, when
// the waiting lookups fail as on a share that is gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/folder.h"
#include "tests/service/service_support.h"
#include "tests/support/hung_mount.h"

namespace orvek::service_test {
namespace {

using testing::HungMount;

constexpr const char* kServiceStatus = R"({"mode":"cloud","version":"0.2.1"})";

std::string body_naming(const std::string& path) { return R"({"media":[{"path":")" + path + R"("}]})"; }

std::string unreadable_answer(const std::string& path) {
  return R"({"error":"not a readable file: )" + path + R"("})";
}

class HungShareTest : public ServiceFixture {
 protected:
  std::string post(const ServiceHandle& s, const std::string& path) const {
    return request_text("POST", "/v1/jobs", auth(s, {{"Content-Type", "application/json"}}), body_naming(path));
  }
};

// More waiting requests than any thread pool would hold, on both loops. A
// status and a job with media that answers are served meanwhile, each on a
// new connection; the waiting ones keep their connections and get today's
// answer once the share answers (here: that it is gone).
TEST_F(HungShareTest, RequestsWaitingOnAStalledShareHoldBackNoOtherRequest) {
  HungMount share;
  if (!share.ok()) GTEST_SKIP() << share.why();
  TempDir dir;
  const std::string tone = make_tone(dir / "tone.wav").string();
  auto fake = part_fake();
  fake->hold_part(0, testing::PartPoint::Entry, true);
  const ServiceHandle s = start(provider_for(fake));

  std::vector<std::string> paths;
  std::vector<Connection> waiting;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(share.path("clip-" + std::to_string(i) + ".wav"));
    waiting.emplace_back(s.port);
    ASSERT_TRUE(waiting.back().ok());
    ASSERT_TRUE(waiting.back().send(post(s, paths.back())));
  }
  ASSERT_TRUE(eventually([] { return HungMount::waiting_threads() > 0; })) << "no lookup reached the share";

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto status = call(s.port, "GET", "/v1/status", auth(s));
    ASSERT_TRUE(status) << "no status while requests wait on the share";
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, kServiceStatus);
  }
  Connection good(s.port);
  ASSERT_TRUE(good.send(post(s, tone)));
  auto accepted = good.read_reply();
  ASSERT_TRUE(accepted) << "no answer for media that answers";
  EXPECT_EQ(accepted->status, 202);
  EXPECT_EQ(s.state.job_table->size(), 1u);

  share.release();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    auto reply = waiting[i].read_reply(false, 30s);
    ASSERT_TRUE(reply) << "a waiting request lost its answer";
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, unreadable_answer(paths[i]));
  }
  EXPECT_EQ(s.state.job_table->size(), 1u);
  fake->release_part(0);
}

// At the connection cap, requests that wait on the share are closed to make
// room like idle connections: their jobs never run, and a panel gets in.
TEST_F(HungShareTest, WaitingRequestsMakeRoomAtTheConnectionCap) {
  HungMount share;
  if (!share.ok()) GTEST_SKIP() << share.why();
  ServiceOptions options;
  options.limits.max_connections = 8;
  options.limits.first_request_timeout = 120s;
  options.limits.idle_timeout = 120s;
  const ServiceHandle s = start(provider_for(part_fake()), options);

  std::vector<std::string> paths;
  std::vector<Connection> waiting;
  for (int i = 0; i < 24; ++i) {
    paths.push_back(share.path("clip-" + std::to_string(i) + ".wav"));
    waiting.emplace_back(s.port);
    ASSERT_TRUE(waiting.back().send(post(s, paths.back())));
  }
  ASSERT_TRUE(eventually([] { return HungMount::waiting_threads() > 0; })) << "no lookup reached the share";
  auto status = call(s.port, "GET", "/v1/status", auth(s));
  ASSERT_TRUE(status) << "no status at the cap while requests wait on the share";
  EXPECT_EQ(status->body, kServiceStatus);

  share.release();
  std::size_t answered = 0;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (auto reply = waiting[i].read_reply(false, 30s)) {
      EXPECT_EQ(reply->body, unreadable_answer(paths[i]));
      ++answered;
    }
  }
  EXPECT_LE(answered, options.limits.max_connections);
  EXPECT_EQ(s.state.job_table->size(), 0u);
}

// The folder queue on its own thread, as the application runs it: a request
// whose media waits on the share holds back neither a later request nor the
// status of the jobs it tracks, and is decided when the share answers.
TEST_F(HungShareTest, TheFolderQueueGoesOnWhileARequestWaitsOnAStalledShare) {
  HungMount share;
  if (!share.ok()) GTEST_SKIP() << share.why();
  TempDir dir;
  const std::string tone = make_tone(dir / "tone.wav").string();
  auto fake = part_fake();
  fake->hold_part(0, testing::PartPoint::Entry, true);
  const ServiceHandle s = start(provider_for(fake));
  const fsys::path base = dir / "jobs";
  ASSERT_TRUE(start_folder_queue(s.state, base).ok());
  const auto drop = [&](const std::string& id, const std::string& text) {
    write_bytes(base / "inbox" / (id + ".part"), text);
    fsys::rename(base / "inbox" / (id + ".part"), base / "inbox" / (id + ".json"));
  };
  const auto state_of = [&](const std::string& id) -> std::optional<JobState> {
    auto view = read_status_file(base / "out" / (id + ".status.json"));
    if (!view) return std::nullopt;
    return view->state;
  };

  const std::string stalled = share.path("clip.wav");
  drop("stalled-01", request_json({stalled}));
  drop("stalled-02", request_json({tone, share.path("second.wav")}));
  ASSERT_TRUE(eventually([] { return HungMount::waiting_threads() > 0; })) << "no lookup reached the share";

  drop("later-0001", request_json({tone}));
  // Accepted: queued, or already running (held) by the next pass.
  EXPECT_TRUE(eventually([&] {
    const auto state = state_of("later-0001");
    return state == JobState::Queued || state == JobState::Running;
  })) << "a later request got no status file";
  EXPECT_TRUE(fake->wait_until_held(0, 20s));
  fake->release_part(0);
  EXPECT_TRUE(eventually([&] { return state_of("later-0001") == JobState::Done; }))
      << "a tracked job's status was not written";
  EXPECT_FALSE(state_of("stalled-01"));
  EXPECT_TRUE(fsys::exists(base / "inbox" / "stalled-01.json"));

  share.release();
  for (const auto& [id, path] : {std::pair{"stalled-01", stalled}, {"stalled-02", share.path("second.wav")}}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(eventually([&] { return state_of(id) == JobState::Failed; }));
    auto view = read_status_file(base / "out" / (std::string(id) + ".status.json"));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->error, "not a readable file: " + path);
    EXPECT_FALSE(fsys::exists(base / "inbox" / (std::string(id) + ".json")));
  }
}

}  // namespace
}  // namespace orvek::service_test
