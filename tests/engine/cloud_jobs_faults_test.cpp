// Long-file jobs against a misbehaving service: faults on pieces, on the
// status, creation and completion steps, services that never stop losing jobs
// or refusing ids, cancels during the upload and the poll, and preparing
// uploads that cannot be made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <thread>

#include "tests/engine/cloud_jobs_support.h"

namespace orvek {
namespace cloud_jobs_faults_test_cases {
namespace {

using namespace jobs_test;
using cloud_test::Countdown;
using testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kApi = "/api/v1/quorel";

// extra is spliced in behind the message, inside the error object, so it has to open with a comma,
// as in ,"missing":[1]. Neither it nor code is escaped.
Reply error_reply(std::uint16_t status, std::string_view code, std::string_view extra = "") {
  return Reply::json(status, R"({"error":{"code":")" + std::string(code) + R"(","message":"from the fake")" +
                                 std::string(extra) + "}}");
}

std::vector<Reply> times(std::size_t n, const Reply& r) { return std::vector<Reply>(n, r); }

// 20 s of speech: ten pieces of 64 KiB.
class CloudJobsFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(speech().ready());
    client = service.client();
    ASSERT_TRUE(client);
  }

  std::span<const float> audio() const { return std::span<const float>(speech().samples).first(20 * 16000); }
  // 320000 samples make 44 + 640000 = 640044 bytes: nine full pieces of 65536 and a last one of
  // 50220.
  std::uint64_t pieces() const { return piece_count(44 + 2 * audio().size(), 65536); }

  EngineResult<std::vector<Word>> run() { return cloud_run_part(*client, part.request(), job); }

  // Paths match by prefix, so a piece number at the end would also match longer numbers that begin
  // with it. Ten pieces are numbered 0 to 9, so here one digit names one piece.
  std::size_t count(std::string_view method, std::string_view path_prefix) const {
    return service.requests(method, path_prefix).size();
  }

  // The order matters at teardown: members are destroyed from the last to the first, so the client
  // goes before the service it talks to.
  Service service;
  std::unique_ptr<CloudClient> client;
  PartRun part{std::span<const float>(speech().samples).first(20 * 16000)};
  JobSave job;
};

// Faults belong to a piece number and are used up one by one, after which the fake takes the
// piece. Piece 2 fails twice and is sent three times, pieces 5 and 7 fail once each, and the total
// is 10 + 4 = 14 PUTs for one job. A server error, a dropped connection, a cut-off answer and a
// 429 all lead to another try and do not end the upload.
TEST_F(CloudJobsFaults, PieceFaultsAreRetriedWhileTheOthersGoOn) {
  service.jobs.fault_piece(2, {Reply::json(503, "{}"), Reply::close_without_answer()});
  service.jobs.fault_piece(5, {Reply::json(500, R"({"error":{"code":"OOPS"}})").drop_after(5)});
  service.jobs.fault_piece(7, {error_reply(429, "SLOW_DOWN").with_header("Retry-After", "1")});
  auto words = run();
  ASSERT_TRUE(words.ok()) << words.error().display();
  const auto jobs = service.jobs.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].received.size(), pieces());
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 640044-byte strings on a
  // failure.
  EXPECT_TRUE(service.jobs.upload_of(jobs[0].request_id) == wav_text(audio()));
  const std::string prefix = piece_prefix(jobs[0].request_id);
  EXPECT_EQ(count("PUT", prefix + "2"), 3u);
  EXPECT_EQ(count("PUT", prefix + "5"), 2u);
  EXPECT_EQ(count("PUT", prefix + "7"), 2u);
  EXPECT_EQ(count("PUT", prefix), pieces() + 4);
}

// The phase on its own, for a prepared and created job.
class UploadPhase : public CloudJobsFaults {
 protected:
  // Brings the job to the point where pieces can be sent: the folder, the WAV named after the
  // request id, the filled-in save, then the job on the service. bytes has to match the file's
  // real length, since pieces are cut from it and a shorter file stops the upload.
  void SetUp() override {
    CloudJobsFaults::SetUp();
    std::filesystem::create_directories(part.request().uploads_dir);
    job.request_id = new_request_id();
    job.upload = part.request().uploads_dir / (job.request_id + ".wav");
    ASSERT_TRUE(write_wav_file(*job.upload, audio()).ok());
    job.bytes = 44 + 2 * audio().size();
    job.temp_upload = true;
    auto created = create_cloud_job(*client, part.request(), job);
    ASSERT_TRUE(created.ok() && *created);
  }
  std::vector<std::uint64_t> all() const {
    std::vector<std::uint64_t> n(pieces());
    for (std::uint64_t i = 0; i < n.size(); ++i) n[i] = i;
    return n;
  }
  std::string prefix() const { return piece_prefix(job.request_id); }
};

