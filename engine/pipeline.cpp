// The run pipeline: input checks, run keys and the active-run registry,
// pruning of the work folder, decoding and joining, and the chunk and parts
// paths.

#include "engine/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/numtext.h"
#include "base/utf8.h"
#include "engine/audio.h"
#include "engine/chunk.h"
#include "engine/pipeline_test_hooks.h"
#include "engine/run_interfaces.h"

namespace orvek {
namespace {

// Held as a double so that a sample count divided by it keeps its fraction.
constexpr double kRate = kRunSampleRate;

// ---- the active-run registry ----------------------------------------------------------

struct Registry {
  // Guards keys and waiters; release_active_run notifies `changed` after it has taken a key out.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> keys;  // in the order they were added
  std::size_t waiters = 0;
};

Registry& registry() {
  // Never destroyed: runs on detached threads may still release keys at exit.
  static Registry* r = new Registry;
  return *r;
}

// ---- small helpers -----------------------------------------------------------------------

Progress own_report(std::string message, double fraction, JobPhase phase) {
  Progress p;
  p.message = std::move(message);
  p.progress = fraction;
  p.phase = phase;
  return p;
}

std::int64_t mtime_ns(const struct stat& st) {
  // Whole nanoseconds since 1970, 0 before; saturating far in the future.
  if (st.st_mtim.tv_sec < 0) return 0;
  // One second is taken off to leave room for the nanosecond part: the limit is 9223372035 s, and
  // that times 10^9 plus 999999999 still fits in 64 bits.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (st.st_mtim.tv_sec > kMaxSeconds) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sample index of a time: truncated, negative as 0, at most `count`.
std::size_t sample_index(double seconds, std::size_t count) {
  // At 16 kHz, 1.5 s gives index 24000, or 20000 when count is 20000. The limit is applied in 64
  // bits, before the value is narrowed to size_t.
  return static_cast<std::size_t>(std::min<std::uint64_t>(saturate_u64(seconds * kRate), count));
}

// Orders words by start time with NaN after all numbers and NaNs equal to each other. A plain <
// would not be a strict weak ordering once a NaN is present, and std::stable_sort requires one.
bool start_before(const Word& a, const Word& b) {
  const bool a_nan = std::isnan(a.start);
  const bool b_nan = std::isnan(b.start);
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a.start < b.start;
}

std::filesystem::path system_temp_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

// Compares whole path components, so /work/uploads2/a is not inside /work/uploads, and a folder is
// not inside itself. Nothing is resolved here: links and ".." must be gone already, which is why
// delete_temp_upload passes canonical paths.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// ---- the run --------------------------------------------------------------------------------

class Run {
 public:
  // Keeps references to all arguments except the cancel flag, so they must outlive the Run. The
  // flag must not be null, because cancelled() dereferences it; run_pipeline sees to that. The
  // progress function may be empty.
  Run(const std::vector<MediaItem>& items, TranscriptionBackend& backend, const CueOptions& options,
      const ProgressFn& progress, CancelFlag cancel,
      const RunOptions& run_options)
      : items_(items),
        backend_(backend),
        options_(options),
        progress_(progress),
        cancel_(std::move(cancel)),
        run_options_(run_options) {}

  EngineResult<RunResult> run();

 private:
  void report(const Progress& p) const {
    if (progress_) progress_(p);
  }
  bool cancelled() const { return cancel_->load(); }

  Status<EngineError> check_inputs() const;
  Status<EngineError> decode();
  bool pending_parts_need_no_audio(const RunRecord& record) const;
  std::optional<std::filesystem::path> media_file_for(const RunRecord& record) const;
  EngineResult<RunResult> parts_path(RunRecord record);
  EngineResult<RunResult> chunk_path();

  const std::vector<MediaItem>& items_;
  TranscriptionBackend& backend_;
  const CueOptions& options_;
  const ProgressFn& progress_;
  CancelFlag cancel_;
  const RunOptions& run_options_;

  // Null when the backend offers no long-file jobs. parts_path dereferences it without a test: a
  // new plan is made only when it is set, and a stored record needs location_, which is also set
  // only then.
  LongFileJobs* jobs_ = nullptr;
  // Where this run's state is stored. Empty means that nothing is loaded or saved and no
  // active-run key is taken.
  std::optional<RunStateLocation> location_;
  std::filesystem::path uploads_dir_;
  std::optional<JoinedAudio> joined_;  // set once the inputs are decoded in this run
  // Seconds of decoded audio, without the silence between inputs. Stays 0 when a run finishes from
  // its record without decoding.
  double total_ = 0.0;
};

Status<EngineError> Run::check_inputs() const {
  if (items_.empty()) return fail(EngineError::message("no media to caption"));
  for (const MediaItem& item : items_) {
    // Values that are not numbers would pass the comparisons below and end up
    // in every word time; they are refused with the bad ranges.
    const bool finite = std::isfinite(item.timeline_start) && std::isfinite(item.source_in) &&
                        (!item.source_out || std::isfinite(*item.source_out));
    // An end equal to the start is refused as well: source_in 5 with source_out 5 would be an
    // empty range. Without source_out the range is open and only the start is tested.
    if (!finite || (item.source_out && item.source_in >= *item.source_out) || item.source_in < 0.0 ||
        item.timeline_start < 0.0) {
      return fail(EngineError::message("invalid range for " + lossy_utf8(item.path)));
    }
  }
  return Ok{};
}

Status<EngineError> Run::decode() {
  auto decoded = decode_inputs(items_, progress_, cancel_);
  if (!decoded) return fail(std::move(decoded).error());
  joined_ = concat_inputs(std::move(decoded).value(), items_);
  total_ = 0.0;
  // Summed from the segments rather than taken from the sample count, so inputs of 10 s and 20 s
  // give 30 s, whatever gap lies between them.
  for (const Segment& s : joined_->segments) total_ += s.len;
  return Ok{};
}

// Every part still to do can go on from what the service or the disk holds.
bool Run::pending_parts_need_no_audio(const RunRecord& record) const {
  // words and jobs are indexed by span, which relies on run() having refused records whose three
  // lists differ in length.
  for (std::size_t i = 0; i < record.spans.size(); ++i) {
    if (record.words[i]) continue;
    const JobSave& job = record.jobs[i];
    if (job.started) continue;
    if (!job.upload || job.bytes == 0) return false;
    struct stat st {};
    // The size must match exactly. A file that is gone, cut short or replaced by one of another
    // size makes the run decode the inputs again.
    if (::stat(job.upload->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != job.bytes) {
      return false;
    }
  }
  return true;
}

// The single input is uploaded as it is when that is smaller than the WAV.
std::optional<std::filesystem::path> Run::media_file_for(const RunRecord& record) const {
  // Only one untrimmed input that forms one part qualifies, because the file stands for the whole
  // request. The decoded samples are needed for the size comparison, so a run resumed without
  // decoding gets no media file.
  if (!joined_ || items_.size() != 1 || record.spans.size() != 1) return std::nullopt;
  const MediaItem& item = items_.front();
  if (item.source_in != 0.0 || item.source_out) return std::nullopt;
  // The path goes into the run-state file as text; one that cannot be stored
  // would make every save fail while the run still counts as resumable.
  if (!is_valid_utf8(item.path)) return std::nullopt;
  static constexpr std::string_view kExtensions[] = {"mp3", "m4a", "aac", "ogg", "oga",
                                                     "wav", "mp4", "mov", "m4v", "flac"};
  const std::string name = std::filesystem::path(item.path).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  // "talk.MP3" gives "MP3", which matches mp3 because case is ignored. A name that ends in a dot
  // gives an empty extension and matches nothing.
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (std::none_of(std::begin(kExtensions), std::end(kExtensions),
                   [&](std::string_view e) { return ascii_iequal(e, ext); })) {
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(item.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The WAV takes two bytes per sample plus its header: a minute at 16 kHz is 960000 samples, so
  // 1920000 bytes and the header. A file of equal size is not preferred.
  const std::uint64_t wav_size = kWavHeaderBytes + 2 * static_cast<std::uint64_t>(joined_->samples.size());
  if (static_cast<std::uint64_t>(st.st_size) >= wav_size) return std::nullopt;
  return std::filesystem::path(item.path);
}

EngineResult<RunResult> Run::parts_path(RunRecord record) {
  // Guards record, which the save_job callback also changes. The mutex is not recursive, so
  // run_part must be called without holding it; that is why the job is copied out in a short
  // locked block first.
  std::mutex record_mutex;
  const std::size_t count = record.spans.size();
  const std::optional<std::filesystem::path> media_file = media_file_for(record);

  for (std::size_t i = 0; i < count; ++i) {
    JobSave job;
    {
      std::lock_guard lock(record_mutex);
      // Parts that already have words come from an earlier run and are skipped, which is what
      // makes a resume cheap.
      if (record.words[i]) continue;
      job = record.jobs[i];
    }

    PartRequest request;
    request.uploads_dir = uploads_dir_;
    request.progress = [this, i, count](const Progress& part) {
      Progress p = part;
      double f = part.progress;
      if (!(f >= 0.0)) f = 0.0;  // NaN too
      if (f > 1.0) f = 1.0;
      // Maps the part's own fraction into the range 0.1 to 0.98 of the whole run. With 4 parts,
      // the second one half done gives 0.1 + 0.88 * 1.5 / 4 = 0.43.
      p.progress = 0.1 + 0.88 * (static_cast<double>(i) + f) / static_cast<double>(count);
      if (count > 1) {
        p.message = "Part " + std::to_string(i + 1) + " of " + std::to_string(count) + " · " + part.message;
      }
      report(p);
    };
    // Stores the job while its part is still under way, so a later run with the same key can pick
    // it up. A failed save is ignored and the run continues. The callback refers to locals of this
    // function and must not be called after it returns.
    request.save_job = [this, i, &record, &record_mutex](const JobSave& saved) {
      std::lock_guard lock(record_mutex);
      record.jobs[i] = saved;
      if (location_) (void)save_run_state(*location_, record);
    };
    request.cancel = cancel_;
    if (joined_) {
      const std::span<const float> all(joined_->samples);
      const std::size_t from = sample_index(record.spans[i].first, all.size());
      // Raising the end to at least the start turns a reversed span into an empty one; otherwise
      // the subtraction below would wrap around. The request gets a view into joined_, not a copy.
      const std::size_t to = std::max(from, sample_index(record.spans[i].second, all.size()));
      request.audio = all.subspan(from, to - from);
    }
    request.media_file = media_file;

    auto words = jobs_->run_part(request, job);
    if (!words) {
      // The fallback needs decoded samples. It transcribes all the audio again and does not use
      // words from parts already finished. Without samples the error goes to the caller.
      if (words.error().kind() == EngineError::Kind::LongFileJobsUnavailable && joined_) {
        return chunk_path();  // the state file stays as last written
      }
      return fail(std::move(words).error());
    }

    std::lock_guard lock(record_mutex);
    if (job.approximate) record.approximate = true;
    record.jobs[i] = job;
    // Word times count from the start of the part, so they are moved to the joined audio: a word
    // at 2 s in a part that starts at 600 s ends up at 602 s.
    const double offset = record.spans[i].first;
    for (Word& w : *words) {
      w.start += offset;
      w.end += offset;
    }
    // Having a value here marks the part as done, even if the list of words is empty. It is set
    // before the save so that the file on disk never lags behind a finished part when saving
    // works.
    record.words[i] = std::move(words).value();
    if (location_) (void)save_run_state(*location_, record);
  }

  report(own_report("Building captions", 0.99, JobPhase::Transcribing));
  return finalize_run(std::move(record), backend_, options_, false);
}

EngineResult<RunResult> Run::chunk_path() {
  const double max_chunk = backend_.max_chunk_seconds();
  const double target = std::min(backend_.target_chunk_seconds(), max_chunk);
  // The window is a quarter of the target, limited to the room left below the maximum. Target 30
  // and maximum 40 give 7.5; target 30 and maximum 32 give 2. Anything below 0.5, or NaN, becomes
  // 0.5.
  double window = std::min(0.25 * target, max_chunk - target);
  if (!(window >= 0.5)) window = 0.5;

  const std::span<const float> all(joined_->samples);
  std::vector<Word> words;
  bool approximate = false;
  double done = 0.0;
  bool reported = false;
  // Each input is cut on its own, so no piece joins two inputs or contains the silence put between
  // them.
  for (const Segment& segment : joined_->segments) {
    const std::size_t first = sample_index(segment.at, all.size());
    const std::uint64_t length = saturate_u64(std::round(segment.len * kRate));
    // The length is capped before it is added to first, so that a saturated length cannot overflow
    // the sum.
    const std::size_t last = static_cast<std::size_t>(
        std::min<std::uint64_t>(all.size(), first + std::min<std::uint64_t>(length, all.size())));
    const std::span<const float> samples = all.subspan(first, last - first);
    for (const Piece& piece : plan_chunks(samples, target, window)) {
      // The flag is read between pieces; this loop does not interrupt a request that the backend
      // is already working on.
      if (cancelled()) return fail(EngineError::cancelled());
      const std::uint64_t n = piece.end - piece.start;
      // Shorter pieces are not sent and give no words, but their length still counts towards
      // progress below.
      if (n >= kMinChunkSamples) {
        // The first answer may take long: say what is under way meanwhile.
        if (!reported) {
          // With 30 of 120 s done this is 0.1 + 0.88 * 0.25 = 0.32. The lower bound on total_
          // avoids a division by zero.
          report(own_report("Transcribing", 0.1 + 0.88 * done / std::max(total_, 1e-9), JobPhase::Transcribing));
        }
        auto chunk = backend_.transcribe_chunk(samples.subspan(piece.start, n));
        if (!chunk) return fail(std::move(chunk).error());
        if (chunk->approximate) approximate = true;
        // Piece positions count from the segment's first sample, so the segment's timeline start
        // is added. At 16 kHz, a piece starting at sample 480000 in a segment placed at 100 s has
        // offset 130, and its word at 1.5 s lands at 131.5. The limit keeps words from running
        // past the end of their piece.
        const double offset = static_cast<double>(piece.start) / kRate + segment.timeline;
        const double limit = static_cast<double>(piece.end) / kRate + segment.timeline;
        for (Word& w : chunk->words) {
          w.start = std::min(w.start + offset, limit);
          w.end = std::min(w.end + offset, limit);
          words.push_back(std::move(w));
        }
      }
      done += static_cast<double>(n) / kRate;
      report(own_report("Transcribing", 0.1 + 0.88 * done / std::max(total_, 1e-9),
                        JobPhase::Transcribing));
      reported = true;
    }
  }

  // Inputs may be listed out of timeline order or overlap on it, while build_cues groups
  // neighbouring words, so sorting comes first. Words with equal starts keep the order of the
  // inputs.
  std::stable_sort(words.begin(), words.end(), start_before);
  smooth_speakers(words);
  auto cues = build_cues(words, options_);
  if (!cues) return fail(std::move(cues).error());
  report(own_report("Done", 1.0, JobPhase::Done));

  RunResult result;
  result.cues = std::move(cues).value();
  result.words = std::move(words);
  result.backend = backend_.backend_label();
  result.audio_seconds = total_;
  result.approximate = approximate;
  result.reused = false;
  return result;
}

EngineResult<RunResult> Run::run() {
  if (auto checked = check_inputs(); !checked) return fail(std::move(checked).error());

  jobs_ = backend_.long_file_jobs();
  if (jobs_ && run_options_.work_dir) {
    // The variant is part of the key, so runs of the same files under different variants do not
    // share stored state. If no key can be made, the run goes on without saving.
    const std::string variant = run_options_.variant_prefix + backend_.run_key_variant();
    if (auto key = run_key(items_, variant)) location_ = RunStateLocation{*run_options_.work_dir, *key};
  }
  uploads_dir_ = run_options_.work_dir ? *run_options_.work_dir / "uploads" : system_temp_dir();

  std::optional<ActiveRunGuard> guard;  // released on every way out
  std::optional<RunRecord> record;
  if (location_) {
    // The key is taken before any state is discarded, loaded or written, so two runs in this
    // process with the same key cannot work on one state file at once. The second waits, then
    // finds what the first left.
    auto acquired = acquire_active_run(location_->key, cancel_);
    if (!acquired) return fail(std::move(acquired).error());
    guard.emplace(std::move(acquired).value());

    prune_folder(location_->dir / "runs", kRunsMaxAge);
    prune_folder(location_->dir / "uploads", kUploadsMaxAge);
    if (run_options_.fresh) discard_run_state(*location_, uploads_dir_);

    record = load_run_state(*location_);
    // A record with no spans must go: the test for finished parts below would be true for an empty
    // list and report a run with nothing in it as complete.
    if (record && (record->spans.empty() || record->jobs.size() != record->spans.size() ||
                   record->words.size() != record->spans.size())) {
      record.reset();
    }
  }

  if (record) {
    const bool all_done = std::all_of(record->words.begin(), record->words.end(),
                                      [](const auto& w) { return w.has_value(); });
    if (all_done) {
      report(own_report("Done", 1.0, JobPhase::Done));
      return finalize_run(std::move(*record), backend_, options_, true);
    }
    // When decoding is skipped, joined_ stays empty, so parts_path cannot fall back to chunks if
    // long-file jobs turn out to be unavailable.
    if (!pending_parts_need_no_audio(*record)) {
      if (auto decoded = decode(); !decoded) return fail(std::move(decoded).error());
    }
    return parts_path(std::move(*record));
  }

  if (auto decoded = decode(); !decoded) return fail(std::move(decoded).error());
  // Audio exactly as long as the minimum still takes the chunk path, which stores no state.
  if (jobs_ == nullptr || !(total_ > jobs_->min_file_seconds())) return chunk_path();
  return parts_path(plan_chunk_spans(joined_->samples, joined_->segments, total_, *jobs_));
}

}  // namespace

// ---- public operations ---------------------------------------------------------------------

EngineResult<RunResult> run_pipeline(const std::vector<MediaItem>& items,
                                     TranscriptionBackend& backend, const CueOptions& options,
                                     const ProgressFn& progress,
                                     const CancelFlag& cancel, const RunOptions& run_options) {
  // A caller without a flag gets a private one that stays false, so the code in Run can read it
  // without a null test.
  CancelFlag flag = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
  Run run(items, backend, options, progress, std::move(flag), run_options);
  return run.run();
}

EngineResult<std::vector<std::vector<float>>> decode_inputs(const std::vector<MediaItem>& items,
                                                            const ProgressFn& progress,
                                                            const CancelFlag& cancel) {
  const std::atomic<bool> never(false);
  const std::atomic<bool>& flag = cancel ? *cancel : never;
  std::vector<std::vector<float>> decoded;
  decoded.reserve(items.size());
  const double n = static_cast<double>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (progress) {
      // Reading covers the range from 0.02 up to 0.1, where the parts and chunk paths begin. The
      // third of 4 inputs reports 0.02 + 0.08 * 2 / 4 = 0.06.
      progress(own_report("Reading audio", 0.02 + 0.08 * static_cast<double>(i) / n, JobPhase::Preparing));
    }
    const MediaItem& item = items[i];
    const SourceRange range{.source_out = item.source_out, .source_in = item.source_in};
    auto samples = decode_media(std::filesystem::path(item.path), range, flag);
    if (!samples) return fail(std::move(samples).error());
    decoded.push_back(std::move(samples).value());
    if (flag.load()) return fail(EngineError::cancelled());
  }
  return decoded;
}

JoinedAudio concat_inputs(std::vector<std::vector<float>> decoded, const std::vector<MediaItem>& items) {
  JoinedAudio joined;
  const auto timeline = [&](std::size_t i) { return i < items.size() ? items[i].timeline_start : 0.0; };
  // A single input is moved instead of copied, and its segment length is taken before the move
  // empties the vector.
  if (decoded.size() == 1) {
    joined.segments.push_back({0.0, static_cast<double>(decoded[0].size()) / kRate, timeline(0)});
    joined.samples = std::move(decoded[0]);
    return joined;
  }
  std::size_t size = 0;
  for (const auto& d : decoded) size += d.size() + kInputGapSamples;
  joined.samples.reserve(size);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // The gap goes in only when samples are already there, so leading empty inputs add no silence.
    // It must precede the segment record, whose start is the current sample count.
    if (!joined.samples.empty()) joined.samples.insert(joined.samples.end(), kInputGapSamples, 0.0f);
    joined.segments.push_back({static_cast<double>(joined.samples.size()) / kRate,
                               static_cast<double>(decoded[i].size()) / kRate, timeline(i)});
    joined.samples.insert(joined.samples.end(), decoded[i].begin(), decoded[i].end());
    std::vector<float>().swap(decoded[i]);  // keep the peak near one copy
  }
  return joined;
}

std::optional<std::string> run_key_text(const std::vector<MediaItem>& items, const std::string& variant) {
  // This text is what gets hashed, so a change to its wording, order or number format gives other
  // keys and stored runs are no longer found.
  std::string text = "orvek-captions run v1\n";
  if (!variant.empty()) text += "variant " + variant + "\n";
  for (const MediaItem& item : items) {
    struct stat st {};
    if (::stat(item.path.c_str(), &st) != 0) return std::nullopt;
    text += lossy_utf8(item.path);
    text += '\n';
    // Size and modification time stand in for the content: an edited or touched file gives a new
    // key without being read.
    append_uint(text, static_cast<std::uint64_t>(st.st_size));
    text += '\n';
    append_int(text, mtime_ns(st));
    text += '\n';
    // Shortest digits without an exponent or a fraction on whole numbers.
    append_ass_number(text, item.timeline_start);
    text += '\n';
    append_ass_number(text, item.source_in);
    text += '\n';
    if (item.source_out) {
      text += "Some(";
      append_debug_number(text, *item.source_out);
      text += ")\n";
    } else {
      text += "None\n";
    }
  }
  return text;
}

std::optional<std::string> run_key(const std::vector<MediaItem>& items, const std::string& variant) {
  auto text = run_key_text(items, variant);
  if (!text) return std::nullopt;
  // Keeps 32 hex digits, which is 128 bits of the hash. The order of the items matters, since the
  // text lists them in sequence.
  return sha256_hex(*text).substr(0, 32);
}

ActiveRunGuard::ActiveRunGuard(ActiveRunGuard&& other) noexcept
    : key_(std::move(other.key_)), held_(other.held_) {
  // Only one guard may hold a key; without this, the moved-from guard would release it when
  // destroyed.
  other.held_ = false;
}

ActiveRunGuard& ActiveRunGuard::operator=(ActiveRunGuard&& other) noexcept {
  if (this != &other) {
    // The key held so far is released before the other is taken over. The self-assignment test
    // matters here, as the guard would otherwise give up its own key.
    release_active_run(*this);
    key_ = std::move(other.key_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

ActiveRunGuard::~ActiveRunGuard() { release_active_run(*this); }

EngineResult<ActiveRunGuard> acquire_active_run(const std::string& key, const CancelFlag& cancel) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  while (std::find(r.keys.begin(), r.keys.end(), key) != r.keys.end()) {
    // Read only while the key is taken, so a free key is handed out even if the flag is set.
    // Setting the flag does not signal the condition variable; the timed wait makes sure it is
    // seen after at most about one step.
    if (cancel && cancel->load()) return fail(EngineError::cancelled());
    ++r.waiters;
    r.changed.wait_for(lock, kRegistryWaitStep);
    --r.waiters;
  }
  r.keys.push_back(key);
  return ActiveRunGuard(key);
}

void release_active_run(ActiveRunGuard& guard) {
  // Makes a second release harmless, such as an explicit one followed by the destructor.
  if (!guard.held_) return;
  guard.held_ = false;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.keys.erase(std::remove(r.keys.begin(), r.keys.end(), guard.key_), r.keys.end());
  }
  // All waiters are woken because they may want different keys; waking just one could pick a
  // thread whose key is still taken.
  r.changed.notify_all();
}

std::size_t active_run_waiters() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.waiters;
}

void prune_folder(const std::filesystem::path& dir, std::chrono::seconds max_age) {
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  // A missing or unreadable folder sets ec and ends the loop quietly, so pruning never fails a
  // run.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    // A time in the future is age 0: never pruned.
    const auto age = file_age(path, now, false);
    if (age && *age > max_age) ::unlink(path.c_str());  // folders are not files: unlink refuses them
  }
}

bool delete_temp_upload(const std::filesystem::path& upload, const std::filesystem::path& uploads_dir) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::canonical(uploads_dir, ec);
  if (ec) return false;
  const std::filesystem::path resolved = std::filesystem::canonical(upload, ec);
  // Both paths have their links resolved by now, so a link in the uploads folder that points
  // elsewhere is refused instead of followed.
  if (ec || !is_within(resolved, folder)) return false;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(resolved.c_str()) == 0;
}

void discard_run_state(const RunStateLocation& location, const std::filesystem::path& uploads_dir) {
  // Read without the usability checks: a record refused for a resume still
  // names uploads worth removing (inside the uploads folder only).
  if (auto text = read_file(run_state_path(location))) {
    if (auto record = json::read_text<RunRecord>(*text)) {
      for (const JobSave& job : record->jobs) {
        // Files of jobs not marked temp_upload are left alone. This has to happen before the state
        // file is removed, since only that file names the uploads.
        if (job.temp_upload && job.upload) delete_temp_upload(*job.upload, uploads_dir);
      }
    }
  }
  ::unlink(run_state_path(location).c_str());
}

}  // namespace orvek
