/*
 * Turns audio or scripted answers into words, and runs long parts as small resumable jobs.
 * run_part logs the call and takes its number, then moves the job through preparing, sending and
 * fetching; pass can hold it at the gate between steps, and each saved JobSave is a point to
 * resume from. keep_on_service stores the words under the request id and from_service reads them
 * back, from memory or from service_dir after a restart. mutex_ guards the logs, scripts, gates
 * and stored words, and is released while audio is heard or callbacks run.
 */
#include "tests/fakes/fake_backend.h"

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "engine/audio.h"
#include "engine/pipeline.h"

namespace orvek::testing {
namespace {

constexpr std::size_t kFrame = 320;       // 20 ms
constexpr std::size_t kBridgeFrames = 5;  // gaps under 100 ms are inside a word
constexpr std::size_t kMinFrames = 2;     // 40 ms
// 512 MiB, inclusive. A larger media file is not handed over as it is; a WAV is written from the
// samples instead.
constexpr std::uint64_t kMaxMediaUpload = 536870912;

// stat follows symbolic links, so a link to a regular file gives the size of its target. A missing
// path or a directory gives nullopt.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Compares the size alone, not the content. A WAV cut short by a crash or a media file whose
// length changed fails this and is prepared anew.
bool upload_intact(const JobSave& job) {
  if (!job.upload || job.bytes == 0) return false;
  const auto size = regular_file_size(*job.upload);
  return size && *size == job.bytes;
}

std::string joined_text(const std::vector<Word>& words) {
  std::string text;
  for (const Word& w : words) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

}  // namespace

std::vector<Word> listen(std::span<const float> samples, std::optional<std::uint32_t> speaker,
                         float threshold) {
  // Samples after the last full frame are ignored, so audio shorter than 320 samples gives no
  // words.
  const std::size_t frames = samples.size() / kFrame;
  std::vector<bool> loud(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    loud[f] = std::sqrt(sum / static_cast<double>(kFrame)) > static_cast<double>(threshold);
  }
  std::vector<Word> words;
  std::size_t f = 0;
  while (f < frames) {
    if (!loud[f]) {
      ++f;
      continue;
    }
    const std::size_t first = f;
    std::size_t last = f;
    std::size_t quiet = 0;
    // Ends the stretch at the fifth quiet frame in a row. With frames 0-3 loud, 4-7 quiet and 8-9
    // loud, the gap of four is bridged and one word covers 0-9; a fifth quiet frame would have
    // split it.
    for (++f; f < frames && quiet < kBridgeFrames; ++f) {
      if (loud[f]) {
        last = f;
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    // Resumes just after the last loud frame, dropping the quiet tail from the word. As last is at
    // least first, the outer loop moves forward on each pass.
    f = last + 1;
    // Bridged quiet frames count towards the length: loud, quiet, loud is three frames and stays,
    // while a lone loud frame is dropped.
    if (last + 1 - first < kMinFrames) continue;
    Word w;
    // Numbered by words kept, so a dropped stretch leaves no hole. Frames 10 to 14 give start 0.2
    // and end 0.3.
    w.text = "w" + std::to_string(words.size() + 1);
    w.start = static_cast<double>(first * kFrame) / 16000.0;
    w.end = static_cast<double>((last + 1) * kFrame) / 16000.0;
    w.speaker = speaker;
    words.push_back(std::move(w));
  }
  return words;
}

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}
FakeBackend::FakeBackend(Options options) : options_(std::move(options)) {}

void FakeBackend::script_chunk(std::size_t call, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  chunk_script_[call] = std::move(answer);
}

void FakeBackend::script_part(std::size_t call, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  part_script_[call] = std::move(answer);
}

void FakeBackend::hold_part(std::size_t call, PartPoint point, bool until_released) {
  std::lock_guard lock(mutex_);
  // Replaces the whole gate, so a call has one gate at a time. Setting it again while the part
  // still waits clears an earlier release, and the part may go on waiting.
  gates_[call] = Gate{point, false, false, until_released};
}

void FakeBackend::release_part(std::size_t call) {
  {
    std::lock_guard lock(mutex_);
    // May come before the part arrives: the part then marks the gate reached and goes on without
    // waiting.
    gates_[call].released = true;
  }
  gate_changed_.notify_all();
}

bool FakeBackend::wait_until_held(std::size_t call, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return gate_changed_.wait_for(lock, timeout, [&] {
    const auto it = gates_.find(call);
    // reached stays set after a release, so this also holds for a part that has already moved on.
    return it != gates_.end() && it->second.reached;
  });
}

void FakeBackend::on_held(std::function<void(std::size_t, PartPoint)> callback) {
  std::lock_guard lock(mutex_);
  on_held_ = std::move(callback);
}

std::size_t FakeBackend::chunk_calls() const {
  std::lock_guard lock(mutex_);
  return chunk_log_.size();
}
std::size_t FakeBackend::part_calls() const {
  std::lock_guard lock(mutex_);
  return part_log_.size();
}
std::size_t FakeBackend::label_calls() const {
  std::lock_guard lock(mutex_);
  return label_calls_;
}
std::size_t FakeBackend::variant_calls() const {
  std::lock_guard lock(mutex_);
  return variant_calls_;
}
std::vector<ChunkCall> FakeBackend::chunk_log() const {
  std::lock_guard lock(mutex_);
  return chunk_log_;
}
std::vector<PartCall> FakeBackend::part_log() const {
  std::lock_guard lock(mutex_);
  return part_log_;
}

std::string FakeBackend::backend_label() const {
  std::lock_guard lock(mutex_);
  ++label_calls_;
  return options_.label;
}

std::string FakeBackend::run_key_variant() const {
  std::lock_guard lock(mutex_);
  ++variant_calls_;
  return options_.variant;
}

EngineResult<ChunkResult> FakeBackend::transcribe_chunk(std::span<const float> samples) {
  std::optional<FakeAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    // The log size is the call number. Taking it and appending under one lock gives parallel calls
    // different numbers, and failed calls count too.
    const std::size_t index = chunk_log_.size();
    chunk_log_.push_back({index, samples.size()});
    if (auto it = chunk_script_.find(index); it != chunk_script_.end()) answer = it->second;
  }
  if (answer && answer->error) return fail(*answer->error);
  ChunkResult result;
  // A scripted empty list is an answer of silence; only an absent list falls back to listening.
  result.words = answer && answer->words ? *answer->words
                                         : listen(samples, options_.speaker, options_.listen_threshold);
  result.text = joined_text(result.words);
  result.approximate = answer && answer->approximate;
  return result;
}

Status<EngineError> FakeBackend::pass(std::size_t call, PartPoint point, const CancelFlag& cancel) {
  std::function<void(std::size_t, PartPoint)> callback;
  {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(call);
    if (it == gates_.end() || it->second.point != point) return Ok{};
    it->second.reached = true;
    // Copied so it runs without mutex_; the callback can then call release_part or the counters
    // itself. Waiters are notified first, so wait_until_held may return before the callback has
    // finished.
    callback = on_held_;
  }
  gate_changed_.notify_all();
  if (callback) callback(call, point);
  std::unique_lock lock(mutex_);
  // Release is tested before cancellation, so a gate that is both released and cancelled lets the
  // part through.
  while (!gates_[call].released) {
    if (!gates_[call].until_released && cancel && cancel->load()) {
      return fail(EngineError::cancelled());
    }
    // Setting the cancel flag does not signal gate_changed_, so the wait wakes every 10 ms to look
    // at it.
    gate_changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return Ok{};
}

std::optional<FakeAnswer> FakeBackend::part_answer(std::size_t call) const {
  std::lock_guard lock(mutex_);
  if (auto it = part_script_.find(call); it != part_script_.end()) return it->second;
  return std::nullopt;
}

// What the service hears: the upload file's audio. A WAV written from the
// part's samples sounds like the samples brought to 16 bits, exactly what
// decoding that WAV later gives, so a resumed job hears the same words.
EngineResult<std::vector<Word>> FakeBackend::hear_upload(const PartRequest& request, const JobSave& job) const {
  if (request.audio && job.temp_upload) {
    std::vector<float> heard(request.audio->size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
      heard[i] = static_cast<float>(wav_sample((*request.audio)[i])) / 32768.0f;
    }
    return listen(heard, options_.speaker, options_.listen_threshold);
  }
  // A media file is sent as it is, so its samples are heard without the 16-bit rounding. Decoding
  // the upload file is left for calls that bring no audio.
  if (request.audio) return listen(*request.audio, options_.speaker, options_.listen_threshold);
  if (!job.upload) return fail(EngineError::message("no upload file"));
  const std::atomic<bool> never(false);
  auto samples = decode_media(*job.upload, SourceRange{}, never);
  if (!samples) return fail(std::move(samples).error());
  return listen(*samples, options_.speaker, options_.listen_threshold);
}

void FakeBackend::keep_on_service(const std::string& request_id, const std::vector<Word>& words) {
  {
    std::lock_guard lock(mutex_);
    service_[request_id] = words;
  }
  // Memory is filled first and disk errors are ignored, so this process finds the words even if
  // the file could not be written.
  if (!options_.service_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.service_dir, ec);
    (void)write_file_atomic(options_.service_dir / (request_id + ".json"), request_id + ".tmp",
                            json::to_compact(words));
  }
}

// A missing file and one that does not parse both give nullopt, which run_part treats as a job the
// service has dropped. An empty word list is a valid result.
std::optional<std::vector<Word>> FakeBackend::from_service(const std::string& request_id) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = service_.find(request_id); it != service_.end()) return it->second;
  }
  if (options_.service_dir.empty()) return std::nullopt;
  auto text = read_file(options_.service_dir / (request_id + ".json"));
  if (!text) return std::nullopt;
  auto words = json::read_text<std::vector<Word>>(*text);
  if (!words) return std::nullopt;
  return std::move(words).value();
}

