// Long-file jobs end to end against the fake service: real speech through the
// run pipeline in one part and in several, a media file sent unchanged, the
// saves of one job, the running reports and the reading of results.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "engine/pipeline.h"
#include "tests/engine/cloud_jobs_support.h"

namespace orvek {
namespace {

using namespace jobs_test;
using testing::FakeJob;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kApi = "/api/v1/quorel";

MediaItem item(const std::filesystem::path& path) { return MediaItem{path.string(), 0.0, 0.0, std::nullopt}; }

// A folder that can't be opened leaves ec set, so the loop never runs and the result is empty.
// Callers that expect an empty list therefore pass whether the folder is empty or was never made.
// Entries come in no fixed order.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

// Runs the whole pipeline once, then checks the same run from four sides: the job as the service
// stored it, the requests on the wire, the words returned and the progress shown. Default options
// leave the client's own part limits in place, which is why one job is expected for the whole
// recording.
TEST(CloudJobsFlow, LongSpeechGoesUpInPiecesAndComesBackAsItsWords) {
  const LongSpeech& s = speech();
  ASSERT_TRUE(s.ready());
  Service service;
  auto client = service.client();
  ASSERT_TRUE(client);
  TempDir work;
  cloud_test::ProgressLog log;
  RunOptions options;
  options.work_dir = work.path();
  auto result = run_pipeline({item(s.wav)}, *client, CueOptions{}, log.fn(), new_flag(), options);
  ASSERT_TRUE(result.ok()) << result.error().display();

  // One job holding exactly the WAV of the decoded audio, each piece once.
  const auto jobs = service.jobs.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const FakeJob& job = jobs[0];
  const std::string wav = wav_text(s.samples);
  const std::uint64_t pieces = piece_count(wav.size(), 65536);
  // More than 50 pieces of 65536 bytes means over 3.2 MB of WAV, or about 102 seconds at 16 kHz
  // and two bytes a sample. A shorter recording would barely exercise the piece upload.
  ASSERT_GT(pieces, 50u);
  EXPECT_EQ(job.bytes, wav.size());
  EXPECT_EQ(job.arrivals.size(), pieces);
  // Arrivals and PUTs both equal the piece count, so a piece sent twice would show here even if
  // its content were the same.
  EXPECT_EQ(job.piece_puts, pieces);
  EXPECT_TRUE(service.jobs.upload_of(job.request_id) == wav);
  for (std::uint64_t n = 0; n < pieces; ++n) {
    // substr stops at the end of the text, so the last piece is compared at its true, usually
    // shorter, length.
    EXPECT_EQ(job.received.at(n), sha256_hex(std::string_view(wav).substr(n * 65536, 65536))) << n;
  }

  // The requests in their order: create, status, pieces, completion, polls.
  const auto seen = service.fake.requests();
  // The least possible is create, status, all pieces, completion and one poll, that is pieces + 4.
  // It must be an ASSERT because the fixed indices below read that far.
  ASSERT_GE(seen.size(), pieces + 4);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST " + kApi + "/jobs");
  auto body = json::parse(seen[0].body);
  ASSERT_TRUE(body.ok());
  // The compact text is compared whole, so an added, missing or renamed field fails here, not only
  // a wrong value.
  EXPECT_EQ(json::to_compact(*body), R"({"backend":"turbo","bytes":)" + std::to_string(wav.size()) +
                                         R"(,"request_id":")" + job.request_id +
                                         R"(","speakers":false,"timestamps":"word"})");
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "GET " + kApi + "/jobs/" + job.request_id);
  for (std::uint64_t i = 0; i < pieces; ++i) {
    const auto& put = seen[2 + i];
    EXPECT_EQ(put.method, "PUT");
    // Only the prefix of the path is checked, not the piece number, so the order of the PUTs among
    // themselves is left open. What is fixed is that all of them lie between the status request
    // and the completion.
    EXPECT_THAT(put.path, StartsWith(piece_prefix(job.request_id)));
    ASSERT_NE(put.header("content-type"), nullptr);
    EXPECT_EQ(*put.header("content-type"), "application/octet-stream");
    ASSERT_NE(put.header("x-api-key"), nullptr);
    EXPECT_EQ(*put.header("x-api-key"), "test-key");
  }
  const auto& complete = seen[2 + pieces];
  EXPECT_EQ(complete.method + " " + complete.path, "POST " + kApi + "/jobs/" + job.request_id + "/complete");
  EXPECT_EQ(complete.query, "format=json");
  // Three requests are not pieces or polls: create, status and completion. Whatever is left after
  // them and the pieces must be polling.
  const std::size_t polls = seen.size() - (3 + pieces);
  EXPECT_EQ(polls, 5u);  // queued, three processing answers, the result
  for (std::size_t i = 3 + pieces; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method + " " + seen[i].path, "GET " + kApi + "/requests/" + job.request_id);
  }

  // The words the service heard, at their places.
  const std::vector<Word> want = heard(s.samples);
  // Guards against a recording in which hardly anything is heard, where the comparisons below
  // would prove little.
  ASSERT_GT(want.size(), 40u);
  ASSERT_EQ(result->words.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(result->words[i].text, want[i].text);
    EXPECT_NEAR(result->words[i].start, want[i].start, 1e-9) << i;
    EXPECT_NEAR(result->words[i].end, want[i].end, 1e-9) << i;
  }
  EXPECT_FALSE(result->approximate);
  EXPECT_FALSE(result->cues.empty());
  EXPECT_EQ(result->backend, "Orvek AI cloud (GPU)");

  // What the user saw.
  const auto reports = log.reports();
  // Returns the first match as an iterator into reports, so later checks can use it as a position
  // as well as a value.
  const auto find = [&](auto pred) { return std::find_if(reports.begin(), reports.end(), pred); };
  EXPECT_NE(find([](const Progress& p) { return p.message == "Preparing the upload"; }), reports.end());
  // Megabytes are counted as 1e6 bytes and rounded to the nearest whole one: 3,600,044 bytes would
  // read " of 4 MB".
  const std::string of_mb = " of " + std::to_string(std::llround(static_cast<double>(wav.size()) / 1e6)) + " MB";
  const auto uploading = find([&](const Progress& p) {
    // During the upload a report must be resumable but not yet started. The started flag may turn
    // on only after the completion request.
    return p.phase == JobPhase::Uploading && p.message.rfind("Uploading ", 0) == 0 &&
           p.message.find(of_mb) != std::string::npos && p.resumable && !p.started;
  });
  EXPECT_NE(uploading, reports.end());
  const auto starting = find([](const Progress& p) { return p.message == "Starting the transcription"; });
  ASSERT_NE(starting, reports.end());
  // The upload takes the first 0.35 of a job's own progress, and the pipeline fits the job into
  // its range from 0.1, 0.88 wide. The end of the upload therefore shows as 0.1 + 0.308 = 0.408.
  EXPECT_NEAR(starting->progress, 0.1 + 0.88 * 0.35, 1e-9);
  const auto queued = find([](const Progress& p) { return p.message == "In line at Orvek AI"; });
  ASSERT_NE(queued, reports.end());
  EXPECT_TRUE(queued->started);
  const std::string of = " of " + clock_text(static_cast<double>(s.samples.size()) / 16000.0);
  std::vector<Progress> transcribing;
  for (const Progress& p : reports) {
    if (p.message.rfind("Transcribing ", 0) == 0 && p.message.find(of) != std::string::npos) transcribing.push_back(p);
  }
  // One report for each of the three processing answers. The count also makes the indices 0 and 2
  // below valid.
  ASSERT_EQ(transcribing.size(), 3u);
  EXPECT_EQ(transcribing[0].message, "Transcribing 0:00" + of);
  // The first processing report is at 0:00, where no progress has been made to estimate a rate
  // from. By the third there is one, and the estimate is appended to the message after the dot.
  EXPECT_FALSE(transcribing[0].eta_seconds);
  EXPECT_TRUE(transcribing[2].eta_seconds);
  EXPECT_THAT(transcribing[2].message, HasSubstr(" · "));
  const auto building = find([](const Progress& p) { return p.message == "Building captions"; });
  ASSERT_NE(building, reports.end());
  // Once the service holds the job, no report up to the building of captions may fall back to not
  // started.
  for (auto it = queued; it != building; ++it) EXPECT_TRUE(it->started) << it->message;
  // Progress may slip back by at most 0.01 between neighbours: 0.405 after 0.41 passes, 0.39 after
  // 0.41 fails. The 1e-12 absorbs rounding.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].progress + 1e-12, reports[i - 1].progress - 0.01);

  // The temporary WAV is gone once the service holds it.
  EXPECT_TRUE(files_in(work.path() / "uploads").empty());
}

