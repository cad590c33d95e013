// One part of a long recording as a resumable cloud job: prepare the upload,
// create the job, send the missing pieces, complete, poll, read the result.

#include "engine/backend/jobs/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/numtext.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "engine/audio.h"
#include "engine/pipeline.h"  // delete_temp_upload

namespace orvek {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWalletText =
    "the Orvek AI wallet has insufficient credit. Top it up, then try again: within 30 minutes the upload is not "
    "sent again";
constexpr std::string_view kLostText = "Orvek AI keeps losing the upload. Try again later";
constexpr std::string_view kLostWait = "Orvek AI lost track of the upload.";
constexpr std::string_view kConflictText = "Orvek AI keeps refusing the upload id. Try again later";
constexpr std::string_view kConflictWait = "Orvek AI did not take the upload id.";

// A null flag means the caller offers no way to cancel, so it reads as not cancelled and is never
// dereferenced.
bool flag_set(const CancelFlag& cancel) { return cancel && cancel->load(); }

// The callback is optional. Calling an empty std::function would throw, so reports go through this
// check.
void report(const ProgressFn& progress, const Progress& p) {
  if (progress) progress(p);
}

// Persists the job through the caller's optional callback. The steps below call it after changing
// the job, so a later run can pick up from the last saved state.
void save(const PartRequest& request, const JobSave& job) {
  if (request.save_job) request.save_job(job);
}

// Whole Unix seconds; none before 1970.
std::optional<std::uint64_t> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (s < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

// Answers come from the network and may have any shape, so the kind is checked before the lookup.
// Null stands for both "not an object" and "no such key". The pointer refers into `v` and is good
// only while `v` lives.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.kind() == json::Kind::Object ? v.find(key) : nullptr;
}

const json::Value* object_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->kind() == json::Kind::Object ? m : nullptr;
}

const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->kind() == json::Kind::String ? &m->as_string() : nullptr;
}

// A value of another kind, such as a number sent as text, counts as absent, so callers can fall
// back with value_or or try another key.
std::optional<double> number_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->as_double();
}

// Reads the code from a body shaped like {"error":{"code":"..."}}. A missing or differently shaped
// error gives an empty string, which matches none of the codes the callers compare with.
std::string error_code(const ApiResponse& response) {
  const json::Value* error = object_member(response.body, "error");
  const std::string* code = error != nullptr ? string_member(*error, "code") : nullptr;
  return code != nullptr ? *code : std::string();
}

// The final error for an answer that the status table does not retry.
EngineError final_error(const ApiResponse& response) {
  // A Fail verdict brings its own error. With a Retry or RetryAfter verdict there is none to take,
  // so the error is built from the text in the answer instead.
  ApiVerdict verdict = map_api_status(response);
  if (verdict.kind == ApiVerdict::Kind::Fail && verdict.error) return std::move(*verdict.error);
  return EngineError::transcription_failed(parse_api_error(response));
}

