#pragma once
// The long-file job routes of the fake cloud service, with real state: jobs
// created under request ids, pieces received (kept as digests, and as bytes
// when asked), completion with the missing list, 202 running answers with
// audio and processed seconds and Retry-After, results, failed jobs, and 404
// after a delete. Faults are scripted per piece here, or per route through
// FakeCloud::script (those answers come first and leave the state alone).
//
// Routes (under /api/v1/quorel): POST /jobs, GET and DELETE /jobs/{id},
// PUT /jobs/{id}/parts/{n}, POST /jobs/{id}/complete, GET /requests/{id}.
// Every member is safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cues.h"
#include "tests/fakes/fake_cloud.h"

namespace orvek::testing {

inline constexpr std::string_view kJobsPath = "/api/v1/quorel/jobs";
inline constexpr std::string_view kJobPath = "/api/v1/quorel/jobs/{}";
inline constexpr std::string_view kPiecePath = "/api/v1/quorel/jobs/{}/parts/{}";
inline constexpr std::string_view kCompletePath = "/api/v1/quorel/jobs/{}/complete";
inline constexpr std::string_view kRequestPath = "/api/v1/quorel/requests/{}";

// A cap on the bytes per second read from request bodies, shared by every
// connection whose fake has its hook.
class ReceiveRateCap {
 public:
  explicit ReceiveRateCap(double bytes_per_second) : rate_(bytes_per_second) {}
  // Blocks until `bytes` more fit under the cap.
  void take(std::size_t bytes);

 private:
  std::mutex mutex_;
  double rate_;
  std::chrono::steady_clock::time_point next_{};
};

FakeCloud::BodyBytesHook rate_cap_hook(std::shared_ptr<ReceiveRateCap> cap);

// Holds request bodies part-way while closed: the server stops reading, so the
// client is left inside its upload.
class BodyGate {
 public:
  void close();
  void open();
  // True once a body is held at the closed gate.
  bool wait_until_holding(std::chrono::milliseconds timeout);
  void pass(std::size_t bytes);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::size_t holding_ = 0;
};

FakeCloud::BodyBytesHook gate_hook(std::shared_ptr<BodyGate> gate);

struct FakeJobsOptions {
  std::uint64_t part_bytes = 4194304;
  // Also keep the bytes of every piece, so a finished job's words are heard
  // from its upload.
  bool keep_uploads = false;
  std::size_t queued_polls = 1;      // 202 "queued" answers after completion
  std::size_t processing_polls = 2;  // then 202 "processing" with growing processed seconds
  std::optional<std::string> retry_after = std::string("2");  // on every 202 answer
  // Words of a finished job from its upload's samples (a 16 kHz 16-bit WAV);
  // `job` counts jobs in creation order from 0. Default: `listen`.
  std::function<std::vector<Word>(std::size_t job, std::span<const float> samples)> hear;
};

struct FakeJob {
  std::size_t number = 0;  // creation order, from 0
  std::string request_id;
  std::uint64_t bytes = 0;
  bool speakers = false;
  std::string create_body;
  std::string status = "uploading";  // "queued", "processing", "done", "failed"
  std::map<std::uint64_t, std::string> received;  // piece number: SHA-256 of its bytes
  std::vector<std::uint64_t> arrivals;            // accepted pieces in arrival order
  std::size_t piece_puts = 0;                     // every PUT that reached the job
  std::size_t polls = 0;
  bool deleted = false;
};

class FakeCloudJobs {
 public:
  FakeCloudJobs(FakeCloud& cloud, FakeJobsOptions options = {});
  // Lets held requests go (they answer 503).
  ~FakeCloudJobs();
  FakeCloudJobs(const FakeCloudJobs&) = delete;
  FakeCloudJobs& operator=(const FakeCloudJobs&) = delete;

  std::vector<FakeJob> jobs() const;  // in creation order
  std::optional<FakeJob> job(std::string_view request_id) const;
  // The received pieces' bytes joined in order (keep_uploads).
  std::string upload_of(std::string_view request_id) const;
  // PUTs of pieces that reached a job, over all jobs.
  std::size_t piece_puts() const;
  std::vector<std::string> deletes() const;  // request ids, in order
  std::uint64_t part_bytes() const;

  // The next PUTs of piece n (any job) get these answers first; the piece is
  // not received by them.
  void fault_piece(std::uint64_t n, std::vector<Reply> replies);
  // The job loses a piece it holds (completion then lists it as missing).
  void forget_piece(std::string_view request_id, std::uint64_t n);
  // Once `accepted` pieces were accepted (over all jobs), later pieces wait
  // until release_pieces and are then answered 503 without being received.
  void hold_pieces_after(std::size_t accepted);
  bool wait_for_held_pieces(std::size_t count, std::chrono::milliseconds timeout) const;
  void release_pieces();
  // Running jobs answer their next poll with the result.
  void finish_running_jobs();
  // Jobs completed from now on fail with this message.
  void fail_jobs(std::string message);
  // The "data" object (JSON text) of every finished job instead of heard words.
  void set_result_data(std::optional<std::string> data_json);
  void set_polls(std::size_t queued, std::size_t processing);
  // Waits (bounded) until some job has been polled `count` times.
  bool wait_for_polls(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits (bounded) until `count` pieces were accepted over all jobs.
  bool wait_for_pieces(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The 16 kHz samples of a 16-bit mono WAV (the header is skipped).
std::vector<float> wav_samples(std::string_view wav);

}  // namespace orvek::testing