// Reports small part limits and hands each part to the cloud client.
class SmallParts final : public TranscriptionBackend, public LongFileJobs {
 public:
  // Keeps only a reference, so the client must outlive this object.
  explicit SmallParts(CloudClient& cloud) : cloud_(cloud) {}
  std::string backend_label() const override { return cloud_.backend_label(); }
  double max_chunk_seconds() const override { return cloud_.max_chunk_seconds(); }
  double target_chunk_seconds() const override { return cloud_.target_chunk_seconds(); }
  EngineResult<ChunkResult> transcribe_chunk(std::span<const float> samples) override {
    return cloud_.transcribe_chunk(samples);
  }
  // Forwarded unchanged, and the test must use the same variant to compute the run key and find
  // the saved record again.
  std::string run_key_variant() const override { return cloud_.run_key_variant(); }
  // Returning this object instead of the client's own jobs interface is what makes the pipeline
  // see the limits below. The long speech is then cut into parts of at most 60 seconds.
  LongFileJobs* long_file_jobs() override { return this; }
  double max_part_seconds() const override { return 60.0; }
  double min_file_seconds() const override { return 30.0; }
  // Passes the caller's JobSave on by reference, so what the client changes lands directly in the
  // save the pipeline handed in.
  EngineResult<std::vector<Word>> run_part(const PartRequest& request, JobSave& job) override {
    return cloud_.run_part(request, job);
  }

