/*
 * Runs one transcription job from thread start to its final state. job_thread_main calls
 * run_transcription_job, where run_job reads the settings, picks a backend and drives the
 * pipeline, and finish turns the outcome into a done, failed or cancelled ending. The endings
 * change the job list and send the events. Entries are looked up by id under the job-list lock
 * each time, since a job can be removed while it runs. The clocks and the thread start go through
 * replaceable functions shared by the whole process.
 */
#include "app/jobs/worker.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/analytics/analytics.h"
#include "app/jobs/backend.h"
#include "app/jobs/events.h"
#include "app/jobs/progress.h"
#include "app/jobs/worker_test_hooks.h"
#include "app/state/job_list.h"
#include "app/state/job_results.h"
#include "app/window/event_names.h"
#include "base/json.h"
#include "base/thread.h"
#include "base/unicode_case.h"
#include "base/utf8.h"
#include "engine/engine_error.h"
#include "engine/pipeline.h"

namespace orvek {

namespace {

constexpr std::string_view kFailedPrefix = "transcription failed: ";

// Replacements for the two clocks and the thread start, guarded by one lock. An empty function
// means that the real one is used.
struct Seams {
  std::mutex lock;
  SteadyClockFn steady;
  SystemClockFn system;
  JobThreadStarter starter;
};

// Built on first use, so it is ready for any caller whatever the order in which static objects are
// set up.
Seams& seams() {
  static Seams s;
  return s;
}

template <class T>
T copy_seam(T Seams::*member) {
  // The function is copied out under the lock and called by the caller without it. A replacement
  // that itself read a clock would otherwise deadlock on this non-recursive mutex.
  Seams& s = seams();
  std::lock_guard lock(s.lock);
  return s.*member;
}

json::Member member(std::string key, json::Value value) { return json::Member{std::move(key), std::move(value)}; }

std::string mode_name(TranscriptionMode mode) { return mode == TranscriptionMode::Local ? "local" : "cloud"; }

// Whole milliseconds since `t0`, never negative.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(job_steady_now() - t0).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool long_enough(std::chrono::steady_clock::time_point t0) {
  // Cut to whole seconds before the comparison, so a run of 29.9 s counts as 29.
  return std::chrono::duration_cast<std::chrono::seconds>(job_steady_now() - t0) >= kJobNotifyAfter;
}

// The whole number nearest `x` (halves away from zero) as a JSON number; null
// when not finite.
json::Value rounded_number(double x) {
  if (!std::isfinite(x)) return json::Value::null();
  const double r = std::round(x);
  // The bounds here and below are 2^64 and -2^63, which doubles hold exactly. They are tested
  // before the casts because converting an out-of-range double to an integer is undefined. 12.5
  // becomes 13, -2.5 becomes -3, and -0.4 rounds to negative zero, which passes this test and
  // becomes 0.
  if (r >= 0.0 && r < 18446744073709551616.0) return json::Value::unsigned_integer(static_cast<std::uint64_t>(r));
  if (r < 0.0 && r >= -9223372036854775808.0) return json::Value::integer(static_cast<std::int64_t>(r));
  return json::Value::floating(r);
}

// Changes the job's entry under the job-list lock, saves the list when asked,
// and returns a copy of the entry (none when it is gone).
template <class F>
std::optional<Entry> change_entry(WindowJobs& jobs, const std::string& id, bool save, F&& change) {
  // The lock is held while `change` runs, so the callback must not take it again. Callers send
  // their events from the returned copy, after the lock is released.
  std::lock_guard lock(jobs.job_list_lock);
  std::optional<Entry> copy;
  for (Entry& e : jobs.job_list) {
    if (e.id != id) continue;
    change(e);
    copy = e;
    break;
  }
  // The save does not depend on a match: the list is written even when the entry is gone.
  if (save) (void)save_window_jobs(jobs.window_jobs_path, jobs.job_list);
  return copy;
}

// What the endings need to know about the run. t0 is set before run_job is entered; the other two
// are filled in by run_job, so an early throw leaves them empty.
struct RunFacts {
  std::chrono::steady_clock::time_point t0;
  std::string mode;
  std::string backend;
};

// Ends the job as failed: the entry is changed and saved first, then the events go out. If the
// entry is gone, the error event is still sent.
void end_failed(const JobWorker& w, const RunFacts& facts, const FailureKind& kind, const std::string& message,
                bool watched) {
  AppState& st = *w.state;
  if (st.analytics_state) {
    track_operation_failed(*st.analytics_state, "transcription", "run", kind.error_kind, kind.expected);
  }
  const std::optional<Entry> copy = change_entry(st.window_jobs, w.id, true, [&](Entry& e) {
    e.state = EntryState::Failed;
    e.error = message;
    e.message = "Failed";
    e.resumable = false;
    e.eta_seconds.reset();
  });
  emit_job_update(*w.app, copy);
  emit_job_error(*w.app, JobErrorPayload{w.id, message, false});
  // The notification takes the job's name from the copy, so it needs an entry that still exists.
  // Quick failures and jobs the user is looking at stay quiet.
  if (copy && !watched && long_enough(facts.t0)) {
    notify_desktop(*w.app, st, "Transcription stopped", copy->name + ": " + message);
  }
}

// A cancelled job loses its entry, so no job update is sent. The error event reports the ending
// instead, with its last field true here and false for failures.
void end_cancelled(const JobWorker& w, const RunFacts& facts) {
  AppState& st = *w.state;
  if (st.analytics_state) {
    capture_event(*st.analytics_state, analytics_event::kTranscriptionCancelled,
                  json::Value::object({member("source", json::Value::string("window")),
                                       member("duration_ms", json::Value::unsigned_integer(elapsed_ms(facts.t0)))}));
  }
  {
    WindowJobs& jobs = st.window_jobs;
    std::lock_guard lock(jobs.job_list_lock);
    std::erase_if(jobs.job_list, [&](const Entry& e) { return e.id == w.id; });
    (void)save_window_jobs(jobs.window_jobs_path, jobs.job_list);
  }
  emit_job_error(*w.app, JobErrorPayload{w.id, std::string(kJobCancelledMessage), true});
}

// A removal sets the flag before it deletes the result file under the list
// lock: checked under that lock after the write, no file outlives its job.
bool cancelled_during_write(const JobWorker& w) {
  WindowJobs& jobs = w.state->window_jobs;
  std::lock_guard lock(jobs.job_list_lock);
  if (!w.cancel || !w.cancel->load()) return false;
  remove_result_file(jobs.results_dir, w.id);
  return true;
}

// "transcription_completed" with the run's figures.
void track_completed(const JobWorker& w, const RunFacts& facts, const RunResult& result) {
  AppState& st = *w.state;
  if (!st.analytics_state) return;
  // The set counts each speaker once: cues labelled 0, 1 and 0 plus one without a label give a
  // count of 2.
  std::set<std::uint32_t> speakers;
  for (const Cue& c : result.cues) {
    if (c.speaker) speakers.insert(*c.speaker);
  }
  capture_event(*st.analytics_state, analytics_event::kTranscriptionCompleted,
                json::Value::object({
                    member("source", json::Value::string("window")),
                    member("mode", json::Value::string(facts.mode)),
                    member("backend", json::Value::string(facts.backend)),
                    member("audio_sec", rounded_number(result.audio_seconds)),
                    member("duration_ms", json::Value::unsigned_integer(elapsed_ms(facts.t0))),
                    member("cue_count", json::Value::unsigned_integer(result.cues.size())),
                    member("word_count", json::Value::unsigned_integer(result.words.size())),
                    member("speaker_count", json::Value::unsigned_integer(speakers.size())),
                    member("reused", json::Value::boolean(result.reused)),
                    member("approximate_timing", json::Value::boolean(result.approximate)),
                }));
}

// The result file of job `id`: its compact text, or why it could not be kept.
Result<std::string, std::string> save_result(const WindowJobs& jobs, const Done& done) {
  auto text = serialize_done(done);
  if (!text.ok()) return fail(text.error());
  const auto path = result_path(jobs.results_dir, done.id);
  if (!path) return fail("no result file for the id " + done.id);
  auto written = write_file_atomic(*path, *text);
  if (!written.ok()) return fail(written.error());
  // Handed back so that the done event carries the same text that was written to the file, without
  // serializing twice.
  return std::move(text).value();
}

void end_done(const JobWorker& w, const RunFacts& facts, RunResult result, bool watched) {
  AppState& st = *w.state;
  // Must come before the moves below, which take the cues and words that it counts out of
  // `result`.
  track_completed(w, facts, result);
  // A NaN or infinite length becomes 0, so the result file, the entry and the notification share
  // one finite number.
  const double audio_seconds = std::isfinite(result.audio_seconds) ? result.audio_seconds : 0.0;
  Done done;
  done.id = w.id;
  done.path = w.path;
  done.cues = std::move(result.cues);
  done.words = std::move(result.words);
  done.audio_seconds = audio_seconds;
  done.approximate_timing = result.approximate;
  done.backend = std::move(result.backend);
  done.reused = result.reused;

  // Captions that cannot be kept must not be shown as done: the user's edits
  // would have nowhere to go and the job would be gone after a restart.
  auto text = save_result(st.window_jobs, done);
  if (!text.ok()) {
    const std::string message = "The captions could not be saved: " + text.error() + ".";
    // There is no engine error to take the failure kind from, so it is derived from the message
    // text.
    const ClassifiedError c = classify_error_kind(message);
    end_failed(w, facts, FailureKind{error_kind_name(c.kind), c.expected}, message, watched);
    return;
  }
  if (cancelled_during_write(w)) {
    end_cancelled(w, facts);
    return;
  }

  // The entry turns done only after the result file has been written, so a saved list does not
  // announce captions that were never stored.
  const std::optional<Entry> copy = change_entry(st.window_jobs, w.id, true, [&](Entry& e) {
    e.state = EntryState::Done;
    e.phase = JobPhase::Done;
    e.progress = 1.0;
    e.message = "Ready";
    e.resumable = false;
    e.eta_seconds.reset();
    e.audio_seconds = audio_seconds;
  });
  emit_job_update(*w.app, copy);
  (void)w.app->emit(events::kJobDone, *text);
  // Besides the conditions used for failures, a reused result brings no notification, however long
  // the run took.
  if (copy && !watched && !done.reused && long_enough(facts.t0)) {
    notify_desktop(*w.app, st, "Captions ready", copy->name + " \u00B7 " + audio_length_text(audio_seconds) + " of audio");
  }
}

bool is_watched(const JobWorker& w) {
  WindowJobs& jobs = w.state->window_jobs;
  bool viewed = false;
  {
    std::lock_guard lock(jobs.viewing_lock);
    // With no job on show, `viewing` is empty and compares unequal to every id.
    viewed = jobs.viewing == w.id;
  }
  // The window is asked only about the job on show, and after the viewing lock is released, so a
  // slow focus query does not hold up set_viewing.
  if (!viewed) return false;
  try {
    return w.app->has_main_window() && w.app->has_focus();
  } catch (...) {
    return false;  // a failed focus query counts as not focused
  }
}

void forget_running(WindowJobs& jobs, const std::string& id) {
  std::lock_guard lock(jobs.running_jobs_lock);
  // Goes by id, so all flags registered under it are dropped; a failed start in spawn_job_worker
  // takes back only its own flag.
  std::erase_if(jobs.running_jobs, [&](const RunningJob& r) { return r.id == id; });
}

// Every outcome ends here: the entry, the result file, the events and the taskbar.
void finish(const JobWorker& w, const RunFacts& facts, EngineResult<RunResult> outcome) {
  AppState& st = *w.state;
  forget_running(st.window_jobs, w.id);
  // Sampled before the result is saved, so the notification depends on what the user was looking
  // at when the run ended.
  const bool watched = is_watched(w);
  // A cancel or removal while the run's last request was out ends as a
  // cancel whatever the run answered: the short path cannot stop its request.
  if (w.cancel && w.cancel->load()) {
    end_cancelled(w, facts);
  } else if (outcome.ok()) {
    end_done(w, facts, std::move(outcome).value(), watched);
  } else if (outcome.error().is_cancelled()) {
    end_cancelled(w, facts);
  } else {
    const EngineError& e = outcome.error();
    end_failed(w, facts, engine_error_kind(e), display_error_text(e.display()), watched);
  }
  // Comes last, so that the taskbar update sees the job list as the ending left it.
  update_taskbar_progress(st.window_jobs, *w.app);
}

EngineResult<RunResult> run_job(const JobWorker& w, RunFacts& facts) {
  AppState& st = *w.state;
  if (st.analytics_state) mark_feature_used(*st.analytics_state, analytics_feature::kCaptions);
  const Settings settings = st.current_settings.copy();
  facts.mode = mode_name(settings.mode);
  facts.backend = settings.cloud_backend;
  if (st.analytics_state) {
    capture_event(*st.analytics_state, analytics_event::kTranscriptionStarted,
                  json::Value::object({member("source", json::Value::string("window")),
                                       member("mode", json::Value::string(facts.mode)),
                                       member("backend", json::Value::string(facts.backend)),
                                       member("speaker_labels", json::Value::boolean(settings.speaker_labels)),
                                       member("fresh", json::Value::boolean(w.fresh)),
                                       member("format", json::Value::string(format_property(w.path)))}));
  }
  // Not saved, because this message is short-lived and the endings write the list anyway.
  // change_entry has returned before the event is sent, so the list lock is not held during the
  // emit.
  emit_job_update(*w.app, change_entry(st.window_jobs, w.id, false, [](Entry& e) { e.message = "Getting ready"; }));

  auto backend = choose_backend(st);
  // Wrapped as an engine error, so finish handles a backend that could not be chosen like any
  // other failed run.
  if (!backend.ok()) return fail(EngineError::transcription_failed(std::move(backend).error()));
  const CueOptions options = st.current_settings.with_lock(
      [](Settings& s) { return cue_options_for_length(s.caption_length, s.captions, s.raw_timing); });
  // Must outlive the pipeline call, whose callback holds a reference to it.
  JobProgress progress(w.id, w.state, w.app, &job_steady_now);
  RunOptions run_options;
  run_options.work_dir = cloud_jobs_dir(st);
  run_options.fresh = w.fresh;
  // w.cancel is the flag that spawn_job_worker registered, so a cancel from the window reaches the
  // pipeline through it.
  return run_pipeline({MediaItem{w.path, 0.0, 0.0, std::nullopt}}, **backend, options,
                      [&progress](const Progress& p) { progress.on_job_progress(p); }, w.cancel, run_options);
}

// Rethrows the stored exception to learn its type: a std::exception gives its own text, anything
// else the fixed one.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "an unknown error";
}

}  // namespace