// The bytes of a failed attempt are taken off again, so sent ends at 640044 although pieces 2 and
// 6 cost three more attempts. A count that kept them could carry progress past 0.35, the share of
// the whole job that uploading may fill.
TEST_F(UploadPhase, FailedAttemptsTakeTheirBytesBack) {
  service.jobs.fault_piece(2, {Reply::json(503, "{}"), Reply::close_without_answer()});
  service.jobs.fault_piece(6, {Reply::json(500, "{}").drop_after(1).with_header("Retry-After", "1")});
  auto result = upload_missing_parts(*client, part.request(), job, 65536, all(), 0);
  EXPECT_FALSE(result.stop);
  EXPECT_EQ(result.accepted, pieces());
  EXPECT_EQ(result.sent, job.bytes);  // not counting the three failed attempts
  bool waited = false;
  for (const Progress& p : part.log.reports()) {
    if (p.message == "Orvek AI is not answering. Trying again shortly" ||
        p.message == "No connection to Orvek AI. Trying again shortly") {
      waited = true;
      EXPECT_EQ(p.phase, JobPhase::Waiting);
    } else {
      EXPECT_THAT(p.message, StartsWith("Uploading "));
      EXPECT_THAT(p.message, HasSubstr(" of 1 MB"));
      EXPECT_EQ(p.phase, JobPhase::Uploading);
      EXPECT_FALSE(p.eta_seconds);  // not within the first 3 s
    }
    EXPECT_LE(p.progress, 0.35);
    EXPECT_TRUE(p.resumable);
    EXPECT_FALSE(p.started);
  }
  (void)waited;  // the reporter may not look while a worker waits
}

// before is the caller's word for what the service holds. The fake really holds nothing here,
// which shows that the phase adds to the number as given: 131072 + 65536 = 196608.
TEST_F(UploadPhase, OnlyTheMissingPiecesGoInAscendingOrder) {
  const std::uint64_t before = piece_length(job.bytes, 65536, 0) + piece_length(job.bytes, 65536, 1);
  auto result = upload_missing_parts(*client, part.request(), job, 65536, {4}, before);
  EXPECT_FALSE(result.stop);
  EXPECT_EQ(result.accepted, 1u);
  EXPECT_EQ(result.sent, before + 65536);
  ASSERT_EQ(service.requests("PUT").size(), 1u);
  EXPECT_EQ(service.requests("PUT")[0].path, prefix() + "4");
  // The reports start from what the service already held.
  const auto reports = part.log.reports();
  ASSERT_FALSE(reports.empty());
  // 0.35 x 131072 / 640044 is about 0.072; the 1e-12 allows for floating-point rounding.
  EXPECT_GE(reports.front().progress, 0.35 * static_cast<double>(before) / static_cast<double>(job.bytes) - 1e-12);
}

// The upload call blocks this thread, so a second one looks at the fake. The short wait for a
// fifth piece is meant to time out: with four requests unanswered, no worker is free to send
// another.
TEST_F(UploadPhase, FourWorkersSendAtOnceAndNoMore) {
  service.jobs.hold_pieces_after(0);
  std::thread release([&] {
    // EXPECT and not ASSERT: a failed ASSERT would leave the lambda before release_pieces(), and
    // the held pieces would stay unanswered.
    EXPECT_TRUE(service.jobs.wait_for_held_pieces(4, 20s));
    EXPECT_FALSE(service.jobs.wait_for_held_pieces(5, 300ms));
    service.jobs.release_pieces();  // the held ones are answered 503 and sent again
  });
  auto result = upload_missing_parts(*client, part.request(), job, 65536, all(), 0);
  release.join();
  EXPECT_FALSE(result.stop);
  EXPECT_EQ(result.accepted, pieces());
  EXPECT_EQ(service.jobs.job(job.request_id)->received.size(), pieces());
}

// Pieces 0 and 1 are out at the same time. The 404 on piece 0 comes back at once, the 400 on piece
// 1 a second later. That 400 alone would end the upload with an error, so JobGone shows that a
// later stop does not replace the first.
TEST_F(UploadPhase, AStopEndsTheOtherWorkersAndTheFirstStopWins) {
  service.jobs.fault_piece(0, {Reply::json(404, "{}")});
  service.jobs.fault_piece(1, {Reply::json(400, R"({"error":{"code":"BAD"}})").with_delay(1000ms)});
  // The other pieces wait in the fake, so that however slow the machine the
  // workers cannot send them all before the stop reaches them.
  service.jobs.hold_pieces_after(0);
  auto result = upload_missing_parts(*client, part.request(), job, 65536, all(), 0);
  ASSERT_TRUE(result.stop);
  EXPECT_EQ(result.stop->kind, UploadStop::Kind::JobGone);
  EXPECT_LT(result.accepted, pieces());
  EXPECT_LT(service.requests("PUT").size(), pieces());
}