 private:
  CloudClient& cloud_;
};

// Each word carries its job and its index in that job as text, so a stitched word can be traced
// back to the part that heard it. The test then compares its final time with the time heard plus
// the start of that part's span.
TEST(CloudJobsFlow, WordsOfEveryPartLandAtTheirPlaceAfterStitching) {
  const LongSpeech& s = speech();
  ASSERT_TRUE(s.ready());
  auto options = small_pieces();
  // The word texts tell which job (part) heard them.
  std::mutex heard_mutex;
  std::map<std::size_t, std::vector<Word>> heard_by_job;
  options.hear = [&](std::size_t job, std::span<const float> samples) {
    std::vector<Word> words = testing::listen(samples);
    // Only the text is replaced and the times stay as heard. Word 7 of job 2 becomes "2:7".
    for (std::size_t k = 0; k < words.size(); ++k) words[k].text = std::to_string(job) + ":" + std::to_string(k);
    std::lock_guard lock(heard_mutex);
    heard_by_job[job] = words;
    return words;
  };
  Service service(options);
  auto client = service.client();
  ASSERT_TRUE(client);
  SmallParts backend(*client);
  TempDir work;
  RunOptions run_options;
  run_options.work_dir = work.path();
  const std::vector<MediaItem> items = {item(s.wav)};
  auto result = run_pipeline(items, backend, CueOptions{}, {}, new_flag(), run_options);
  ASSERT_TRUE(result.ok()) << result.error().display();

  auto key = run_key(items, backend.run_key_variant());
  ASSERT_TRUE(key);
  // Reads the record the run left on disk. Its spans give the start and end of each part, against
  // which the words are measured.
  auto record = load_run_state(RunStateLocation{work.path(), *key});
  ASSERT_TRUE(record);
  const std::size_t parts = record->spans.size();
  // With three parts or more, at least one has a neighbour on both sides, so both of its cuts are
  // tested.
  ASSERT_GE(parts, 3u);
  ASSERT_EQ(service.jobs.jobs().size(), parts);
  for (const JobSave& job : record->jobs) {
    // Every part's save must show the job handed over and its upload path cleared, as each part
    // had a temporary WAV of its own.
    EXPECT_TRUE(job.started);
    EXPECT_FALSE(job.upload);
  }

  const std::vector<Word> whole = heard(s.samples);
  std::size_t last_part = 0;
  std::vector<std::size_t> per_part(parts);
  for (const Word& w : result->words) {
    const std::size_t part = std::stoul(w.text.substr(0, w.text.find(':')));
    ASSERT_LT(part, parts) << w.text;
    ++per_part[part];
    // Part numbers may stay equal or rise along the result, never fall. A word of part 1 after one
    // of part 2 would mean the parts were joined out of order.
    EXPECT_GE(part, last_part) << w.text << " at " << w.start;
    last_part = part;
    EXPECT_GE(w.start, record->spans[part].first - 1e-9) << w.text;
    EXPECT_LE(w.end, record->spans[part].second + 1e-9) << w.text;
    // Where the part heard it, moved by the part's start.
    const std::size_t k = std::stoul(w.text.substr(w.text.find(':') + 1));
    std::lock_guard lock(heard_mutex);
    // Indexing the map with a part that was never heard creates an empty list, so this check fails
    // there before the element is read.
    ASSERT_LT(k, heard_by_job[part].size()) << w.text;
    // A word heard at 3.0 in a part that starts at 55.0 must end up at 58.0.
    EXPECT_NEAR(w.start, heard_by_job[part][k].start + record->spans[part].first, 1e-9) << w.text;
    EXPECT_NEAR(w.end, heard_by_job[part][k].end + record->spans[part].first, 1e-9) << w.text;
    // And the whole recording has speech there too.
    EXPECT_TRUE(std::any_of(whole.begin(), whole.end(), [&](const Word& x) { return x.start < w.end && x.end > w.start; }))
        << w.text << " at " << w.start;
  }
  // Without this, a part whose words were all lost could pass, since the loop above looks only at
  // words that survived.
  for (std::size_t i = 0; i < parts; ++i) EXPECT_GT(per_part[i], 5u) << "part " << i;
  // Cutting can change what is heard near the cuts, so the totals may differ by a tenth: with 100
  // words in the whole, about 90 to 110 pass.
  EXPECT_NEAR(static_cast<double>(result->words.size()), static_cast<double>(whole.size()),
              0.1 * static_cast<double>(whole.size()));
}

