/*
 * Answers the job routes of a fake server from one mutex-guarded State, and supplies body hooks
 * that slow or stall uploads. A job is created as "uploading", takes pieces by number, and leaves
 * that state when completion finds no piece missing; polls then move it through "queued" and
 * "processing" to "done", unless it was marked "failed". The route handlers share ownership of
 * State, so they can still answer after the FakeCloudJobs object is gone. One condition variable
 * serves both the PUTs held inside a handler and the tests waiting for progress.
 */
#include "tests/fakes/fake_cloud_jobs.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/numtext.h"
#include "tests/fakes/fake_backend.h"

namespace orvek::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the error object, then splices `extra` in before the last two braces so that it lands
// inside "error". With extra "missing":[1], {"error":{"code":"C","message":"m"}} becomes
// {"error":{"code":"C","message":"m","missing":[1]}}. `extra` must be valid JSON members without a
// leading comma.
std::string error_body(std::string_view code, std::string_view message, std::string_view extra = {}) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  w.end_object();
  w.end_object();
  std::string body = w.take();
  if (!extra.empty()) body.insert(body.size() - 2, "," + std::string(extra));
  return body;
}

// The leading slash yields an empty first segment, so "/api/v1/quorel/jobs/a" has "a" at index 5.
// A trailing slash yields an empty last segment.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "/api/v1/quorel/jobs/{id}..." gives {id} (segment 5); "/api/v1/quorel/requests/{id}" too.
std::string id_of(const RecordedRequest& r) {
  const auto s = segments(r.path);
  return s.size() > 5 ? s[5] : std::string();
}

std::string number_list(const std::vector<std::uint64_t>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_uint(out, list[i]);
  }
  return out + "]";
}

std::string seconds_text(double s) { return json_number(s); }

}  // namespace

// `next_` is the moment by which all bytes counted so far may have been read at `rate_`; each call
// pushes it forward by its own share and sleeps until then.
void ReceiveRateCap::take(std::size_t bytes) {
  // The bytes have arrived already: the time spent reading them counts, up to
  // a short burst, so the cap only slows a reader that is faster than it.
  constexpr auto kBurst = std::chrono::milliseconds(20);
  Clock::time_point until;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // An idle reader saves up at most 20 ms. At 1,000,000 bytes per second, 50,000 bytes after a
    // pause add 50 ms to now minus 20 ms, so the call sleeps about 30 ms.
    if (next_ < now - kBurst) next_ = now - kBurst;
    next_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
    until = next_;
  }
  // Sleeps after the lock is released, so other connections can book their share meanwhile; they
  // queue behind this one because `next_` has already moved.
  if (until > Clock::now()) std::this_thread::sleep_until(until);
}

// The hook shares ownership of the cap. Hooks made from the same cap draw on one common rate.
FakeCloud::BodyBytesHook rate_cap_hook(std::shared_ptr<ReceiveRateCap> cap) {
  return [cap = std::move(cap)](std::string_view, std::string_view, std::size_t bytes) { cap->take(bytes); };
}

void BodyGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void BodyGate::open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
  changed_.notify_all();
}

// Returns at once if a body is already held, and false if none is by the timeout.
bool BodyGate::wait_until_holding(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return holding_ > 0; });
}

// The count goes up before the notification, so a test in wait_until_holding sees this body.
// Waiting gives up the mutex, which lets open() get in.
void BodyGate::pass(std::size_t) {
  std::unique_lock lock(mutex_);
  if (!closed_) return;
  ++holding_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !closed_; });
  --holding_;
}

// Only PUT bodies meet the gate, so creating, completing and polling jobs still work while it is
// closed.
FakeCloud::BodyBytesHook gate_hook(std::shared_ptr<BodyGate> gate) {
  return [gate = std::move(gate)](std::string_view method, std::string_view, std::size_t bytes) {
    if (method == "PUT") gate->pass(bytes);
  };
}

