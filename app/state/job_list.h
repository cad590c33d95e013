#pragma once
// The window's job list: the `Entry` record and its two JSON forms,
// window-jobs.json, the start-up keep rules, the 30-entry cap, and the atomic
// write that every JSON file of the window's jobs goes through.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/result.h"
#include "engine/run_interfaces.h"

namespace orvek {

enum class EntryState : std::uint8_t { Running, Done, Failed };

// One job of the window's list; also the "job-update" payload.
struct Entry {
  std::string id;
  std::string path;
  std::string name;
  std::uint64_t created = 0;  // Unix seconds
  EntryState state = EntryState::Running;
  double progress = 0.0;
  std::string message;
  JobPhase phase = JobPhase::Preparing;
  bool resumable = false;
  bool started = false;
  std::optional<double> eta_seconds;
  std::optional<std::string> error;
  double audio_seconds = 0.0;
  bool opened = false;

  bool operator==(const Entry&) const = default;
};

inline constexpr std::size_t kJobListCap = 30;
inline constexpr std::uint64_t kJobRetentionSeconds = 604800;  // 7 days

// "job_" and 1 to 32 lower-case hexadecimal digits: every id `transcribe`
// makes. Ids read from files are joined into paths only when they pass.
bool is_job_id(std::string_view id);

// Compact, all 14 keys; an absent eta_seconds or error and a non-finite
// number are written as null.
std::string serialize_entry(const Entry& entry);

// window-jobs.json: the list as a two-space indented array, "[]" when empty.
std::string job_list_json(const std::vector<Entry>& entries);

struct JobListText {
  std::vector<Entry> entries;  // the elements that read, in file order
  // Some element did not read, or the text is not a JSON array at all.
  bool damaged = false;
};

// Reads the text of window-jobs.json element by element, so one damaged entry
// costs only itself.
JobListText read_job_list(std::string_view text);

// Where a damaged window-jobs.json is copied before anything can save over it:
// window-jobs.bad.json beside it, the first of keep_bad_copy's names (later
// damaged starts take the numbered ones).
std::filesystem::path bad_copy_path(const std::filesystem::path& window_jobs_path);

std::uint64_t unix_seconds_now();

// `now` minus the retention, 0 when that would go below 1970.
std::uint64_t retention_cutoff(std::uint64_t now);

// Reads window-jobs.json and keeps the entries that `keep_job_entry` keeps,
// in their order; never fails (no file or no readable entry: empty). A file
// with entries that do not read is first copied, bytes as read, by
// keep_bad_copy(), never over an earlier copy. The list file itself is not
// rewritten. A file that is there but cannot be read (anything but ENOENT or
// ENOTDIR) is renamed to next_bad_copy_path() with one line on standard
// error; when even that fails, save_window_jobs refuses that path for the
// rest of the run (said once).
std::vector<Entry> load_window_jobs(const std::filesystem::path& window_jobs_path,
                                    const std::filesystem::path& results_dir, std::uint64_t now);
std::vector<Entry> load_window_jobs(const std::filesystem::path& window_jobs_path,
                                    const std::filesystem::path& results_dir);

// The keep rule for one loaded entry: created at or after `cutoff`, and for a
// done entry a regular file at its result path. Dropping deletes the result
// file. A result that cannot be looked at (any stat error but a missing file)
// keeps the entry and deletes nothing; an id that is not a job id touches no
// file, and a done entry with one counts as having no result.
bool keep_job_entry(std::uint64_t cutoff, const std::filesystem::path& results_dir,
                    const Entry& entry);

// Deletes results_dir/<id>.json, errors ignored; nothing for an id that is not
// a job id.
void remove_result_file(const std::filesystem::path& results_dir, std::string_view id);

// A copy of the whole list taken under its lock.
std::vector<Entry> snapshot_jobs(const std::vector<Entry>& job_list, std::mutex& job_list_lock);

// The cap: while the list is longer than kJobListCap, drops the oldest entry
// that is not running, with its result file. Running entries never go, so the
// list may stay longer. The caller holds the job-list lock.
void trim_job_list(std::vector<Entry>& job_list, const std::filesystem::path& results_dir);

inline constexpr std::string_view kListNotSavedText =
    "the job list file could not be read, so it is not replaced during this run";

// Writes window-jobs.json through write_file_atomic, unless loading found it
// unreadable and could not move it aside (then kListNotSavedText). The caller holds the
// job-list lock, so writes are serialised and each holds a consistent list.
Status<std::string> save_window_jobs(const std::filesystem::path& window_jobs_path,
                                     const std::vector<Entry>& entries,
                                     int* os_error = nullptr);

// The write of every JSON file of the window's jobs: creates the parent folder
// (a failure there is left to the write to report), then replaces `path` in
// one step through the temp name of temp_file_name() (window-jobs.tmp,
// results/<id>.tmp), which is removed on failure. `os_error`, when given,
// receives the errno of the failed step. Writes nothing once the data folder
// is lost (data_folder_lost()). `written`, when given, receives the stamp of
// the new file.
Status<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                      int* os_error = nullptr, FileStamp* written = nullptr);

}  // namespace orvek

template <>
struct orvek::json::EnumTraits<orvek::EntryState> {
  static constexpr std::string_view name = "EntryState";
  static constexpr std::array<std::string_view, 3> names = {"running", "done", "failed"};
};

template <>
struct orvek::json::RecordTraits<orvek::Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr std::size_t array_min = 14;
  static constexpr auto fields = std::make_tuple(
      field("id", &Entry::id, kRequired), field("path", &Entry::path, kRequired),
      field("name", &Entry::name, kRequired), field("created", &Entry::created, kRequired),
      field("state", &Entry::state, kRequired), field("progress", &Entry::progress, kRequired),
      field("message", &Entry::message, kRequired), field("phase", &Entry::phase, kRequired),
      field("resumable", &Entry::resumable, kRequired),
      field("started", &Entry::started, kRequired), field("eta_seconds", &Entry::eta_seconds),
      field("error", &Entry::error), field("audio_seconds", &Entry::audio_seconds, kRequired),
      field("opened", &Entry::opened, kRequired));
};