TEST(CloudJobsFlow, MediaFileGoesUpUnchangedAndStays) {
  const LongSpeech& s = speech();
  ASSERT_TRUE(s.ready());
  Service service;
  // The answer is fixed because only the transfer is of interest here. One word uses the key
  // "text" and the other "word", and both must be read.
  service.jobs.set_result_data(
      R"({"text":"hello world","words":[{"text":"hello","start":1.0,"end":1.5},{"word":"world","start":2.0,"end":2.4}]})");
  auto client = service.client();
  ASSERT_TRUE(client);
  TempDir work;
  RunOptions options;
  options.work_dir = work.path();
  const std::vector<MediaItem> items = {item(s.flac)};
  // Read before the run, so the same bytes can be compared with what the service received and with
  // the file afterwards.
  const std::string flac = testing::read_bytes(s.flac);
  auto result = run_pipeline(items, *client, CueOptions{}, {}, new_flag(), options);
  ASSERT_TRUE(result.ok()) << result.error().display();

  const auto jobs = service.jobs.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].bytes, flac.size());
  EXPECT_TRUE(service.jobs.upload_of(jobs[0].request_id) == flac);
  EXPECT_EQ(testing::read_bytes(s.flac), flac);  // never deleted or changed
  EXPECT_TRUE(files_in(work.path() / "uploads").empty());
  ASSERT_EQ(result->words.size(), 2u);
  EXPECT_EQ(result->words[1].text, "world");
  EXPECT_DOUBLE_EQ(result->words[1].start, 2.0);

  auto key = run_key(items, client->run_key_variant());
  ASSERT_TRUE(key);
  auto record = load_run_state(RunStateLocation{work.path(), *key});
  ASSERT_TRUE(record);
  ASSERT_EQ(record->jobs.size(), 1u);
  // The saved path stays after completion, unlike that of a temporary WAV. temp_upload is what
  // tells the two apart, so a wrong true here would put the user's own file at risk of removal.
  EXPECT_EQ(record->jobs[0].upload, s.flac);
  EXPECT_FALSE(record->jobs[0].temp_upload);
  EXPECT_TRUE(record->jobs[0].started);
}

