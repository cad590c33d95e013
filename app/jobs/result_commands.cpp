#include "app/jobs/result_commands.h"

#include <algorithm>
#include <mutex>
#include <sys/stat.h>
#include <utility>

#include "app/jobs/events.h"
#include "app/state/job_list.h"
#include "app/state/state.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "engine/engine_error.h"

namespace orvek {
namespace {

// The first `max_chars` scalar values of `text`.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) (void)next_scalar(text, i);
  return text.substr(0, i);
}

// A regular file (links followed), so the page can play it. A path the OS
// cannot take (an embedded NUL) counts as none.
bool is_regular_file(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Notes `done`'s facts (its tracks dropped) as those of the file with `stamp`.
void keep_saved_facts(WindowJobs& jobs, std::string_view id, const FileStamp& stamp, Done done) {
  done.cues = {};
  done.words = {};
  done.speakers = {};
  done.translations = {};
  std::lock_guard lock(jobs.saved_facts_lock);
  jobs.saved_facts = SavedFacts{std::string(id), stamp, std::move(done)};
}

// The kept facts of job `id`, while its file is still the one they came with.
std::optional<Done> kept_saved_facts(WindowJobs& jobs, std::string_view id, const std::filesystem::path& path) {
  const std::optional<FileStamp> now = file_stamp(path);
  std::lock_guard lock(jobs.saved_facts_lock);
  if (!now || !jobs.saved_facts || jobs.saved_facts->id != id || jobs.saved_facts->file != *now) {
    return std::nullopt;
  }
  return jobs.saved_facts->facts;
}

}  // namespace

std::string save_failed_message(std::string_view reason) {
  std::string text = "These captions could not be saved: ";
  text += reason;
  text += '.';
  return text;
}

std::optional<Done> read_saved_result(const WindowJobs& jobs, std::string_view id, FileStamp* stamp) {
  // An id from the page becomes a file name only when it is a job id.
  const auto path = result_path(jobs.results_dir, id);
  if (!path) return std::nullopt;
  auto bytes = read_file(*path, stamp);
  if (!bytes) return std::nullopt;
  auto done = deserialize_done(*bytes);
  if (!done) return std::nullopt;
  return std::move(done).value();
}

Result<std::string, std::string> open_job(JobsHost& host, WindowJobs& jobs, std::string_view id) {
  FileStamp stamp;
  std::optional<Done> done = read_saved_result(jobs, id, &stamp);
  if (!done) return fail(std::string(kOpenJobGoneMessage));
  mark_job_opened(host, jobs, id);
  if (is_regular_file(done->path)) {
    auto allowed = host.allow_asset(done->path);
    if (!allowed) return fail(allowed.error());
  }
  auto text = serialize_done(*done);
  // The page saves what it opened next: its save need not read the file again.
  if (text) keep_saved_facts(jobs, id, stamp, std::move(*done));
  return text;
}

void mark_job_opened(JobsHost& host, WindowJobs& jobs, std::string_view id) {
  std::optional<Entry> opened;
  {
    std::lock_guard lock(jobs.job_list_lock);
    auto it = std::find_if(jobs.job_list.begin(), jobs.job_list.end(),
                           [&](const Entry& e) { return e.id == id; });
    if (it == jobs.job_list.end()) return;
    it->opened = true;
    opened = *it;
    (void)save_window_jobs(jobs.window_jobs_path, jobs.job_list);
  }
  emit_job_update(host, opened);
}

std::vector<Speaker> stored_speakers(const std::vector<Speaker>& given) {
  std::vector<Speaker> kept;
  kept.reserve(given.size());
  for (const Speaker& s : given) {
    const std::string_view name = first_chars(trim_white_space(s.name), kSpeakerNameMaxChars);
    if (name.empty()) continue;
    kept.push_back(Speaker{s.id, std::string(name)});
  }
  return kept;
}

Status<std::string> save_job_edits(WindowJobs& jobs, std::string_view id, JobEdits edits) {
  const auto path = result_path(jobs.results_dir, id);
  if (!path) return fail(std::string(kSaveJobGoneMessage));
  // Stored translations that the save does not replace come only from the file.
  std::optional<Done> done = edits.translations ? kept_saved_facts(jobs, id, *path) : std::nullopt;
  FileStamp stamp;
  if (!done) done = read_saved_result(jobs, id, &stamp);
  if (!done) return fail(std::string(kSaveJobGoneMessage));
  done->cues = std::move(edits.cues);
  done->words = std::move(edits.words);
  if (edits.translations) done->translations = std::move(*edits.translations);
  done->speakers = stored_speakers(edits.speakers);

  auto text = serialize_done(*done);
  if (!text) return fail(std::move(text).error());
  // The page keeps the user editing only while saves succeed, so a failed
  // write is reported; the atomic write leaves the previous file whole.
  int code = 0;
  auto written = write_file_atomic(*path, *text, &code, &stamp);
  if (!written) return fail(save_failed_message(code != 0 ? os_error_text(code) : written.error()));
  keep_saved_facts(jobs, id, stamp, std::move(*done));
  return Ok{};
}

Result<std::vector<Cue>, std::string> regroup(AppState& st, const std::vector<Word>& words,
                                              const std::string& length) {
  return st.current_settings.with_lock([&](Settings& s) -> Result<std::vector<Cue>, std::string> {
    if (length != "short" && length != "standard" && length != "long" && length != "custom") {
      return fail("unknown caption length " + length);
    }
    s.caption_length = length;
    auto saved = save_settings_file(st.data_dir, s);
    if (!saved.ok()) return fail(saved.error());
    auto cues = build_cues(words, cue_options_for_length(length, s.captions, s.raw_timing));
    if (!cues.ok()) return fail(cues.error().display());
    return std::move(cues).value();
  });
}

}  // namespace orvek