// Each case spoils a copy of its own, so the fixture's file stays whole for the next one. bytes
// keeps the announced 640044, so the shortened file of 640034 bytes runs out inside the last
// piece.
TEST_F(UploadPhase, AnUnreadableUploadFails) {
  struct Case {
    const char* name;
    std::function<void(JobSave&)> damage;
    const char* error;
  };
  const Case cases[] = {
      {"gone", [](JobSave& j) { std::filesystem::remove(*j.upload); },
       "transcription failed: cannot read the upload file: No such file or directory (os error 2)"},
      {"shorter than announced", [](JobSave& j) { std::filesystem::resize_file(*j.upload, j.bytes - 10); },
       "transcription failed: cannot read the upload file: the file ends before the piece does"},
      {"a folder", [](JobSave& j) {
         std::filesystem::remove(*j.upload);
         std::filesystem::create_directory(*j.upload);
       },
       "transcription failed: cannot read the upload file: Is a directory (os error 21)"},
      {"a FIFO", [](JobSave& j) {
         // A plain open of a FIFO for reading blocks until a writer comes, and there is none here.
         // The upload has to learn what kind of file it is without waiting for one.
         std::filesystem::remove(*j.upload);
         ASSERT_EQ(::mkfifo(j.upload->c_str(), 0600), 0);
       },
       "transcription failed: cannot read the upload file: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobSave damaged = job;
    damaged.upload = part.request().uploads_dir / (std::string(c.name) + ".wav");
    std::filesystem::copy_file(*job.upload, *damaged.upload);
    c.damage(damaged);
    auto result = upload_missing_parts(*client, part.request(), damaged, 65536, all(), 0);
    ASSERT_TRUE(result.stop);
    EXPECT_EQ(result.stop->kind, UploadStop::Kind::Failed);
    EXPECT_EQ(result.stop->error->display(), c.error);
  }
}

// One answer to one piece leads to one of three ends. A closed upload means that the job has
// already started, so no completion is sent and the result is waited for. A conflict or a 404
// means that the id is of no more use, so the part starts over as a second job. The other refusals
// end the run with an error but keep the id and the file.
TEST_F(CloudJobsFaults, PieceAnswersThatEndOrRedirectTheUpload) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // null: success
    bool new_job;       // the part started over under a new id
    bool completed;     // the completion request was sent
  };
  const Case cases[] = {
      {"409 UPLOAD_CLOSED: treated as started", error_reply(409, "UPLOAD_CLOSED"), nullptr, false, false},
      {"409 IDEMPOTENCY_CONFLICT: a new id", error_reply(409, "IDEMPOTENCY_CONFLICT"), nullptr, true, true},
      {"404: a new id", error_reply(404, "NOT_FOUND"), nullptr, true, true},
      {"402: the wallet", error_reply(402, "PAYMENT"),
       "transcription failed: the Orvek AI wallet has insufficient credit. Top it up, then try again", false, false},
      {"401: the sign-in", error_reply(401, "NO"),
       "transcription failed: Orvek AI did not accept your sign-in or API key. Sign in again", false, false},
      {"400: the service's message", error_reply(400, "BAD"), "transcription failed: from the fake", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service fresh;
    auto cloud = fresh.client();
    ASSERT_TRUE(cloud);
    fresh.jobs.finish_running_jobs();  // an upload closed early still gets a result
    // Scripted once, so piece 3 of a renewed job is taken.
    fresh.jobs.fault_piece(3, {c.reply});
    PartRun run(audio());
    JobSave j;
    auto words = cloud_run_part(*cloud, run.request(), j);
    const auto jobs = fresh.jobs.jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.size(), c.new_job ? 2u : 1u);
    EXPECT_EQ(fresh.requests("POST", kApi + "/jobs/" + jobs.back().request_id + "/complete").size(),
              c.completed ? 1u : 0u);
    if (c.error) {
      ASSERT_FALSE(words.ok());
      EXPECT_EQ(words.error().display(), c.error);
      EXPECT_EQ(j.request_id, jobs[0].request_id);  // kept for a later run
      EXPECT_TRUE(upload_intact(j));
      continue;
    }
    ASSERT_TRUE(words.ok()) << words.error().display();
    EXPECT_TRUE(j.started);
    if (c.new_job) {
      EXPECT_EQ(jobs[1].received.size(), pieces());
    }
  }
}

// There are six rounds, each with a status request and a completion request. The first sends ten
// pieces and the five later ones just piece 1, which makes 15 PUTs, six of them for piece 1. The
// second round starts at once; the next four wait 1, 2, 4 and 8 s.
TEST_F(CloudJobsFaults, IncompleteUploadRoundsWaitThenGiveUp) {
  // Only 1 names a piece. The text and the negative number are passed over without spoiling the
  // rest of the list.
  const Reply incomplete = error_reply(409, "UPLOAD_INCOMPLETE", R"(,"missing":[1,"x",-2])");
  service.fake.script("POST", testing::kCompletePath, times(6, incomplete));
  auto words = run();
  ASSERT_FALSE(words.ok());
  EXPECT_EQ(words.error().display(), "transcription failed: Orvek AI did not accept the upload. Try again later");
  EXPECT_THAT(part.log.countdowns(),
              ElementsAre(Countdown{"Checking the upload.", 1}, Countdown{"Checking the upload.", 2},
                          Countdown{"Checking the upload.", 4}, Countdown{"Checking the upload.", 8}));
  const auto jobs = service.jobs.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // Piece 1 was held and listed missing: sent again before each later round.
  EXPECT_EQ(count("PUT", piece_prefix(jobs[0].request_id) + "1"), 6u);
  EXPECT_EQ(count("PUT", piece_prefix(jobs[0].request_id)), pieces() + 5);
  EXPECT_EQ(count("GET", kApi + "/jobs/" + jobs[0].request_id), 6u);
  EXPECT_EQ(job.request_id, jobs[0].request_id);  // kept
  EXPECT_TRUE(upload_intact(job));
}