EngineResult<std::vector<Word>> FakeBackend::run_part(const PartRequest& request, JobSave& job) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = part_log_.size();
    PartCall call;
    call.index = index;
    call.job = job;
    if (request.audio) call.audio_samples = request.audio->size();
    call.media_file = request.media_file;
    call.uploads_dir = request.uploads_dir;
    part_log_.push_back(std::move(call));
  }
  const std::optional<FakeAnswer> answer = part_answer(index);
  // A scripted error fires only at its own point; the steps before it run and save as usual.
  const auto fails_at = [&](PartPoint point) { return answer && answer->error && answer->fail_at == point; };
  const auto progress = [&](const Progress& p) {
    if (request.progress) request.progress(p);
  };
  const auto save = [&] {
    if (request.save_job) request.save_job(job);
  };

  // Sent before the Entry gate, so they arrive even when the call is held or fails there.
  if (answer) {
    for (const Progress& p : answer->reports) progress(p);
  }
  if (auto held = pass(index, PartPoint::Entry, request.cancel); !held) return fail(held.error());
  if (fails_at(PartPoint::Entry)) return fail(*answer->error);

  // A started job skips straight to fetching its words. One that was not started keeps its request
  // id and upload if the file is intact, and prepares a new one otherwise.
  if (!job.started) {
    if (job.request_id.empty() || !upload_intact(job)) {
      // Done before the job is cleared, as the path would be lost with it. Only a temporary WAV is
      // deleted, not the user's media file.
      if (job.temp_upload && job.upload) delete_temp_upload(*job.upload, request.uploads_dir);
      job = JobSave{};
      save();
      progress(Progress{.message = "Preparing the upload",
                        .phase = JobPhase::Preparing});
      std::string id;
      {
        std::lock_guard lock(mutex_);
        // The process id keeps ids of different running processes apart when they share a folder;
        // the counter separates jobs within one, as in "fake_4321_0" and "fake_4321_1".
        id = "fake_" + std::to_string(static_cast<long long>(::getpid())) + "_" + std::to_string(next_id_++);
      }
      const auto media_size = request.media_file ? regular_file_size(*request.media_file) : std::nullopt;
      if (media_size && *media_size >= 1 && *media_size <= kMaxMediaUpload) {
        job.request_id = id;
        job.bytes = *media_size;
        job.upload = *request.media_file;
      } else {
        if (!request.audio) {
          return fail(EngineError::message("the audio for this upload is no longer here; open the file again"));
        }
        std::error_code ec;
        std::filesystem::create_directories(request.uploads_dir, ec);
        const std::filesystem::path wav = request.uploads_dir / (id + ".wav");
        if (auto written = write_wav_file(wav, *request.audio); !written) {
          return fail(EngineError::transcription_failed("cannot write the upload file (is the disk full?): " +
                                                        written.error()));
        }
        // Filled in after the WAV is written, so a failed write leaves the saved job blank and not
        // pointing at a partial file.
        job.request_id = id;
        // The size upload_intact expects on resume: header plus two bytes per sample, so 16000
        // samples add 32000 bytes.
        job.bytes = kWavHeaderBytes + 2 * static_cast<std::uint64_t>(request.audio->size());
        job.upload = wav;
        job.temp_upload = true;
      }
      save();
    }
    if (auto held = pass(index, PartPoint::Prepared, request.cancel); !held) return fail(held.error());
    if (fails_at(PartPoint::Prepared)) return fail(*answer->error);

    std::vector<Word> heard;
    if (answer && answer->words) {
      heard = *answer->words;
    } else {
      auto words = hear_upload(request, job);
      if (!words) return fail(std::move(words).error());
      heard = std::move(words).value();
    }
    // Stored before started is saved. If the process stops in between, the next run sends again
    // under the same id and overwrites the words; the other order could leave a started job with
    // nothing to fetch.
    keep_on_service(job.request_id, heard);
    progress(Progress{.eta_seconds = 2.0,
                      .message = "Sending the audio",
                      .progress = 0.35,
                      .resumable = true,
                      .phase = JobPhase::Uploading});
    job.started = true;
    save();
    // The WAV goes only after started is saved, so a job saved as not started does not lose its
    // upload here. The second save then drops the stale path.
    if (job.temp_upload && job.upload) {
      delete_temp_upload(*job.upload, request.uploads_dir);
      job.upload.reset();
      save();
    }
  }

  if (auto held = pass(index, PartPoint::Started, request.cancel); !held) return fail(held.error());
  if (fails_at(PartPoint::Started)) return fail(*answer->error);
  // Catches a cancel when no gate was set or the gate ignored it. The job is already saved as
  // started, so a later run can still fetch the words.
  if (request.cancel && request.cancel->load()) return fail(EngineError::cancelled());

  auto words = from_service(job.request_id);
  if (!words) {
    // Clears the request id and started, so the next run prepares a fresh upload instead of asking
    // for the lost result again.
    job = JobSave{};
    save();
    return fail(EngineError::transcription_failed(
        "this transcription is no longer on the server (results are kept for a day). Transcribe the file again"));
  }
  progress(Progress{.eta_seconds = 1.0,
                    .message = "Transcribing",
                    .progress = 0.7,
                    .resumable = true,
                    .started = true,
                    .phase = JobPhase::Transcribing});
  if (answer && answer->approximate) {
    // The return value holds words alone, so this mark reaches the caller through the job.
    job.approximate = true;
    save();
  }
  return std::move(words).value();
}

}  // namespace orvek::testing