void run_transcription_job(const JobWorker& worker) {
  RunFacts facts;
  facts.t0 = job_steady_now();
  // Only a starting value; both the try and the catch assign the real outcome.
  EngineResult<RunResult> outcome = fail(EngineError::message(""));
  try {
    outcome = run_job(worker, facts);
  } catch (...) {
    // An exception becomes an ordinary failed outcome, so finish is called once on either path.
    outcome = fail(EngineError::message(exception_text(std::current_exception())));
  }
  finish(worker, facts, std::move(outcome));
}

// Takes the worker by value, so the detached thread owns the id, the path and its shares of the
// host and state for the whole run.
void job_thread_main(JobWorker worker) {
  try {
    run_transcription_job(worker);
  } catch (...) {
    // A throw while ending the job: still leave no entry running.
    const std::string text = display_error_text(exception_text(std::current_exception()));
    try {
      // finish may already have done this before it threw; erasing an id that is not there changes
      // nothing.
      forget_running(worker.state->window_jobs, worker.id);
      bool ended = false;
      const std::optional<Entry> copy = change_entry(worker.state->window_jobs, worker.id, true, [&](Entry& e) {
        // An entry already marked done or failed keeps that ending. Only one still running is
        // failed here, and only then are the events below sent.
        if (e.state != EntryState::Running) return;
        ended = true;
        e.state = EntryState::Failed;
        e.error = text;
        e.message = "Failed";
        e.resumable = false;
        e.eta_seconds.reset();
      });
      if (ended) {
        emit_job_update(*worker.app, copy);
        emit_job_error(*worker.app, JobErrorPayload{worker.id, text, false});
      }
    } catch (...) {
    }
  }
}