// Follows one job through its six saves. Each expected save is a copy of the one before with a
// single change, so any other field changing on the way fails the comparison.
TEST(CloudJobsFlow, EveryChangeIsSavedAndNothingElse) {
  const LongSpeech& s = speech();
  ASSERT_TRUE(s.ready());
  // Twenty seconds are 320,000 samples, which make a WAV of 44 + 640,000 = 640,044 bytes. first()
  // needs the recording to be at least that long.
  const std::span<const float> audio = std::span<const float>(s.samples).first(20 * 16000);
  Service service;
  // Text with a length but no words makes the client spread the words itself, which brings about
  // the last save, the approximate flag.
  service.jobs.set_result_data(R"({"text":"a b c","seconds":12.5})");
  auto client = service.client();
  ASSERT_TRUE(client);
  PartRun run(audio);
  // At its save the WAV is complete on disk.
  std::optional<std::string> written;
  run.on_save = [&](const JobSave& job) {
    // Matches only the save that names an upload before the job is created. The file has to be
    // read inside the callback because it is deleted before the call returns.
    if (job.upload && !job.started && job.created == 0) written = testing::read_bytes(*job.upload);
  };
  JobSave job;
  const auto before = std::chrono::system_clock::now();
  auto words = cloud_run_part(*client, run.request(), job);
  ASSERT_TRUE(words.ok()) << words.error().display();

  const auto saves = run.saves();
  ASSERT_EQ(saves.size(), 6u);
  EXPECT_EQ(saves[0], JobSave{});  // the reset before a new upload
  const JobSave& prepared = saves[1];
  EXPECT_THAT(prepared.request_id, StartsWith("captions_"));
  EXPECT_EQ(prepared.created, 0u);
  EXPECT_EQ(prepared.bytes, 44u + 2u * audio.size());
  ASSERT_TRUE(prepared.upload);
  EXPECT_EQ(*prepared.upload, run.request().uploads_dir / (prepared.request_id + ".wav"));
  EXPECT_TRUE(prepared.temp_upload);
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written == wav_text(audio));

  JobSave created = prepared;
  // The creation time comes from the clock, so it is taken from the save itself and bounded by the
  // two time checks below.
  created.created = saves[2].created;
  EXPECT_EQ(saves[2], created);
  // Cuts to whole seconds, the unit of the saved time, so a creation within the same second as the
  // start still passes.
  const auto unix = [](auto t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  EXPECT_GE(saves[2].created, unix(before));
  EXPECT_LE(saves[2].created, unix(std::chrono::system_clock::now()));

  // Started is saved while the upload path is still there, and the path is dropped in a save of
  // its own. A run stopped between the two still knows both that the service has the job and which
  // file is left over.
  JobSave started = created;
  started.started = true;
  EXPECT_EQ(saves[3], started);
  JobSave dropped = started;
  dropped.upload.reset();
  EXPECT_EQ(saves[4], dropped);
  JobSave approximate = dropped;
  approximate.approximate = true;
  EXPECT_EQ(saves[5], approximate);
  EXPECT_EQ(job, approximate);
  EXPECT_FALSE(std::filesystem::exists(*prepared.upload));

  ASSERT_EQ(words->size(), 3u);
  EXPECT_EQ((*words)[2].text, "c");
  // Three words share 12.5 seconds in equal slots of about 4.17. The third starts after two slots,
  // at about 8.33, and fills 0.8 of its own, ending at about 11.67.
  EXPECT_DOUBLE_EQ((*words)[2].start, 12.5 / 3 * 2);
  EXPECT_DOUBLE_EQ((*words)[2].end, 12.5 / 3 * 2.8);
}

// A started job is only polled; the poll's answers are scripted here.
class CloudJobsPolling : public ::testing::Test {
 protected:
  void SetUp() override {
    client = service.client();
    ASSERT_TRUE(client);
    job.request_id = "captions_1_1_1";
    // A creation time of 1 is decades old. It must not matter, because a started job is not
    // created again.
    job.created = 1;
    job.started = true;
    part.log.split_at_requests(service.fake);
  }
  void script(std::vector<Reply> replies) { service.fake.script("GET", testing::kRequestPath, std::move(replies)); }
  // Hands over the fixture's own job, so a test can look at its state after the call.
  EngineResult<std::vector<Word>> run() { return run_long_file_job(*client, part.request(), job); }

  Service service;
  // Declared after the service and so destroyed before it.
  std::unique_ptr<CloudClient> client;
  PartRun part;
  JobSave job;
};