// Takes the header to be 44 bytes and gives an empty list for anything shorter. An odd last byte
// is dropped: 47 bytes give one sample.
std::vector<float> wav_samples(std::string_view wav) {
  std::vector<float> out;
  if (wav.size() < 44) return out;
  const std::size_t n = (wav.size() - 44) / 2;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto lo = static_cast<std::uint8_t>(wav[44 + 2 * i]);
    const auto hi = static_cast<std::uint8_t>(wav[45 + 2 * i]);
    // Samples are little-endian. Bytes 00 80 form 0x8000, which is -32768 as a signed value and
    // becomes -1.0; FF 7F gives 32767 and so just under 1.0.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

// The handlers create, status, remove, piece, complete and poll take the mutex themselves. The
// other members expect it to be held already, and since it is not recursive they must not lock it
// again.
struct FakeCloudJobs::State {
  FakeJobsOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, FakeJob, std::less<>> jobs;
  // Request ids in creation order. Deleted jobs stay listed.
  std::vector<std::string> order;
  // By request id, then piece number; the ordered inner map joins pieces in upload order however
  // they arrived.
  std::map<std::string, std::map<std::uint64_t, std::string>, std::less<>> bytes;  // keep_uploads
  // Scripted answers by piece number, used from the front and shared by all jobs.
  std::map<std::uint64_t, std::deque<Reply>> piece_faults;
  std::vector<std::string> deletes;
  std::size_t piece_puts = 0;
  std::size_t accepted = 0;
  // Unset means that no piece is held.
  std::optional<std::size_t> hold_after;
  std::size_t held = 0;
  // Counts releases. A held PUT waits for this to differ from the value it saw, so a release frees
  // those waiting now without leaving a flag to reset.
  std::uint64_t release_generation = 0;
  bool closing = false;
  bool finish_running = false;
  std::optional<std::string> fail_message;
  std::optional<std::string> result_data;

  // Hides deleted jobs from the routes, though their entries stay in the map for jobs() and for
  // the check on reused ids.
  FakeJob* find(std::string_view id) {
    auto it = jobs.find(id);
    return it == jobs.end() || it->second.deleted ? nullptr : &it->second;
  }

  // Division rounded up. 10,000,000 bytes in parts of 4,194,304 give two full parts and a
  // remainder of 1,611,392, so 3 pieces. The part size must not be zero, which the constructor
  // ensures.
  std::uint64_t count_of(const FakeJob& job) const {
    return job.bytes / options.part_bytes + (job.bytes % options.part_bytes != 0 ? 1 : 0);
  }

  // Needs n below count_of, or the unsigned subtraction wraps round. In the same example pieces 0
  // and 1 are 4,194,304 bytes and piece 2 is 1,611,392.
  std::uint64_t length_of(const FakeJob& job, std::uint64_t n) const {
    return std::min(job.bytes - n * options.part_bytes, options.part_bytes);
  }

  // 16,000 samples of two bytes make 32,000 bytes per second after the 44-byte header, so 320,044
  // bytes last 10 seconds.
  double audio_seconds(const FakeJob& job) const {
    return static_cast<double>(job.bytes > 44 ? job.bytes - 44 : 0) / 32000.0;
  }

  // Creation can be repeated: the same id with the same size gets the same answer and adds no job.
  // Malformed requests are refused before the lock is taken.
  Reply create(const RecordedRequest& r) {
    auto body = json::parse(r.body);
    const json::Value* id = body && body->kind() == json::Kind::Object ? body->find("request_id") : nullptr;
    const json::Value* size = body && body->kind() == json::Kind::Object ? body->find("bytes") : nullptr;
    const json::Value* backend = body && body->kind() == json::Kind::Object ? body->find("backend") : nullptr;
    const json::Value* speakers = body && body->kind() == json::Kind::Object ? body->find("speakers") : nullptr;
    if (id == nullptr || id->kind() != json::Kind::String || id->as_string().empty() || size == nullptr ||
        size->kind() != json::Kind::UInt || size->as_uint() == 0 || backend == nullptr ||
        backend->kind() != json::Kind::String || speakers == nullptr || speakers->kind() != json::Kind::Bool) {
      return Reply::json(400, error_body("BAD_REQUEST", "expected request_id, bytes, backend and speakers"));
    }
    std::lock_guard lock(mutex);
    const std::string& request_id = id->as_string();
    if (auto it = jobs.find(request_id); it != jobs.end()) {
      // Only the size is compared, so a repeat that differs in backend or speakers is accepted and
      // the first body stays on record. A deleted id cannot be used again.
      if (it->second.deleted || it->second.bytes != size->as_uint()) {
        return Reply::json(409, error_body("IDEMPOTENCY_CONFLICT", "this request id belongs to another job"));
      }
    } else {
      FakeJob job;
      // Taken before the id is appended, which makes the numbering start at 0.
      job.number = order.size();
      job.request_id = request_id;
      job.bytes = size->as_uint();
      job.speakers = speakers->as_bool();
      job.create_body = r.body;
      jobs.emplace(request_id, job);
      order.push_back(request_id);
      changed.notify_all();
    }
    std::string data = R"({"data":{"request_id":)";
    json::append_string_literal(data, request_id);
    data += R"(,"status":"uploading","part_bytes":)";
    append_uint(data, options.part_bytes);
    return Reply::json(200, data + "}}");
  }

  std::string status_data(const FakeJob& job) const {
    std::string data = R"({"data":{"request_id":)";
    json::append_string_literal(data, job.request_id);
    data += R"(,"status":)";
    json::append_string_literal(data, job.status);
    data += R"(,"part_bytes":)";
    append_uint(data, options.part_bytes);
    std::vector<std::uint64_t> received;
    // The map is ordered by piece number, so the list comes out ascending whatever the arrival
    // order.
    for (const auto& [n, digest] : job.received) received.push_back(n);
    data += R"(,"received":)" + number_list(received);
    if (job.status == "failed") {
      data += R"(,"error":{"message":)";
      json::append_string_literal(data, fail_message.value_or("failed"));
      data += "}";
    }
    return data + "}}";
  }

  Reply status(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    const FakeJob* job = find(id_of(r));
    if (job == nullptr) return Reply::json(404, error_body("NOT_FOUND", "no such job"));
    return Reply::json(200, status_data(*job));
  }

  Reply remove(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    const std::string id = id_of(r);
    // Recorded before the lookup, so deletes of unknown or already deleted jobs show up in
    // deletes() too.
    deletes.push_back(id);
    changed.notify_all();
    FakeJob* job = find(id);
    if (job == nullptr) return Reply::json(404, error_body("NOT_FOUND", "no such job"));
    job->deleted = true;
    return Reply::json(200, R"({"data":{"deleted":true}})");
  }

  // The order of checks matters: scripted faults, then the job, the counters, the upload state,
  // the piece number, the length, and last the hold. Only a PUT that passes them all is stored.
  Reply piece(const RecordedRequest& r) {
    const auto s = segments(r.path);
    const auto n = s.size() > 7 ? parse_u64(s[7]) : std::nullopt;
    std::unique_lock lock(mutex);
    if (n) {
      // A scripted answer returns before the job is looked up, so it changes no counter and works
      // even for an unknown job.
      if (auto it = piece_faults.find(*n); it != piece_faults.end() && !it->second.empty()) {
        Reply reply = std::move(it->second.front());
        it->second.pop_front();
        return reply;
      }
    }
    FakeJob* job = find(id_of(r));
    if (job == nullptr) return Reply::json(404, error_body("NOT_FOUND", "no such job"));
    // Counted ahead of the remaining checks, so PUTs refused for a closed upload, a bad number or
    // a wrong length are included.
    ++job->piece_puts;
    ++piece_puts;
    if (job->status != "uploading") return Reply::json(409, error_body("UPLOAD_CLOSED", "the upload is complete"));
    if (!n || *n >= count_of(*job)) return Reply::json(400, error_body("BAD_PIECE", "no such piece"));
    // A Content-Length that does not parse counts as 0, which never matches because a valid piece
    // has at least one byte.
    const std::string* length_header = r.header("content-length");
    // Bodies the server did not keep are known by their length only.
    const std::uint64_t length = !r.body.empty() || length_header == nullptr ? r.body.size()
                                                                             : parse_u64(*length_header).value_or(0);
    if (length != length_of(*job, *n)) return Reply::json(400, error_body("BAD_LENGTH", "wrong piece length"));
    // Held pieces do not raise `accepted`, so once the limit is reached each further valid piece
    // waits here too. With a limit of 2, the third waits.
    if (hold_after && accepted >= *hold_after) {
      ++held;
      changed.notify_all();
      const std::uint64_t generation = release_generation;
      // The wait gives up the mutex, so other requests may change or delete the job meanwhile;
      // nothing after it touches `job`.
      changed.wait(lock, [&] { return closing || release_generation != generation; });
      --held;
      return Reply::json(503, error_body("UNAVAILABLE", "held, then dropped"));
    }
    job = find(id_of(r));
    if (job == nullptr) return Reply::json(404, error_body("NOT_FOUND", "no such job"));
    // Sending a piece again replaces its digest and bytes, but adds another arrival and raises
    // `accepted` again.
    job->received[*n] = r.body_sha256;
    job->arrivals.push_back(*n);
    if (options.keep_uploads) bytes[job->request_id][*n] = r.body;
    ++accepted;
    changed.notify_all();
    std::string data = R"({"data":{"received":)";
    append_uint(data, *n);
    return Reply::json(200, data + "}}");
  }

  // Completing twice is harmless to the job: once it has left "uploading" the answer is 200 and
  // neither status nor poll count changes. A job marked "failed" also gets 200 here, and the
  // failure shows when it is polled.
  Reply complete(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    FakeJob* job = find(id_of(r));
    if (job == nullptr) return Reply::json(404, error_body("NOT_FOUND", "no such job"));
    if (job->status == "uploading") {
      std::vector<std::uint64_t> missing;
      for (std::uint64_t n = 0; n < count_of(*job); ++n) {
        if (!job->received.count(n)) missing.push_back(n);
      }
      // The job stays "uploading", so the client can send what is listed and complete again. With
      // 3 pieces expected and 0 and 2 received, the list is [1].
      if (!missing.empty()) {
        return Reply::json(409, error_body("UPLOAD_INCOMPLETE", "pieces are missing", "\"missing\":" + number_list(missing)));
      }
      // The failure message is looked at only here, so fail_jobs leaves jobs that were completed
      // earlier alone.
      job->status = fail_message ? "failed" : "queued";
      // Polls made during the upload must not use up the "queued" answers.
      job->polls = 0;
    }
    return Reply::json(200, R"({"data":{"status":"queued"}})");
  }

  // Scripted data goes in verbatim and wins over the upload. Otherwise words need kept bytes that
  // begin with a RIFF header; without them the text and word list are empty.
  std::string result(const FakeJob& job) const {
    if (result_data) return R"({"data":)" + *result_data + "}";
    std::vector<Word> words;
    if (options.keep_uploads) {
      std::string upload;
      if (auto it = bytes.find(job.request_id); it != bytes.end()) {
        for (const auto& [n, piece] : it->second) upload += piece;
      }
      if (upload.size() >= 44 && std::memcmp(upload.data(), "RIFF", 4) == 0) {
        const std::vector<float> samples = wav_samples(upload);
        words = options.hear ? options.hear(job.number, samples) : listen(samples);
      }
    }
    json::Writer w;
    w.begin_object();
    w.key("data");
    w.begin_object();
    std::string text;
    for (const Word& word : words) text += (text.empty() ? "" : " ") + word.text;
    w.key("text");
    w.string(text);
    w.key("words");
    json::write_value(w, words);  // text, start, end and speaker when known
    w.key("seconds");
    w.number(audio_seconds(job));
    w.end_object();
    w.end_object();
    return w.take();
  }

  Reply running(const FakeJob& job, std::string_view status, double processed) const {
    std::string data = R"({"data":{"status":)";
    json::append_string_literal(data, status);
    data += R"(,"audio_seconds":)" + seconds_text(audio_seconds(job));
    data += R"(,"processed_seconds":)" + seconds_text(processed) + "}}";
    Reply reply = Reply::json(202, data);
    if (options.retry_after) reply.with_header("Retry-After", *options.retry_after);
    return reply;
  }

  // The poll count picks the answer. With 1 queued and 2 processing polls, poll 1 is "queued",
  // poll 2 is "processing" at 0/2 of the audio, poll 3 at 1/2, and poll 4 returns the result.
  Reply poll(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    FakeJob* job = find(id_of(r));
    if (job == nullptr) return Reply::json(404, error_body("NOT_FOUND", "no such request"));
    ++job->polls;
    changed.notify_all();
    if (job->status == "uploading" && !finish_running) return running(*job, "uploading", 0.0);
    // Tested before `finish_running` is considered for the result, so a failed job keeps answering
    // 422.
    if (job->status == "failed") return Reply::json(422, error_body("JOB_FAILED", "the job failed"));
    if (job->status != "done" && !finish_running) {
      const std::size_t k = job->polls;
      if (k <= options.queued_polls) {
        job->status = "queued";
        return running(*job, "queued", 0.0);
      }
      if (k - options.queued_polls <= options.processing_polls) {
        job->status = "processing";
        const double share = static_cast<double>(k - options.queued_polls - 1) /
                             static_cast<double>(std::max<std::size_t>(options.processing_polls, 1));
        return running(*job, "processing", audio_seconds(*job) * share);
      }
    }
    // Stays set, so later polls return a result even if set_polls raises the limits afterwards.
    job->status = "done";
    return Reply::json(200, result(*job));
  }
};

FakeCloudJobs::FakeCloudJobs(FakeCloud& cloud, FakeJobsOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // A zero part size would make count_of divide by zero.
  if (state_->options.part_bytes == 0) state_->options.part_bytes = 4194304;
  // The handlers capture the shared state and not `this`, since they stay registered with `cloud`.
  const std::shared_ptr<State> s = state_;
  cloud.on("POST", kJobsPath, [s](const RecordedRequest& r) { return s->create(r); });
  cloud.on("GET", kJobPath, [s](const RecordedRequest& r) { return s->status(r); });
  cloud.on("DELETE", kJobPath, [s](const RecordedRequest& r) { return s->remove(r); });
  cloud.on("PUT", kPiecePath, [s](const RecordedRequest& r) { return s->piece(r); });
  cloud.on("POST", kCompletePath, [s](const RecordedRequest& r) { return s->complete(r); });
  cloud.on("GET", kRequestPath, [s](const RecordedRequest& r) { return s->poll(r); });
}

FakeCloudJobs::~FakeCloudJobs() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->changed.notify_all();
}