// Makes an error text fit to show: "transcription failed: no audio found" becomes "No audio
// found." An empty text, or the bare prefix, stays empty and gets no lone full stop.
std::string display_error_text(std::string_view text) {
  std::string_view rest = text;
  if (rest.size() >= kFailedPrefix.size() && rest.substr(0, kFailedPrefix.size()) == kFailedPrefix) {
    rest.remove_prefix(kFailedPrefix.size());
  }
  if (rest.empty()) return {};
  std::size_t first = 0;
  (void)next_scalar(rest, first);
  // `first` now stands after one whole character, which may be several bytes long in UTF-8, so
  // upper-casing does not cut a letter in two.
  std::string out = to_upper(rest.substr(0, first));
  out += rest.substr(first);
  if (rest.back() != '.') out += '.';
  return out;
}

std::string file_name_of(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  std::string name = p.filename().string();
  // The last part of "a/.." is "..", which names no file. A path ending in a slash also gives an
  // empty name.
  if (name == "..") return {};
  return name;
}

// "Talk.MP3" gives "mp3". "notes" and ".hidden" give an empty text, since a dot in first place
// starts no extension. "a.backup" gives "other", because six bytes are over the limit.
std::string format_property(std::string_view path) {
  const std::string name = file_name_of(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = unicode_lower(std::string_view(name).substr(dot + 1));
  if (ext.size() > 5) return "other";
  for (char c : ext) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return "other";
  }
  return ext;
}