// Makes sure the written WAV is on disk before a save names it: after a
// system crash a file of the right size could otherwise hold only zeros.
Status<std::string> sync_file_and_folder(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  if (::fsync(fd) != 0) {
    // errno is copied before close, which may overwrite it.
    const int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  ::close(fd);
  // Syncing the folder makes the new directory entry durable as well as the file's contents. It is
  // best effort: a folder that cannot be opened or synced does not fail the upload.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return Ok{};
}

// A new upload, either the media file as it is or the part's WAV.
Status<EngineError> prepare_upload(const PartRequest& request, JobSave& job) {
  // Clears the previous job first, which also deletes its temporary WAV, so a replaced upload
  // leaves no file behind.
  reset_job_save(request, job);
  report(request.progress, Progress{.message = "Preparing the upload",
                                    .phase = JobPhase::Preparing});
  // The same id names the job at the service and, for a WAV, the file in the uploads folder.
  std::string id = new_request_id();

  if (request.media_file) {
    struct stat st {};
    // The checks run in order: the size must be at least 1 before it is cast to unsigned. A media
    // file that is missing, not regular, empty or too large is no error here; control falls
    // through to writing a WAV from the decoded audio.
    if (::stat(request.media_file->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxMediaUploadBytes) {
      // The media file goes up unchanged: not ours to delete.
      job = JobSave{.request_id = std::move(id),
                    .bytes = static_cast<std::uint64_t>(st.st_size),
                    .upload = *request.media_file};
      save(request, job);
      return Ok{};
    }
  }

  // Without a usable media file the samples are the only source left. A resumed request may come
  // without them, and then nothing can be uploaded.
  if (!request.audio) {
    return fail(EngineError::message("the audio for this upload is no longer here; open the file again"));
  }
  const std::span<const float> samples = *request.audio;
  if (samples.size() > kMaxWavPartSamples) {
    return fail(EngineError::message("one job takes at most 3 hours of audio"));
  }
  // The error_code form reports a failure through `ec` rather than by throwing. A folder that
  // already exists is not a failure.
  std::error_code ec;
  std::filesystem::create_directories(request.uploads_dir, ec);
  if (ec) return fail(EngineError::transcription_failed("cannot write the upload file: " + os_error_text(ec.value())));
  const std::filesystem::path path = request.uploads_dir / (id + ".wav");
  auto written = write_wav_file(path, samples);
  if (written) {
    written = sync_file_and_folder(path);
    // A file that could not be synced is removed, since no save will ever name it and nothing else
    // would clean it up.
    if (!written) ::unlink(path.c_str());
  }
  if (!written) {
    return fail(EngineError::transcription_failed("cannot write the upload file (is the disk full?): " + written.error()));
  }
  // The size is computed from the samples, at 2 bytes each: 16,000 samples give 32,000 bytes plus
  // the header. It has to equal the size on disk, because upload_intact compares the two before
  // the upload is used again.
  job = JobSave{.request_id = std::move(id),
                .bytes = kWavHeaderBytes + 2 * static_cast<std::uint64_t>(samples.size()),
                .upload = path,
                .temp_upload = true};
  // Saved last, once the WAV is complete and synced, so a save never points to a half-written
  // file.
  save(request, job);
  return Ok{};
}

// A temporary upload is no longer needed once the service holds it.
void drop_temp_upload(const PartRequest& request, JobSave& job) {
  // A media file sent unchanged has temp_upload false and is left alone. A second call finds
  // `upload` empty and does nothing.
  if (!job.temp_upload || !job.upload) return;
  // The path is copied because the reset on the next line destroys the original. temp_upload stays
  // true on purpose of use: read_result still derives the audio length from it and `bytes` after
  // the file is gone.
  const std::filesystem::path path = *job.upload;
  job.upload.reset();
  delete_temp_upload(path, request.uploads_dir);
  save(request, job);
}

// Sleeps `units` wait units in steps of a quarter unit; false on a cancel.
bool poll_wait(const CloudClient& client, const CancelFlag& cancel, double units) {
  // With a wait unit of 1 s, 5 units set a deadline 5 s ahead and a step of 250 ms, so a cancel is
  // noticed within about a quarter of a second. The steady clock keeps the wait right when the
  // system time is changed.
  const auto deadline = Clock::now() + scale_wait_unit(client.wait_unit(), units);
  const auto step = scale_wait_unit(client.wait_unit(), 0.25);
  for (;;) {
    // The flag is tested before the deadline, so a cancel that arrives during the last step still
    // wins.
    if (flag_set(cancel)) return false;
    const auto now = Clock::now();
    if (now >= deadline) return true;
    // The last sleep is cut to the time left, so the wait does not run past its deadline by a
    // whole step.
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
  }
}

// The reports of the poll (status 202) and the rate behind their ETA.
class RunningReports {
 public:
  explicit RunningReports(ProgressFn progress) : progress_(std::move(progress)) {}

  void report(const json::Value& data) {
    const std::string* status = string_member(data, "status");
    const double audio = number_member(data, "audio_seconds").value_or(0.0);
    double processed = number_member(data, "processed_seconds").value_or(0.0);
    // Remembers the last positive length, because the final answer may not repeat it and
    // read_result needs one to spread untimed text.
    if (audio > 0.0) audio_seen_ = audio;
    if (status != nullptr && *status == "queued") {
      orvek::report(progress_, Progress{.message = "In line at Orvek AI",
                                        .progress = kUploadShare,
                                        .resumable = true,
                                        .started = true,
                                        .phase = JobPhase::Waiting});
      return;
    }
    // Written as a negated comparison so that NaN is caught along with zero and negative values.
    // Past this point `audio` is a valid divisor.
    if (!(audio > 0.0)) {
      orvek::report(progress_, Progress{.message = "Getting the audio ready at Orvek AI",
                                        .progress = kUploadShare,
                                        .resumable = true,
                                        .started = true,
                                        .phase = JobPhase::Waiting});
      return;
    }
    // Keeps the progress fraction within its range and the time left from going negative, even if
    // the service reports more seconds processed than the audio has.
    processed = std::clamp(processed, 0.0, audio);
    const auto now = Clock::now();
    if (sample_) {
      const double dt = std::chrono::duration<double>(now - sample_->first).count();
      // The rate is audio seconds per real second since the previous sample. No advance leaves the
      // old rate in place, and a zero interval would divide by zero.
      if (processed > sample_->second && dt > 0.0) {
        const double measured = (processed - sample_->second) / dt;
        // Smooths the rate so that one odd poll does not make the ETA jump: an old rate of 10 and
        // a measured 20 give 0.6 * 10 + 0.4 * 20 = 14. The first measurement is taken as it is.
        rate_ = rate_ ? 0.6 * *rate_ + 0.4 * measured : measured;
      }
    }
    sample_ = std::make_pair(now, processed);

    std::string message = "Transcribing " + clock_text(processed) + " of " + clock_text(audio);
    std::optional<double> eta;
    if (rate_ && *rate_ > 0.0) {
      // With 600 s of audio, 150 s processed and a rate of 15, the ETA is 450 / 15 = 30 s. Until
      // two samples show an advance there is no rate, and the report carries no ETA.
      eta = (audio - processed) / *rate_;
      message += " · " + time_left_text(*eta);
    }
    // Transcription fills the part of the bar above kUploadShare: nothing processed shows
    // kUploadShare itself, everything processed shows 1.
    orvek::report(progress_, Progress{.eta_seconds = eta,
                                      .message = std::move(message),
                                      .progress = kUploadShare + (1.0 - kUploadShare) * processed / audio,
                                      .resumable = true,
                                      .started = true,
                                      .phase = JobPhase::Transcribing});
  }

  std::optional<double> audio_seen() const { return audio_seen_; }

 private:
  ProgressFn progress_;
  std::optional<std::pair<Clock::time_point, double>> sample_;
  std::optional<double> rate_;
  std::optional<double> audio_seen_;
};

// The words of a finished job.
EngineResult<std::vector<Word>> read_result(const PartRequest& request, JobSave& job, const json::Value& data,
                                            std::optional<double> audio_seen) {
  // Sources for the length, best first: what the service said while polling, the samples at 16
  // kHz, then the size of our own WAV. That size is 44 header bytes plus 32,000 bytes per second,
  // so 320,044 bytes mean 10 s. A media file's size says nothing about its length, hence the
  // temp_upload check.
  std::optional<double> estimate = audio_seen;
  if (!estimate && request.audio) estimate = static_cast<double>(request.audio->size()) / 16000.0;
  if (!estimate && job.temp_upload && job.bytes >= 45) estimate = static_cast<double>(job.bytes - 44) / 32000.0;

  std::vector<Word> words;
  // A missing word list is fine and leads on to the plain text, but a list that is present and
  // malformed is an error.
  if (const json::Value* list = member(data, "words"); list != nullptr && list->kind() == json::Kind::Array) {
    auto read = json::read<std::vector<ApiWord>>(*list);
    if (!read) return fail(EngineError::transcription_failed("unexpected response: " + read.error().text()));
    words.reserve(read->size());
    for (const ApiWord& w : *read) words.push_back(to_word(w));
  }
  if (!words.empty()) return words;

  const std::string* text = string_member(data, "text");
  // No words and no text count as a successful result with nothing spoken, not as a failure.
  if (text == nullptr || trim_white_space(*text).empty()) return std::vector<Word>{};
  // A length in the answer itself takes precedence over the estimate made above.
  std::optional<double> length = number_member(data, "seconds");
  if (!length) length = number_member(data, "audio_seconds");
  if (!length) length = estimate;
  if (length && *length > 0.0 && std::isfinite(*length)) {
    words = words_from_text(*text, *length);
    // Marks the word times as evenly spread rather than measured, and saves that so the note lasts
    // beyond this run.
    job.approximate = true;
    save(request, job);
    return words;
  }
  return fail(EngineError::transcription_failed(
      "Orvek AI returned the text without its timing. Transcribe the file again"));
}

// Polls until the job has finished, then reads its words.
EngineResult<std::vector<Word>> poll_job(const CloudClient& client, const PartRequest& request, JobSave& job) {
  // The shared retry and countdown helpers do not know that the job is running, so each of their
  // reports passes through here to get `started` set. The wrapper holds `request` by reference and
  // must not outlive this call.
  const ProgressFn wrapped = [&request](const Progress& p) {
    Progress q = p;
    q.started = true;
    report(request.progress, q);
  };
  const ProgressContext context{wrapped, request.cancel};
  const std::string url = poll_url(client, job.request_id);
  RunningReports running(wrapped);
  std::uint64_t empty_answers = 0;
  for (;;) {
    auto answer = send_with_retry(client, context, kUploadShare,
                                  [&url](const CloudClient& c) { return build_get_request(c, url); });
    if (!answer) return fail(std::move(answer).error());
    const ApiResponse& response = *answer;
    if (response.status == 404) {
      // Forgets the job before failing. A save that still said `started` would send the next run
      // straight back to polling an id the service no longer knows.
      reset_job_save(request, job);
      return fail(EngineError::transcription_failed(
          "this transcription is no longer on the server (results are kept for a day). Transcribe the file again"));
    }
    if (response.status == 202) {
      const json::Value* data = object_member(response.body, "data");
      // Without a data object an empty value is reported, which shows as audio still being
      // prepared.
      running.report(data != nullptr ? *data : json::Value());
      // The service's hint is held between 2 and 15 wait units: 0 becomes 2 and 60 becomes 15.
      // Without a hint the wait is 5.
      const double wait = response.retry_after
                              ? static_cast<double>(std::clamp<std::uint64_t>(*response.retry_after, 2, 15))
                              : 5.0;
      if (!poll_wait(client, request.cancel, wait)) return fail(EngineError::cancelled());
      // A proper 202 shows the service is answering again, so the back-off for empty answers
      // starts from the beginning.
      empty_answers = 0;
      continue;
    }
    if (response.status == 200) {
      // A 200 without a data object is not taken as a result. The poll asks again after a growing
      // wait of 1, 2, 4 units and so on, up to 30.
      if (const json::Value* data = object_member(response.body, "data")) {
        return read_result(request, job, *data, running.audio_seen());
      }
      auto waited = wait_with_countdown(client, context, kUploadShare, "Orvek AI is not answering.",
                                        retry_backoff_units(empty_answers));
      if (!waited) return fail(std::move(waited).error());
      ++empty_answers;
      continue;
    }

    // The failed-job check: one look at the job itself.
    RequestOutcome check =
        run_request_thread(client, build_get_job_request(client, job.request_id), cancel_check(request.cancel));
    // Only a cancel and a confirmed "failed" status are acted on. If the check itself cannot be
    // sent or answers anything else, the error comes from the poll's own answer and the job is
    // kept for a later run.
    if (check.kind == RequestOutcome::Kind::Abandoned) return fail(EngineError::cancelled());
    if (check.kind == RequestOutcome::Kind::Answered && http::is_success(check.response.status)) {
      const json::Value* data = object_member(check.response.body, "data");
      const std::string* status = data != nullptr ? string_member(*data, "status") : nullptr;
      if (status != nullptr && *status == "failed") {
        const json::Value* error = object_member(*data, "error");
        const std::string* message = error != nullptr ? string_member(*error, "message") : nullptr;
        // The job's own error message says why the transcription failed, so it is preferred to the
        // text of the poll's answer.
        std::string text = message != nullptr ? *message : parse_api_error(response);
        reset_job_save(request, job);
        return fail(EngineError::transcription_failed(std::move(text)));
      }
    }
    return fail(final_error(response));
  }
}

// Renewals after a lost job (404, or a piece's JobGone). A renewal throws away
// what the service held, so nothing before the start counts as progress: a
// call renews at most a few times, the first at once, later ones after the
// back-off.
class Renewals {
 public:
  // False when the limit is reached (nothing renewed, the state kept).
  EngineResult<bool> renew(const CloudClient& client, const PartRequest& request, JobSave& job) {
    // The count rises before the test, so calls past the limit keep answering false without
    // touching the job.
    if (++count_ > kMaxRenewalsPerCall) return false;
    if (count_ > 1) {
      auto waited = wait_with_countdown(client, ProgressContext{request.progress, request.cancel}, 0.0, kLostWait,
                                        retry_backoff_units(count_ - 2));
      if (!waited) return fail(std::move(waited).error());
    }
    renew_request_id(request, job);
    return true;
  }

 private:
  unsigned count_ = 0;
};

}  // namespace

EngineError no_upload_file_error() { return EngineError::message("no upload file"); }

// Tells whether the file named by the job can still be sent: it must exist, be a regular file and
// have exactly the size recorded when it was prepared. A file that was cut short or removed leads
// to a new upload.
bool upload_intact(const JobSave& job) {
  if (!job.upload || job.bytes == 0) return false;
  struct stat st {};
  if (::stat(job.upload->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<std::uint64_t>(st.st_size) == job.bytes;
}

// Deletes the file only when it is our temporary copy; the user's media file is never touched. The
// deletion comes before the job is cleared, because clearing loses the path.
void reset_job_save(const PartRequest& request, JobSave& job) {
  if (job.upload && job.temp_upload) delete_temp_upload(*job.upload, request.uploads_dir);
  job = JobSave{};
  save(request, job);
}

// Gives the same upload a new identity, keeping the file, its size and temp_upload so that nothing
// has to be prepared again. If the file is no longer usable the whole job is cleared, and the
// empty id then makes run_long_file_job prepare a new one.
void renew_request_id(const PartRequest& request, JobSave& job) {
  if (!job.started && !upload_intact(job)) {
    reset_job_save(request, job);
    return;
  }
  job.request_id = new_request_id();
  // Zero means "not created yet", which sends the next pass through the create step with the new
  // id.
  job.created = 0;
  job.started = false;
  job.approximate = false;
  save(request, job);
}

std::string create_job_body(const CloudClient& client, const JobSave& job) {
  json::Writer w;
  w.begin_object();
  w.key("backend");
  w.string("turbo");
  w.key("bytes");
  w.number(job.bytes);
  w.key("request_id");
  w.string(job.request_id);
  w.key("speakers");
  w.boolean(client.config().speakers);
  w.key("timestamps");
  w.string("word");
  w.end_object();
  return w.take();
}

http::Request build_create_job_request(const CloudClient& client, const std::string& body) {
  http::Request request("POST", client.speech_url("/jobs"));
  request.set_json(body);
  return request;
}

http::Request build_get_job_request(const CloudClient& client, std::string_view request_id) {
  return http::Request("GET", client.speech_url("/jobs/" + std::string(request_id)));
}

// Tells the service that all pieces are up. run_long_file_job sends it after the upload step, and
// a 409 answer may list pieces that are still missing.
http::Request build_complete_request(const CloudClient& client, std::string_view request_id) {
  http::Request request("POST", client.speech_url("/jobs/" + std::string(request_id) + "/complete"));
  request.add_query("format", "json");
  return request;
}

http::Request build_delete_job_request(const CloudClient& client, std::string_view request_id) {
  return http::Request("DELETE", client.speech_url("/jobs/" + std::string(request_id)));
}

// Polling goes through /requests/{id}, whereas status, completion and deletion use /jobs/{id}.
std::string poll_url(const CloudClient& client, std::string_view request_id) {
  return client.speech_url("/requests/" + std::string(request_id));
}

// The outcome is dropped because the caller has already finished and nobody is left to act on it.
void detached_request_body(const std::shared_ptr<const http::Client>& http, const http::Request& request) {
  (void)http->send(request);
}

// Rounds to whole seconds before choosing the form: 65.4 gives "1:05", and 3599.6 rounds to 3600
// and gives "1:00:00". Negative and NaN input fail the comparison and give "0:00".
std::string clock_text(double seconds) {
  const std::uint64_t t = seconds > 0.0 ? saturate_u64(std::round(seconds)) : 0;
  const auto two = [](std::string& out, std::uint64_t v) {
    if (v < 10) out.push_back('0');
    append_uint(out, v);
  };
  std::string out;
  if (t <= 3599) {
    append_uint(out, t / 60);
    out.push_back(':');
    two(out, t % 60);
    return out;
  }
  append_uint(out, t / 3600);
  out.push_back(':');
  two(out, (t / 60) % 60);
  out.push_back(':');
  two(out, t % 60);
  return out;
}

// True means the job exists and its creation time is saved. False means the server has no such
// endpoint (404 or 405), which the caller turns into a different error from an ordinary failure.
EngineResult<bool> create_cloud_job(const CloudClient& client, const PartRequest& request, JobSave& job) {
  const ProgressContext context{request.progress, request.cancel};
  unsigned conflicts = 0;
  for (;;) {
    // Built anew on each pass because a conflict changes the request id. The builder below refers
    // to this string, so retries within one pass send identical bytes and the same id.
    const std::string body = create_job_body(client, job);
    auto answer = send_with_retry(client, context, 0.0,
                                  [&body](const CloudClient& c) { return build_create_job_request(c, body); });
    if (!answer) return fail(std::move(answer).error());
    const ApiResponse& response = *answer;
    if (http::is_success(response.status)) {
      job.created = unix_now().value_or(0);
      save(request, job);
      return true;
    }
    if (response.status == 404 || response.status == 405) return false;
    if (response.status == 409 && error_code(response) == "IDEMPOTENCY_CONFLICT") {
      // A clash of ids is rare; one that never ends is a service fault.
      if (++conflicts > kMaxIdConflictsInARow) return fail(EngineError::transcription_failed(std::string(kConflictText)));
      // The first conflict is retried at once with a new id. The second waits 1 unit, the third 2,
      // as in retry_backoff_units.
      if (conflicts > 1) {
        auto waited = wait_with_countdown(client, context, 0.0, kConflictWait, retry_backoff_units(conflicts - 2));
        if (!waited) return fail(std::move(waited).error());
      }
      job.request_id = new_request_id();
      // Saved before the next attempt, so that a run interrupted during the create call still
      // knows the id it used.
      save(request, job);
      continue;
    }
    return fail(final_error(response));
  }
}

namespace {

// The piece size the service asks for, when it is usable for this upload.
std::uint64_t upload_piece_size(const json::Value& data, std::uint64_t bytes) {
  // The size must be a positive integer and must not split the upload into more than
  // kMaxUploadPieces. The zero test comes before the piece count, and anything unusable gives the
  // default size.
  const json::Value* p = member(data, "part_bytes");
  if (p != nullptr && p->kind() == json::Kind::UInt && p->as_uint() > 0 &&
      piece_count(bytes, p->as_uint()) <= kMaxUploadPieces) {
    return p->as_uint();
  }
  return kDefaultPieceBytes;
}

MissingPartsState missing_parts_state(const json::Value& data, const std::vector<std::uint64_t>& service_missing,
                                      std::uint64_t pieces) {
  MissingPartsState parts;
  // Combines two views of the upload: the pieces this status answer lists as received, and those
  // an earlier completion attempt named as missing.
  if (const json::Value* received = member(data, "received")) parts.received = json_u64_list(*received);
  parts.service_missing = service_missing;
  parts.piece_count = pieces;
  return parts;
}

// The pieces an "upload incomplete" answer names.
std::vector<std::uint64_t> listed_missing_pieces(const ApiResponse& response) {
  const json::Value* error = object_member(response.body, "error");
  const json::Value* listed = error != nullptr ? member(*error, "missing") : nullptr;
  return listed != nullptr ? json_u64_list(*listed) : std::vector<std::uint64_t>{};
}

// The service holds the whole upload: note it, let go of our copy, poll.
EngineResult<std::vector<Word>> poll_once_uploaded(const CloudClient& client, const PartRequest& request,
                                                   JobSave& job) {
  // `started` is saved before our copy is deleted. In the other order, a run interrupted in
  // between would find a job not yet started whose file is gone, and would upload everything
  // again.
  job.started = true;
  save(request, job);
  drop_temp_upload(request, job);
  return poll_job(client, request, job);
}

}  // namespace

// The saved job decides where the run enters: a started one goes straight to polling, one with a
// creation time to the status request, and the rest through preparing and creating. Branches that
// change the job `continue`, so the next pass reads the new state from the top.
EngineResult<std::vector<Word>> run_long_file_job(const CloudClient& client, const PartRequest& request,
                                                  JobSave& job) {
  const ProgressContext context{request.progress, request.cancel};
  unsigned rounds = 0;
  std::uint64_t completion_waits = 0;
  // Outlives a single pass: a refused completion fills it, and the next status pass uses it to
  // choose the pieces to send again.
  std::vector<std::uint64_t> service_missing;
  std::uint64_t unreadable_status = 0;
  Renewals renewals;

  // Shared by the three places where the service can turn out to have lost the job. The list of
  // missing pieces is cleared because it belonged to the old id.
  const auto start_over = [&]() -> Status<EngineError> {
    auto renewed = renewals.renew(client, request, job);
    if (!renewed) return fail(std::move(renewed).error());
    if (!*renewed) return fail(EngineError::transcription_failed(std::string(kLostText)));
    service_missing.clear();
    return Ok{};
  };

  for (;;) {
    // 1. Where to go on from.
    if (job.started) return poll_job(client, request, job);
    if (job.created != 0) {
      // The first comparison protects the unsigned subtraction: if the clock was set back,
      // `created` lies in the future and the difference would wrap to a huge age. An old job gets
      // a new id but keeps its file.
      if (auto now = unix_now(); now && *now > job.created && *now - job.created > kJobRenewalAgeSeconds) {
        renew_request_id(request, job);
      }
    }
    if (job.request_id.empty() || !upload_intact(job)) {
      // 2. A new upload.
      if (auto prepared = prepare_upload(request, job); !prepared) return fail(std::move(prepared).error());
    }

    // 3. Create.
    if (job.created == 0) {
      auto created = create_cloud_job(client, request, job);
      if (!created) return fail(std::move(created).error());
      if (!*created) {
        // Removes the temporary WAV as well, since this server will not take it.
        reset_job_save(request, job);
        return fail(EngineError::long_file_jobs_unavailable("this server takes no long-file jobs"));
      }
    }

    // 4. Status.
    auto status = send_with_retry(client, context, 0.0, [id = job.request_id](const CloudClient& c) {
      return build_get_job_request(c, id);
    });
    if (!status) return fail(std::move(status).error());
    if (status->status == 404) {
      if (auto renewed = start_over(); !renewed) return fail(std::move(renewed).error());
      continue;
    }
    if (!http::is_success(status->status)) return fail(final_error(*status));
    if (status->body_unreadable) {
      // A proxy's or portal's page is no word from the service: ask again.
      auto waited = wait_with_countdown(client, context, 0.0, "Orvek AI is not answering.",
                                        retry_backoff_units(unreadable_status++));
      if (!waited) return fail(std::move(waited).error());
      continue;
    }
    unreadable_status = 0;
    const json::Value* data = object_member(status->body, "data");
    const std::string* state = data != nullptr ? string_member(*data, "status") : nullptr;
    bool past_uploading = state == nullptr || *state != "uploading";

    if (!past_uploading) {
      // Pieces are numbered by this size, so the count, the upload and the bytes already sent must
      // all use the same value.
      const std::uint64_t piece_size = upload_piece_size(*data, job.bytes);
      MissingPartsState parts = missing_parts_state(*data, service_missing, piece_count(job.bytes, piece_size));

      // 5. Upload.
      std::vector<std::uint64_t> missing;
      while (auto n = next_missing_part(parts)) missing.push_back(*n);
      // An empty list means the service already has every piece, as after a run interrupted just
      // before completion, and the code goes straight on to complete.
      if (!missing.empty()) {
        if (!job.upload) return fail(no_upload_file_error());
        UploadPhaseResult phase = upload_missing_parts(client, request, job, piece_size, std::move(missing),
                                                       already_sent_bytes(parts, job.bytes, piece_size));
        // Checked before the stop reason, so a cancel is reported as a cancel even when the
        // interrupted upload also left an error.
        if (flag_set(request.cancel)) return fail(EngineError::cancelled());
        if (phase.stop) {
          switch (phase.stop->kind) {
            case UploadStop::Kind::JobGone:
              if (auto renewed = start_over(); !renewed) return fail(std::move(renewed).error());
              // This continues the outer loop, not the switch: the next pass starts from the
              // renewed job.
              continue;
            case UploadStop::Kind::UploadClosed:
              // The service has stopped taking pieces, so the complete step is skipped and the job
              // is polled. The `break` leaves only the switch.
              past_uploading = true;
              break;
            case UploadStop::Kind::Failed:
              return fail(std::move(*phase.stop->error));
          }
        }
      }
    }

    if (!past_uploading) {
      // 6. Complete.
      report(request.progress,
             Progress{.message = "Starting the transcription",
                      .progress = kUploadShare,
                      .resumable = true,
                      .phase = JobPhase::Waiting});
      auto completed = send_with_retry(client, context, kUploadShare, [id = job.request_id](const CloudClient& c) {
        return build_complete_request(c, id);
      });
      if (!completed) return fail(std::move(completed).error());
      const ApiResponse& response = *completed;
      const std::string code = error_code(response);
      if (http::is_success(response.status)) return poll_once_uploaded(client, request, job);
      // The job is kept as saved, with its id and file, so a later run can go on from the status
      // request once there is credit.
      if (response.status == 402) return fail(EngineError::transcription_failed(std::string(kWalletText)));
      if (response.status == 404) {
        if (auto renewed = start_over(); !renewed) return fail(std::move(renewed).error());
        continue;
      }
      if (response.status == 409 && code == "UPLOAD_INCOMPLETE") {
        // 7. Another round for the pieces the service still lacks.
        service_missing = listed_missing_pieces(response);
        // Counts refused completions over the whole call, and a renewal does not reset it. The
        // first refusal goes round again at once; the second waits 1 unit and the third 2, up to
        // the limit.
        if (++rounds > kMaxCompletionRounds) {
          return fail(EngineError::transcription_failed("Orvek AI did not accept the upload. Try again later"));
        }
        if (rounds > 1) {
          auto waited = wait_with_countdown(client, context, kUploadShare, "Checking the upload.",
                                            retry_backoff_units(completion_waits));
          if (!waited) return fail(std::move(waited).error());
          ++completion_waits;
        }
        continue;
      }
      // The same condition can arrive under a status other than 402, so the code is checked as
      // well and gives the same text.
      if (code == "INSUFFICIENT_CREDITS") return fail(EngineError::transcription_failed(std::string(kWalletText)));
      return fail(final_error(response));
    }

    // 8. The service is past uploading.
    return poll_once_uploaded(client, request, job);
  }
}

EngineResult<std::vector<Word>> cloud_run_part(const CloudClient& client, const PartRequest& request,
                                               JobSave& job) {
  auto result = run_long_file_job(client, request, job);
  // Applies to a job that was created but not yet started. Once started, a cancel leaves it in
  // place so that a later run can poll for the result.
  if (client.delete_on_cancel() && !result && result.error().is_cancelled() && !job.started && job.created != 0) {
    // Credentials are added here, while the client is still at hand. If that fails, for example
    // after signing out, no delete is sent, but the local job is still cleared below.
    auto request_delete = authenticate_request(build_delete_job_request(client, job.request_id), client);
    if (request_delete) {
      // Sent once and forgotten; the thread owns the client's HTTP state.
      auto owned = std::make_shared<const http::Request>(std::move(*request_delete));
      (void)start_thread([http = client.http(), owned] { detached_request_body(http, *owned); },
                         ThreadOptions{.detached = true});
    }
    reset_job_save(request, job);
  }
  return result;
}

}  // namespace orvek
