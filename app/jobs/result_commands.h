#pragma once
// The window's commands on a finished job's saved result: open_job,
// mark_job_opened and save_job_edits. All three run on the main thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobs/host.h"
#include "app/state/job_results.h"
#include "base/fs.h"
#include "base/result.h"
#include "engine/cues.h"

namespace orvek {

struct AppState;
struct WindowJobs;

inline constexpr std::string_view kOpenJobGoneMessage =
    "These captions are no longer saved. Transcribe the file again.";
inline constexpr std::string_view kSaveJobGoneMessage = "These captions are no longer saved.";

// Speaker names are kept to this many characters (scalar values).
inline constexpr std::size_t kSpeakerNameMaxChars = 60;

// "These captions could not be saved: {reason}."
std::string save_failed_message(std::string_view reason);

// The saved result of job `id`, or nothing when the id is not a job id or
// the file is missing, unreadable or not a `Done`. `stamp`, when given,
// receives the stamp of the file read.
std::optional<Done> read_saved_result(const WindowJobs& jobs, std::string_view id, FileStamp* stamp = nullptr);

// The compact `Done` of job `id`. Marks the job opened (with its event), then
// allows the media file in the asset scope when it is a regular file; the
// scope's refusal is the error. Without a readable result, kOpenJobGoneMessage
// and nothing is touched.
Result<std::string, std::string> open_job(JobsHost& host, WindowJobs& jobs, std::string_view id);

// Sets `opened` on the first entry with that id, saves window-jobs.json under
// the job-list lock (a failed save is ignored) and sends "job-update" with the
// entry once the lock is released. An id in no entry changes nothing.
void mark_job_opened(JobsHost& host, WindowJobs& jobs, std::string_view id);

// The speakers as stored: names trimmed of Unicode white space and cut to
// kSpeakerNameMaxChars, empty ones dropped, order and repeated ids kept.
std::vector<Speaker> stored_speakers(const std::vector<Speaker>& given);

struct JobEdits {
  std::vector<Cue> cues;
  std::vector<Word> words;
  std::vector<Speaker> speakers;
  std::optional<Translations> translations;  // none: the stored ones stay
};

// Replaces the result's cues, words and speakers (and its translations when
// given) and rewrites results/<id>.json in one step; the other fields stay as
// stored and keys that are not `Done` fields go. Without a readable result,
// kSaveJobGoneMessage and nothing is written. A record the serializer refuses
// gives its text; a failed write gives save_failed_message with the OS error
// and leaves the previous file whole.
Status<std::string> save_job_edits(WindowJobs& jobs, std::string_view id, JobEdits edits);

// Stores `length` as the caption length, writes settings.json and builds the
// cues, all under the settings lock. An unknown length changes nothing; a
// failed write keeps the new length in memory and builds nothing.
Result<std::vector<Cue>, std::string> regroup(AppState& st, const std::vector<Word>& words,
                                              const std::string& length);

}  // namespace orvek