std::string audio_length_text(double seconds) {
  double s = std::round(seconds);
  // The negated test catches NaN, which a plain s <= 0.0 would let through to the cast.
  if (!(s > 0.0)) s = 0.0;  // negative and NaN
  // 1.8e19 lies a little below 2^64, so the cast sees only values that fit; larger ones and
  // infinity become the maximum.
  const std::uint64_t total = s >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(s);
  auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  // Below an hour the minutes are not padded: 65 gives "1:05". From an hour on they are: 3725
  // gives "1:02:05".
  if (total < 3600) return std::to_string(total / 60) + ":" + two(total % 60);
  return std::to_string(total / 3600) + ":" + two(total / 60 % 60) + ":" + two(total % 60);
}

std::chrono::steady_clock::time_point job_steady_now() {
  const SteadyClockFn clock = copy_seam(&Seams::steady);
  return clock ? clock() : std::chrono::steady_clock::now();
}

// Wall-clock time, used for job ids and creation times. Durations use job_steady_now, which a
// change of the system time does not move.
std::chrono::system_clock::time_point job_system_now() {
  const SystemClockFn clock = copy_seam(&Seams::system);
  return clock ? clock() : std::chrono::system_clock::now();
}

Status<std::string> start_job_thread(JobWorker worker) {
  const JobThreadStarter starter = copy_seam(&Seams::starter);
  // A replacement takes over the whole start, including whether job_thread_main runs at all.
  if (starter) return starter(std::move(worker));
  // Mutable, so that the captured worker can be moved on into job_thread_main. The thread is
  // detached and is not joined; its end shows only in the job list and the events.
  auto started = start_thread([w = std::move(worker)]() mutable { job_thread_main(std::move(w)); },
                              ThreadOptions{.stack_size = kDefaultStackSize, .name = {}, .detached = true});
  if (!started.ok()) return fail(std::move(started).error());
  return Ok{};
}

// An empty function brings the real clock back. A call that has already copied the earlier one
// still finishes with it.
void set_job_steady_clock(SteadyClockFn clock) {
  std::lock_guard lock(seams().lock);
  seams().steady = std::move(clock);
}

void set_job_system_clock(SystemClockFn clock) {
  std::lock_guard lock(seams().lock);
  seams().system = std::move(clock);
}

// Applies to starts made after it returns; jobs already running are not affected.
void set_job_thread_starter(JobThreadStarter starter) {
  std::lock_guard lock(seams().lock);
  seams().starter = std::move(starter);
}

}  // namespace orvek