TEST_F(CloudJobsFaults, LostPieceIsSentAgainAfterIncompleteUpload) {
  // The service forgets a piece it took while the last one is held; the
  // completion then names it.
  service.jobs.hold_pieces_after(pieces() - 1);
  std::uint64_t forgotten = 0;
  std::thread forget([&] {
    // If no piece is held within 20 s nothing is forgotten, but release_pieces() still runs below,
    // so that a piece held later cannot keep run() waiting.
    if (service.jobs.wait_for_held_pieces(1, 20s)) {
      const auto held = service.jobs.jobs()[0];
      forgotten = held.received.begin()->first;
      service.jobs.forget_piece(held.request_id, forgotten);
    }
    service.jobs.release_pieces();
  });
  auto words = run();
  forget.join();
  ASSERT_TRUE(words.ok()) << words.error().display();
  const auto jobs = service.jobs.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The forgotten piece goes once in the first round and once after the completion names it, so
  // there are two completion requests as well.
  EXPECT_EQ(count("PUT", piece_prefix(jobs[0].request_id) + std::to_string(forgotten)), 2u);
  EXPECT_EQ(count("POST", kApi + "/jobs/" + jobs[0].request_id + "/complete"), 2u);
  EXPECT_TRUE(service.jobs.upload_of(jobs[0].request_id) == wav_text(audio()));
  EXPECT_THAT(part.log.countdowns(), IsEmpty());  // the first round waits for nothing
}

// The error code outranks the status: INSUFFICIENT_CREDITS gives the wallet message on a 400 and a
// 409 too, while a 409 with another code passes on the service's own message. At this step the
// pieces are already on the service, so the wallet text is longer than the one for a refused
// piece.
TEST_F(CloudJobsFaults, CompletionRefusals) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  const char* wallet =
      "transcription failed: the Orvek AI wallet has insufficient credit. Top it up, then try again: within 30 "
      "minutes the upload is not sent again";
  const Case cases[] = {
      {"402", error_reply(402, "PAYMENT_REQUIRED"), wallet},
      {"INSUFFICIENT_CREDITS on a 400", error_reply(400, "INSUFFICIENT_CREDITS"), wallet},
      {"INSUFFICIENT_CREDITS on a 409", error_reply(409, "INSUFFICIENT_CREDITS"), wallet},
      {"another 409", error_reply(409, "SOMETHING"), "transcription failed: from the fake"},
      {"403", error_reply(403, "FORBIDDEN"),
       "transcription failed: Orvek AI did not accept your sign-in or API key. Sign in again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service fresh;
    auto cloud = fresh.client();
    ASSERT_TRUE(cloud);
    fresh.fake.script("POST", testing::kCompletePath, c.reply);
    PartRun run(audio());
    JobSave j;
    auto words = cloud_run_part(*cloud, run.request(), j);
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error().display(), c.error);
    // Not started but with created set is the state from which a later run can go on without
    // sending the pieces again.
    EXPECT_FALSE(j.started);
    EXPECT_NE(j.created, 0u);  // kept: the pieces are on the service
    EXPECT_TRUE(upload_intact(j));
  }
}

// The cases fall into two groups. A web page, a cut-off body or a 502 counts as no answer, and the
// status is asked for again after 1 s, then 2 s. A complete 200 that does not say "uploading",
// even an empty one, means that the job is past uploading: no piece and no completion is sent, and
// the run goes on to the result.
TEST_F(CloudJobsFaults, StatusAnswersThatAreNotTheServices) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool uploads;  // false: taken as past uploading
    std::vector<Countdown> countdowns;
  };
  const Case cases[] = {
      {"a portal's page is no answer", {Reply::text(200, "<html>Sign in to the Wi-Fi</html>", "text/html"),
                                        Reply::text(200, "<html>Sign in to the Wi-Fi</html>", "text/html")},
       true, {{"Orvek AI is not answering.", 1}, {"Orvek AI is not answering.", 2}}},
      {"a body cut off is no answer", {Reply::json(200, R"({"data":{"status":"uploading"}})").drop_after(10)}, true,
       {{"Orvek AI is not answering.", 1}}},
      {"an empty body", {Reply::json(200, "")}, false, {}},
      {"no status", {Reply::json(200, R"({"data":{}})")}, false, {}},
      {"queued", {Reply::json(200, R"({"data":{"status":"queued","received":[0]}})")}, false, {}},
      {"a 502 first", {Reply::json(502, "<html>bad gateway</html>")}, true, {{"Orvek AI is not answering.", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service fresh;
    auto cloud = fresh.client();
    ASSERT_TRUE(cloud);
    fresh.jobs.finish_running_jobs();
    fresh.fake.script("GET", testing::kJobPath, c.replies);
    PartRun run(audio());
    JobSave j;
    auto words = cloud_run_part(*cloud, run.request(), j);
    ASSERT_TRUE(words.ok()) << words.error().display();
    EXPECT_TRUE(j.started);
    const auto jobs = fresh.jobs.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].received.size(), c.uploads ? pieces() : 0u);
    EXPECT_EQ(fresh.requests("POST", kApi + "/jobs/" + jobs[0].request_id + "/complete").size(), c.uploads ? 1u : 0u);
    EXPECT_EQ(run.log.countdowns(), c.countdowns);
  }
}