// Copies taken under the lock, deleted jobs included.
std::vector<FakeJob> FakeCloudJobs::jobs() const {
  std::lock_guard lock(state_->mutex);
  std::vector<FakeJob> out;
  for (const std::string& id : state_->order) out.push_back(state_->jobs.at(id));
  return out;
}

std::optional<FakeJob> FakeCloudJobs::job(std::string_view request_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->jobs.find(request_id);
  if (it == state_->jobs.end()) return std::nullopt;
  return it->second;
}

// Missing pieces leave no gap: the bytes after them simply follow on.
std::string FakeCloudJobs::upload_of(std::string_view request_id) const {
  std::lock_guard lock(state_->mutex);
  std::string out;
  if (auto it = state_->bytes.find(request_id); it != state_->bytes.end()) {
    for (const auto& [n, piece] : it->second) out += piece;
  }
  return out;
}

std::size_t FakeCloudJobs::piece_puts() const {
  std::lock_guard lock(state_->mutex);
  return state_->piece_puts;
}

std::vector<std::string> FakeCloudJobs::deletes() const {
  std::lock_guard lock(state_->mutex);
  return state_->deletes;
}

// Reads without the lock because the part size is written only in the constructor.
std::uint64_t FakeCloudJobs::part_bytes() const { return state_->options.part_bytes; }

