#include "app/state/job_list.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "app/state/data_folder.h"
#include "app/state/job_results.h"
#include "base/fs.h"
#include "base/json.h"

namespace orvek {
namespace {

enum class ResultFile { Present, Absent, Unknown };

// Only a missing file, or something other than a regular file, is absence;
// any other error says nothing about the result.
ResultFile look_for_result(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISREG(st.st_mode) ? ResultFile::Present : ResultFile::Absent;
  }
  if (errno == ENOENT || errno == ENOTDIR) return ResultFile::Absent;
  return ResultFile::Unknown;
}

// Lists that could not be read nor moved aside: never saved over in this run.
std::mutex g_unsaved_lock;
std::set<std::filesystem::path> g_unsaved;

bool saves_refused(const std::filesystem::path& path) {
  std::lock_guard lock(g_unsaved_lock);
  return g_unsaved.count(path) != 0;
}

// A list that exists but cannot be read would be replaced by the next save
// with an empty one: it goes aside first (a rename needs no read permission).
void set_aside_unreadable(const std::filesystem::path& path, const std::string& why) {
  const std::filesystem::path bad = next_bad_copy_path(path);
  if (::rename(path.c_str(), bad.c_str()) == 0) {
    std::cerr << "window jobs: " << path.string() << " could not be read (" << why << "); moved to "
              << bad.string() << "\n";
    return;
  }
  const std::string moved = os_error_text(errno);
  {
    std::lock_guard lock(g_unsaved_lock);
    g_unsaved.insert(path);
  }
  std::cerr << "window jobs: " << path.string() << " could not be read (" << why << ") nor moved aside ("
            << moved << "); the job list is not saved during this run\n";
}

}  // namespace

bool is_job_id(std::string_view id) {
  constexpr std::string_view prefix = "job_";
  if (id.size() <= prefix.size() || id.size() > prefix.size() + 32 || id.substr(0, 4) != prefix) {
    return false;
  }
  return std::all_of(id.begin() + 4, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string serialize_entry(const Entry& entry) { return json::to_compact(entry); }

std::string job_list_json(const std::vector<Entry>& entries) { return json::to_pretty(entries); }

JobListText read_job_list(std::string_view text) {
  JobListText out;
  auto parsed = json::parse(text);
  if (!parsed || parsed->kind() != json::Kind::Array) {
    out.damaged = true;
    return out;
  }
  out.entries.reserve(parsed->items().size());
  for (const json::Value& item : parsed->items()) {
    auto entry = json::read<Entry>(item);
    if (entry) out.entries.push_back(std::move(*entry));
    else out.damaged = true;
  }
  return out;
}

std::filesystem::path bad_copy_path(const std::filesystem::path& window_jobs_path) {
  return bad_copy_paths(window_jobs_path).front();
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::uint64_t retention_cutoff(std::uint64_t now) {
  return now > kJobRetentionSeconds ? now - kJobRetentionSeconds : 0;
}

std::vector<Entry> load_window_jobs(const std::filesystem::path& window_jobs_path,
                                    const std::filesystem::path& results_dir, std::uint64_t now) {
  auto bytes = read_file(window_jobs_path);
  if (!bytes) {
    // Nothing there (no file, or a parent that is no folder) is no list.
    const bool absent = bytes.error() == os_error_text(ENOENT) || bytes.error() == os_error_text(ENOTDIR);
    if (!absent) set_aside_unreadable(window_jobs_path, bytes.error());
    return {};
  }
  JobListText read = read_job_list(*bytes);
  // The next save replaces the file with what did read; keep the rest where
  // it can be looked at. A copy that cannot be written changes nothing.
  if (read.damaged && !bytes->empty()) (void)keep_bad_copy(window_jobs_path, *bytes);

  const std::uint64_t cutoff = retention_cutoff(now);
  std::vector<Entry> kept;
  kept.reserve(read.entries.size());
  for (Entry& entry : read.entries) {
    if (keep_job_entry(cutoff, results_dir, entry)) kept.push_back(std::move(entry));
  }
  return kept;
}

std::vector<Entry> load_window_jobs(const std::filesystem::path& window_jobs_path,
                                    const std::filesystem::path& results_dir) {
  return load_window_jobs(window_jobs_path, results_dir, unix_seconds_now());
}

bool keep_job_entry(std::uint64_t cutoff, const std::filesystem::path& results_dir,
                    const Entry& entry) {
  if (entry.created >= cutoff) {
    if (entry.state != EntryState::Done) return true;
    const auto path = result_path(results_dir, entry.id);
    if (!path) return false;
    const ResultFile found = look_for_result(*path);
    if (found != ResultFile::Absent) return true;
  }
  remove_result_file(results_dir, entry.id);
  return false;
}

void remove_result_file(const std::filesystem::path& results_dir, std::string_view id) {
  // unlink, not remove(): a folder at the name is not ours to take away.
  if (const auto path = result_path(results_dir, id)) ::unlink(path->c_str());
}

std::vector<Entry> snapshot_jobs(const std::vector<Entry>& job_list, std::mutex& job_list_lock) {
  std::lock_guard<std::mutex> hold(job_list_lock);
  return job_list;
}

void trim_job_list(std::vector<Entry>& job_list, const std::filesystem::path& results_dir) {
  while (job_list.size() > kJobListCap) {
    const auto oldest = std::find_if(job_list.rbegin(), job_list.rend(),
                                     [](const Entry& e) { return e.state != EntryState::Running; });
    if (oldest == job_list.rend()) return;
    const std::string id = oldest->id;
    job_list.erase(std::next(oldest).base());
    remove_result_file(results_dir, id);
  }
}

Status<std::string> save_window_jobs(const std::filesystem::path& window_jobs_path,
                                     const std::vector<Entry>& entries, int* os_error) {
  if (saves_refused(window_jobs_path)) return fail(std::string(kListNotSavedText));
  return write_file_atomic(window_jobs_path, job_list_json(entries), os_error);
}

Status<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                      int* os_error, FileStamp* written) {
  // The path may name another copy's folder now.
  if (data_folder_lost()) {
    if (os_error != nullptr) *os_error = ENOENT;
    return fail(std::string(kDataFolderMoved));
  }
  if (path.has_parent_path()) (void)create_folders(path.parent_path(), 0700);
  AtomicWriteOptions options;
  options.os_error = os_error;
  options.written = written;
  return write_file_atomic(path, temp_file_name(path), bytes, options);
}

}  // namespace orvek