// A piece size that is zero, negative, a fraction, a string or null is passed over for the default
// of 4194304. So is 1, which would cut the file into 4194305 pieces. With the default, the file
// makes one full piece and one of a single byte.
TEST_F(CloudJobsFaults, PieceSizesTheServiceCannotMean) {
  // 4 MiB and one byte: two pieces of the default size.
  TempDir dir;
  const auto media = dir / "clip.wav";
  testing::write_bytes(media, std::string(4194305, 'x'));
  // "1": over four million pieces, far beyond what an upload is cut into.
  for (const char* part_bytes : {"0", "-1", "2.5", "\"65536\"", "null", "1"}) {
    SCOPED_TRACE(part_bytes);
    Service fresh(small_pieces(4194304));
    auto cloud = fresh.client();
    ASSERT_TRUE(cloud);
    fresh.fake.script("GET", testing::kJobPath,
                      Reply::json(200, std::string(R"({"data":{"status":"uploading","received":[],"part_bytes":)") +
                                           part_bytes + "}}"));
    fresh.jobs.set_result_data(R"({"text":"","words":[]})");
    PartRun run;
    run.media_file = media;
    JobSave j;
    auto words = cloud_run_part(*cloud, run.request(), j);
    ASSERT_TRUE(words.ok()) << words.error().display();
    const auto puts = fresh.requests("PUT");
    ASSERT_EQ(puts.size(), 2u);
    std::vector<std::string> lengths;
    for (const auto& p : puts) lengths.push_back(*p.header("content-length"));
    // The two PUTs may arrive in either order. Sorting is by text, where "1" also comes before
    // "4194304".
    std::sort(lengths.begin(), lengths.end());
    EXPECT_THAT(lengths, ElementsAre("1", "4194304"));
  }
}

// Services that would make a part start over for ever.
TEST_F(CloudJobsFaults, EndlessRenewalsAreBounded) {
  struct Case {
    const char* name;
    std::function<void(Service&)> break_it;
    const char* error;
    const char* wait;
    std::size_t creates;
  };
  const char* lost = "transcription failed: Orvek AI keeps losing the upload. Try again later";
  const char* lost_wait = "Orvek AI lost track of the upload.";
  // Thirty scripted faults are far more than the limit lets through, so it is the client that has
  // to stop. Each case costs six creation requests: the first, one renewal at once and four after
  // waits of 1, 2, 4 and 8 s, 15 s in all. The bound is the same whichever step loses the job.
  const Case cases[] = {
      {"status always 404", [](Service& s) { s.fake.script("GET", testing::kJobPath, times(30, error_reply(404, "GONE"))); },
       lost, lost_wait, 6},
      {"every piece 404", [](Service& s) { s.jobs.fault_piece(0, times(30, error_reply(404, "GONE"))); }, lost,
       lost_wait, 6},
      {"every piece IDEMPOTENCY_CONFLICT",
       [](Service& s) { s.jobs.fault_piece(0, times(30, error_reply(409, "IDEMPOTENCY_CONFLICT"))); }, lost, lost_wait,
       6},
      {"completion always 404",
       [](Service& s) { s.fake.script("POST", testing::kCompletePath, times(30, error_reply(404, "GONE"))); }, lost,
       lost_wait, 6},
      {"creation always IDEMPOTENCY_CONFLICT",
       [](Service& s) { s.fake.script("POST", testing::kJobsPath, times(30, error_reply(409, "IDEMPOTENCY_CONFLICT"))); },
       "transcription failed: Orvek AI keeps refusing the upload id. Try again later",
       "Orvek AI did not take the upload id.", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service fresh;
    auto cloud = fresh.client();
    ASSERT_TRUE(cloud);
    c.break_it(fresh);
    PartRun run(audio());
    JobSave j;
    auto words = cloud_run_part(*cloud, run.request(), j);
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error().display(), c.error);
    EXPECT_EQ(run.log.countdowns(), (std::vector<Countdown>{{c.wait, 1}, {c.wait, 2}, {c.wait, 4}, {c.wait, 8}}));
    std::size_t creates = 0;
    // The path is compared whole because completion requests are POSTs under /jobs/ as well.
    for (const auto& r : fresh.requests("POST")) creates += r.path == kApi + "/jobs" ? 1 : 0;
    EXPECT_EQ(creates, c.creates);
    // Kept for a later run, which tries again.
    EXPECT_FALSE(j.request_id.empty());
    EXPECT_TRUE(upload_intact(j));
  }
}