// Repeated calls for one piece add to its queue.
void FakeCloudJobs::fault_piece(std::uint64_t n, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  for (Reply& r : replies) state_->piece_faults[n].push_back(std::move(r));
}

// Drops the digest and the kept bytes, but leaves `arrivals` and the accepted count as they were.
void FakeCloudJobs::forget_piece(std::string_view request_id, std::uint64_t n) {
  std::lock_guard lock(state_->mutex);
  if (FakeJob* job = state_->find(request_id)) job->received.erase(n);
  if (auto it = state_->bytes.find(request_id); it != state_->bytes.end()) it->second.erase(n);
}

// Compared with the total since construction: if 3 pieces were already accepted, a limit of 2
// holds the very next one.
void FakeCloudJobs::hold_pieces_after(std::size_t accepted) {
  std::lock_guard lock(state_->mutex);
  state_->hold_after = accepted;
}

bool FakeCloudJobs::wait_for_held_pieces(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held >= count; });
}

// Clearing the limit lets later pieces through, while the new generation wakes those already held.
void FakeCloudJobs::release_pieces() {
  std::lock_guard lock(state_->mutex);
  state_->hold_after.reset();
  ++state_->release_generation;
  state_->changed.notify_all();
}

// Stays in force, and also gives jobs still uploading a result on their next poll.
void FakeCloudJobs::finish_running_jobs() {
  std::lock_guard lock(state_->mutex);
  state_->finish_running = true;
}

void FakeCloudJobs::fail_jobs(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->fail_message = std::move(message);
}

void FakeCloudJobs::set_result_data(std::optional<std::string> data_json) {
  std::lock_guard lock(state_->mutex);
  state_->result_data = std::move(data_json);
}

// Applies to running jobs too, as their existing poll counts are compared with the new limits.
void FakeCloudJobs::set_polls(std::size_t queued, std::size_t processing) {
  std::lock_guard lock(state_->mutex);
  state_->options.queued_polls = queued;
  state_->options.processing_polls = processing;
}

// Completion sets a job's count back to 0, so polls made during its upload are not added to later
// ones.
bool FakeCloudJobs::wait_for_polls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return std::any_of(state_->jobs.begin(), state_->jobs.end(),
                       [&](const auto& j) { return j.second.polls >= count; });
  });
}

bool FakeCloudJobs::wait_for_pieces(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->accepted >= count; });
}

}  // namespace orvek::testing