// Status 202 marks an answer of a job still running, while the finished result comes with 200. The
// data is pasted in as it is and must be valid JSON.
Reply running(std::string_view data) { return Reply::json(202, R"({"data":)" + std::string(data) + "}"); }

TEST_F(CloudJobsPolling, RunningReportsAndTheirEstimates) {
  // Seven answers give six reports, as the final result makes none. The second answer lacks a
  // length, the fifth repeats the fourth, and the sixth claims 150 of 100 seconds processed.
  script({running(R"({"status":"queued","audio_seconds":100})"), running(R"({"status":"processing"})"),
          running(R"({"status":"processing","audio_seconds":100,"processed_seconds":10})"),
          running(R"({"status":"processing","audio_seconds":100,"processed_seconds":40})"),
          running(R"({"status":"processing","audio_seconds":100,"processed_seconds":40})"),
          running(R"({"status":"processing","audio_seconds":100,"processed_seconds":150})"),
          Reply::json(200, R"({"data":{"text":"","words":[]}})")});
  auto words = run();
  ASSERT_TRUE(words.ok()) << words.error().display();
  EXPECT_TRUE(words->empty());
  // Polling and an exact result change nothing in the job, so nothing may be saved.
  EXPECT_TRUE(part.saves().empty());

  const auto reports = part.log.reports();
  ASSERT_EQ(reports.size(), 6u);
  struct Want {
    const char* message;
    double progress;
    JobPhase phase;
    bool eta;
  };
  // Progress is 0.35 plus 0.65 times the processed share: 10 of 100 seconds give 0.415 and 40 give
  // 0.61. The 150 is capped at the length, giving 1.0 and 1:40. An estimate needs two different
  // processed readings, so it first appears at 0:40.
  const Want want[] = {
      {"In line at Orvek AI", 0.35, JobPhase::Waiting, false},
      {"Getting the audio ready at Orvek AI", 0.35, JobPhase::Waiting, false},
      {"Transcribing 0:10 of 1:40", 0.35 + 0.65 * 0.1, JobPhase::Transcribing, false},
      {"Transcribing 0:40 of 1:40", 0.35 + 0.65 * 0.4, JobPhase::Transcribing, true},
      {"Transcribing 0:40 of 1:40", 0.35 + 0.65 * 0.4, JobPhase::Transcribing, true},  // the rate stays
      {"Transcribing 1:40 of 1:40", 1.0, JobPhase::Transcribing, true},
  };
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the start is compared, because the estimate follows it in the same message.
    EXPECT_THAT(reports[i].message, StartsWith(want[i].message));
    EXPECT_NEAR(reports[i].progress, want[i].progress, 1e-12);
    EXPECT_EQ(reports[i].phase, want[i].phase);
    EXPECT_EQ(reports[i].eta_seconds.has_value(), want[i].eta);
    EXPECT_TRUE(reports[i].resumable);
    EXPECT_TRUE(reports[i].started);
    if (want[i].eta) {
      EXPECT_THAT(reports[i].message, HasSubstr(" · "));
    }
  }
  // With the processed time capped at the full length nothing remains, so the estimate is zero
  // rather than negative.
  EXPECT_DOUBLE_EQ(*reports[5].eta_seconds, 0.0);
}

TEST_F(CloudJobsPolling, AnswersWithoutDataBackOffAndCountdownsSayStarted) {
  // A 200 without data and a 200 with an empty body are treated like the 503: none of them ends
  // the job, and polling goes on until the fourth answer brings the result.
  script({Reply::json(200, R"({"status":"ok"})"), Reply::json(200, ""), Reply::json(503, "{}"),
          Reply::json(200, R"({"data":{"text":"","words":[]}})")});
  auto words = run();
  ASSERT_TRUE(words.ok()) << words.error().display();
  EXPECT_THAT(part.log.countdowns(),
              ::testing::ElementsAre(cloud_test::Countdown{"Orvek AI is not answering.", 1},
                                     cloud_test::Countdown{"Orvek AI is not answering.", 2},
                                     cloud_test::Countdown{"Orvek AI is not answering.", 1}));
  for (const Progress& p : part.log.reports()) EXPECT_TRUE(p.started) << p.message;
}