// Waits begin with the second renewal. A single loss costs none; four losses of piece 0 give one
// renewal at once and three after 1, 2 and 4 s, and the fifth job goes through.
TEST_F(CloudJobsFaults, AFewRenewalsStillSucceed) {
  struct Case {
    const char* name;
    std::function<void(Service&)> break_it;
    std::vector<Countdown> countdowns;
  };
  const char* wait = "Orvek AI lost track of the upload.";
  const Case cases[] = {
      {"status 404 once: renewed at once",
       [](Service& s) { s.fake.script("GET", testing::kJobPath, error_reply(404, "GONE")); }, {}},
      {"a creation conflict once: a new id at once",
       [](Service& s) { s.fake.script("POST", testing::kJobsPath, error_reply(409, "IDEMPOTENCY_CONFLICT")); }, {}},
      {"a piece lost four times", [](Service& s) { s.jobs.fault_piece(0, times(4, error_reply(404, "GONE"))); },
       {{wait, 1}, {wait, 2}, {wait, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service fresh;
    auto cloud = fresh.client();
    ASSERT_TRUE(cloud);
    c.break_it(fresh);
    PartRun run(audio());
    JobSave j;
    auto words = cloud_run_part(*cloud, run.request(), j);
    ASSERT_TRUE(words.ok()) << words.error().display();
    EXPECT_TRUE(j.started);
    EXPECT_EQ(run.log.countdowns(), c.countdowns);
    EXPECT_EQ(fresh.jobs.jobs().back().received.size(), pieces());
  }
}

// A 404 means different things at different steps. On a status or piece request the job is gone
// and a new one is made; on creation it means, like a 405, that the server has no such jobs at
// all. That ends the run with an error kind of its own, which callers can tell from a failed
// transcription, and leaves nothing to resume.
TEST_F(CloudJobsFaults, NoLongFileJobsOnThisServer) {
  for (std::uint16_t status : {404, 405}) {
    SCOPED_TRACE(status);
    Service fresh;
    auto cloud = fresh.client();
    ASSERT_TRUE(cloud);
    fresh.fake.script("POST", testing::kJobsPath, error_reply(status, "NOPE"));
    PartRun run(audio());
    JobSave j;
    auto words = cloud_run_part(*cloud, run.request(), j);
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error().kind(), EngineError::Kind::LongFileJobsUnavailable);
    EXPECT_EQ(words.error().display(), "long-file jobs are not available: this server takes no long-file jobs");
    EXPECT_EQ(j, JobSave{});
    // The run has blanked j by now, so the WAV's path is taken from the recorded saves, of which
    // the second names it.
    const auto saves = run.saves();
    ASSERT_GE(saves.size(), 2u);
    ASSERT_TRUE(saves[1].upload);
    EXPECT_FALSE(std::filesystem::exists(*saves[1].upload));  // the WAV is removed
  }
}

// When the job is known to be lost, by a 404 on the poll or by its own failure, the state is
// blanked and the blank state is also saved, so that a later run does not go back to it.
TEST_F(CloudJobsFaults, PollLossAndFailedJobsClearTheState) {
  struct Case {
    const char* name;
    std::function<void(Service&)> break_it;
    const char* error;
  };
  const Case cases[] = {
      {"poll 404", [](Service& s) { s.fake.script("GET", testing::kRequestPath, error_reply(404, "GONE")); },
       "transcription failed: this transcription is no longer on the server (results are kept for a day). "
       "Transcribe the file again"},
      {"the job failed", [](Service& s) { s.jobs.fail_jobs("the audio could not be read"); },
       "transcription failed: the audio could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service fresh;
    auto cloud = fresh.client();
    ASSERT_TRUE(cloud);
    c.break_it(fresh);
    PartRun run(audio());
    JobSave j;
    auto words = cloud_run_part(*cloud, run.request(), j);
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error().display(), c.error);
    EXPECT_EQ(j, JobSave{});
    EXPECT_EQ(run.saves().back(), JobSave{});
  }
  // A poll failure whose job did not fail keeps the state.
  Service fresh;
  auto cloud = fresh.client();
  ASSERT_TRUE(cloud);
  fresh.fake.script("GET", testing::kRequestPath, error_reply(410, "EXPIRED"));
  PartRun run(audio());
  JobSave j;
  auto words = cloud_run_part(*cloud, run.request(), j);
  ASSERT_FALSE(words.ok());
  EXPECT_EQ(words.error().display(), "transcription failed: from the fake");
  EXPECT_TRUE(j.started);
}

// Three pieces are taken and the next ones held, so the cancel falls in the middle of the upload.
// A cancel at this stage gives the job up for good: it is deleted on the service, the state is
// blanked and the WAV removed.
TEST_F(CloudJobsFaults, CancelDuringTheUploadDeletesTheJob) {
  service.jobs.hold_pieces_after(3);
  std::thread cancel([&] {
    service.jobs.wait_for_held_pieces(1, 20s);
    part.cancel->store(true);
  });
  auto words = run();
  cancel.join();
  // run() came back while pieces were still held. They need an answer before their request threads
  // can end, which the last check waits for.
  service.jobs.release_pieces();
  ASSERT_FALSE(words.ok());
  EXPECT_TRUE(words.error().is_cancelled());
  const auto jobs = service.jobs.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The delete can reach the service after run() has returned, so it is waited for, up to 20 s.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (service.jobs.deletes().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(service.jobs.deletes(), ElementsAre(jobs[0].request_id));
  EXPECT_EQ(job, JobSave{});
  const auto saves = part.saves();
  ASSERT_GE(saves.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(*saves[1].upload));
  EXPECT_TRUE(cloud_test::request_threads_finish());
}

// The poll count is set so high that the job does not finish by itself. Once started, a job
// outlives a cancel: the state stays, with its id, and no delete is sent.
TEST_F(CloudJobsFaults, CancelWhilePollingKeepsTheState) {
  service.jobs.set_polls(0, 1000000);
  std::thread cancel([&] {
    service.jobs.wait_for_polls(2, 20s);
    part.cancel->store(true);
  });
  auto words = run();
  cancel.join();
  ASSERT_FALSE(words.ok());
  EXPECT_TRUE(words.error().is_cancelled());
  EXPECT_TRUE(job.started);
  EXPECT_FALSE(job.request_id.empty());
  // Gives a delete sent by mistake time to arrive before the check that there was none.
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(service.jobs.deletes(), IsEmpty());
}

// The creation answer is held back for 3 s and the cancel comes as soon as the request is seen, so
// created stays 0. With no job confirmed, no delete is sent, and the prepared upload is kept.
TEST_F(CloudJobsFaults, CancelBeforeCreationKeepsTheUpload) {
  service.fake.script("POST", testing::kJobsPath, Reply::json(200, "{}").with_delay(3000ms));
  std::thread cancel([&] {
    service.fake.wait_for_requests(1, 20s);
    part.cancel->store(true);
  });
  auto words = run();
  cancel.join();
  ASSERT_FALSE(words.ok());
  EXPECT_TRUE(words.error().is_cancelled());
  EXPECT_EQ(job.created, 0u);
  EXPECT_TRUE(upload_intact(job));
  EXPECT_THAT(service.jobs.deletes(), IsEmpty());
}

// A piece stalled inside its body at a cancel: its request thread reads on
// after the phase, the client and the part's request are gone (ASan checks).
TEST(UploadLifetime, StalledPieceReadsOnAfterTheCancel) {
  TempDir dir;
  const auto media = dir / "noise.wav";
  // 30 MB, more than the sockets hold, in pieces of 24 MiB.
  ASSERT_EQ(std::system(("sox -D -r 16000 -c 1 -n -b 16 '" + media.string() + "' synth 940 whitenoise vol 0.3").c_str()), 0);
  // The gate is shared by the test and the fake's hook, and it is closed before the client sends
  // anything, so that reading stops inside a body.
  auto gate = std::make_shared<testing::BodyGate>();
  testing::FakeCloud::Options cloud_options;
  cloud_options.on_body_bytes = testing::gate_hook(gate);
  // 940 s x 16000 x 2 bytes is 30080000 bytes, so the first piece is a full 24 MiB and the second
  // holds the remaining 4.9 million bytes.
  auto service = std::make_unique<Service>(small_pieces(24u << 20), std::move(cloud_options));
  gate->close();
  auto client = service->client();
  ASSERT_TRUE(client);
  auto run = std::make_unique<PartRun>();
  run->media_file = media;
  JobSave job;
  std::thread cancel([&] {
    gate->wait_until_holding(20s);
    std::this_thread::sleep_for(100ms);
    run->cancel->store(true);
  });
  auto words = cloud_run_part(*client, run->request(), job);
  cancel.join();
  ASSERT_FALSE(words.ok());
  EXPECT_TRUE(words.error().is_cancelled());
  EXPECT_GT(running_request_threads(), 0u);  // still inside the piece's body
  // The order is the point of the test: the client and the run go while a request thread is still
  // inside its body, and only then does the gate open and let it read on. The service goes last,
  // because it takes the rest of that body.
  client.reset();
  run.reset();
  gate->open();
  EXPECT_TRUE(cloud_test::request_threads_finish());
  service.reset();
}

TEST_F(CloudJobsFaults, UploadsThatCannotBePrepared) {
  // One sample more than 3 hours, never touched: mapped, not allocated.
  const std::size_t over = kMaxWavPartSamples + 1;
  void* mapped = ::mmap(nullptr, over * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::span<const float> too_long(static_cast<const float*>(mapped), over);
  TempDir dir;
  // A plain file stands where a parent folder is needed, so making the folder fails whatever
  // rights the user has, root included.
  testing::write_bytes(dir / "blocked", "a file where the uploads folder should be");
  testing::write_bytes(dir / "empty.mp3", "");

  struct Case {
    const char* name;
    std::optional<std::span<const float>> audio;
    std::optional<std::filesystem::path> media;
    std::optional<std::filesystem::path> uploads_dir;
    const char* error;
  };
  const Case cases[] = {
      {"no audio", std::nullopt, std::nullopt, std::nullopt,
       "the audio for this upload is no longer here; open the file again"},
      {"an empty media file and no audio", std::nullopt, dir / "empty.mp3", std::nullopt,
       "the audio for this upload is no longer here; open the file again"},
      {"more than 3 hours", too_long, std::nullopt, std::nullopt, "one job takes at most 3 hours of audio"},
      {"the uploads folder cannot be made", audio(), std::nullopt, dir / "blocked" / "uploads",
       "transcription failed: cannot write the upload file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartRun run(c.audio);
    run.media_file = c.media;
    PartRequest request = run.request();
    if (c.uploads_dir) request.uploads_dir = *c.uploads_dir;
    JobSave j;
    // Without its upload the old id cannot be resumed, so a new upload is tried. When that fails
    // too, the stale id must not stay behind.
    j.request_id = "captions_old";  // an old job whose upload is gone
    j.created = 1;
    auto words = cloud_run_part(*client, request, j);
    ASSERT_FALSE(words.ok());
    EXPECT_THAT(words.error().display(), StartsWith(c.error));
    EXPECT_EQ(j, JobSave{});
  }
  ::munmap(mapped, over * sizeof(float));
  // An upload is prepared before the first request, so none of these cases may have reached the
  // service.
  EXPECT_EQ(service.fake.request_count(), 0u);
}

// The media file itself is sent when it has from 1 to 536870912 bytes (512 MiB), both included.
// Outside that range a WAV is made from the samples, and bytes is then 640044.
TEST_F(CloudJobsFaults, MediaFileSizeLimits) {
  TempDir dir;
  struct Case {
    std::uint64_t size;
    bool unchanged;
  };
  const Case cases[] = {{536870912, true}, {536870913, false}, {0, false}, {1, true}};
  // Creation is refused, so only the choice of the upload is looked at.
  service.fake.script("POST", testing::kJobsPath, times(4, error_reply(405, "NO")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto media = dir / ("clip-" + std::to_string(c.size) + ".m4a");
    testing::write_bytes(media, "");
    std::filesystem::resize_file(media, c.size);  // sparse
    PartRun run(audio());
    run.media_file = media;
    JobSave j;
    auto words = cloud_run_part(*client, run.request(), j);
    ASSERT_FALSE(words.ok());
    const auto saves = run.saves();
    ASSERT_GE(saves.size(), 2u);
    ASSERT_TRUE(saves[1].upload);
    EXPECT_EQ(*saves[1].upload == media, c.unchanged);
    EXPECT_EQ(saves[1].temp_upload, !c.unchanged);
    EXPECT_EQ(saves[1].bytes, c.unchanged ? c.size : 44 + 2 * audio().size());
    EXPECT_TRUE(std::filesystem::exists(media));  // the media file stays
  }
}

// The upload file is named in a state file that may have been damaged: only
// files inside the uploads folder are ever deleted.
TEST_F(CloudJobsFaults, TemporaryUploadsAreDeletedOnlyInsideTheUploadsFolder) {
  TempDir outside;
  const auto media = outside / "interview.mp3";
  testing::write_bytes(media, "the user's own recording");
  service.fake.script("POST", testing::kJobsPath, error_reply(404, "NO"));
  job.request_id = "captions_damaged";
  job.bytes = 3;  // not intact, so a new upload is prepared and the old one reset
  job.upload = media;
  // The flag claims a file made for the upload, which a reset would delete. The check of the
  // folder has to win over it.
  job.temp_upload = true;
  auto words = run();
  ASSERT_FALSE(words.ok());
  EXPECT_EQ(testing::read_bytes(media), "the user's own recording");
}

// A token that cannot be sent fails the upload at once instead of being retried.
TEST(UploadFaults, TokenWithAControlCharacterFailsThePieces) {
  ASSERT_TRUE(speech().ready());
  const auto& certs = testing::test_certificates();
  ASSERT_TRUE(certs.ok()) << certs.error();
  Service service(small_pieces(), testing::FakeCloud::Options{certs->server});
  // Creation and status get a token that works, so the failure falls on the pieces. A newline
  // cannot stand in an HTTP header value, so their requests are never sent, and another try with
  // the same token would change nothing.
  auto tokens = std::make_shared<cloud_test::ScriptedTokens>(std::vector<Result<std::string, std::string>>{
      std::string("good"), std::string("good"), std::string("bad\ntoken")});
  CloudConfig config = default_cloud_config(tokens);
  config.base_url = cloud_test::kApiBase;
  config.timeout = 20s;
  auto client = cloud_test::client_for(service.fake, config);
  ASSERT_TRUE(client);
  PartRun run(std::span<const float>(speech().samples).first(5 * 16000));
  JobSave job;
  auto words = cloud_run_part(*client, run.request(), job);
  ASSERT_FALSE(words.ok());
  EXPECT_THAT(words.error().display(), HasSubstr("Orvek AI did not accept your sign-in or API key"));
  EXPECT_TRUE(service.requests("PUT").empty());
  EXPECT_LE(tokens->calls(), 2 + 4 + 1);  // create, status, one try per worker (and the delete)
}

}  // namespace
}  // namespace cloud_jobs_faults_test_cases
}  // namespace orvek