TEST_F(CloudJobsPolling, ResultsAreRead) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    JobSave job;  // beyond the started one of SetUp
    std::vector<std::pair<std::string, double>> words;  // text and start
    double end_of_last = 0.0;
    bool approximate = false;
    // Compared as a prefix of the message shown. Null means the case must succeed.
    const char* error = nullptr;
  };
  // No upload path is set, so the length can come only from the saved size: (32044 - 44) / 2 =
  // 16,000 samples, one second at 16 kHz.
  JobSave temp_wav;
  temp_wav.temp_upload = true;
  temp_wav.bytes = 32044;  // one second of WAV
  // The spread cases pin down which length wins: "seconds" (12.5) over "audio_seconds" (99), and
  // the last running answer (8) over the temporary WAV (1). Each word fills 0.8 of its slot, so
  // two words over 6 seconds start at 0 and 3 and the last ends at 5.4. Words may come as objects
  // or as arrays, and with no length at all the job fails instead of guessing times.
  const Case cases[] = {
      {"blank text and no words", {Reply::json(200, R"({"data":{"text":"  ","words":[]}})")}, {}, {}, 0.0},
      {"words as sent",
       {Reply::json(200, R"({"data":{"text":"x y","words":[{"word":"x","start":0.5,"end":0.9,"speaker":2},["y",1,1.5]]}})")},
       {},
       {{"x", 0.5}, {"y", 1.0}},
       1.5},
      {"text spread over seconds",
       {Reply::json(200, R"({"data":{"text":"a b c","seconds":12.5,"audio_seconds":99}})")},
       {},
       {{"a", 0.0}, {"b", 12.5 / 3}, {"c", 12.5 / 3 * 2}},
       12.5 / 3 * 2.8,
       true},
      {"text spread over audio seconds",
       {Reply::json(200, R"({"data":{"text":"a b","audio_seconds":6}})")},
       {},
       {{"a", 0.0}, {"b", 3.0}},
       5.4,
       true},
      {"text spread over the last running length",
       {running(R"({"status":"processing","audio_seconds":8,"processed_seconds":2})"),
        Reply::json(200, R"({"data":{"text":"a b"}})")},
       temp_wav,
       {{"a", 0.0}, {"b", 4.0}},
       7.2,
       true},
      {"text spread over the temporary WAV's length",
       {Reply::json(200, R"({"data":{"text":"a b"}})")},
       temp_wav,
       {{"a", 0.0}, {"b", 0.5}},
       0.9,
       true},
      {"text without any length",
       {Reply::json(200, R"({"data":{"text":"a b"}})")},
       {},
       {},
       0.0,
       false,
       "transcription failed: Orvek AI returned the text without its timing. Transcribe the file again"},
      {"unreadable words",
       {Reply::json(200, R"({"data":{"words":[{"text":"x","start":"soon","end":1}]}})")},
       {},
       {},
       0.0,
       false,
       "transcription failed: unexpected response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so the count of saves below belongs to this case alone.
    PartRun fresh;
    // A copy, since the cases are const and the call writes to the job.
    JobSave j = c.job;
    j.request_id = "captions_1_1_1";
    j.created = 1;
    j.started = true;
    service.fake.script("GET", testing::kRequestPath, c.replies);
    auto words = run_long_file_job(*client, fresh.request(), j);
    if (c.error) {
      ASSERT_FALSE(words.ok());
      EXPECT_THAT(words.error().display(), StartsWith(c.error));
      EXPECT_EQ(j.request_id, "captions_1_1_1");  // kept
      continue;
    }
    ASSERT_TRUE(words.ok()) << words.error().display();
    // Must stop the test on a mismatch, as the loop below indexes both lists by the expected size.
    ASSERT_EQ(words->size(), c.words.size());
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ((*words)[i].text, c.words[i].first);
      EXPECT_DOUBLE_EQ((*words)[i].start, c.words[i].second);
    }
    // The blank case yields no words, and back() on an empty vector is undefined.
    if (!words->empty()) {
      EXPECT_DOUBLE_EQ(words->back().end, c.end_of_last);
    }
    EXPECT_EQ(j.approximate, c.approximate);
    // Setting the approximate flag is the one change a started job makes here, so spread words
    // cost one save and words with their own times none.
    EXPECT_EQ(fresh.saves().size(), c.approximate ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orvek
